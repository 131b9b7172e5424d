#include "startup/run_hooks.h"

#include <malloc.h>
#include <sys/utsname.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "appstate/app_state.h"
#include "auto_launch/auto_launch.h"
#include "base/net/http_client.h"
#include "bridge/biz_model.h"
#include "deeplink/deeplink.h"
#include "launch_report/launch_report.h"
#include "local_storage_migrate/local_storage_migrate.h"
#include "log/shell_log.h"
#include "system_tray/system_tray.h"
#include "update_tasks/update_tasks.h"
#include "user_info/user_info.h"
#include "util/emit_util.h"
#include "util/util_capabilities.h"
#include "util/util_http.h"
#include "webshell/app.h"
#include "window/window_registry.h"
#include "window/windows_manager.h"

// Last: Xlib's macros (Status, None, ...) would rename names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tavelin::startup {
namespace {

constexpr char kLogFile[] = "main";
// After the main page's first load: long enough for the start-up's own
// follow-up work to end.
constexpr unsigned kTrimAfterStartSeconds = 5;

// The main window had no X window yet when the set-up step wanted to mark
// it. Main thread only.
bool g_main_property_pending = false;

void Log(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}

// One request, waited for (bounded) on the calling task's thread.
class BlockingRequest : public base::net::HttpClient::Delegate {
 public:
  std::string Send(std::unique_ptr<base::net::HttpRequest> request) {
    std::unique_ptr<base::net::HttpClient> client =
        base::net::CreateHttpClient(nullptr, this, nullptr);
    if (!client)
      return "resp err: no network looper";
    request->SetTimeout(15000);
    if (!client->Execute(std::move(request)))
      return "resp err: request refused";
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::seconds(20),
                        [this] { return finished_; })) {
      lock.unlock();
      client->Cancel();
      return "resp err: timed out";
    }
    return outcome_;
  }

  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t status = response->GetStatusCode();
    outcome_ = status > 0 ? "resp status: " + std::to_string(status) +
                                (status / 100 == 2 ? " OK" : "")
                          : "resp err: failure " + std::to_string(status);
    finished_ = true;
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::string outcome_;
};

std::string SendLaunchState(const std::string& body) {
  ShellResult<std::unique_ptr<base::net::HttpRequest>> request =
      util::build_api_request(deeplink::kAppStatePath);
  if (!request.ok())
    return "resp err: " + request.error().Display();
  request.value()->SetBody(body);
  BlockingRequest sender;
  return sender.Send(std::move(request).value());
}

}  // namespace

void register_run_hooks(webshell::App& app, appstate::AppState& state) {
  deeplink::DeeplinkHooks hooks;
  hooks.send_launch_state = &SendLaunchState;
  hooks.show_and_focus_main = [](webshell::App* app) {
    (void)window::show_and_focus_main(*app);
  };
  hooks.user_id = [] {
    if (auto info = user_info::app_user_info().lock()) {
      if (**info && (**info)->user_id)
        return *(**info)->user_id;
    }
    return std::string();
  };
  hooks.report_launched = [](const std::vector<std::string>& links) {
    launch_report::report_applaunched(links);
  };
  deeplink::set_deeplink_hooks(std::move(hooks));
  deeplink::set_pending_links({[&state](std::vector<std::string> links) {
    if (auto pending = state.startup_scheme.lock())
      **pending = std::move(links);
  }});

  app.AddWindowEventHandler([app_ptr = &app](
                                webshell::Window& window,
                                const webshell::WindowEvent& event) {
    // A main window made hidden has no X window until it first shows.
    if (event.kind == webshell::WindowEventKind::kShown &&
        window.label() == window::kMainWindowLabel && g_main_property_pending) {
      set_main_window_property(*app_ptr);
    }
    if (event.kind == webshell::WindowEventKind::kCloseRequested)
      on_close_requested(*app_ptr, window, event);
    if (event.kind == webshell::WindowEventKind::kDestroyed) {
      window::perf_window_destroy(window.label());
      window::on_window_reloaded_or_destroyed(window.label());
    }
  });
  webshell::App* app_ptr = &app;
  app.AddPageLoadHandler(
      [app_ptr, &state](webshell::Window& window,
                        const webshell::PageLoadEvent& event) {
        if (event.kind == webshell::PageLoadKind::kStarted) {
          window::on_window_reloaded_or_destroyed(window.label());
          return;
        }
        if (event.kind != webshell::PageLoadKind::kFinished ||
            window.label() != window::kMainWindowLabel) {
          return;
        }
        bool first = false;
        if (auto loaded = state.main_page_loaded.lock()) {
          first = !**loaded;
          **loaded = true;
        }
        if (!first)
          return;
        // The start-up's work (configuration, stores, helper windows, the
        // first page) leaves freed blocks spread over the allocator's
        // arenas, resident for the whole session unless handed back.
        g_timeout_add_seconds(
            kTrimAfterStartSeconds,
            [](gpointer) {
              malloc_trim(0);
              return G_SOURCE_REMOVE;
            },
            nullptr);
        if (!auto_launch::should_hide_main_on_autolaunch())
          (void)window::show_and_focus_main(*app_ptr);
        std::vector<std::string> pending;
        if (auto links = state.startup_scheme.lock())
          pending.swap(**links);
        if (pending.empty()) {
          Log(log::kInfo, "deeplink: startup_scheme is empty");
          return;
        }
        deeplink::handle_scheme_deeplink(app_ptr, std::move(pending), true);
      });
}

std::string os_version() {
  struct utsname name = {};
  if (uname(&name) != 0)
    return "unknown";
  return name.release;
}

void add_capabilities(config::CommandAuthority& authority) {
  util::add_runtime_capabilities(authority);
}

void setup_updater() {
  update_tasks::UpdaterSeam seam;
  seam.notify_upgrade_failed = [](const std::string& error) {
    util::emit_to_global_event("bridge_api://tavelin_upgrade_failed_event",
                               base::json::JsonValue(error));
  };
  update_tasks::set_updater_seam(std::move(seam));
  Log(log::kInfo, "updater: no updater on this platform, checks fail");
}

void setup_system_tray(webshell::App& app, appstate::AppState& state) {
  system_tray::TraySetup setup;
  setup.state = &state;
  system_tray::setup_system_tray(app, std::move(setup));
}

void local_storage_migrate(webshell::App& app) {
  local_storage_migrate::setup_local_storage_migrate(app);
}

void on_close_requested(webshell::App& app,
                        webshell::Window& window,
                        const webshell::WindowEvent& event) {
  const std::string label = window.label();
  Log(log::kInfo, "window event: close requested, " + label);
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("window_name", base::json::JsonValue(label));
  if (ShellResult<std::string> told =
          bridge::biz_model_call_json("kWindowState", 3, args);
      told.ok()) {
    Log(log::kInfo, "Window close state update succeeded for: " + label);
  } else {
    Log(log::kError, "Window close state update failed for " + label + ": " +
                         told.error().Display());
  }
  if (label != window::kMainWindowLabel && label != "launchbox")
    return;
  bridge::report_analytics_event(
      0, "OnPageClick",
      {{"MV50", "AllAgentPage"}, {"MV51", "main_mod"}, {"MV52", "close_btn"}});
  if (label == window::kMainWindowLabel) {
    std::string path = window.Url();
    for (const char end : {'#', '?'}) {
      if (const size_t at = path.find(end); at != std::string::npos)
        path.resize(at);
    }
    while (!path.empty() && path.back() == '/')
      path.pop_back();
    const size_t slash = path.rfind('/');
    if (path.substr(slash == std::string::npos ? 0 : slash + 1) == "login")
      app.Exit(0);
  }
  event.PreventClose();
  window.Hide();
}

void set_main_window_property(webshell::App& app) {
  std::shared_ptr<webshell::Window> main =
      app.GetWindow(window::kMainWindowLabel);
  if (!main)
    return;
  const uint64_t handle = main->NativeHandle();
  g_main_property_pending = handle == 0;
  if (handle == 0)
    return;
  Log(
      log::kInfo, "窗口句柄: 0x" + [handle] {
        char text[32];
        std::snprintf(text, sizeof(text), "%llx",
                      static_cast<unsigned long long>(handle));
        return std::string(text);
      }());
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    Log(log::kInfo, "main window property: not an X11 display, skipped");
    return;
  }
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const Atom property = XInternAtom(xdisplay, "TAVELIN_MAIN_WND", False);
  const ::Window id = static_cast<::Window>(handle);
  XChangeProperty(xdisplay, id, property, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XFlush(xdisplay);
}

}  // namespace tavelin::startup
