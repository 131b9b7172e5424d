// The check a page's model call passes in the shell's command bridge
// (biz_model_call, biz_model_async_call): the model's name and the call's
// JSON parameters as the page sends them. The framework's own argument
// decoding has its target in command_args_fuzz.cc; this is the shell's.
//
// Contract: a call is refused exactly when it names the platform's own model
// "kDynamicManager", when its parameters carry the shell's native store mark
// ("store_owner") at their top, or when its parameters name a guarded data
// string (the list of idl/data_strings: keys, folders, origins, device ids)
// anywhere, as a member name or as the text of a "key" member, at any depth.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "tavelin/generated/data_strings.h"

using base::json::JsonValue;

namespace {

bool GuardedKey(std::string_view text) {
  for (const auto& guarded : tavelin::data_strings::kGuardedKeys) {
    if (text == guarded.key)
      return true;
  }
  return false;
}

// Written apart from the bridge: every member of every object, through
// arrays, by its serialised form's walk.
bool Names(const JsonValue& json, int depth) {
  FUZZ_CHECK(depth < 10000, "the parameters nest within the reader's limit");
  if (json.IsArray()) {
    bool any = false;
    for (size_t i = 0; i < json.Size(); ++i)
      any = Names(json[i], depth + 1) || any;
    return any;
  }
  if (!json.IsObject())
    return false;
  bool any = false;
  for (const auto& [name, value] : json) {
    if (GuardedKey(name))
      any = true;
    if (name == "key" && value.IsString() && GuardedKey(value.AsString()))
      any = true;
    any = Names(value, depth + 1) || any;
  }
  return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string model(in.Until('\n'));
  const std::string_view text = in.Rest();
  JsonValue params;
  if (params.ParseFromJson(text.data(), text.size(), 2, true) !=
      base::json::kJsonParseOk) {
    params = JsonValue(std::string(text));
  }
  const bool refused =
      !tavelin::commands_mod::check_page_model_access(model, params).ok();
  // The library opens the shell's own stores only for calls with the
  // native mark, which a page must never be able to send.
  const bool marked = params.IsObject() && params.Contain("store_owner");
  const bool expected =
      model == "kDynamicManager" || marked || Names(params, 0);
  FUZZ_CHECK(refused == expected,
             "refused exactly for the platform model, the store mark or a "
             "guarded key");
  return 0;
}
