// One JSON-RPC 2.0 message as the MCP client sends and receives it: a
// request (id and method), a notification (method only) or a reply (id and
// a result or an error). Reading is lenient: members of the wrong JSON type
// count as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json_value.h"

namespace kevda::mcp {

struct JSONRPCError {
  int64_t code = 0;
  std::string message;
  std::optional<base::json::JsonValue> data;
};

struct JSONRPCMessage {
  using Id = std::variant<int64_t, std::string>;

  std::string version = "2.0";
  std::optional<Id> id;
  std::optional<std::string> method;
  // Whether the text had a "method" member at all, of any type: such a
  // message is a request or a notification, never a reply, even when its
  // method is unreadable. Not written by Serialize, which writes `method`.
  bool names_method = false;
  std::optional<base::json::JsonValue> params;
  std::optional<base::json::JsonValue> result;
  std::optional<JSONRPCError> error;

  std::string Serialize() const;
  // Empty when `text` is not JSON. The text's own "jsonrpc" is not read.
  static std::optional<JSONRPCMessage> Parse(const std::string& text);
  // The request number this message answers: an integer id, or a string id
  // that is a whole decimal number in range. Empty for any other string, so
  // that a reply cannot be matched to a request it does not name; also
  // empty without an id.
  std::optional<int64_t> IdAsInt64() const;
};

}  // namespace kevda::mcp
