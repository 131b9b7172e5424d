// Protocol Buffers messages as JSON text, for logs.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace util {

// Writes `message` as JSON through Protocol Buffers' own printer (field names
// in lowerCamelCase, fields at their defaults left out). False, with `json`
// empty, when the printer refuses the message.
bool MessageToJsonString(const google::protobuf::Message& message,
                         std::string* json);

}  // namespace util
