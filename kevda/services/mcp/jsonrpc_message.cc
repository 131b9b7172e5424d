/*
 * Turns JSON-RPC messages into JSON text and back. Serialize writes just the members that are set,
 * while Parse keeps those whose JSON type fits, so a message may hold less than its text did.
 * IdAsInt64 then reduces the id to the number under which MCPClient files its pending requests.
 */
#include "kevda/services/mcp/jsonrpc_message.h"

#include <charconv>
#include <utility>

namespace kevda::mcp {

namespace {

using base::json::JsonValue;

// Reals count as well and are then read with AsInteger, so an error code of 1.9 becomes 1.
bool IsNumber(const JsonValue& value) {
  return value.IsInteger() || value.IsReal();
}

}  // namespace

std::string JSONRPCMessage::Serialize() const {
  JsonValue object;
  object.SetJsonObject("jsonrpc", JsonValue(version));
  if (id) {
    // The id goes out in the kind it is held in: 5 stays a number and "5" stays a string.
    if (const auto* number = std::get_if<int64_t>(&*id))
      object.SetJsonObject("id", JsonValue(static_cast<long long>(*number)));
    else
      object.SetJsonObject("id", JsonValue(std::get<std::string>(*id)));
  }
  if (method)
    object.SetJsonObject("method", JsonValue(*method));
  if (params)
    object.SetJsonObject("params", *params);
  if (result)
    object.SetJsonObject("result", *result);
  if (error) {
    JsonValue error_object;
    error_object.SetJsonObject("code",
                               JsonValue(static_cast<long long>(error->code)));
    error_object.SetJsonObject("message", JsonValue(error->message));
    if (error->data)
      error_object.SetJsonObject("data", *error->data);
    object.SetJsonObject("error", std::move(error_object));
  }
  return object.ToStyledString(nullptr, 0);
}

std::optional<JSONRPCMessage> JSONRPCMessage::Parse(const std::string& text) {
  JsonValue root;
  if (root.ParseFromJson(text.data(), text.size(), 2, true) != 0)
    return std::nullopt;
  JSONRPCMessage message;
  // For {"method":5} this is true while `method` stays empty, which is how the two come to differ.
  message.names_method = root.IsObject() && root.Contain("method");
  if (const JsonValue& method = root["method"]; method.IsString())
    message.method = method.AsString();
  if (const JsonValue& params = root["params"]; params.IsObject())
    message.params = params;
  if (const JsonValue& result = root["result"]; result.IsObject())
    message.result = result;
  // Any object counts as an error, even an empty one, which gives code 0 and an empty message. A
  // string here leaves `error` unset.
  if (const JsonValue& error = root["error"]; error.IsObject()) {
    JSONRPCError parsed;
    if (const JsonValue& code = error["code"]; IsNumber(code))
      parsed.code = code.AsInteger();
    if (const JsonValue& text_value = error["message"]; text_value.IsString())
      parsed.message = text_value.AsString();
    if (const JsonValue& data = error["data"]; data.IsObject())
      parsed.data = data;
    message.error = std::move(parsed);
  }
  const JsonValue& id = root["id"];
  if (IsNumber(id))
    message.id = Id(std::in_place_index<0>, id.AsInteger());
  else if (id.IsString())
    message.id = Id(std::in_place_index<1>, id.AsString());
  return message;
}

std::optional<int64_t> JSONRPCMessage::IdAsInt64() const {
  if (!id)
    return std::nullopt;
  if (const auto* number = std::get_if<int64_t>(&*id))
    return *number;
  const std::string& text = std::get<std::string>(*id);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a leading "-" itself; a "+" is taken here, and either
  // sign must be followed by a digit.
  if (first != last && *first == '+') {
    ++first;
    // Without the digit test "+-1" would pass, since from_chars would read the rest as -1.
    if (first == last || *first < '0' || *first > '9')
      return std::nullopt;
  }
  int64_t value = 0;
  // Parsing stops at the first character that does not fit and still succeeds: "1a" gives 1 with
  // `end` at the "a", so `end` must be compared with `last`. An empty text, a lone "-" and a
  // number out of range come back as errors.
  const auto [end, error] = std::from_chars(first, last, value, 10);
  if (error != std::errc() || end != last)
    return std::nullopt;
  return value;
}

}  // namespace kevda::mcp
