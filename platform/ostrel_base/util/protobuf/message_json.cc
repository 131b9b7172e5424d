/*
 * Turns a message into JSON by copying the caller's options into Protocol Buffers' own and calling
 * its printer; a failure is logged and reported as false.
 */
#include "util/protobuf/message_json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "base/log/log_writer.h"

namespace util {

bool MessageToJsonString(const google::protobuf::Message& message,
                         std::string* json) {
  return MessageToJsonString(message, json, JsonPrintOptions());
}

bool MessageToJsonString(const google::protobuf::Message& message,
                         std::string* json,
                         const JsonPrintOptions& options) {
  json->clear();
  google::protobuf::util::JsonPrintOptions printer;
  printer.add_whitespace = options.add_whitespace;
  printer.always_print_primitive_fields = options.always_print_primitive_fields;
  printer.preserve_proto_field_names = options.preserve_proto_field_names;
  const auto status =
      google::protobuf::util::MessageToJsonString(message, json, printer);
  if (!status.ok()) {
    // Logs the type name and the printer's status, not the message's contents.
    KLOG(2) << "protobuf to json: " << message.GetTypeName() << ": "
            << status.ToString();
    // The printer may have written part of the text before it failed, and callers are promised an
    // empty string.
    json->clear();
    return false;
  }
  return true;
}

}  // namespace util
