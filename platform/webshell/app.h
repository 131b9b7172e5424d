// The application: the GTK main loop, its windows and web views, the command
// bridge between pages and native code, events, page start-up scripts and
// custom URI schemes.
//
// One App per process at a time, made and used on the thread that runs GTK
// (the main thread). Only PostToMainThread, Exit, Emit, EmitTo and
// CallPageCallback may be called from other threads; everything else, and
// every handler, runs on the main thread.
//
// Pages reach native code through the page global `window.__WEBSHELL__`
// (kPageGlobalName), present in the top frame of every page:
//   invoke(command, args) -> Promise   resolves with the command's JSON
//                                      answer, rejects with an Error whose
//                                      message is the command's error text
//   transformCallback(fn, once) -> id  a page function native code may call
//                                      later (CallPageCallback); commands
//                                      take such ids as arguments
//   unregisterCallback(id)
//   event.listen(name, handler) -> Promise<unlisten function>
//   event.once(name, handler), event.unlisten(name, id),
//   event.emit(name, payload), event.emitTo(label, name, payload)
//   window.label, webview.label
// Event handlers receive { event, id, payload }. Listening goes through the
// command "plugin:event|listen" {event, handler: callback id, target} (and
// "plugin:event|unlisten" {event, eventId}); emitting through
// "plugin:event|emit" {event, payload} and "plugin:event|emit_to"
// {target, event, payload}. These four are the framework's own and, being
// plugin commands, meet the authorizer like any other.
// The global and its members cannot be replaced or redefined by page code;
// page start-up scripts may add properties to it (define them non-writable
// and non-configurable), after which it is closed to further additions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/json/json_value.h"
#include "base/location.h"
#include "webshell/command.h"
#include "webshell/command_authorizer.h"
#include "webshell/uri_scheme.h"
#include "webshell/window.h"

namespace webshell {

inline constexpr char kPageGlobalName[] = "__WEBSHELL__";

struct AppOptions {
  // The application identifier ("com.example.app"): names the per-user
  // folders (webshell/base_directory.h).
  std::string identifier;
  // Where web storage, cookies and caches are kept; empty: nowhere (every
  // page starts with empty storage).
  std::string data_directory;
  // When the last window is destroyed while Run() runs, an exit is
  // requested (handlers may prevent it).
  bool exit_on_last_window_closed = true;
  // Pages not served by one of the application's own schemes may invoke
  // its own commands (plugin commands always meet the authorizer).
  bool remote_pages_may_invoke_app_commands = false;
};

// Files dragged over a web view. Positions are in the web view's own
// coordinates. The page gets its own drag events as it would without these.
enum class DragDropKind {
  // The drag came over the view: `paths` and `position`.
  kEnter,
  // It moved over the view: `position`.
  kOver,
  // It was dropped on the view: `paths` and `position`.
  kDrop,
  // It left the view, or was given up, without a drop.
  kLeave,
};

struct DragDropEvent {
  DragDropKind kind = DragDropKind::kEnter;
  // The local files the drag carries (file: addresses of its uri list), in
  // its order; empty when it carries none.
  std::vector<std::string> paths;
  Position position;
};

// What happened to one web view; drag and drop is the only kind there is.
struct WebviewEvent {
  DragDropEvent drag_drop;
};

// The event's stable text form, for logs:
//   DragDrop(Enter { paths: ["/tmp/a.png"], position: (10, 20) })
//   DragDrop(Over { position: (10, 20) })
//   DragDrop(Drop { paths: ["/tmp/a.png", "/tmp/b c"], position: (10, 20) })
//   DragDrop(Leave)
// Each path is in double quotes; in it `"` and `\` are written \" and \\,
// line feed, carriage return and tab \n, \r and \t, other control
// characters \u{XX}, and the bytes of a path that is not UTF-8 from 0x80 on
// \x{XX} (hexadecimal, lower case).
std::string DebugText(const WebviewEvent& event);

enum class RunEventKind {
  // The main loop has started.
  kReady,
  // Exit(code) was called, or the last window closed (no code); handlers
  // may call PreventExit.
  kExitRequested,
  // The main loop is ending; Run returns `exit_code` right after.
  kExit,
  // Something happened to the web view `label`: `webview_event`.
  kWebviewEvent,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  std::optional<int> exit_code;
  // kWebviewEvent only.
  std::string label;
  WebviewEvent webview_event;

  void PreventExit() const { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  mutable bool exit_prevented_ = false;
};

// An event as native listeners receive it.
struct Event {
  std::string name;
  // The payload as JSON text ("null" when there is none).
  std::string payload;
};

// Which frames a page start-up script runs in.
enum class ScriptFrames { kTopFrame, kAllFrames };

// Initialises GTK with the X11 back end, on the main thread; false when no
// display can be reached (a later call tries again). App::Create does it; a
// program may call it earlier to have the toolkit start beside other work.
bool InitToolkit();

class App {
 public:
  // Initialises GTK (DISPLAY must name a reachable X server) and the web
  // engine. Null, with `error` set, when that fails or an App exists.
  static std::unique_ptr<App> Create(const AppOptions& options,
                                     std::string* error);
  // Destroys every window, without calling any handler; tasks still queued
  // for the main thread are dropped.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppOptions& options() const;

  // --- Main loop
  // --------------------------------------------------------------

  // Runs the main loop until an exit goes through; returns its exit code.
  int Run();
  // Requests an exit with `code` (run event kExitRequested first). Any
  // thread. Before Run, Run returns at once with the code.
  void Exit(int code);
  void AddRunEventHandler(std::function<void(const RunEvent&)> handler);

  // Runs `task` on the main thread, after the tasks posted before it from
  // the same thread. Any thread. false, with the task dropped, once the main
  // loop has ended or the App is gone.
  bool PostToMainThread(const base::Location& from, base::OnceClosure task);
  // Whether the calling thread is the App's main thread.
  bool IsMainThread() const;

  // --- Windows
  // ----------------------------------------------------------------

  // Null, with `error` set, when the label is empty or already names a
  // window or web view.
  std::shared_ptr<Window> CreateWindow(const std::string& label,
                                       const WindowOptions& options,
                                       std::string* error);
  // The same for a window that the page of the window labelled `opener`
  // asked for: the new window's Window::opener() is `opener`.
  std::shared_ptr<Window> CreatePageWindow(const std::string& opener,
                                           const std::string& label,
                                           const WindowOptions& options,
                                           std::string* error);
  // The live window with this window label or web-view label.
  std::shared_ptr<Window> GetWindow(const std::string& label) const;
  std::vector<std::shared_ptr<Window>> Windows() const;

  void AddWindowEventHandler(
      std::function<void(Window& window, const WindowEvent& event)> handler);
  void AddPageLoadHandler(
      std::function<void(Window& window, const PageLoadEvent& event)> handler);

  // --- Commands
  // ---------------------------------------------------------------

  CommandRegistry& commands();
  // Decides every plugin command; null refuses them all.
  void SetCommandAuthorizer(
      std::shared_ptr<const CommandAuthorizer> authorizer);

  // --- Page scripts
  // -----------------------------------------------------------

  // Runs `source` at the start of every page loaded from now on, after the
  // page global is made and after the scripts added before it.
  void AddPageScript(std::string source, ScriptFrames frames);

  // --- URI schemes
  // ------------------------------------------------------------

  // Serves `scheme` with `handler`. Pages of these schemes are the
  // application's own (local) pages. false when the scheme is taken or not
  // a valid scheme name.
  bool RegisterUriScheme(const std::string& scheme, UriSchemeHandler handler);

  // --- Events
  // -----------------------------------------------------------------

  // Sends an event to every page that listens for it, and to the native
  // listeners of every window. Any thread. Names are letters, digits and
  // "-/:_"; other names are dropped.
  void Emit(const std::string& event, const base::json::JsonValue& payload);
  // The same for the window or web view with this label only.
  void EmitTo(const std::string& label,
              const std::string& event,
              const base::json::JsonValue& payload);

  using ListenerId = uint64_t;
  // Calls `handler` for events of that name sent to every window or to the
  // window labelled `label`, from native code or pages. 0 when no window
  // has the label. The registration ends with the window or with Unlisten.
  ListenerId Listen(const std::string& label,
                    const std::string& event,
                    std::function<void(const Event&)> handler);
  void Unlisten(ListenerId id);

  // Calls the page callback `callback` (an id from the page's
  // transformCallback) in the page of the window or web view `label` with
  // `payload`. Any thread. Nothing happens when the page or the callback is
  // gone. It goes to whichever document the window shows when it is sent:
  // answers to a page's calls take the overload below.
  void CallPageCallback(const std::string& label,
                        uint32_t callback,
                        const base::json::JsonValue& payload);
  // The same for the answer of a call made by the document load `page_load`
  // (Invocation::page_load): callback ids start over in every document, so
  // an answer is dropped once the window shows another load, whose callback
  // of the same number is not the one that asked. A document that commits
  // in the web process while the answer is on its way there drops it too:
  // each page's script holds a token of its own document, which its
  // invocations carry and the answers to them carry back.
  void CallPageCallback(const std::string& label,
                        uint64_t page_load,
                        uint32_t callback,
                        const base::json::JsonValue& payload);
  // Runs `task` on the main thread once the callback calls made for the
  // window or web view `label` before this call (on this thread, or on
  // threads whose calls happened before it) have been handed to its page.
  // Any thread. A command answers through it after reporting progress
  // through a page callback: the answer travels apart from the calls and
  // would otherwise overtake those still queued, and a page that lets go
  // of its callback once answered would never see them. `task` is dropped
  // unrun when the App stops first.
  void AfterPageCallbacks(const std::string& label, base::OnceClosure task);
  // The load number of the document the window or web view `label` shows
  // (what its invocations carry as Invocation::page_load); 0 for no window
  // or before its first document. Main thread: native code that takes a
  // page's callback while one of the page's commands runs reads here the
  // load of the document that handed it over.
  uint64_t PageLoad(const std::string& label) const;

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webshell
