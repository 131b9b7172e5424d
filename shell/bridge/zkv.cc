#include "bridge/zkv.h"

#include <filesystem>
#include <system_error>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"

namespace tavelin::bridge {

namespace {

using base::json::JsonValue;

// The shell's own stores (its sign-in record among them) are closed to
// pages; the library opens them only for calls that carry this mark, which
// the page command refuses.
JsonValue NativeArgs() {
  JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("store_owner", JsonValue("native"));
  return args;
}

JsonValue StoreArgs(uint64_t store, std::string_view key) {
  JsonValue args = NativeArgs();
  args.SetJsonObject("zkv", JsonValue(store));
  args.SetJsonObject("key", JsonValue(key));
  return args;
}

JsonValue ParseAnswer(const std::string& text) {
  JsonValue json;
  json.ParseFromJson(text, text.size());
  return json;
}

}  // namespace

ShellResult<uint64_t> zkv_create(const std::string& path) {
  std::filesystem::path file(path);
  std::filesystem::path parent = file.parent_path();
  if (parent.empty())
    return ShellError::InvalidParamWithNameValue("kv_file_path", path);
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error && !std::filesystem::is_directory(parent))
    return ShellError::InitFailed(parent.string());
  JsonValue args = NativeArgs();
  args.SetJsonObject("path", JsonValue(path));
  ShellResult<std::string> answer = biz_model_call_json("kZkv", 1, args);
  if (!answer)
    return answer.error();
  JsonValue json = ParseAnswer(answer.value());
  if (!json["value"].IsInteger())
    return ShellError::InvalidParam();
  return json["value"].AsUInt64();
}

ShellResult<std::string> zkv_get_value(uint64_t store, std::string_view key) {
  JsonValue args = StoreArgs(store, key);
  args.SetJsonObject("default", JsonValue(""));
  ShellResult<std::string> answer = biz_model_call_json("kZkv", 3, args);
  if (!answer)
    return ShellError::NotFound();
  return ParseAnswer(answer.value())["value"].AsString();
}

ShellResult<void> zkv_set_value(uint64_t store,
                                std::string_view key,
                                std::string_view value) {
  if (value.find('\0') != std::string_view::npos || !is_utf8(value))
    return ShellError::InvalidParam();
  JsonValue args = StoreArgs(store, key);
  args.SetJsonObject("value", JsonValue(value));
  // A refused call stored nothing: say so, so that no caller reports a
  // store that never happened.
  ShellResult<std::string> answer = biz_model_call_json("kZkv", 2, args);
  if (!answer)
    return answer.error();
  return {};
}

bool zkv_contains(uint64_t store, std::string_view key) {
  ShellResult<std::string> answer =
      biz_model_call_json("kZkv", 10, StoreArgs(store, key));
  if (!answer)
    return false;
  const JsonValue json = ParseAnswer(answer.value());
  return json["value"].IsBoolean() && json["value"].AsBoolean();
}

ShellResult<void> zkv_remove(uint64_t store, std::string_view key) {
  ShellResult<std::string> answer =
      biz_model_call_json("kZkv", 11, StoreArgs(store, key));
  if (!answer)
    return answer.error();
  return {};
}

ShellResult<bool> zkv_close(uint64_t store) {
  JsonValue args = NativeArgs();
  args.SetJsonObject("zkv", JsonValue(store));
  ShellResult<std::string> answer = biz_model_call_json("kZkv", 12, args);
  if (!answer)
    return answer.error();
  return true;
}

}  // namespace tavelin::bridge
