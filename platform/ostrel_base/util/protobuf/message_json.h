// Protocol Buffers messages as JSON text, for logs.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace util {

// How the printer writes a message. The defaults give its compact form: field
// names in lowerCamelCase, fields at their defaults left out.
struct JsonPrintOptions {
  bool add_whitespace = false;
  // Fields at their defaults written too (0, false, "", [], and so on), so a
  // log line shows an empty field rather than hiding it.
  bool always_print_primitive_fields = false;
  // Field names as the .proto file declares them ("msg_id", not "msgId").
  bool preserve_proto_field_names = false;
};

// Writes `message` as JSON through Protocol Buffers' own printer. False, with
// `json` empty, when the printer refuses the message.
bool MessageToJsonString(const google::protobuf::Message& message,
                         std::string* json);
bool MessageToJsonString(const google::protobuf::Message& message,
                         std::string* json,
                         const JsonPrintOptions& options);

}  // namespace util
