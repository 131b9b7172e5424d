#include "util/protobuf/message_json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "base/log/log_writer.h"

namespace util {

bool MessageToJsonString(const google::protobuf::Message& message,
                         std::string* json) {
  json->clear();
  const auto status = google::protobuf::util::MessageToJsonString(
      message, json, google::protobuf::util::JsonPrintOptions());
  if (!status.ok()) {
    KLOG(2) << "protobuf to json: " << message.GetTypeName() << ": "
            << status.ToString();
    json->clear();
    return false;
  }
  return true;
}

}  // namespace util
