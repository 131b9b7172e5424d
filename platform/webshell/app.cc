#include "webshell/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webshell/app_internal.h"
#include "webshell/main_queue.h"
#include "webshell/render_device.h"

namespace webshell {

namespace {

std::atomic<bool> g_app_exists{false};

void AppendQuotedPath(std::string& out, const std::string& path) {
  const bool utf8 =
      g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr);
  char hex[16];
  out += '"';
  for (char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(hex, sizeof(hex), "\\u{%x}", byte);
      out += hex;
    } else if (byte >= 0x80 && !utf8) {
      std::snprintf(hex, sizeof(hex), "\\x{%x}", byte);
      out += hex;
    } else {
      out += ch;
    }
  }
  out += '"';
}

void AppendPosition(std::string& out, const Position& position) {
  out += "position: (" + std::to_string(position.x) + ", " +
         std::to_string(position.y) + ")";
}

}  // namespace

std::string DebugText(const WebviewEvent& event) {
  const DragDropEvent& drag = event.drag_drop;
  std::string out = "DragDrop(";
  auto paths_and_position = [&] {
    out += " { paths: [";
    for (size_t i = 0; i < drag.paths.size(); ++i) {
      if (i)
        out += ", ";
      AppendQuotedPath(out, drag.paths[i]);
    }
    out += "], ";
    AppendPosition(out, drag.position);
    out += " }";
  };
  switch (drag.kind) {
    case DragDropKind::kEnter:
      out += "Enter";
      paths_and_position();
      break;
    case DragDropKind::kOver:
      out += "Over { ";
      AppendPosition(out, drag.position);
      out += " }";
      break;
    case DragDropKind::kDrop:
      out += "Drop";
      paths_and_position();
      break;
    case DragDropKind::kLeave:
      out += "Leave";
      break;
  }
  out += ")";
  return out;
}

namespace internal {

Theme CurrentTheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return Theme::kLight;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  std::transform(theme.begin(), theme.end(), theme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  bool dark = prefer_dark || theme.find("dark") != std::string::npos;
  return dark ? Theme::kDark : Theme::kLight;
}

}  // namespace internal

void App::Impl::OnThemeChanged() {
  Theme now = internal::CurrentTheme();
  if (now == theme)
    return;
  theme = now;
  std::vector<Window::Impl*> impls;
  for (const auto& [label, entry] : windows)
    impls.push_back(entry.impl);
  for (Window::Impl* w : impls) {
    WindowEvent e;
    e.kind = WindowEventKind::kThemeChanged;
    e.theme = now;
    FireWindowEvent(w, e);
  }
}

void App::Impl::OnDisplaysChanged() {
  std::vector<Window::Impl*> impls;
  for (const auto& [label, entry] : windows)
    impls.push_back(entry.impl);
  for (Window::Impl* w : impls) {
    WindowEvent e;
    e.kind = WindowEventKind::kDisplaysChanged;
    FireWindowEvent(w, e);
  }
}

void App::Impl::OnDestroyed(Window::Impl* w) {
  auto it = windows.find(w->label);
  if (it == windows.end() || it->second.impl != w)
    return;
  std::shared_ptr<Window> window = it->second.window;
  g_signal_handlers_disconnect_by_data(w->window, w);
  if (w->view)
    g_signal_handlers_disconnect_by_data(w->view, w);
  internal::ForgetDrag(w);
  internal::DetachInvokeBridge(w);
  g_object_unref(w->content);
  w->content = nullptr;
  w->window = nullptr;
  w->view = nullptr;
  windows.erase(it);
  for (auto l = listeners.begin(); l != listeners.end();) {
    if (l->second.label == w->label)
      l = listeners.erase(l);
    else
      ++l;
  }
  WindowEvent event;
  event.kind = WindowEventKind::kDestroyed;
  FireWindowEvent(w, event);
  // GTK is still inside the destruction: the object goes after it.
  Post([window] {});
  if (windows.empty() && running && options.exit_on_last_window_closed)
    RequestExit(std::nullopt);
}

bool InitToolkit() {
  // Window placement, the pointer and key grabs need X11: on a Wayland
  // session the toolkit goes through XWayland. Once a process: the toolkit
  // keeps the setting for good (it has to be made before its first
  // initialisation) and drops the copy of an earlier call without freeing
  // it.
  static std::once_flag backends_set;
  std::call_once(backends_set, [] { gdk_set_allowed_backends("x11"); });
  return gtk_init_check(nullptr, nullptr);
}

// --- App
// -----------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

std::unique_ptr<App> App::Create(const AppOptions& options,
                                 std::string* error) {
  bool expected = false;
  if (!g_app_exists.compare_exchange_strong(expected, true)) {
    if (error)
      *error = "an App exists already";
    return nullptr;
  }
  if (!InitToolkit()) {
    g_app_exists = false;
    if (error)
      *error = "cannot initialise GTK (no display?)";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->main_thread = std::this_thread::get_id();
  impl->gpu_device = HasGpuDevice("/dev");
  if (options.data_directory.empty()) {
    impl->context = webkit_web_context_new_ephemeral();
  } else {
    std::string data = options.data_directory + "/data";
    std::string cache = options.data_directory + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory",
        cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  impl->theme = internal::CurrentTheme();
  internal::ConnectThemeSignals(impl.get());
  internal::ConnectDisplaySignals(impl.get());
  impl->RegisterEventCommands();
  impl->generation = internal::MainQueue::Get().Open();
  return std::unique_ptr<App>(new App(std::move(impl)));
}

App::~App() {
  // The windows go without reporting: whoever registered handlers may be
  // gone before the App.
  impl_->run_handlers.clear();
  impl_->window_handlers.clear();
  impl_->page_load_handlers.clear();
  impl_->listeners.clear();
  std::vector<GtkWidget*> widgets;
  for (const auto& [label, entry] : impl_->windows)
    widgets.push_back(entry.impl->window);
  for (GtkWidget* widget : widgets)
    gtk_widget_destroy(widget);
  internal::DisconnectThemeSignals(impl_.get());
  internal::DisconnectDisplaySignals(impl_.get());
  internal::MainQueue::Get().Retire(impl_->generation);
  g_object_unref(impl_->context);
  impl_->context = nullptr;
  g_app_exists = false;
}

const AppOptions& App::options() const {
  return impl_->options;
}

int App::Run() {
  if (impl_->exit_before_run)
    return impl_->exit_code;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->running = true;
  Impl* impl = impl_.get();
  impl_->Post([impl] {
    RunEvent event;
    event.kind = RunEventKind::kReady;
    impl->FireRunEvent(event);
  });
  g_main_loop_run(impl_->loop);
  impl_->running = false;
  // Closed before the exit handlers run: they end worker threads, and a
  // worker waiting for work it posted here would otherwise wait for ever,
  // since nothing runs the queue any more. Closing drops what is queued
  // (the worker's wait ends) and refuses what comes later.
  internal::MainQueue::Get().Close(impl_->generation);
  RunEvent event;
  event.kind = RunEventKind::kExit;
  event.exit_code = impl_->exit_code;
  impl_->FireRunEvent(event);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  return impl_->exit_code;
}

void App::Exit(int code) {
  if (!impl_->OnMain()) {
    Impl* impl = impl_.get();
    impl_->Post([impl, code] { impl->RequestExit(code); });
    return;
  }
  impl_->RequestExit(code);
}

void App::AddRunEventHandler(std::function<void(const RunEvent&)> handler) {
  impl_->run_handlers.push_back(std::move(handler));
}

bool App::PostToMainThread(const base::Location& from, base::OnceClosure task) {
  (void)from;
  return impl_->Post(std::move(task));
}

bool App::IsMainThread() const {
  return impl_->OnMain();
}

std::shared_ptr<Window> App::GetWindow(const std::string& label) const {
  Window::Impl* w = impl_->FindImpl(label);
  return w ? w->self.lock() : nullptr;
}

std::vector<std::shared_ptr<Window>> App::Windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, entry] : impl_->windows)
    out.push_back(entry.window);
  return out;
}

void App::AddWindowEventHandler(
    std::function<void(Window&, const WindowEvent&)> handler) {
  impl_->window_handlers.push_back(std::move(handler));
}

void App::AddPageLoadHandler(
    std::function<void(Window&, const PageLoadEvent&)> handler) {
  impl_->page_load_handlers.push_back(std::move(handler));
}

CommandRegistry& App::commands() {
  return impl_->commands;
}

void App::SetCommandAuthorizer(
    std::shared_ptr<const CommandAuthorizer> authorizer) {
  impl_->authorizer = std::move(authorizer);
}

void App::AddPageScript(std::string source, ScriptFrames frames) {
  impl_->scripts.push_back({std::move(source), frames});
  for (const auto& [label, entry] : impl_->windows) {
    if (entry.impl->content)
      impl_->InstallScripts(entry.impl);
  }
}

}  // namespace webshell
