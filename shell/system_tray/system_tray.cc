/*
 * Puts an icon in the desktop's tray and answers its clicks and the calls of its menu page.
 * setup_system_tray records the set-up in g_tray and schedules Attempt on the shell's runtime;
 * Attempt has the main thread build the icon, waits for the result and reschedules itself after a
 * failure. A context-menu click stores its point in logical pixels and opens the menu window;
 * get_menu_position_info later reads that point back and finds the monitor around it. The stored
 * point and g_tray have separate locks, and the functions taken from the set-up are called without
 * g_tray's lock held.
 */
#include "system_tray/system_tray.h"

#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "appstate/app_state.h"
#include "bridge/biz_model.h"
#include "config/app_context.h"
#include "config/shell_config.h"
#include "locale_manager/locale_manager.h"
#include "log/shell_log.h"
#include "theme_manager/theme_manager.h"
#include "util/poisoned_lock.h"
#include "util/task_runtime.h"
#include "webshell/app.h"
#include "webshell/monitor.h"
#include "webshell/plugins/status_icon.h"
#include "window/windows_manager.h"

namespace tavelin::system_tray {
namespace {

using base::json::JsonValue;

constexpr char kLogFile[] = "system_tray/system_tray";
// The menu window is made, looked up and focused under this one label, so a window found under it
// means the menu is already open.
constexpr char kMenuLabel[] = "tray-menu";
// The main window's page of conversations, beside the menu's own page, and
// its address for a new conversation: without the query the page reopens
// the conversation that was open when the user went to another page.
constexpr char kChatPage[] = "chat.html";
constexpr char kNewConversationQuery[] = "?new";

// Carries no unit of its own: a click is kept in logical pixels, while MenuInfo also takes a
// monitor's position and size as Points in physical pixels.
struct Point {
  double x = 0;
  double y = 0;
};

// Empty until a right click lands on a monitor with a usable scale; after that it keeps the last
// such point, even once the menu has closed. The object is never deleted, so no destructor runs on
// it at process exit.
util::PoisonedLock<std::optional<Point>>& LastPosition() {
  static auto* position = new util::PoisonedLock<std::optional<Point>>();
  return *position;
}

// What the click handler and the menu query read; set by the set-up.
struct Tray {
  // app and setup are not written after construction, which lets Attempt read them off the main
  // thread without a lock.
  webshell::App* app = nullptr;
  TraySetup setup;
  std::unique_ptr<webshell::StatusIcon> icon;  // main thread only
};
// Guards the pointer g_tray, not the record it points to.
std::mutex g_tray_mutex;
Tray* g_tray = nullptr;  // kept for the process once set

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

// The toolkit's monitors are in logical pixels and TrayMonitor is in physical ones, so position
// and size are both multiplied: 1920x1080 at scale 1.5 becomes 2880x1620.
std::vector<TrayMonitor> DisplayMonitors() {
  std::vector<TrayMonitor> out;
  for (const webshell::Monitor& m : webshell::Monitors()) {
    const double scale = m.scale_factor;
    out.push_back({m.position.x * scale, m.position.y * scale,
                   m.size.width * scale, m.size.height * scale, scale});
  }
  return out;
}

// The source is copied under the lock and called after it is released, so a monitors function that
// itself needs the tray's lock cannot deadlock.
std::vector<TrayMonitor> CurrentMonitors() {
  std::function<std::vector<TrayMonitor>()> source;
  {
    std::lock_guard<std::mutex> lock(g_tray_mutex);
    if (g_tray)
      source = g_tray->setup.monitors;
  }
  return source ? source() : DisplayMonitors();
}

// A scale that converts: positive, finite and normal.
bool UsableScale(double scale) {
  return std::isnormal(scale) && scale > 0;
}

// The right and bottom edges are exclusive, so neighbours do not both claim a point: with two
// 1920-wide monitors side by side, x = 1920 belongs to the second.
std::optional<TrayMonitor> MonitorAtPhysical(double x, double y) {
  for (const TrayMonitor& m : CurrentMonitors()) {
    if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height)
      return m;
  }
  return std::nullopt;
}

// A logical point does not say which scale it was divided by, so each monitor is tried with its
// own and the first that contains the result wins. The point (200, 100) at scale 1.5 gives (300,
// 150), inside a 2880x1620 monitor at the origin.
std::optional<TrayMonitor> MonitorAtLogical(const Point& point) {
  for (const TrayMonitor& m : CurrentMonitors()) {
    if (!UsableScale(m.scale))
      continue;
    const double x = point.x * m.scale;
    const double y = point.y * m.scale;
    if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height)
      return m;
  }
  return std::nullopt;
}

// JSON has no NaN or infinity, so such a value is answered as an empty JsonValue.
JsonValue Number(double value) {
  return std::isfinite(value) ? JsonValue(value) : JsonValue();
}

JsonValue Pair(double a, double b) {
  JsonValue pair(base::json::kJsonArray);
  pair.AddaJsonObject(Number(a));
  pair.AddaJsonObject(Number(b));
  return pair;
}

// The units differ within one answer: the callers pass the click in logical pixels and the
// monitor's position and size in physical ones.
JsonValue MenuInfo(std::optional<Point> click,
                   Point monitor_position,
                   Point monitor_size,
                   bool light) {
  JsonValue info(base::json::kJsonObject);
  info.SetJsonObject("click_position",
                     click ? Pair(click->x, click->y) : JsonValue());
  info.SetJsonObject("monitor_position",
                     Pair(monitor_position.x, monitor_position.y));
  info.SetJsonObject("monitor_size", Pair(monitor_size.x, monitor_size.y));
  info.SetJsonObject("uses_light_theme", JsonValue(light));
  return info;
}

// Keeps the shape of a normal answer, with zeros and the light theme, so the page needs no
// separate error case.
JsonValue FailureAnswer(const std::string& error) {
  Log(log::kError, "Failed to get menu position: " + error);
  return MenuInfo(Point{0, 0}, {0, 0}, {0, 0}, true);
}

void OnRightClick(webshell::App& app, int32_t x, int32_t y) {
  // Checked before the position is touched: a second click must not move the stored point away
  // from the menu that is already open.
  if (app.GetWindow(kMenuLabel)) {
    Log(log::kInfo, "Tray menu window already exists");
    return;
  }
  std::optional<Point> at;
  // This lock is held while MonitorAtPhysical takes g_tray's lock. Code that holds g_tray's lock
  // must therefore not ask for the position, or the two orders could deadlock.
  if (auto position = LastPosition().lock()) {
    if (std::optional<TrayMonitor> monitor = MonitorAtPhysical(x, y)) {
      if (UsableScale(monitor->scale)) {
        at = Point{x / monitor->scale, y / monitor->scale};
        **position = at;
      } else {
        // No conversion to logical pixels: the point is left unstored.
        Log(log::kWarn, "tray click on a monitor without a usable scale");
      }
    }
  } else {
    Log(log::kError, "Failed to lock LAST_POSITION: poisoned");
  }
  webshell::WindowOptions options;
  options.url = "tray-menu.html";
  // Its three entries (36 px each), the rule above the last and the frame:
  // the page lays its entries out to fill this, so nothing is clipped or
  // left empty below them.
  options.size = {200, 128};
  options.decorations = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  // Resizable to the toolkit, or it would take the web view's natural size
  // instead of this one; without a frame the user cannot resize it.
  options.resizable = true;
  // Without a monitor, a usable scale or the position lock there is no point; the menu still
  // opens, with no position requested.
  if (at) {
    options.position = webshell::Position{static_cast<int>(std::lround(at->x)),
                                          static_cast<int>(std::lround(at->y))};
  }
  ShellResult<void> made = window::add_window_option(kMenuLabel, options);
  if (!made)
    Log(log::kError, "create tray menu failed: " + made.error().Display());
  report_tray_event("OnPageMod", "tray_menu");
}

void OnTrayIconEvent(webshell::App& app,
                     webshell::StatusIconClick click,
                     int32_t x,
                     int32_t y) {
  switch (click) {
    case webshell::StatusIconClick::kActivate:
      Log(log::kInfo, "system tray icon clicked");
      report_tray_event("OnPageClick", "tray_mod");
      (void)window::show_and_focus_main(app);
      return;
    case webshell::StatusIconClick::kContextMenu:
      OnRightClick(app, x, y);
      return;
    case webshell::StatusIconClick::kSecondaryActivate:
      return;
  }
}

// On the main thread: builds the icon, or answers why not.
ShellResult<void> CreateTrayIcon(Tray& tray) {
  // Returns an error instead of an icon when the image is empty; Attempt treats that like any
  // other failure and tries again.
  const config::RgbaImage image = config::DefaultWindowIcon();
  if (image.rgba.empty())
    return ShellError::OperationFailed("can not get default icon");
  webshell::StatusIconOptions options;
  options.id = tray.app->options().identifier;
  const std::string product = config::BuildShellConfig().product_name;
  options.title = product;
  options.tooltip = product;
  if (tray.setup.state) {
    // The locale manager's lock ends with this block, before the icon is created.
    auto manager = tray.setup.state->locale_manager.lock_ignoring_poison();
    options.tooltip = locale::localized_text(*manager, "app_name", product);
  }
  options.width = image.width;
  options.height = image.height;
  options.rgba.assign(image.rgba.begin(), image.rgba.end());
  std::string error;
  webshell::App* app = tray.app;
  // The handler keeps the bare app pointer for as long as the icon can call it, which is why the
  // app has to outlive the tray's use.
  tray.icon = webshell::StatusIcon::Create(
      options,
      [app](webshell::StatusIconClick click, int32_t x, int32_t y) {
        OnTrayIconEvent(*app, click, x, y);
      },
      &error);
  if (!tray.icon)
    return ShellError::OperationFailed("system tray build:" + error);
  return {};
}

// Must not run on the main thread: it blocks in received.get() until the main thread has run the
// request, and would wait for itself there.
void Attempt(Tray* tray, int attempt) {
  // The answer comes back through the promise; a request that never runs
  // (the main loop has ended) breaks it, which ends the wait.
  std::future<ShellResult<void>> received;
  {
    auto request = std::make_unique<std::promise<ShellResult<void>>>();
    received = request->get_future();
    // The promise moves into the task, so nothing here keeps it alive. If the task is destroyed
    // without running, the promise goes with it and get() throws future_error instead of waiting
    // for ever.
    tray->app->PostToMainThread(FROM_HERE,
                                [tray, request = std::move(request)]() mutable {
                                  request->set_value(CreateTrayIcon(*tray));
                                });
  }
  const std::string times =
      "create system tray times:" + std::to_string(attempt);
  bool created = false;
  try {
    ShellResult<void> result = received.get();
    if (result) {
      created = true;
      Log(log::kInfo, times + " success");
    } else {
      Log(log::kError, times + ", has error" + result.error().Display());
    }
  } catch (const std::future_error&) {
    Log(log::kError, times + ", channel recv error");
  }
  // Attempts count from 1, and a broken promise counts as a failure too. With the default set-up
  // the eleventh and last starts no sooner than 1 s + 10 x 10 s = 101 s after the set-up.
  if (created || attempt >= tray->setup.max_attempts)
    return;
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime)
    return;
  runtime->PostDelayed(
      FROM_HERE, [tray, attempt] { Attempt(tray, attempt + 1); },
      tray->setup.retry_delay);
}

}  // namespace

void setup_system_tray(webshell::App& app, TraySetup setup) {
  Tray* tray = new Tray{&app, std::move(setup), nullptr};
  {
    std::lock_guard<std::mutex> lock(g_tray_mutex);
    // One tray per process: a later set-up (a test's next application)
    // replaces what the click handlers read; the old record stays, since a
    // task of its own may still hold it.
    g_tray = tray;
  }
  // Without a runtime no attempt is made and the icon never appears; the record set above still
  // serves the menu's queries.
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime)
    return;
  runtime->PostDelayed(
      FROM_HERE, [tray] { Attempt(tray, 1); }, tray->setup.first_delay);
}

JsonValue get_menu_position_info() {
  auto position = LastPosition().lock();
  if (!position) {
    Log(log::kError, "Mutex lock failed: poisoned");
    return FailureAnswer("Mutex lock failed: poisoned");
  }
  if (!**position) {
    Log(log::kError, "No stored position available");
    return FailureAnswer("No stored position available");
  }
  // The three stars go through the lock result, the guard and the optional, which was checked
  // above. The point is copied so that the lock can be released before the monitor and theme
  // functions run.
  const Point point = ***position;
  position.reset();
  std::optional<TrayMonitor> monitor = MonitorAtLogical(point);
  // The click is still answered when no monitor holds it, for instance after a screen was
  // unplugged; the desktop's theme is not read in that case.
  if (!monitor) {
    Log(log::kWarn, "Using fallback position values");
    return MenuInfo(point, {0, 0}, {0, 0}, true);
  }
  webshell::App* app = nullptr;
  std::function<std::optional<bool>(std::string*)> read_light;
  {
    std::lock_guard<std::mutex> lock(g_tray_mutex);
    if (g_tray) {
      app = g_tray->app;
      read_light = g_tray->setup.light_theme;
    }
  }
  if (!read_light)
    read_light = &theme::desktop_uses_light_theme;
  // An unreadable desktop setting counts as light.
  std::string theme_error;
  std::optional<bool> read = read_light(&theme_error);
  if (!read) {
    Log(log::kWarn, "Failed to get system theme: " + theme_error +
                        ", using default (light)");
  }
  const bool light = read.value_or(true);
  // A full answer also brings the menu to the front, so the query has an effect on the window; the
  // failure and fallback answers return before this.
  if (app) {
    if (auto menu = app->GetWindow(kMenuLabel)) {
      menu->SetFocus();
      menu->SetAlwaysOnTop(true);
    }
  }
  return MenuInfo(point, {monitor->x, monitor->y},
                  {monitor->width, monitor->height}, light);
}

// The report goes out before the exit is requested.
void tray_menu_exit_app(webshell::App& app) {
  report_tray_event("OnPageClick", "tray_menu");
  app.Exit(0);
}

void tray_menu_new_conversation(webshell::App& app) {
  report_tray_event("OnPageClick", "tray_menu", "new_conversation");
  ShellResult<void> shown = window::show_and_focus_main(app);
  // A failure to show the window is only logged; the conversation is still started if the window
  // exists.
  if (!shown)
    Log(log::kWarn, "new conversation: " + shown.error().Display());
  auto main = app.GetWindow(window::kMainWindowLabel);
  if (!main) {
    Log(log::kError, "new conversation without a main window");
    return;
  }
  // The page's own address, without its query or fragment.
  const std::string url = main->Url();
  // The query and fragment are cut first because a slash inside them would mislead the search for
  // the last path segment. An address with neither is kept whole.
  const std::string page = url.substr(0, url.find_first_of("?#"));
  const size_t slash = page.rfind('/');
  if (slash == std::string::npos) {
    Log(log::kError, "new conversation: the main window has no page yet");
    return;
  }
  // An address still ending in chat.html?new matches as well, since its query is already gone; the
  // open page then gets the event and is not loaded again.
  if (page.substr(slash + 1) == kChatPage) {
    Log(log::kInfo, "new conversation on the open chat page");
    app.EmitTo(window::kMainWindowLabel, kNewConversationEvent, JsonValue());
    return;
  }
  Log(log::kInfo, "new conversation: the main window goes to the chat page");
  main->Navigate(page.substr(0, slash + 1) + kChatPage + kNewConversationQuery);
}

// Without a detail the "MV52" entry is left out altogether, not sent empty.
void report_tray_event(std::string_view event_code,
                       std::string_view area,
                       std::optional<std::string> detail) {
  bridge::AnalyticsParams params = {{"MV50", "PCSystemPage"},
                                    {"MV51", std::string(area)}};
  if (detail)
    params.push_back({"MV52", *detail});
  bridge::report_analytics_event(0, event_code, params);
}

}  // namespace tavelin::system_tray
