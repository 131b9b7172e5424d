#include "content/content_updater.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/file/file_checksum.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "content/web_db.h"
#include "log/shell_log.h"
#include "util/emit_util.h"
#include "webshell/app.h"

namespace tavelin::content {
namespace {

using base::json::JsonValue;
constexpr char kLogFile[] = "content_updater";

void Log(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}

std::vector<uint32_t> VersionParts(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(
        start,
        dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t value = 0;
    auto [end, ec] =
        std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
      value = 0;
    parts.push_back(value);
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

// The stored record: a JSON object with all four keys, or an array of the
// four values in that order.
std::optional<records::ContentInfo> ParseStored(std::string_view text) {
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0)
    return std::nullopt;
  if (json.IsArray() && json.Size() == 4) {
    JsonValue object(base::json::kJsonObject);
    const char* keys[] = {"pkg_path", "version_data", "app_version", "md5"};
    for (size_t i = 0; i < 4; ++i)
      object.SetJsonObject(keys[i], json[i]);
    json = std::move(object);
  }
  if (!json.IsObject())
    return std::nullopt;
  for (const char* key : {"pkg_path", "version_data", "app_version", "md5"}) {
    if (!json.Contain(key))
      return std::nullopt;
  }
  std::string error;
  return records::ContentInfo::FromJson(json, &error);
}

std::string FileMd5(const std::string& path) {
  std::map<int, std::string> results;
  if (base::file::ComputeFileChecksums(path, base::file::kChecksumMd5,
                                       results) != 0) {
    return {};
  }
  return results[base::file::kChecksumMd5];
}

struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
};

Wakeup& GetWakeup() {
  static Wakeup* wakeup = new Wakeup();  // used until the process ends
  return *wakeup;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> left = VersionParts(a);
  const std::vector<uint32_t> right = VersionParts(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i])
      return left[i] < right[i] ? -1 : 1;
  }
  if (left.size() == right.size())
    return 0;
  return left.size() < right.size() ? -1 : 1;
}

records::ContentInfo local_content_info(std::string_view full_version) {
  records::ContentInfo info;
  info.app_version = std::string(full_version);
  return info;
}

void report_update_trace(std::string_view step,
                         const std::optional<std::string>& detail) {
  bridge::AnalyticsParams params = {{"MV50", "HotFix"},
                                    {"MV51", std::string(step)}};
  if (detail)
    params.emplace_back("MV52", *detail);
  bridge::report_analytics_event(1, "update_trace", params);
}

ShellResult<std::string> get_pkg_version(const records::ContentInfo& info) {
  if (info.version_data.IsObject() &&
      info.version_data["pkg_version"].IsString()) {
    return info.version_data["pkg_version"].AsString();
  }
  return ShellError::Unsupport("Missing pkg_version");
}

records::ContentInfo choose_content_info(std::string_view stored_text,
                                         std::string_view full_version) {
  auto local = [&] {
    report_update_trace("want_local", std::string(full_version));
    Log(log::kInfo, "use default content pkg");
    return local_content_info(full_version);
  };
  if (stored_text.empty()) {
    Log(log::kInfo, "load db content info failed");
    return local();
  }
  Log(log::kInfo, "db content info: " + std::string(stored_text));
  std::optional<records::ContentInfo> stored = ParseStored(stored_text);
  if (!stored)
    return local();
  const std::string versions = "ver_dynamic=" + stored->app_version +
                               ", ver_static=" + std::string(full_version);
  if (compare_versions(stored->app_version, full_version) != 0) {
    Log(log::kInfo, versions + " load static.");
    return local();
  }
  Log(log::kInfo, versions + " load dynamic: " + stored->pkg_path);
  if (FileMd5(stored->pkg_path) != stored->md5 || stored->md5.empty()) {
    Log(log::kInfo, "md5 not match:" + stored->md5);
    return local();
  }
  ShellResult<std::string> version = get_pkg_version(*stored);
  report_update_trace("want_dynamic",
                      version.ok() ? version.value() : std::string());
  return *stored;
}

StartContent load_start_content(std::string_view full_version,
                                const LoadOptions& options) {
  ShellResult<std::string> wanted = global_kv_get(kContentPkgCacheKey);
  StartContent start;
  start.info =
      choose_content_info(wanted.ok() ? wanted.value() : "", full_version);
  std::optional<std::string> path;
  if (!start.info.pkg_path.empty())
    path = start.info.pkg_path;
  start.holder = std::make_shared<LockedContent>();
  start.holder->loader = load_content_package(path, options);
  {
    std::shared_lock<std::shared_mutex> lock(start.holder->lock);
    const ContentLoader& loader = *start.holder->loader;
    const std::string real = content_package_path(loader);
    log::shell_log(log::kInfo, "main",
                   "loading content.pkg, wanted_path: " + start.info.pkg_path +
                       ", real_path: " + real + ", is_dynamic_resource: " +
                       (loader.is_dynamic ? "true" : "false"));
    start.info.pkg_path = real;
    JsonValue version_data;
    if (version_data.ParseFromJson(loader.version.data(),
                                   loader.version.size()) == 0)
      start.info.version_data = std::move(version_data);
    else
      log::shell_log(log::kError, "main", "Failed to set content version data");
    ShellResult<std::string> version = get_pkg_version(start.info);
    const std::string text = version.ok() ? version.value() : std::string();
    (void)bridge::set_data_string("dkey_pkg_version", text);
    (void)bridge::set_data_string("dkey_use_dynamic_content",
                                  loader.is_dynamic ? "1" : "0");
    report_update_trace("load_pkg_success", text);
  }
  return start;
}

ShellResult<void> record_content_for_next_start(const std::string& record_text,
                                                const std::string& version) {
  Log(log::kInfo, "save content cache to kv: " + record_text);
  if (!global_kv_set(kContentPkgCacheKey, record_text).ok())
    return ShellError::OperationFailed("set KEY_CONTENT_PKG_CACHE failed");
  report_update_trace("execute_update", version);
  return {};
}

void wake_content_update() {
  Wakeup& wakeup = GetWakeup();
  {
    std::lock_guard<std::mutex> lock(wakeup.mutex);
    wakeup.pending = true;
  }
  wakeup.changed.notify_all();
}

bool wait_for_content_update_wakeup(std::chrono::milliseconds timeout) {
  Wakeup& wakeup = GetWakeup();
  std::unique_lock<std::mutex> lock(wakeup.mutex);
  if (!wakeup.changed.wait_for(lock, timeout, [&] { return wakeup.pending; }))
    return false;
  wakeup.pending = false;
  return true;
}

void on_window_created(const std::string& label) {
  Log(log::kInfo, "window created " + label);
  if (label != "launchbox" && label != "sysmenu")
    return;
  for (const auto& [event, visible] :
       {std::pair{"bridge_api://window_show", true},
        std::pair{"bridge_api://window_hide", false}}) {
    util::listen_window_event(
        label, event, [label, visible = visible](const webshell::Event&) {
          on_window_visible_changed(label, visible);
        });
  }
}

void on_window_visible_changed(const std::string& label, bool visible) {
  Log(log::kInfo,
      "window " + label + " visible changed " + (visible ? "true" : "false"));
  wake_content_update();
}

}  // namespace tavelin::content
