#include "bridge/mod.h"

#include <atomic>
#include <map>
#include <optional>
#include <set>

#include "bridge/biz_model.h"
#include "log/shell_log.h"

namespace tavelin::bridge {

namespace mod_internal {
namespace {

constexpr char kLogFile[] = "bridge/mod";

struct ViewModelRecord {
  void* handle = nullptr;
  std::string label;
};

struct ViewModelRegistry {
  std::map<std::string, std::set<uint64_t>> ids_of_window;
  std::map<uint64_t, ViewModelRecord> record_of_id;
};

// Windows and their pages live on one thread (the main thread); a registry
// per thread keeps others from reaching its handles.
ViewModelRegistry& Registry() {
  thread_local ViewModelRegistry registry;
  return registry;
}

// Process-wide, so that no two registries ever hand out the same id.
uint64_t NextViewModelId() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

}  // namespace
}  // namespace mod_internal

ShellResult<void> kevda_view_model_handle(void* handle,
                                          int32_t action_id,
                                          const char* params_json) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->KEVDAViewModelHandle(handle, action_id, params_json);
  return {};
}

ShellResult<void> kevda_on_user_login(const char* user_info_json) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->OnUserLogin(user_info_json);
  return {};
}

ShellResult<void> kevda_biz_model_async_call(const char* model,
                                             int32_t method,
                                             const char* params_json,
                                             ArcDescriptor* descriptor) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  if (!table.value()->KEVDABizModelAsyncCall(
          model, method, params_json, &biz_model_result_callback, descriptor)) {
    return ShellError::OperationFailed(
        "Failed to call async biz model method " + std::to_string(method));
  }
  return {};
}

ShellResult<void> kevda_report_panic(const char* text1,
                                     const char* text2,
                                     bool report) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  if (!table.value()->ReportPanic(text1, text2, report))
    return ShellError::InitFailed("");
  return {};
}

ShellResult<void> kevda_on_user_unauthenticated() {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->OnUserUnauthenticated();
  return {};
}

ShellResult<void> kevda_on_user_logout() {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->OnUserLogout();
  return {};
}

ShellResult<void> kevda_uninit() {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->UnInitKevda();
  return {};
}

ShellResult<void> kevda_restart_app(const char* path) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  table.value()->RestartApp(path);
  return {};
}

ShellResult<size_t> kevda_safe_global_size(void* handle) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  return table.value()->SafeGlobalSize(handle);
}

void shutdown_kevda() {
  (void)kevda_uninit();
}

ShellResult<void> kevda_restart_with_path(const std::string& path) {
  std::optional<std::string> c_path = to_c_text(path);
  if (!c_path)
    return ShellError::InvalidParam();
  return kevda_restart_app(c_path->c_str());
}

ShellResult<void> report_panic(const std::string& description,
                               const std::string& backtrace,
                               bool report) {
  std::optional<std::string> c_description = to_c_text(description);
  std::optional<std::string> c_backtrace = to_c_text(backtrace);
  if (!c_description || !c_backtrace)
    return ShellError::InvalidParam();
  return kevda_report_panic(c_description->c_str(), c_backtrace->c_str(),
                            report);
}

ShellResult<void> report_custom_error(const std::string& message,
                                      const std::string& name,
                                      const std::string& call_stack,
                                      const std::string& thread_name) {
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("message", base::json::JsonValue(message));
  args.SetJsonObject("name", base::json::JsonValue(name));
  args.SetJsonObject("call_stack", base::json::JsonValue(call_stack));
  args.SetJsonObject("thread_name", base::json::JsonValue(thread_name));
  ShellResult<std::string> told = biz_model_call_json("kPerformance", 1, args);
  if (!told)
    return told.error();
  return {};
}

ShellResult<size_t> safe_global_size(void* handle) {
  ShellResult<size_t> size = kevda_safe_global_size(handle);
  if (!size)
    return ShellError::OperationFailed("global size");
  return size;
}

ShellResult<uint64_t> create_view_model(const std::string& label,
                                        int32_t type,
                                        int32_t page_state) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  void* handle = table.value()->KEVDAViewModelOf(type, page_state);
  if (!handle)
    return ShellError::NotFound();
  const uint64_t id = mod_internal::NextViewModelId();
  mod_internal::ViewModelRegistry& registry = mod_internal::Registry();
  registry.ids_of_window[label].insert(id);
  registry.record_of_id[id] = mod_internal::ViewModelRecord{handle, label};
  return id;
}

ShellResult<void*> view_model_of(const std::string& label, uint64_t id) {
  mod_internal::ViewModelRegistry& registry = mod_internal::Registry();
  auto found = registry.record_of_id.find(id);
  if (found == registry.record_of_id.end() || found->second.label != label)
    return ShellError::InvalidParamWithNameValue("handle", "not this page's");
  return found->second.handle;
}

ShellResult<bool> release_view_model(const std::string& label, uint64_t id) {
  ShellResult<void*> handle = view_model_of(label, id);
  if (!handle)
    return handle.error();
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  mod_internal::ViewModelRegistry& registry = mod_internal::Registry();
  registry.record_of_id.erase(id);
  auto window = registry.ids_of_window.find(label);
  if (window != registry.ids_of_window.end()) {
    window->second.erase(id);
    if (window->second.empty())
      registry.ids_of_window.erase(window);
  }
  return table.value()->KEVDAViewModelRelease(handle.value());
}

void on_window_reloaded_or_destroyed(const std::string& label) {
  log::shell_log(log::kInfo, mod_internal::kLogFile,
                 "on_window_reloaded_or_destroyed: " + label);
  // The page's subscriptions go first: their events must not reach the
  // released page.
  release_page_subscriptions(label);
  mod_internal::ViewModelRegistry& registry = mod_internal::Registry();
  auto window = registry.ids_of_window.find(label);
  if (window == registry.ids_of_window.end())
    return;
  std::set<uint64_t> ids = std::move(window->second);
  registry.ids_of_window.erase(window);
  const KevdaFunctions* functions = kevda_functions();
  for (uint64_t id : ids) {
    auto record = registry.record_of_id.find(id);
    if (record == registry.record_of_id.end())
      continue;
    if (functions)
      (void)functions->KEVDAViewModelRelease(record->second.handle);
    if (record->second.label != label) {
      log::shell_log(log::kError, mod_internal::kLogFile,
                     "Removed label should match window label");
    }
    registry.record_of_id.erase(record);
  }
}

void pass_page_lifecycle(const std::string& label, int32_t state) {
  const KevdaFunctions* functions = kevda_functions();
  if (!functions)
    return;
  mod_internal::ViewModelRegistry& registry = mod_internal::Registry();
  auto window = registry.ids_of_window.find(label);
  if (window == registry.ids_of_window.end())
    return;
  for (uint64_t id : window->second) {
    auto record = registry.record_of_id.find(id);
    if (record != registry.record_of_id.end())
      functions->KEVDAViewModelPageLifecycleChanged(record->second.handle,
                                                    state);
  }
}

size_t view_model_count(const std::string& label) {
  mod_internal::ViewModelRegistry& registry = mod_internal::Registry();
  auto window = registry.ids_of_window.find(label);
  return window == registry.ids_of_window.end() ? 0 : window->second.size();
}

}  // namespace tavelin::bridge
