#include "bridge/kevda_functions.h"

#include <dlfcn.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "log/shell_log.h"

namespace tavelin::bridge {

namespace kevda_functions_internal {
namespace {

constexpr char kLogFile[] = "bridge/kevda_functions";
constexpr char kLaunchAbilitySwitch[] =
    "infra.platform.auto_lanch_hide_main_switch";

struct Slot {
  const char* name;
  void** address;
};

// The library, held from its first successful load for the life of the
// process (its threads and callbacks may run until exit).
std::mutex g_library_mutex;
void* g_library = nullptr;

KevdaFunctions g_functions;
// Published once, after every slot is written.
std::atomic<const KevdaFunctions*> g_bound{nullptr};

std::atomic<bool> g_launch_ability_switch{false};

std::string DlErrorText() {
  const char* error = dlerror();
  return error ? error : "unknown error";
}

ShellResult<void> LoadLibrary(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) {
    log::shell_log(
        log::kError, kLogFile,
        "load library " + path + " failed, error:the path is not absolute");
    return ShellError::InvalidParamWithNameValue("library_path", path);
  }
  std::lock_guard<std::mutex> lock(g_library_mutex);
  // Checked before loading, so that no second library's code (its
  // constructors) runs in a process that holds one already.
  if (g_library)
    return ShellError::InitFailed("Load library");
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::string error = DlErrorText();
    log::shell_log(log::kError, kLogFile,
                   "load library " + path + " failed, error:" + error);
    return ShellError::LibraryLoad(error);
  }
  g_library = library;
  return {};
}

ShellResult<void> ResolveFunctions() {
  std::lock_guard<std::mutex> lock(g_library_mutex);
  if (!g_library)
    return ShellError::LibraryLoad("library not load");
  if (g_bound.load(std::memory_order_acquire))
    return {};
  KevdaFunctions functions;
  const Slot slots[] = {
#define TAVELIN_KEVDA_SLOT(name, ...) \
  {#name, reinterpret_cast<void**>(&functions.name)},
      TAVELIN_KEVDA_FUNCTIONS(TAVELIN_KEVDA_SLOT)
#undef TAVELIN_KEVDA_SLOT
  };
  static_assert(sizeof(slots) / sizeof(slots[0]) == kKevdaFunctionCount);
  for (const Slot& slot : slots) {
    dlerror();
    void* symbol = dlsym(g_library, slot.name);
    if (!symbol) {
      return ShellError::LibraryLoad(std::string("get symbol ") + slot.name +
                                     " error: " + DlErrorText());
    }
    std::memcpy(slot.address, &symbol, sizeof(symbol));
  }
  g_functions = functions;
  g_bound.store(&g_functions, std::memory_order_release);
  return {};
}

std::string WebViewVersion() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

ShellResult<void> WriteDataStrings(const KevdaBindInputs& inputs) {
  const std::pair<const char*, std::string> strings[] = {
      {"dkey_has_devtools", "false"},
      {"dkey_root_data_dir", inputs.root_data_dir},
      {"dkey_temp_dir", inputs.temp_dir},
      {"dkey_app_publish_channel", inputs.app_publish_channel},
      {"dkey_channel_id", inputs.channel_id},
      {"dkey_vorn_branch", inputs.vorn_branch},
      {"dkey_vorn_job_id", inputs.vorn_job_id},
      {"dkey_vorn_build_id", inputs.vorn_build_id},
      {"dkey_vorn_repo_commit", inputs.vorn_repo_commit},
      {"dkey_app_version", inputs.app_version},
      {"dkey_app_full_version", inputs.app_full_version},
      {"dkey_app_short_version", inputs.app_short_version},
      {"dkey_baseline", inputs.baseline},
      {"dkey_os_type", "linux"},
      {"dkey_package_type", inputs.package_type},
      {"dkey_webview_version", WebViewVersion()},
      {"dkey_login_policy_machine_file", inputs.login_policy_machine_file},
      {"dkey_login_policy_user_file", inputs.login_policy_user_file},
      {"dkey_call_bgm_file", inputs.call_music_file},
  };
  for (const auto& [key, value] : strings) {
    ShellResult<void> written = set_data_string(key, value);
    if (!written)
      return written;
  }
  return {};
}

ShellResult<void> ReadBlurWindowSwitch() {
  ShellResult<std::string> answer =
      biz_model_call_json("kBlurWindow", 3, base::json::JsonValue());
  if (!answer)
    return answer.error();
  base::json::JsonValue json;
  json.ParseFromJson(answer.value(), answer.value().size());
  log::shell_log(
      log::kInfo, kLogFile,
      std::string("[trace] ENABLE_BLUR_WINDOW: ") +
          (json["enable"].IsBoolean() && json["enable"].AsBoolean() ? "true"
                                                                    : "false"));
  return {};
}

}  // namespace
}  // namespace kevda_functions_internal

bool is_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()),
                         nullptr);
}

std::optional<std::string> to_c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

const KevdaFunctions* kevda_functions() {
  return kevda_functions_internal::g_bound.load(std::memory_order_acquire);
}

ShellResult<const KevdaFunctions*> kevda_table() {
  if (const KevdaFunctions* functions = kevda_functions())
    return functions;
  return ShellError::InitFailed("Get T function");
}

ShellResult<void> bind_kevda(const KevdaBindInputs& inputs) {
  if (ShellResult<void> loaded =
          kevda_functions_internal::LoadLibrary(inputs.library_path);
      !loaded)
    return loaded;
  if (ShellResult<void> resolved = kevda_functions_internal::ResolveFunctions();
      !resolved)
    return resolved;
  log::install_log_sink(&kevda_log_sink);
  if (ShellResult<void> written =
          kevda_functions_internal::WriteDataStrings(inputs);
      !written)
    return written;
  log::shell_log(log::kInfo, kevda_functions_internal::kLogFile,
                 "[trace] cppext init start");
  kevda_functions()->InitKevda(inputs.second_instance_callback);
  log::shell_log(log::kInfo, kevda_functions_internal::kLogFile,
                 "[trace] cppext init end");
  if (ShellResult<void> read = read_launch_ability_switch(); !read)
    return read;
  return kevda_functions_internal::ReadBlurWindowSwitch();
}

void kevda_log_sink(uint16_t level,
                    std::optional<std::string_view> file,
                    std::optional<uint32_t> line,
                    std::optional<std::string_view> message) {
  std::string tag;
  if (file)
    tag = std::filesystem::path(*file).filename().string();
  std::optional<std::string> c_tag = to_c_text(tag);
  std::optional<std::string> c_message = to_c_text(message.value_or(""));
  if (!c_tag || !c_message)
    return;
  (void)kevda_write_log(level, *c_tag, line.value_or(0), *c_message);
}

ShellResult<void> kevda_write_log(uint16_t level,
                                  const std::string& file,
                                  uint32_t line,
                                  const std::string& message) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->WriteLog(level, file.c_str(), line, message.c_str());
  return {};
}

ShellResult<void> set_data_string(std::string_view key,
                                  std::string_view value) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  std::optional<std::string> c_key = to_c_text(key);
  std::optional<std::string> c_value = to_c_text(value);
  if (!c_key || !c_value)
    return ShellError::InvalidParam();
  table.value()->SetDataString(c_key->c_str(), c_value->c_str());
  return {};
}

ShellResult<std::string> get_data_string(std::string_view key) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  std::optional<std::string> c_key = to_c_text(key);
  if (!c_key)
    return ShellError::InvalidParam();
  // The text belongs to this thread until its next read: copy it now.
  const char* value = table.value()->GetDataString(c_key->c_str());
  std::string copy = value ? value : "";
  if (!is_utf8(copy))
    return ShellError::OperationFailed("string encode type");
  return copy;
}

ShellResult<void> read_launch_ability_switch() {
  base::json::JsonValue key_args(base::json::kJsonObject);
  key_args.SetJsonObject(
      "key",
      base::json::JsonValue(kevda_functions_internal::kLaunchAbilitySwitch));
  ShellResult<std::string> init =
      biz_model_call_json("kCommon", 9, base::json::JsonValue());
  if (!init)
    return init.error();
  ShellResult<std::string> registered =
      biz_model_call_json("kCommon", 10, key_args);
  if (!registered)
    return registered.error();
  ShellResult<std::string> answer =
      biz_model_call_json("kCommon", 11, key_args);
  if (!answer)
    return answer.error();
  base::json::JsonValue json;
  if (json.ParseFromJson(answer.value(), answer.value().size()) != 0 ||
      !json["enable"].IsBoolean()) {
    return ShellError::InvalidParamWithNameValue("enable", answer.value());
  }
  kevda_functions_internal::g_launch_ability_switch.store(
      json["enable"].AsBoolean(), std::memory_order_release);
  return {};
}

bool launch_ability_switch_enabled() {
  return kevda_functions_internal::g_launch_ability_switch.load(
      std::memory_order_acquire);
}

}  // namespace tavelin::bridge
