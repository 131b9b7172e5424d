#include "launch_report/launch_report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "locale_manager/locale_manager.h"
#include "log/shell_log.h"
#include "util/app_util.h"
#include "util/main_thread_work.h"

namespace tavelin::launch_report {

namespace {

using base::json::JsonValue;

}  // namespace

namespace launch_report_internal {
namespace {

constexpr char kLogFile[] = "launch_report";
constexpr char kSignpostModel[] = "kSignpost";
constexpr char kAutoLaunchArgument[] = "--autolaunch";
constexpr std::string_view kLaunchLink = "tavelin://launch";

// The switch and the pause flag are read and written from the main thread,
// command threads and the library's callback threads at once.
std::atomic<bool> g_report_enabled{true};
std::atomic<bool> g_paused{false};
std::atomic<bool> g_scene_seen{false};

std::mutex g_start_mutex;
std::optional<std::chrono::steady_clock::time_point> g_start_time;

std::mutex g_arguments_mutex;
std::optional<std::vector<std::string>> g_arguments;

void Log(uint16_t level, std::string_view message) {
  log::shell_log(level, kLogFile, message);
}

std::vector<std::string> ReadCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)),
                  std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty())
    arguments.push_back(std::move(current));
  return arguments;
}

bool StartedWithAutoLaunch() {
  std::lock_guard<std::mutex> lock(g_arguments_mutex);
  if (!g_arguments)
    g_arguments = ReadCommandLine();
  return std::find(g_arguments->begin(), g_arguments->end(),
                   kAutoLaunchArgument) != g_arguments->end();
}

std::optional<uint64_t> MillisSinceStart() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (!g_start_time)
    return std::nullopt;
  auto elapsed = std::chrono::steady_clock::now() - *g_start_time;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The signpost model's answer to `method` as a JSON object; none (logged)
// when the call or the parse fails.
std::optional<JsonValue> AskSignpostModel(int method) {
  ShellResult<std::string> answer = bridge::biz_model_call_json(
      kSignpostModel, method, JsonValue(base::json::kJsonObject));
  if (!answer) {
    Log(log::kError, answer.error().Display());
    return std::nullopt;
  }
  JsonValue json;
  if (json.ParseFromJson(answer.value(), answer.value().size()) != 0) {
    Log(log::kError, "invalid JSON answer");
    return std::nullopt;
  }
  Log(log::kInfo, json.ToCompactString());
  return json;
}

uint64_t GetProcessCreateTime() {
  std::optional<JsonValue> answer = AskSignpostModel(7);
  if (answer && answer->IsObject()) {
    const JsonValue& value = (*answer)["process_create_time"];
    if (value.IsInteger() && (value.GetType() == base::json::kJsonUnsigned ||
                              value.AsInteger() >= 0))
      return value.AsUInt64();
  }
  if (answer)
    Log(log::kWarn, "0");
  return 0;
}

bool QueryIsColdStartup() {
  std::optional<JsonValue> answer = AskSignpostModel(8);
  if (answer && answer->IsObject()) {
    const JsonValue& value = (*answer)["is_cold_startup"];
    if (value.IsBoolean())
      return value.AsBoolean();
  }
  if (answer)
    Log(log::kWarn, "false");
  return false;
}

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace
}  // namespace launch_report_internal

void record_launch_start() {
  std::lock_guard<std::mutex> lock(launch_report_internal::g_start_mutex);
  if (!launch_report_internal::g_start_time)
    launch_report_internal::g_start_time = std::chrono::steady_clock::now();
}

uint64_t current_time_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch)
          .count();
  return millis < 0 ? 0 : static_cast<uint64_t>(millis);
}

void report_launch_trace(const std::string& step, uint64_t value) {
  if (!launch_report_internal::g_report_enabled.load()) {
    launch_report_internal::Log(log::kInfo, "is_enabled_report: false");
    return;
  }
  // One reading of the clock serves the report time and the time since the
  // process was made, so the two agree to the millisecond.
  const uint64_t now = current_time_millis();
  const std::string timestamp = std::to_string(now);
  std::optional<uint64_t> since_start =
      launch_report_internal::MillisSinceStart();
  if (!since_start)
    launch_report_internal::Log(log::kError, "START_TIME not initialized");
  uint64_t start = since_start.value_or(0);

  bool cold = launch_report_internal::QueryIsColdStartup();
  uint64_t created = launch_report_internal::GetProcessCreateTime();
  uint64_t delta = now - created;  // wraps when the creation lies ahead
  bool current_valid = now >= created;
  launch_report_internal::Log(
      log::kInfo, std::string("is_current_valid: ") +
                      launch_report_internal::BoolText(current_valid));
  bool auto_launch = launch_report_internal::StartedWithAutoLaunch();
  launch_report_internal::Log(
      log::kInfo, std::string("is_auto_launch: ") +
                      launch_report_internal::BoolText(auto_launch));
  bool delta_valid = delta >= start;
  launch_report_internal::Log(
      log::kInfo, std::string("is_system_time_delta_valid: ") +
                      launch_report_internal::BoolText(delta_valid));
  bool paused = launch_report_internal::g_paused.load();

  uint32_t mask = 0;
  if (!current_valid)
    mask += 1;
  if (!delta_valid)
    mask += 2;
  if (paused)
    mask += 4;
  if (created == 0)
    mask += 8;
  if (auto_launch)
    mask += 16;
  bool valid = mask == 0;

  std::ostringstream line;
  line << "step_name: " << step << ", timestaps: " << timestamp
       << ", delta: " << start << ", system_time_delta_str: " << delta
       << ", pair_event_delta_str: " << value
       << ", is_valid_str: " << (valid ? 1 : 0)
       << ", is_cold_str: " << (cold ? 1 : 0)
       << ", create_time_str: " << created << ", invalid_str: " << mask;
  launch_report_internal::Log(log::kInfo, line.str());

  bridge::report_analytics_event(1, "trace_web_chain",
                                 {{"MV501", step},
                                  {"MV502", timestamp},
                                  {"MV503", std::to_string(start)},
                                  {"MV504", std::to_string(delta)},
                                  {"MV505", std::to_string(value)},
                                  {"MV506", valid ? "1" : "0"},
                                  {"MV507", cold ? "1" : "0"},
                                  {"MV508", "0"},
                                  {"MV509", std::to_string(created)},
                                  {"MV5010", std::to_string(mask)}});
}

void set_launch_report_enabled(bool enabled) {
  launch_report_internal::g_report_enabled.store(enabled);
  JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("enable", JsonValue(enabled));
  (void)bridge::biz_model_call_json(launch_report_internal::kSignpostModel, 3,
                                    args);
}

bool launch_report_enabled() {
  return launch_report_internal::g_report_enabled.load();
}

void on_launch_scene(const std::string& scene_name) {
  if (launch_report_internal::g_scene_seen.exchange(true))
    return;
  report_launch_trace(scene_name, 0);
  set_launch_report_enabled(false);
}

void subscribe_launch_pause() {
  ShellResult<bool> subscribed = bridge::subscribe_biz_model_event(
      launch_report_internal::kSignpostModel, 2, 0,
      [](ShellResult<std::string> result) {
        if (!result) {
          launch_report_internal::Log(log::kError,
                                      "biz_model_subscribe callback error: " +
                                          result.error().Display());
          return;
        }
        launch_report_internal::Log(log::kInfo, "result: " + result.value());
        launch_report_internal::g_paused.store(true);
      });
  if (subscribed)
    launch_report_internal::Log(
        log::kInfo, std::string("sucess: ") +
                        launch_report_internal::BoolText(subscribed.value()));
  else
    launch_report_internal::Log(log::kInfo,
                                "err: " + subscribed.error().Display());
}

void report_event_webview_crash(const std::string& page,
                                const std::string& url) {
  launch_report_internal::Log(log::kInfo, "report_event_webview_crash, page '" +
                                              page + "', url " + url);
  bridge::report_analytics_event(1, "event_webview_crash",
                                 {{"MV501", page}, {"MV502", url}});
}

namespace launch_report_internal {
namespace {

// The value of the first query pair named "from_source" of a launch link,
// decoded; empty when there is none or the link has no query.
std::string FromSource(std::string_view link) {
  size_t query_start = link.find('?');
  if (query_start == std::string_view::npos)
    return {};
  std::string_view query = link.substr(query_start + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    if (name == "from_source") {
      std::string_view raw = equals == std::string_view::npos
                                 ? std::string_view()
                                 : pair.substr(equals + 1);
      std::string value;
      for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          value.push_back(' ');
        } else if (c == '%' && i + 2 < raw.size() &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          value.push_back(static_cast<char>(std::strtol(
              std::string(raw.substr(i + 1, 2)).c_str(), nullptr, 16)));
          i += 2;
        } else {
          value.push_back(c);
        }
      }
      return value;
    }
    if (end == std::string_view::npos)
      break;
    query.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace
}  // namespace launch_report_internal

void report_applaunched(const std::vector<std::string>& arguments) {
  std::string kind = "1";
  std::string source;
  if (arguments.empty()) {
    launch_report_internal::Log(log::kInfo,
                                "report_applaunched: app startup url empty");
  } else {
    for (const std::string& argument : arguments) {
      if (argument.compare(0, launch_report_internal::kLaunchLink.size(),
                           launch_report_internal::kLaunchLink) != 0)
        continue;
      kind = "2";
      source = launch_report_internal::FromSource(argument);
      break;
    }
  }
  bridge::report_analytics_event(0, "vyd_applaunched",
                                 {{"MV58", kind}, {"MV59", source}});
}

void report_alert_exit_app() {
  launch_report_internal::Log(log::kInfo, "alert_exit_app");
  std::string language = locale::get_system_language();
  std::string caption;
  std::string message;
  if (language == "en") {
    caption = "Warning Prompt";
    message =
        "Application resource corruption detected. Please reinstall the "
        "application to resolve this issue.";
  } else if (language == "zh-HK") {
    caption = "異常提示";
    message = "檢測到應用程式資源損壞，請重新安裝應用程式以解決該問題。";
  } else {
    caption = "异常提示";
    message = "检测到应用程序资源损坏，请重新安装应用程序以解决该问题。";
  }
  bridge::report_analytics_event(0, "content_pkg_corruption", {});
  // Gives the report time to leave before the box blocks the main thread.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  util::show_message_box(caption, message);
  std::fflush(nullptr);
  std::_Exit(0);
}

namespace testing {

void set_process_arguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> lock(launch_report_internal::g_arguments_mutex);
  launch_report_internal::g_arguments = std::move(arguments);
}

void reset_launch_report() {
  {
    std::lock_guard<std::mutex> lock(launch_report_internal::g_start_mutex);
    launch_report_internal::g_start_time.reset();
  }
  launch_report_internal::g_report_enabled.store(true);
  launch_report_internal::g_paused.store(false);
  launch_report_internal::g_scene_seen.store(false);
}

bool paused() {
  return launch_report_internal::g_paused.load();
}

}  // namespace testing

}  // namespace tavelin::launch_report
