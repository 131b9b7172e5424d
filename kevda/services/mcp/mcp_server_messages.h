// How the MCP client reads what a server sends it. A message that names a
// method is the server's request (with an id) or its notification (without
// one), whatever else it carries, and never the reply to a call of the
// client's: a server's request numbers are its own and may well equal one
// the client is waiting on. Only a message without a method answers a call,
// the one of its number.
//
// Header only, so that the reading can be driven without a connection or a
// looper (the fuzz target links the JSON-RPC message alone).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/threading/timer.h"
#include "kevda/services/mcp/jsonrpc_message.h"

namespace kevda::mcp {

// JSON-RPC's own error codes.
inline constexpr int64_t kJsonRpcInvalidRequest = -32600;
inline constexpr int64_t kJsonRpcMethodNotFound = -32601;

enum class ServerMessageKind {
  kReply,
  kRequest,
  kNotification,
};

inline ServerMessageKind ClassifyServerMessage(const JSONRPCMessage& message) {
  // `method` too, for a message that was made rather than read.
  if (message.names_method || message.method)
    return message.id ? ServerMessageKind::kRequest
                      : ServerMessageKind::kNotification;
  return ServerMessageKind::kReply;
}

// The client's answer to the server's request `request` (which has an id):
// "ping", which either side may send at any time, gets an empty result;
// a method that is no string is an invalid request; every other method is
// one this client does not serve.
inline JSONRPCMessage AnswerServerRequest(const JSONRPCMessage& request) {
  JSONRPCMessage answer;
  answer.id = request.id;
  if (!request.method) {
    answer.error =
        JSONRPCError{kJsonRpcInvalidRequest, "Invalid request", std::nullopt};
  } else if (*request.method == "ping") {
    answer.result = base::json::JsonValue(base::json::kJsonObject);
  } else {
    answer.error =
        JSONRPCError{kJsonRpcMethodNotFound, "Method not found", std::nullopt};
  }
  return answer;
}

// One call of the client's that awaits its reply.
struct PendingRequest {
  JSONRPCMessage message;
  std::function<void(JSONRPCMessage)> callback;
  std::shared_ptr<base::threading::Timer> timer;
};

// The calls awaiting replies, by request number, and the dispatch of what
// the server sends against them. A call leaves the table before its
// callback runs, outside the lock, so that the callback may enter the next
// call, and so that no reply, time-out or close can complete it twice.
class MCPPendingCalls {
 public:
  using Send = std::function<void(const JSONRPCMessage&)>;

  // A number already waiting keeps its first call; the second is dropped.
  void Add(int64_t id, PendingRequest request) {
    std::lock_guard lock(lock_);
    calls_.try_emplace(id, std::move(request));
  }

  std::optional<PendingRequest> Take(int64_t id) {
    std::lock_guard lock(lock_);
    auto found = calls_.find(id);
    if (found == calls_.end())
      return std::nullopt;
    PendingRequest entry = std::move(found->second);
    calls_.erase(found);
    return entry;
  }

  std::unordered_map<int64_t, PendingRequest> TakeAll() {
    std::unordered_map<int64_t, PendingRequest> all;
    std::lock_guard lock(lock_);
    all.swap(calls_);
    return all;
  }

  size_t size() const {
    std::lock_guard lock(lock_);
    return calls_.size();
  }

  // One message from the server: a reply completes the call of its number,
  // if one waits; a request's answer goes to `send`; a notification, and a
  // reply that names no waiting call, are dropped.
  void Dispatch(JSONRPCMessage message, const Send& send) {
    switch (ClassifyServerMessage(message)) {
      case ServerMessageKind::kRequest:
        send(AnswerServerRequest(message));
        return;
      case ServerMessageKind::kNotification:
        return;
      case ServerMessageKind::kReply:
        break;
    }
    const std::optional<int64_t> id = message.IdAsInt64();
    if (!id)
      return;
    std::optional<PendingRequest> entry = Take(*id);
    if (entry)
      entry->callback(std::move(message));
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<int64_t, PendingRequest> calls_;
};

}  // namespace kevda::mcp
