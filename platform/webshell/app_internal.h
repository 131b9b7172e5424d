// The framework's private structures, shared by the files of the App and
// its windows: the state behind App and Window, and the GTK and WebKit
// plumbing each file hooks into them. Internal to the framework.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/main_queue.h"
#include "webshell/window.h"

namespace webshell {

namespace internal {

// Names of events: letters, digits and "-/:_".
bool IsValidEventName(std::string_view name);
// The scheme of `url` (before the first ":"); empty when it has none.
std::string SchemeOf(std::string_view url);
Theme CurrentTheme();

}  // namespace internal

struct Window::Impl {
  App::Impl* app = nullptr;
  std::weak_ptr<Window> self;
  std::string label;
  std::string webview_label;
  std::string opener;  // Window::opener()
  bool devtools = false;
  bool focus_on_first_show = true;

  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // our own reference

  // Guards the page global's dispatch entry points; for the whole life of
  // the view, since the page global's script is fixed when it is added.
  std::string dispatch_key;
  // The committed document's key and origin: only a message with both comes
  // from the bridge of that document's main frame. The key is empty before
  // the first commit.
  std::string invoke_key;
  std::string committed_origin;
  std::string committed_url;
  // The committed document's load number (Invocation::page_load); 0 before
  // the first commit.
  uint64_t page_load = 0;
  // The token the committed document's page script sends with its
  // invocations (the first one of the load counts; empty until it speaks).
  // Callbacks and events go to the page with it, and a document that
  // committed in the web process before the shell heard of it holds another
  // one and drops them.
  std::string page_token;
  // The page's listeners: handler id -> event name, and how many listen to
  // each name.
  std::map<uint32_t, std::string> page_listeners;
  std::map<std::string, int, std::less<>> listened;
  // Page callbacks not yet handed to the page: "[[id,payload],..." without
  // its closing bracket, empty when there are none.
  std::string pending_callbacks;
  // The callback those calls are for, and whether the window is listed in
  // `App::Impl::windows_with_callbacks` for the coming hand-over.
  uint32_t pending_callback = 0;
  bool callbacks_listed = false;

  bool have_geometry = false;
  Position position;
  Size size;
  double scale_factor = 1.0;
  bool minimized = false;

  // The drag over the web view that its run events tell of
  // (window_signals.cc).
  struct Drag {
    // Our own reference; null while no drag is over the view.
    GdkDragContext* context = nullptr;
    // Enter was told; until then the view waits for the drag's file list.
    bool entered = false;
    std::vector<std::string> paths;
    Position position;
    // A leave waiting to see whether a drop follows it: the toolkit sends
    // one just before every drop.
    guint leave_source = 0;
  } drag;
};

struct App::Impl {
  App* self = nullptr;
  AppOptions options;
  uint64_t generation = 0;
  // The last document load number handed out, across all windows.
  uint64_t last_page_load = 0;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  // Whether the web views may composite through GL (render_device.h).
  bool gpu_device = true;
  GMainLoop* loop = nullptr;
  bool running = false;
  bool exit_before_run = false;
  int exit_code = 0;
  Theme theme = Theme::kLight;
  gulong theme_signals[2] = {0, 0};
  gulong monitors_signal = 0;

  struct Entry {
    std::shared_ptr<Window> window;
    Window::Impl* impl;
  };
  std::map<std::string, Entry> windows;  // by window label

  std::vector<std::function<void(const RunEvent&)>> run_handlers;
  std::vector<std::function<void(Window&, const WindowEvent&)>> window_handlers;
  std::vector<std::function<void(Window&, const PageLoadEvent&)>>
      page_load_handlers;

  CommandRegistry commands;
  std::shared_ptr<const CommandAuthorizer> authorizer;

  struct Script {
    std::string source;
    ScriptFrames frames;
  };
  std::vector<Script> scripts;

  struct SchemeEntry {
    Impl* app;
    UriSchemeHandler handler;
  };
  std::map<std::string, std::unique_ptr<SchemeEntry>> schemes;

  struct NativeListener {
    std::string label;
    std::string event;
    std::function<void(const Event&)> handler;
  };
  std::map<ListenerId, NativeListener> listeners;
  ListenerId next_listener = 1;

  // Labels of the windows with page callbacks waiting, and whether their
  // hand-over is already posted.
  std::vector<std::string> windows_with_callbacks;
  bool callbacks_posted = false;

  bool Post(base::OnceClosure task) {
    return internal::MainQueue::Get().Post(generation, std::move(task));
  }
  bool OnMain() const { return std::this_thread::get_id() == main_thread; }

  Window::Impl* FindImpl(std::string_view label) const {
    for (const auto& [name, entry] : windows) {
      if (entry.impl->label == label || entry.impl->webview_label == label)
        return entry.impl;
    }
    return nullptr;
  }

  bool IsLocal(std::string_view url) const {
    return schemes.count(internal::SchemeOf(url)) > 0;
  }

  void FireRunEvent(const RunEvent& event) {
    auto handlers = run_handlers;
    for (auto& h : handlers)
      h(event);
  }

  void RequestExit(std::optional<int> code) {
    RunEvent event;
    event.kind = RunEventKind::kExitRequested;
    event.exit_code = code;
    FireRunEvent(event);
    if (event.exit_prevented())
      return;
    exit_code = code.value_or(0);
    if (running && loop)
      g_main_loop_quit(loop);
    else
      exit_before_run = true;
  }

  void FireWindowEvent(Window::Impl* w, const WindowEvent& event) {
    std::shared_ptr<Window> window = w->self.lock();
    if (!window)
      return;
    auto handlers = window_handlers;
    for (auto& h : handlers)
      h(*window, event);
  }

  void FirePageLoad(Window::Impl* w, const PageLoadEvent& event) {
    std::shared_ptr<Window> window = w->self.lock();
    if (!window)
      return;
    auto handlers = page_load_handlers;
    for (auto& h : handlers)
      h(*window, event);
  }

  // Puts the page global, the bridge, the page start-up scripts and the seal
  // into the window's content manager.
  void InstallScripts(Window::Impl* w);
  // Runs `body` in the page's main world with the dispatch key as `k`, the
  // committed document's token (Window::Impl::page_token) as `t` and the
  // given text arguments; nothing is pasted into the script.
  void CallInPage(
      Window::Impl* w,
      const char* body,
      std::initializer_list<std::pair<const char*, std::string>> args);
  // Hands one event to the pages and native listeners it is for; `target`
  // null sends it to every window.
  // Page callbacks made in one turn of the main loop reach each page in one
  // call, in the order they were made: a burst of states costs the page one
  // script run instead of one each.
  void QueueCallback(Window::Impl* w,
                     uint32_t callback,
                     const std::string& payload);
  void SendCallbacks(Window::Impl* w);
  void SendAllCallbacks();
  void DeliverEvent(const std::string* target,
                    const std::string& name,
                    const std::string& payload);
  void PostEvent(std::optional<std::string> target,
                 const std::string& name,
                 const base::json::JsonValue& payload);

  void RegisterEventCommands();
  void OnThemeChanged();
  void OnDisplaysChanged();

  // Window life.
  void RequestClose(Window::Impl* w) {
    WindowEvent event;
    event.kind = WindowEventKind::kCloseRequested;
    FireWindowEvent(w, event);
    if (event.close_prevented() || !w->window)
      return;
    gtk_widget_destroy(w->window);
  }

  void OnDestroyed(Window::Impl* w);
  void HandleInvoke(Window::Impl* w,
                    std::string command,
                    base::json::JsonValue args,
                    CommandResponder responder);
};

namespace internal {

// Connects the window's GTK and WebKit signals to the framework.
void ConnectWindowSignals(Window::Impl* w);
// Ends the window's drag without telling anyone: the window is going.
void ForgetDrag(Window::Impl* w);
// Follows the desktop theme for the App's windows.
void ConnectThemeSignals(App::Impl* app);
void DisconnectThemeSignals(App::Impl* app);
void ConnectDisplaySignals(App::Impl* app);
void DisconnectDisplaySignals(App::Impl* app);

// Gives the window's content manager the invoke channel; the window is ready
// for InstallScripts after it.
void AttachInvokeBridge(Window::Impl* w);
void DetachInvokeBridge(Window::Impl* w);
// A new document is committed at `url`: it gets a key of its own, and the
// keys of earlier documents stop opening the bridge.
void OnDocumentCommitted(Window::Impl* w, const std::string& url);
// The origin of `url` as pages spell it ("scheme://host[:port]"), "null"
// when it has none.
std::string OriginOf(std::string_view url);

// The state behind a Window, for the framework's own code.
struct WindowAccess {
  static Window::Impl* Of(Window& window) { return window.impl_.get(); }
};

}  // namespace internal

}  // namespace webshell
