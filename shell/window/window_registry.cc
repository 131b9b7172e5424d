#include "window/window_registry.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "bridge/mod.h"
#include "log/shell_log.h"
#include "util/emit_util.h"

namespace tavelin::window {

namespace window_registry_internal {
namespace {

constexpr char kLogFile[] = "window/window_registry";

struct Registry {
  std::mutex mutex;
  std::vector<WindowCreatedListener> listeners;
  std::set<std::string> open_windows;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // used until the process ends
  return *registry;
}

// The library's performance service watches the web views' memory: it hears
// which are open (their labels, "; "-joined) and how many after each change.
// Without the library there is nobody to tell.
void TellPerformanceService(const std::set<std::string>& open_windows) {
  std::string names;
  for (const std::string& label : open_windows) {
    if (!names.empty())
      names += "; ";
    names += label;
  }
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("webview_name", base::json::JsonValue(names));
  args.SetJsonObject("count", base::json::JsonValue(
                                  static_cast<uint32_t>(open_windows.size())));
  ShellResult<std::string> told =
      bridge::biz_model_call_json("kPerformance", 2, args);
  if (!told.ok()) {
    log::shell_log(log::kInfo, kLogFile,
                   "web views not told to the performance service: " +
                       told.error().Display());
  }
}

}  // namespace
}  // namespace window_registry_internal

void add_window_created_listener(WindowCreatedListener listener) {
  window_registry_internal::Registry& registry =
      window_registry_internal::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.listeners.push_back(std::move(listener));
}

void register_window(const std::string& label) {
  window_registry_internal::Registry& registry =
      window_registry_internal::GetRegistry();
  std::vector<WindowCreatedListener> listeners;
  std::set<std::string> open_windows;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.open_windows.insert(label);
    listeners = registry.listeners;
    open_windows = registry.open_windows;
  }
  window_registry_internal::TellPerformanceService(open_windows);
  // Called without the lock: a listener may open a window of its own.
  for (const WindowCreatedListener& listener : listeners)
    listener(label);
}

void perf_window_destroy(const std::string& label) {
  window_registry_internal::Registry& registry =
      window_registry_internal::GetRegistry();
  size_t left = 0;
  std::set<std::string> open_windows;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.open_windows.erase(label);
    left = registry.open_windows.size();
    open_windows = registry.open_windows;
  }
  log::shell_log(log::kInfo, window_registry_internal::kLogFile,
                 "perf_window_destroy, label: " + label +
                     ", win_num: " + std::to_string(left));
  window_registry_internal::TellPerformanceService(open_windows);
}

void tell_open_windows() {
  window_registry_internal::Registry& registry =
      window_registry_internal::GetRegistry();
  std::set<std::string> open_windows;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    open_windows = registry.open_windows;
  }
  window_registry_internal::TellPerformanceService(open_windows);
}

size_t open_window_count() {
  window_registry_internal::Registry& registry =
      window_registry_internal::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.open_windows.size();
}

void on_window_reloaded_or_destroyed(const std::string& label) {
  bridge::on_window_reloaded_or_destroyed(label);
}

void unregister_window(const std::string& label) {
  util::emit_to_global_event(
      "bridge_api://tavelin_" + label + "_window_destroyed",
      base::json::JsonValue(""));
}

void report_event_page_load(const std::string& page,
                            const std::string& url,
                            const std::string& step,
                            int32_t errcode,
                            const std::string& error_message) {
  bridge::report_analytics_event(1, "page_load",
                                 {{"MV501", page},
                                  {"MV502", url},
                                  {"MV503", step},
                                  {"MV504", std::to_string(errcode)},
                                  {"MV505", error_message}});
}

namespace testing {

void reset_window_registry() {
  window_registry_internal::Registry& registry =
      window_registry_internal::GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.listeners.clear();
  registry.open_windows.clear();
}

}  // namespace testing

}  // namespace tavelin::window
