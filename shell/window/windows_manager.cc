/*
 * Creates the shell's windows and shows, hides, finds and destroys them by label, with every
 * window operation run on the main thread. Setup stores the application and state behind a mutex;
 * most later calls copy those two pointers out first and refuse, or return nothing, when they are
 * unset. Creation goes through one function, which adds launch parameters and saved placement,
 * records the window in the state's controller and then announces it to the registry. Two flags in
 * the state link an early request to show the main window with its page's first finished load. The
 * auxiliary windows are made from a worker task that uses the same public calls.
 */
#include "window/windows_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "appstate/app_state.h"
#include "locale_manager/locale_manager.h"
#include "log/shell_log.h"
#include "theme_manager/theme_manager.h"
#include "util/emit_util.h"
#include "util/main_thread_work.h"
#include "util/task_runtime.h"
#include "web_engine_check/web_engine_check.h"
#include "webshell/app.h"
#include "window/placement.h"
#include "window/window_commands.h"
#include "window/window_registry.h"
#include "window_builder/window_builder.h"
#include "window_event/window_event.h"

namespace tavelin::window {

namespace windows_manager_internal {
namespace {

constexpr char kLogFile[] = "window/windows_manager";
constexpr auto kMainThreadWait = std::chrono::seconds(2);

// The application and state setup_windows_manager was given.
struct Manager {
  // Guards both pointers: setup and reset write them while other threads may be reading them
  // through GetBound.
  std::mutex mutex;
  webshell::App* app = nullptr;
  appstate::AppState* state = nullptr;
};

Manager& GetManager() {
  static Manager* manager = new Manager();  // used until the process ends
  return *manager;
}

// A copy of the two pointers; when GetBound returns one, both are non-null.
struct Bound {
  webshell::App* app = nullptr;
  appstate::AppState* state = nullptr;
};

// The pointers are copied and the mutex released before the caller goes on, so no one waits for
// the main thread while holding it. If it were held, main-thread work that calls GetBound itself
// would block until the wait ran out.
std::optional<Bound> GetBound() {
  Manager& manager = GetManager();
  std::lock_guard<std::mutex> lock(manager.mutex);
  if (!manager.app || !manager.state)
    return std::nullopt;
  return Bound{manager.app, manager.state};
}

// Runs `work` on the main thread of `app`: at once there, else posted and
// waited for.
template <typename T>
ShellResult<T> OnMainThread(webshell::App& app, std::function<T()> work) {
  // A wait on the main thread for a task posted to that same thread would block the loop that has
  // to run it, so the work is called directly. `app` serves only for this check; the posting call
  // below is not given it.
  if (app.IsMainThread()) {
    if constexpr (std::is_void_v<T>) {
      work();
      return {};
    } else {
      return ShellResult<T>(work());
    }
  }
  return util::run_on_main_thread_and_wait<T>(std::move(work), kMainThreadWait);
}

template <typename T>
ShellResult<T> Flatten(ShellResult<ShellResult<T>> nested) {
  if (!nested)
    return nested.error();
  return std::move(nested).value();
}

// Work that returns a ShellResult comes back wrapped twice: the outer one says whether the main
// thread ran it, the inner one how the operation itself ended. Either error reaches the caller as
// a plain ShellError. For void, overload resolution prefers this function to the template.
ShellResult<void> Flatten(ShellResult<ShellResult<void>> nested) {
  if (!nested)
    return nested.error();
  return nested.value();
}

// Focus is asked for last, once the window is shown and no longer minimized.
void ShowAndFocus(webshell::Window& window) {
  window.Show();
  if (window.IsMinimized())
    window.Unminimize();
  window.SetFocus();
}

// Main thread. Makes the window with the saved placement and the launch
// parameters, and records it.
ShellResult<void> CreateManagedWindow(webshell::App& app,
                                      appstate::AppState& state,
                                      const std::string& label,
                                      webshell::WindowOptions options) {
  // Checked before anything is recorded, so a taken label leaves the existing window's entry and
  // options as they were.
  if (app.GetWindow(label))
    return ShellError::InvalidParamWithNameValue("label", label);
  // The address and placement must be final before CreateWindow, which gets them through
  // `options`. The same changed options are stored below, so window_options holds the extended
  // address and the restored placement, not what the caller passed.
  options.url = build_window_url(options.url, read_launch_params(state));
  apply_saved_placement(label, options);
  std::string error;
  std::shared_ptr<webshell::Window> window =
      app.CreateWindow(label, options, &error);
  if (!window)
    return ShellError::OperationFailed(error);
  // A failed lock is only logged: the window exists by now, so the call still registers it and
  // succeeds, but the controller's list lacks it. The lock ends with this if statement, so the
  // listeners called by register_window run without it.
  if (auto controller = state.windows_controller.lock()) {
    // A label that is still listed is not added a second time, while its stored options are
    // replaced by the new ones.
    auto& windows = (*controller)->windows;
    if (std::find(windows.begin(), windows.end(), label) == windows.end())
      windows.push_back(label);
    (*controller)->window_options[label] = options;
  } else {
    log::shell_log(log::kError, kLogFile,
                   "Failed to lock windows_controller in create window");
  }
  register_window(label);
  return {};
}

// The main page's first finished load: a show asked for before it happens
// now.
void OnMainPageFinished(appstate::AppState& state, webshell::Window& window) {
  // flags[2] means the first load is still awaited and flags[0] that a show was asked for
  // meanwhile. With both set, this load clears both and shows the window; with only flags[2] set,
  // it clears that and the window stays hidden. A later reload finds flags[2] false and returns,
  // so it never shows a window the user has hidden.
  bool show = false;
  {
    auto flags = state.main_window_flags.lock();
    if (!flags)
      return;
    if (!(*flags)->flags[2])
      return;
    (*flags)->flags[2] = false;
    show = (*flags)->flags[0];
    (*flags)->flags[0] = false;
  }
  // The flags' lock was released with the block above, so showing the window happens without it.
  if (show) {
    log::shell_log(log::kInfo, kLogFile, "show main window when ready");
    ShowAndFocus(window);
  }
}

// Whether a creation of spawn_pre_create_windows' windows is under way.
struct AuxiliaryWindows {
  // True from the call that wins the exchange in spawn_pre_create_windows until its task ends or
  // turns out not to be postable.
  std::atomic<bool> in_flight{false};
};

AuxiliaryWindows& GetAuxiliaryWindows() {
  static AuxiliaryWindows* aux = new AuxiliaryWindows();  // as the manager
  return *aux;
}

}  // namespace
}  // namespace windows_manager_internal

// The order matters: the pointers are stored and the events, commands and load handler installed
// before the main window is created, so its creation and first load cannot slip past them. `app`
// and `state` are kept by address and must outlive their use here.
void setup_windows_manager(webshell::App& app, appstate::AppState& state) {
  log::shell_log(log::kInfo, windows_manager_internal::kLogFile,
                 "[trace] windows manager setup start");
  {
    windows_manager_internal::Manager& manager =
        windows_manager_internal::GetManager();
    std::lock_guard<std::mutex> lock(manager.mutex);
    manager.app = &app;
    manager.state = &state;
  }
  install_window_events(app, state);
  register_window_commands(app, state);
  app.AddPageLoadHandler(
      [&state](webshell::Window& window, const webshell::PageLoadEvent& event) {
        if (event.kind == webshell::PageLoadKind::kFinished &&
            window.label() == kMainWindowLabel)
          windows_manager_internal::OnMainPageFinished(state, window);
      });

  webshell::WindowOptions options;
  {
    // The locale lock ends with this block, before CreateManagedWindow reads the launch parameters
    // from the same state.
    auto manager = state.locale_manager.lock_ignoring_poison();
    options.title = locale::localized_text(*manager, "app_name", "Tavelin");
  }
  options.url = kMainWindowPage;
  // Stays hidden until show_and_focus_main or the first finished load shows it. The size and
  // centring below are defaults that a saved placement may replace.
  options.visible = false;
  options.size = {1200, 800};
  options.min_size = webshell::Size{800, 600};
  options.center = true;
  ShellResult<void> created = windows_manager_internal::CreateManagedWindow(
      app, state, kMainWindowLabel, std::move(options));
  // A failed creation does not stop setup: the result is passed on, error or not, and the closing
  // trace line is logged either way.
  web_engine_check::on_webview2_created(created);
  log::shell_log(log::kInfo, windows_manager_internal::kLogFile,
                 "[trace] windows manager setup end");
}

ShellResult<void> show_and_focus_main(webshell::App& app) {
  std::optional<windows_manager_internal::Bound> bound =
      windows_manager_internal::GetBound();
  if (!bound)
    return ShellError::InitFailed("windows manager");
  appstate::AppState* state = bound->state;
  return windows_manager_internal::Flatten(
      windows_manager_internal::OnMainThread<ShellResult<void>>(
          app, [&app, state]() -> ShellResult<void> {
            {
              // The test of flags[2] and the mark in flags[0] share one lock with
              // OnMainPageFinished. Either the mark is set before the load handler reads it, or
              // the handler has already cleared flags[2] and the window is shown right here.
              // Several early calls set the same flag and so lead to one show.
              auto flags = state->main_window_flags.lock();
              if (!flags) {
                log::shell_log(
                    log::kError, windows_manager_internal::kLogFile,
                    "Failed to lock main window in show_and_focus_main");
                return ShellError::LockFailed();
              }
              if ((*flags)->flags[2]) {
                // Its page is not ready yet: shown when it is.
                (*flags)->flags[0] = true;
                return {};
              }
            }
            std::shared_ptr<webshell::Window> main =
                app.GetWindow(kMainWindowLabel);
            if (!main)
              return ShellError::NotFound();
            windows_manager_internal::ShowAndFocus(*main);
            return {};
          }));
}

ShellResult<void> hide_window_by_label(webshell::App& app,
                                       const std::string& label) {
  // Works on the `app` it is given and never asks GetBound, so before setup it answers NotFound
  // for an unknown label rather than InitFailed.
  return windows_manager_internal::Flatten(
      windows_manager_internal::OnMainThread<ShellResult<void>>(
          app, [&app, label]() -> ShellResult<void> {
            std::shared_ptr<webshell::Window> window = app.GetWindow(label);
            if (!window)
              return ShellError::NotFound();
            window->Hide();
            return {};
          }));
}

ShellResult<void> add_window_option(const std::string& label,
                                    webshell::WindowOptions options) {
  // Logged before any check, so refused attempts leave a line too.
  log::shell_log(log::kInfo, windows_manager_internal::kLogFile,
                 "[trace] add_window_option: " + label);
  std::optional<windows_manager_internal::Bound> bound =
      windows_manager_internal::GetBound();
  if (!bound)
    return ShellError::InitFailed("windows manager");
  windows_manager_internal::Bound b = *bound;
  return windows_manager_internal::Flatten(
      windows_manager_internal::OnMainThread<ShellResult<void>>(
          *b.app, [b, label, options = std::move(options)]() {
            // The closure is const, so its options are copied into the creation, not moved.
            return windows_manager_internal::CreateManagedWindow(
                *b.app, *b.state, label, options);
          }));
}

std::shared_ptr<webshell::Window> window_by_label(const std::string& label) {
  std::optional<windows_manager_internal::Bound> bound =
      windows_manager_internal::GetBound();
  if (!bound)
    return nullptr;
  webshell::App* app = bound->app;
  ShellResult<std::shared_ptr<webshell::Window>> found =
      windows_manager_internal::OnMainThread<std::shared_ptr<webshell::Window>>(
          *app, [app, label] { return app->GetWindow(label); });
  // A failed wait for the main thread also gives null, so null does not prove that the window is
  // absent.
  return found ? found.value() : nullptr;
}

std::vector<std::shared_ptr<webshell::Window>> webview_windows() {
  std::optional<windows_manager_internal::Bound> bound =
      windows_manager_internal::GetBound();
  if (!bound)
    return {};
  webshell::App* app = bound->app;
  ShellResult<std::vector<std::shared_ptr<webshell::Window>>> found =
      windows_manager_internal::OnMainThread<
          std::vector<std::shared_ptr<webshell::Window>>>(
          *app, [app] { return app->Windows(); });
  // As in window_by_label, a failed wait looks the same as having no windows.
  return found ? std::move(found).value()
               : std::vector<std::shared_ptr<webshell::Window>>();
}

// The text marker's tool bar and note window: made hidden at the first
// press of a selection, undecorated, off the task bar, above other windows and
// not taking the focus when shown, so that a selection in another
// application keeps its focus.
std::vector<std::pair<std::string, webshell::WindowOptions>>
pre_created_windows() {
  auto picker_window = [](const char* url, webshell::Size size) {
    webshell::WindowOptions options;
    options.url = url;
    options.size = size;
    options.visible = false;
    options.decorations = false;
    // A window that may not be resized takes its web view's natural size
    // instead of this one; without a frame the user cannot resize it.
    options.resizable = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.focus = false;
    options.transparent = true;
    options.share_process_with = kMainWindowLabel;
    return options;
  };
  // The worker task makes the windows in this order.
  return {
      {"sysmenu", picker_window("sysmenu.html", {360, 40})},
      {"select-text-note", picker_window("select-text-note.html", {360, 220})},
  };
}

void spawn_pre_create_windows(webshell::App&) {
  // Asked at every press: a task on the worker pool looks for the windows
  // and makes the missing ones (a window gone, however, comes back at the
  // next press). A flag of its own for "made" could not follow a window's
  // end without racing the press after it.
  windows_manager_internal::AuxiliaryWindows& aux =
      windows_manager_internal::GetAuxiliaryWindows();
  // exchange returns the old value. Of three quick calls the first reads false and goes on; the
  // other two read true and leave, since the running task already looks for every window.
  if (aux.in_flight.exchange(true))
    return;
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime) {
    // Each way out that leaves no task running must clear the flag, or all later calls would
    // return at the exchange.
    aux.in_flight.store(false);
    return;
  }
  // Captures nothing: the application is fetched again through GetBound inside the calls below.
  // The task runs off the main thread, so each look-up and each creation waits for the main loop.
  const bool posted = runtime->Post(FROM_HERE, [] {
    for (auto& [label, options] : pre_created_windows()) {
      // A null caused by a failed wait leads to a needless attempt, which CreateManagedWindow
      // refuses if the label is taken, so no duplicate appears.
      if (window_by_label(label))
        continue;  // made already
      log::shell_log(log::kInfo, windows_manager_internal::kLogFile,
                     "pre-create " + label);
      ShellResult<void> done = add_window_option(label, std::move(options));
      // A failed one is tried again at the next need.
      if (!done)
        log::shell_log(
            log::kWarn, windows_manager_internal::kLogFile,
            "pre-create " + label + " failed: " + done.error().Display());
    }
    // Cleared only after the last window has been tried, whether or not the attempts succeeded.
    windows_manager_internal::GetAuxiliaryWindows().in_flight.store(false);
  });
  if (!posted)
    aux.in_flight.store(false);
}

namespace testing {

void reset_windows_manager() {
  {
    windows_manager_internal::Manager& manager =
        windows_manager_internal::GetManager();
    std::lock_guard<std::mutex> lock(manager.mutex);
    manager.app = nullptr;
    manager.state = nullptr;
  }
  testing::reset_window_registry();
  forget_window_placements();
}

}  // namespace testing

}  // namespace tavelin::window

namespace tavelin::appstate {

ShellResult<void> WindowsController::destroy_window(const std::string& label) {
  log::shell_log(log::kInfo, "window/windows_manager",
                 "[trace] will destroy window: " + label);
  // The label leaves the controller's books first, even when no such window turns out to exist;
  // labels that are not in them are no error. The registry's count of open windows is not changed
  // here.
  windows.erase(std::remove(windows.begin(), windows.end(), label),
                windows.end());
  window_options.erase(label);
  relations.erase(label);
  std::shared_ptr<webshell::Window> window = window::window_by_label(label);
  if (!window)
    return ShellError::NotFound();
  webshell::App* app = nullptr;
  if (std::optional<window::windows_manager_internal::Bound> bound =
          window::windows_manager_internal::GetBound())
    app = bound->app;
  if (!app)
    return ShellError::InitFailed("windows manager");
  // The closure holds its own shared pointer, so the window object lives at least until Destroy
  // has been called on it.
  return window::windows_manager_internal::OnMainThread<void>(
      *app, [window] { window->Destroy(); });
}

}  // namespace tavelin::appstate
