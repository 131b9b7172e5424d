#include "startup/run_hooks.h"

#include <malloc.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "appstate/app_state.h"
#include "auto_launch/auto_launch.h"
#include "base/net/http_client.h"
#include "bridge/biz_model.h"
#include "bridge/picker_main_tasks.h"
#include "content/content_updater.h"
#include "content/updater.h"
#include "deeplink/deeplink.h"
#include "launch_report/launch_report.h"
#include "local_storage_migrate/local_storage_migrate.h"
#include "log/shell_log.h"
#include "system_tray/system_tray.h"
#include "text_marker/picker_delegate.h"
#include "update_tasks/plugin_road.h"
#include "update_tasks/version_tidy.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/emit_util.h"
#include "util/main_thread_work.h"
#include "util/task_runtime.h"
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

constexpr char kLaunchboxLabel[] = "launchbox";
constexpr char kLaunchboxSatellitePrefix[] = "launchbox-";
constexpr char kTrayMenuLabel[] = "tray-menu";
constexpr char kSelectTextNoteLabel[] = "select-text-note";
// The launch box's satellites take the focus from it when they open: the
// check waits until the one that did is shown.
constexpr std::chrono::milliseconds kLaunchboxCheckDelay{100};
// Crashed pages reloaded within a minute of each other, across windows.
constexpr uint32_t kMaxCrashReloads = 4;
constexpr uint64_t kCrashWindowMs = 59999;

std::atomic<uint32_t> g_crash_count{0};
std::atomic<uint64_t> g_last_crash_ms{0};

// Replaces window.open (pages open addresses in the user's browser, never
// in a window of ours) and reports what failed while a page loaded.
constexpr std::string_view kWindowOpenScript = R"JS((function () {
  'use strict';
  var page = window.__WEBSHELL__;
  function report(errcode, message) {
    if (typeof page !== 'object' || page === null) return;
    page.invoke('report_event_page_load', {
      page: page.webview ? page.webview.label : '',
      url: String(window.location.href),
      step: 'error',
      errcode: errcode,
      errorMessage: String(message)
    }).catch(function () {});
  }
  window.open = function () {
    var args = Array.prototype.slice.call(arguments);
    if (args.length === 0) {
      console.error('[JS] window.open: invalid arguments: ' + args);
      return undefined;
    }
    var url = String(args[0]);
    var target = args.length > 1 && args[1] !== undefined ? String(args[1])
                                                          : '_blank';
    if (typeof page !== 'object' || page === null) {
      console.error('[JS] window.open: the page interface is missing');
      return undefined;
    }
    if (typeof page.opener !== 'object' || page.opener === null) {
      console.error('[JS] window.open: the opener is missing, url=' + url +
                    ', target=' + target);
      return undefined;
    }
    console.info('[JS] window.open: [0] url=' + url + ', target=' + target);
    return page.opener.openUrl(url);
  };
  window.addEventListener('load', function () {
    if (document.readyState !== 'complete')
      report(2, 'loaded but document.readyState != complete');
  });
  window.addEventListener('error', function (event) {
    var message = event && event.error && event.error.message
        ? event.error.message
        : (event && event.message ? event.message : 'Unknown error');
    report(3, message);
  });
  document.addEventListener('error', function (event) {
    var target = event.target;
    if (target && target.tagName === 'SCRIPT')
      report(4, 'SCRIPT error: ' + target.src);
  }, true);
})();
)JS";

uint64_t NowMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

const char* KindName(webshell::PageLoadKind kind) {
  switch (kind) {
    case webshell::PageLoadKind::kStarted:
      return "Started";
    case webshell::PageLoadKind::kFinished:
      return "Finished";
    case webshell::PageLoadKind::kCrashed:
      return "Crashed";
    case webshell::PageLoadKind::kFailed:
      return "Failed";
  }
  return "Unknown";
}

void RunOnRuntime(std::chrono::milliseconds delay, base::OnceClosure task) {
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime)
    return;
  if (delay.count() > 0)
    runtime->PostDelayed(FROM_HERE, std::move(task), delay);
  else
    runtime->Post(FROM_HERE, std::move(task));
}

// Main thread. In its small form the launch box goes when the user turns to
// something else; its satellites and the box itself count as the launch box.
void CheckLaunchbox(const std::string& ui_state) {
  // Every outcome is logged: a launch box that stayed is told from a check
  // that has not run yet.
  if (ui_state != "mini") {
    Log(log::kInfo, "launchbox stays: ui state " + ui_state);
    return;
  }
  ShellResult<webshell::App*> app = util::get_util_app_handle();
  if (!app)
    return;
  for (const std::shared_ptr<webshell::Window>& other :
       app.value()->Windows()) {
    if (other->label().rfind(kLaunchboxSatellitePrefix, 0) == 0 &&
        other->IsVisible()) {
      Log(log::kInfo, "launchbox stays: " + other->label() + " is shown");
      return;
    }
  }
  std::shared_ptr<webshell::Window> launchbox =
      app.value()->GetWindow(kLaunchboxLabel);
  if (launchbox && launchbox->IsFocused()) {
    Log(log::kInfo, "launchbox stays: focused again");
    return;
  }
  Log(log::kInfo, "hide launchbox");
  (void)window::hide_window_by_label(*app.value(), kLaunchboxLabel);
}

// Main thread. An unpinned note goes once the user looks elsewhere.
void CheckNote(const std::string& ui_state) {
  if (ui_state != "unfixed") {
    Log(log::kInfo, "select-text-note stays: ui state " + ui_state);
    return;
  }
  ShellResult<webshell::App*> app = util::get_util_app_handle();
  if (!app)
    return;
  std::shared_ptr<webshell::Window> note =
      app.value()->GetWindow(kSelectTextNoteLabel);
  if (note && note->IsFocused()) {
    Log(log::kInfo, "select-text-note stays: focused again");
    return;
  }
  Log(log::kInfo, "hide select-text-note");
  if (note)
    note->Hide();
}

void OnPageCrashed(webshell::Window& window, const std::string& url) {
  const std::string label = window.label();
  Log(log::kError, "page crashed: " + label + ", " + url);
  launch_report::report_event_webview_crash(label, url);
  const uint64_t now = NowMillis();
  const uint64_t last = g_last_crash_ms.load();
  if (last == 0 || (now > last ? now - last : 0) > kCrashWindowMs)
    g_crash_count.store(0);
  const uint32_t count = g_crash_count.fetch_add(1) + 1;
  g_last_crash_ms.store(now);
  if (count > kMaxCrashReloads) {
    Log(log::kError, "page stays crashed: " + label + ", " +
                         std::to_string(count) + " crashes within the window");
    return;
  }
  boost::system::result<boost::urls::url_view> parsed =
      boost::urls::parse_uri(url);
  if (!parsed) {
    Log(log::kError, "Failed to parse crash URL: " + parsed.error().message());
    return;
  }
  window.Navigate(url);
}

void OnMainPageFinished(webshell::App& app, appstate::AppState& state) {
  if (!appstate::get_main_page_loaded(state)) {
    if (auto_launch::should_hide_main_on_autolaunch()) {
      Log(log::kInfo, "hide main window.");
    } else {
      Log(log::kInfo, "show main window");
      (void)window::show_and_focus_main(app);
    }
    appstate::set_main_page_loaded(state, true);
    // The start-up's work (configuration, stores, helper windows, the
    // first page) leaves freed blocks spread over the allocator's arenas,
    // resident for the whole session unless handed back.
    g_timeout_add_seconds(
        kTrimAfterStartSeconds,
        [](gpointer) {
          malloc_trim(0);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    // The home page is up: the text marker starts (when its switch is on,
    // it watches the mouse). Its tool bar and note are made at its first
    // press, not here.
    app.PostToMainThread(FROM_HERE, [&app] {
      text_marker::select_text_startup(text_marker::picker_delegate(), &app);
    });
  }
  std::vector<std::string> pending;
  if (auto links = state.startup_scheme.lock())
    pending.swap(**links);
  if (pending.empty()) {
    Log(log::kInfo, "deeplink: startup_scheme is empty");
    return;
  }
  deeplink::handle_scheme_deeplink(&app, std::move(pending), true);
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
    outcome_ = launch_state_outcome(status);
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

std::string launch_state_outcome(int32_t status) {
  if (status <= 0)
    return "resp err: failure " + std::to_string(status);
  std::string text = "resp status: " + std::to_string(status);
  const boost::beast::http::status known =
      boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (known != boost::beast::http::status::unknown) {
    text += ' ';
    text += boost::beast::http::obsolete_reason(known);
  }
  return text;
}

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
  webshell::App* app_ptr = &app;
  app.AddWindowEventHandler(
      [app_ptr, &state](webshell::Window& window,
                        const webshell::WindowEvent& event) {
        on_window_event(*app_ptr, state, window, event);
      });
  app.AddPageLoadHandler(
      [app_ptr, &state](webshell::Window& window,
                        const webshell::PageLoadEvent& event) {
        on_page_load(*app_ptr, state, window, event);
      });
  // Evaluated at the start of the document rather than of the load: in this
  // engine a load's start still belongs to the page it replaces.
  app.AddPageScript(std::string(kWindowOpenScript),
                    webshell::ScriptFrames::kTopFrame);
}

void on_window_event(webshell::App& app,
                     appstate::AppState& state,
                     webshell::Window& window,
                     const webshell::WindowEvent& event) {
  switch (event.kind) {
    case webshell::WindowEventKind::kShown:
      // A main window made hidden has no X window until it first shows.
      if (window.label() == window::kMainWindowLabel &&
          g_main_property_pending) {
        set_main_window_property(app);
      }
      break;
    case webshell::WindowEventKind::kFocused:
    case webshell::WindowEventKind::kBlurred:
      on_focus_changed(state, window,
                       event.kind == webshell::WindowEventKind::kFocused);
      break;
    case webshell::WindowEventKind::kCloseRequested:
      on_close_requested(app, window, event);
      break;
    case webshell::WindowEventKind::kDestroyed:
      window::perf_window_destroy(window.label());
      window::on_window_reloaded_or_destroyed(window.label());
      break;
    case webshell::WindowEventKind::kPointerPressed:
      bridge::apply_hide_rule_for_window_press(
          window.label(), event.press.button, event.press.screen.x,
          event.press.screen.y, event.press.time);
      break;
    default:
      break;
  }
}

void on_focus_changed(appstate::AppState& state,
                      webshell::Window& window,
                      bool focused) {
  const std::string label = window.label();
  const std::string flag = focused ? "true" : "false";
  Log(log::kInfo, "window event: focused, " + label + ", " + flag);
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("window_name", base::json::JsonValue(label));
  if (ShellResult<std::string> told =
          bridge::biz_model_call_json("kWindowState", focused ? 1 : 2, args);
      told.ok()) {
    Log(log::kInfo,
        "Window focus state " + flag + " update succeeded for: " + label);
  } else {
    Log(log::kError, "Window focus state " + flag + " update failed for " +
                         label + ": " + told.error().Display());
  }
  if (label == window::kMainWindowLabel)
    content::wake_content_update();
  if (focused)
    return;
  if (label == kLaunchboxLabel) {
    const std::string ui_state = appstate::get_launchbox_ui_state(state);
    RunOnRuntime(kLaunchboxCheckDelay, [ui_state] {
      (void)util::run_on_main_thread([ui_state] { CheckLaunchbox(ui_state); });
    });
  } else if (label.rfind(kLaunchboxSatellitePrefix, 0) == 0) {
    std::shared_ptr<webshell::Window> launchbox =
        window::window_by_label(kLaunchboxLabel);
    if (launchbox && launchbox->IsVisible())
      launchbox->SetFocus();
    window.Hide();
  } else if (label == kTrayMenuLabel) {
    window.Close();
  } else if (label == kSelectTextNoteLabel) {
    const std::string ui_state = appstate::get_select_text_note_ui_state(state);
    RunOnRuntime(std::chrono::milliseconds(0), [ui_state] {
      (void)util::run_on_main_thread([ui_state] { CheckNote(ui_state); });
    });
  }
}

void on_page_load(webshell::App& app,
                  appstate::AppState& state,
                  webshell::Window& window,
                  const webshell::PageLoadEvent& event) {
  const std::string label = window.label();
  Log(log::kInfo, "page load: " + label + ", " + KindName(event.kind));
  switch (event.kind) {
    case webshell::PageLoadKind::kStarted: {
      // The page starts from scratch.
      window::on_window_reloaded_or_destroyed(label);
      window::report_event_page_load(label, event.url, "started", 0, "");
      base::json::JsonValue payload(base::json::kJsonObject);
      payload.SetJsonObject("label", base::json::JsonValue(label));
      payload.SetJsonObject("url", base::json::JsonValue(event.url));
      util::emit_to_global_event(
          "bridge_api://tavelin_commands_page_load_started",
          std::move(payload));
      break;
    }
    case webshell::PageLoadKind::kFinished:
      Log(log::kInfo,
          "deeplink: deeplink_handler_from_page_load_finished: label: " +
              label);
      if (label == window::kMainWindowLabel) {
        OnMainPageFinished(app, state);
      } else {
        Log(log::kInfo,
            "deeplink: deeplink_handler_from_page_load_finished: label != "
            "\"main\"");
      }
      window::report_event_page_load(label, event.url, "finished", 0, "");
      window::tell_open_windows();
      break;
    case webshell::PageLoadKind::kCrashed:
      OnPageCrashed(window, event.url);
      break;
    case webshell::PageLoadKind::kFailed:
      window::report_event_page_load(label, event.url, "error", 1,
                                     "content loading failed");
      break;
  }
}

namespace testing {
void reset_page_crash_count() {
  g_crash_count.store(0);
  g_last_crash_ms.store(0);
}
}  // namespace testing

std::string os_version() {
  struct utsname name = {};
  if (uname(&name) != 0)
    return "unknown";
  return name.release;
}

void add_capabilities(config::CommandAuthority& authority) {
  util::add_runtime_capabilities(authority);
}

void setup_updater(webshell::App& app, appstate::AppState& state) {
  // A start of a newer version leaves only itself and the one before it.
  update_tasks::post_installed_versions_tidy();
  update_tasks::setup_plugin_road(app, state);
  // The update model road shares the updater's flags: its ability events
  // decide which road every check and install takes.
  update_tasks::UpdaterState& updater = update_tasks::UpdaterState::Get();
  auto road = std::make_shared<content::UpdateModelRoad>();
  road->kevda_update_ability = &updater.kevda_update_ability;
  road->wait_for_ability_change = &updater.wait_for_ability_change;
  road->notify_upgrade_failure = &updater.notify_upgrade_failure;
  road->notify_ability_changed = [&updater] {
    updater.ability_changed.Notify();
  };
  road->emit_upgrade_event = [](const update_tasks::UpgradeInfo& info) {
    update_tasks::emit_upgrade_event(info, true);
  };
  road->notify_upgrade_failed = [](const std::string& text) {
    update_tasks::notify_upgrade_failed(text);
  };
  road->emit_check_failed = [](const std::string& text) {
    update_tasks::emit_check_failed(text, true);
  };
  road->report = [](std::string_view code, bridge::AnalyticsParams params) {
    bridge::report_analytics_event_on_main(code, std::move(params));
  };
  // As on the plugin road, no address is made up without a published
  // web service: the model is then not initialised and the road unusable.
  content::UpgradeQueryInputs inputs = content::upgrade_query_inputs(state);
  const std::string cgi_url = inputs.ow_env.empty()
                                  ? std::string()
                                  : content::build_upgrade_query_url(inputs);
  content::setup_update_model_road(road, cgi_url);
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
