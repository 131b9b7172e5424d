// How the command table reads a page's arguments. A page may send anything;
// every required argument is checked for presence and JSON type before a
// command acts, and a missing or mistyped one rejects the invoke with
// "Invalid param, <name>: <what was wrong>", so that a page sees which
// argument it got wrong and nothing has happened.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "webshell/command.h"

namespace tavelin::commands_mod {

inline ShellResult<std::string> TextArg(const webshell::Invocation& call,
                                        const char* name) {
  if (!call.args[name].IsString())
    return ShellError::InvalidParamWithNameValue(name, "missing or not text");
  return call.args[name].AsString();
}

inline ShellResult<bool> BoolArg(const webshell::Invocation& call,
                                 const char* name) {
  if (!call.args[name].IsBoolean())
    return ShellError::InvalidParamWithNameValue(name,
                                                 "missing or not a boolean");
  return call.args[name].AsBoolean();
}

// A signed 32-bit integer; a fraction or a number out of range is refused
// rather than cut.
inline ShellResult<int32_t> Int32Arg(const webshell::Invocation& call,
                                     const char* name) {
  const base::json::JsonValue& value = call.args[name];
  if (!value.IsInteger())
    return ShellError::InvalidParamWithNameValue(name,
                                                 "missing or not an integer");
  const int64_t number = value.AsInteger();
  if (number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    return ShellError::InvalidParamWithNameValue(name, "out of range");
  }
  return static_cast<int32_t>(number);
}

// An unsigned integer (subscription tokens, view-model ids and callback
// ids); a negative number is refused.
inline ShellResult<uint64_t> UintArg(const webshell::Invocation& call,
                                     const char* name) {
  const base::json::JsonValue& value = call.args[name];
  if (!value.IsInteger())
    return ShellError::InvalidParamWithNameValue(name,
                                                 "missing or not an integer");
  if (value.GetType() == base::json::kJsonInteger && value.AsInteger() < 0)
    return ShellError::InvalidParamWithNameValue(name, "negative");
  return value.AsUInt64();
}

}  // namespace tavelin::commands_mod
