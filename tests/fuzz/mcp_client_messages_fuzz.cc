// What an MCP server sends the client as the data of a "message" event, read
// and dispatched as the client does it, against a table of calls awaiting
// their replies.
//
// Contract: a message that names a method (a "method" member of any type)
// completes no call; with an id it gets exactly one answer, itself no
// request, of the same id; without one, none. Any other message is sent no
// answer and completes at most one call, the one its id names, which then
// leaves the table: the same message again completes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "kevda/services/mcp/jsonrpc_message.h"
#include "kevda/services/mcp/mcp_server_messages.h"

using kevda::mcp::JSONRPCMessage;
using kevda::mcp::MCPPendingCalls;
using kevda::mcp::PendingRequest;

namespace {

// The numbers the client's calls take (it counts from 0), and the one a
// call without a number is entered under.
constexpr int64_t kWaiting[] = {-1, 0, 1, 2, 3, 4, 5, 9, 10, 42};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<JSONRPCMessage> message = JSONRPCMessage::Parse(text);
  if (!message)
    return 0;
  base::json::JsonValue root;
  root.ParseFromJson(text.data(), text.size(), 2, true);
  const bool names_method = root.IsObject() && root.Contain("method");

  std::vector<std::pair<int64_t, JSONRPCMessage>> completed;
  std::vector<JSONRPCMessage> sent;
  MCPPendingCalls calls;
  for (int64_t id : kWaiting) {
    PendingRequest request;
    request.message.id = JSONRPCMessage::Id(std::in_place_index<0>, id);
    request.message.method = "tools/list";
    request.callback = [&completed, id](JSONRPCMessage reply) {
      completed.emplace_back(id, std::move(reply));
    };
    calls.Add(id, std::move(request));
  }
  const size_t waiting = calls.size();
  const auto send = [&sent](const JSONRPCMessage& out) { sent.push_back(out); };

  calls.Dispatch(*message, send);
  if (names_method) {
    FUZZ_CHECK(completed.empty(), "a message with a method completes no call");
    FUZZ_CHECK(calls.size() == waiting, "every call still waits");
    if (message->id) {
      FUZZ_CHECK(sent.size() == 1, "a server's request gets one answer");
      const JSONRPCMessage& answer = sent[0];
      FUZZ_CHECK(answer.id == message->id, "the answer has the request's id");
      FUZZ_CHECK(!answer.method, "the answer is no request");
      FUZZ_CHECK(answer.result.has_value() != answer.error.has_value(),
                 "the answer is a result or an error");
      // The answer as written reads back as a reply to that id.
      std::optional<JSONRPCMessage> back =
          JSONRPCMessage::Parse(answer.Serialize());
      FUZZ_CHECK(back && !back->names_method && back->id == message->id,
                 "the written answer is a reply of the same id");
    } else {
      FUZZ_CHECK(sent.empty(), "a notification gets no answer");
    }
    return 0;
  }

  FUZZ_CHECK(sent.empty(), "a reply is answered with nothing");
  FUZZ_CHECK(completed.size() <= 1, "a reply completes at most one call");
  if (completed.empty()) {
    FUZZ_CHECK(calls.size() == waiting, "every call still waits");
    return 0;
  }
  const int64_t id = completed[0].first;
  FUZZ_CHECK(message->IdAsInt64() == id, "only the call of the reply's id");
  FUZZ_CHECK(completed[0].second.IdAsInt64() == id,
             "the call gets the reply itself");
  FUZZ_CHECK(calls.size() == waiting - 1, "the completed call left the table");
  calls.Dispatch(*message, send);
  FUZZ_CHECK(completed.size() == 1, "the same reply again completes nothing");
  FUZZ_CHECK(!calls.Take(id), "the completed call is gone");
  return 0;
}
