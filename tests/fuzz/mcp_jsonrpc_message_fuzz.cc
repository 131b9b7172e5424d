// A text an MCP server sends as a "message" event, read as a JSON-RPC
// message.
//
// Contract: what is read writes back to a text that reads to the same
// message; a string id gives a request number only when it is a whole
// decimal number, which the number then reads back as.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kevda/services/mcp/jsonrpc_message.h"

using kevda::mcp::JSONRPCMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<JSONRPCMessage> message = JSONRPCMessage::Parse(text);
  if (!message)
    return 0;
  FUZZ_CHECK(message->version == "2.0", "the version is always 2.0");
  const std::string written = message->Serialize();
  std::optional<JSONRPCMessage> back = JSONRPCMessage::Parse(written);
  FUZZ_CHECK(back.has_value(), "a written message reads again");
  FUZZ_CHECK(back->Serialize() == written, "a written message reads the same");
  FUZZ_CHECK(back->IdAsInt64() == message->IdAsInt64(),
             "the id reads the same");
  if (message->id && message->id->index() == 1) {
    const std::string& id = std::get<std::string>(*message->id);
    std::optional<int64_t> number = message->IdAsInt64();
    if (number) {
      size_t digits = (id[0] == '-' || id[0] == '+') ? 1 : 0;
      FUZZ_CHECK(digits < id.size(), "a sign alone is no number");
      for (; digits < id.size(); ++digits)
        FUZZ_CHECK(id[digits] >= '0' && id[digits] <= '9',
                   "only digits name a request");
      FUZZ_CHECK(std::stoll(id[0] == '+' ? id.substr(1) : id) == *number,
                 "the number is the text's");
    }
  }
  return 0;
}
