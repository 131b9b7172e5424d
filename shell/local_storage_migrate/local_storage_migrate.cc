#include "local_storage_migrate/local_storage_migrate.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/shell_error.h"
#include "config/shell_config.h"
#include "content/web_db.h"
#include "log/shell_log.h"
#include "log/shell_panic.h"
#include "webshell/app.h"
#include "window/window_registry.h"
#include "window_builder/page_url.h"

namespace tavelin::local_storage_migrate {
namespace {

constexpr char kLogFile[] = "local_storage_migrate/local_storage_migrate";
constexpr char kDoneKey[] = "key_local_storage_migrate_v1_done";

std::atomic<webshell::App*> g_app{nullptr};

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}

// The content protocol has one origin on Linux: both pages load from it.
// The paths are fixed texts, so one that does not parse is a programming
// error.
std::string ContentAddress(std::string_view page_path) {
  ShellResult<std::string> url = window::build_content_url(page_path);
  if (!url)
    shell_panic("url error");
  return std::move(url).value();
}

void OpenWindow(webshell::App& app,
                const std::string& label,
                std::string_view page_path,
                const std::string& title) {
  webshell::WindowOptions options;
  options.title = title;
  options.url = ContentAddress(page_path);
  options.size = {10, 10};
  options.visible = false;
  options.focus = false;
  options.skip_taskbar = true;
  std::string ignored;
  if (app.CreateWindow(label, options, &ignored))
    window::register_window(label);
}

void DestroyWindows(webshell::App& app) {
  Info("destroy windows");
  if (auto http = app.GetWindow(kHttpWindowLabel)) {
    Info("destroy http_win");
    http->Destroy();
  }
  if (auto https = app.GetWindow(kHttpsWindowLabel)) {
    Info("destroy https_win");
    https->Destroy();
  }
}

}  // namespace

void setup_local_storage_migrate(webshell::App& app) {
  Info("[trace] local storage migrate setup start");
  ShellResult<std::string> stored = content::global_kv_get(kDoneKey);
  const std::string value = stored ? stored.value() : "0";
  Info("[trace] local storage migrate v1 done value: " + value);
  if (value != "1") {
    Info("[trace] local storage migrate start check");
    webshell::App* expected = nullptr;
    if (!g_app.compare_exchange_strong(expected, &app))
      shell_panic("local storage migrate: app handle init failed");
    const std::string title = config::BuildShellConfig().product_name;
    OpenWindow(app, kHttpWindowLabel, "local-storage/http.html", title);
    OpenWindow(app, kHttpsWindowLabel, "local-storage/https.html", title);
  }
  Info("[trace] local storage migrate setup end");
}

base::json::JsonValue local_storage_migrate_v1_done() {
  Info("[trace] local storage migrate check done");
  ShellResult<content::LockedStore> store = content::lock_global_kv_store();
  ShellResult<void> marked =
      store ? (*store.value())->set(kDoneKey, "1") : store.error();
  if (marked)
    Info("[trace] local storage migrate v1 done");
  else
    log::shell_log(log::kTrace, kLogFile,
                   "local_storage_migrate_v1_done failure");

  // The windows go either way: a copy that could not be recorded runs again
  // at the next start.
  if (webshell::App* app = g_app.load()) {
    if (app->IsMainThread()) {
      DestroyWindows(*app);
    } else {
      app->PostToMainThread(FROM_HERE, [app] { DestroyWindows(*app); });
    }
  }
  if (!marked) {
    // The page must not take the copy for recorded.
    return build_result_json(1, marked.error().Display(),
                             base::json::JsonValue(""));
  }
  return build_result_json(0, "", base::json::JsonValue(""));
}

}  // namespace tavelin::local_storage_migrate
