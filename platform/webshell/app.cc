#include "webshell/app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "util/crypto/crypto.h"
#include "webshell/command_args.h"
#include "webshell/main_queue.h"
#include "webshell/page_script.h"

namespace webshell {

using base::json::JsonValue;

namespace {

std::atomic<bool> g_app_exists{false};

constexpr size_t kInvokeKeyLength = 32;

// Names of events: letters, digits and "-/:_".
bool IsValidEventName(std::string_view name) {
  if (name.empty())
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

bool IsValidSchemeName(std::string_view scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z'))
    return false;
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  }
  static const std::set<std::string_view> kReserved = {
      "about", "blob", "data", "file", "ftp", "http", "https", "javascript",
      "ws", "wss"};
  return kReserved.count(scheme) == 0;
}

std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos)
    return {};
  return std::string(url.substr(0, colon));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

// Holds a page's pending reply until a command answers it. Lives and dies on
// the main thread; one that is dropped elsewhere (its App is gone) is let go
// of without touching the engine.
class ReplyHolder {
 public:
  ReplyHolder(WebKitScriptMessageReply* reply, JSCContext* context,
              std::thread::id main)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_(main) {}
  ~ReplyHolder() {
    if (std::this_thread::get_id() != main_)
      return;
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;

  void Send(const InvokeResult& result) {
    if (result.ok()) {
      std::string text = result.value().ToCompactString();
      JSCValue* value = jsc_value_new_string(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_,
                                                       result.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_;
};

// Holds a scheme request until its handler answers, as ReplyHolder does.
class SchemeRequestHolder {
 public:
  SchemeRequestHolder(WebKitURISchemeRequest* request, std::thread::id main)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        main_(main) {}
  ~SchemeRequestHolder() {
    if (std::this_thread::get_id() == main_)
      g_object_unref(request_);
  }
  SchemeRequestHolder(const SchemeRequestHolder&) = delete;
  SchemeRequestHolder& operator=(const SchemeRequestHolder&) = delete;

  void Finish(SchemeResponse response) {
    auto* body = new std::string(std::move(response.body));
    gsize length = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), length,
        [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* out =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    std::string type = response.content_type.empty()
                           ? std::string("application/octet-stream")
                           : response.content_type;
    webkit_uri_scheme_response_set_status(out, response.status, nullptr);
    webkit_uri_scheme_response_set_content_type(out, type.c_str());
    SoupMessageHeaders* headers =
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(out, headers);
    webkit_uri_scheme_request_finish_with_response(request_, out);
    g_object_unref(out);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::thread::id main_;
};

}  // namespace

// --- Internal state ------------------------------------------------------------

struct Window::Impl {
  App::Impl* app = nullptr;
  std::weak_ptr<Window> self;
  std::string label;
  std::string webview_label;
  bool devtools = false;
  bool focus_on_first_show = true;

  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // our own reference

  std::string invoke_key;
  std::string committed_url;
  // The page's listeners: handler id -> event name, and how many listen to
  // each name.
  std::map<uint32_t, std::string> page_listeners;
  std::map<std::string, int, std::less<>> listened;

  bool have_geometry = false;
  Position position;
  Size size;
  double scale_factor = 1.0;
  bool minimized = false;
};

struct App::Impl {
  App* self = nullptr;
  AppOptions options;
  uint64_t generation = 0;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool running = false;
  bool exit_before_run = false;
  int exit_code = 0;
  Theme theme = Theme::kLight;
  gulong theme_signals[2] = {0, 0};

  struct Entry {
    std::shared_ptr<Window> window;
    Window::Impl* impl;
  };
  std::map<std::string, Entry> windows;  // by window label

  std::vector<std::function<void(const RunEvent&)>> run_handlers;
  std::vector<std::function<void(Window&, const WindowEvent&)>>
      window_handlers;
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
    return schemes.count(SchemeOf(url)) > 0;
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

  void InstallScripts(Window::Impl* w) {
    webkit_user_content_manager_remove_all_scripts(w->content);
    auto add = [&](const std::string& source, ScriptFrames frames) {
      WebKitUserScript* script = webkit_user_script_new(
          source.c_str(),
          frames == ScriptFrames::kAllFrames
              ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
              : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->content, script);
      webkit_user_script_unref(script);
    };
    internal::PageGlobalParams params;
    params.invoke_key = w->invoke_key;
    params.window_label = w->label;
    params.webview_label = w->webview_label;
    add(internal::BuildPageGlobalScript(params), ScriptFrames::kTopFrame);
    for (const Script& s : scripts)
      add(s.source, s.frames);
    add(internal::BuildSealScript(), ScriptFrames::kTopFrame);
  }

  // Runs `body` in the page's main world with the invoke key as `k` and the
  // given text arguments; nothing is pasted into the script.
  void CallInPage(Window::Impl* w, const char* body,
                  std::initializer_list<std::pair<const char*, std::string>>
                      args) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "k",
                          g_variant_new_string(w->invoke_key.c_str()));
    for (const auto& [name, value] : args) {
      g_variant_builder_add(&builder, "{sv}", name,
                            g_variant_new_string(value.c_str()));
    }
    GVariant* variant = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(
        w->view, body, -1, variant, nullptr, nullptr, nullptr, nullptr,
        nullptr);
    g_variant_unref(variant);
  }

  // Hands one event to the pages and native listeners it is for; `target`
  // null sends it to every window.
  void DeliverEvent(const std::string* target, const std::string& name,
                    const std::string& payload) {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows) {
      Window::Impl* w = entry.impl;
      if (target && *target != w->label && *target != w->webview_label)
        continue;
      labels.push_back(w->label);
      if (!w->view || w->listened.find(name) == w->listened.end())
        continue;
      JsonValue ids(base::json::kJsonArray);
      for (const auto& [id, event] : w->page_listeners) {
        if (event == name)
          ids.AddaJsonObject(JsonValue(id));
      }
      CallInPage(w, internal::EventDispatchBody(),
                 {{"e", name}, {"p", payload}, {"ids", ids.ToCompactString()}});
    }
    std::vector<std::function<void(const Event&)>> due;
    for (const auto& [id, l] : listeners) {
      if (l.event == name &&
          std::find(labels.begin(), labels.end(), l.label) != labels.end())
        due.push_back(l.handler);
    }
    if (due.empty())
      return;
    Event event{name, payload};
    for (auto& h : due)
      h(event);
  }

  void PostEvent(std::optional<std::string> target, const std::string& name,
                 const base::json::JsonValue& payload) {
    if (!IsValidEventName(name)) {
      KLOG(1) << "event dropped, invalid name: " << name;
      return;
    }
    Post([this, target = std::move(target), name,
          text = payload.ToCompactString()] {
      DeliverEvent(target ? &*target : nullptr, name, text);
    });
  }

  void RegisterEventCommands();
  void OnThemeChanged();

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
  void HandleInvoke(Window::Impl* w, std::string command,
                    base::json::JsonValue args, CommandResponder responder);
};

// --- GTK and WebKit signal handlers --------------------------------------------

namespace {

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->app->RequestClose(w);
  return TRUE;  // destroyed by RequestClose, or kept
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->app->OnDestroyed(w);
}

void FireSimple(Window::Impl* w, WindowEventKind kind) {
  WindowEvent event;
  event.kind = kind;
  w->app->FireWindowEvent(w, event);
}

void OnShow(GtkWidget*, gpointer data) {
  FireSimple(static_cast<Window::Impl*>(data), WindowEventKind::kShown);
}

void OnHide(GtkWidget*, gpointer data) {
  FireSimple(static_cast<Window::Impl*>(data), WindowEventKind::kHidden);
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    FireSimple(w, w->minimized ? WindowEventKind::kMinimized
                               : WindowEventKind::kRestored);
  }
  return FALSE;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  FireSimple(static_cast<Window::Impl*>(data), WindowEventKind::kFocused);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  FireSimple(static_cast<Window::Impl*>(data), WindowEventKind::kBlurred);
  return FALSE;
}

gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event,
                     gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  Position position;
  gtk_window_get_position(GTK_WINDOW(widget), &position.x, &position.y);
  Size size{event->width, event->height};
  bool first = !w->have_geometry;
  bool moved = first || !(position == w->position);
  bool resized = first || !(size == w->size);
  w->have_geometry = true;
  w->position = position;
  w->size = size;
  if (moved) {
    WindowEvent e;
    e.kind = WindowEventKind::kMoved;
    e.position = position;
    w->app->FireWindowEvent(w, e);
  }
  if (resized && w->window) {
    WindowEvent e;
    e.kind = WindowEventKind::kResized;
    e.size = size;
    w->app->FireWindowEvent(w, e);
  }
  return FALSE;
}

void OnScaleFactor(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (!w->window)
    return;
  double scale = gtk_widget_get_scale_factor(w->window);
  if (scale == w->scale_factor)
    return;
  w->scale_factor = scale;
  WindowEvent e;
  e.kind = WindowEventKind::kScaleFactorChanged;
  e.scale_factor = scale;
  w->app->FireWindowEvent(w, e);
}

std::string ViewUri(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  PageLoadEvent event;
  event.url = ViewUri(view);
  switch (load) {
    case WEBKIT_LOAD_STARTED:
      event.kind = PageLoadKind::kStarted;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: the listeners of the old one are gone with it, and
      // from now on invokes speak for this address.
      w->committed_url = event.url;
      w->page_listeners.clear();
      w->listened.clear();
      return;
    case WEBKIT_LOAD_FINISHED:
      event.kind = PageLoadKind::kFinished;
      break;
    default:
      return;
  }
  w->app->FirePageLoad(w, event);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri,
                      GError* error, gpointer data) {
  // A load that another load or a policy decision replaced did not fail.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR,
                      WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  auto* w = static_cast<Window::Impl*>(data);
  PageLoadEvent event;
  event.kind = PageLoadKind::kFailed;
  event.url = uri ? uri : "";
  event.error = error ? error->message : "load failed";
  w->app->FirePageLoad(w, event);
  return FALSE;
}

void OnWebProcessTerminated(WebKitWebView* view,
                            WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  PageLoadEvent event;
  event.kind = PageLoadKind::kCrashed;
  event.url = ViewUri(view);
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      event.error = "crashed";
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      event.error = "exceeded memory limit";
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      event.error = "terminated";
      break;
  }
  KLOG(4) << "web process of " << w->label << " ended: " << event.error;
  w->app->FirePageLoad(w, event);
}

void OnViewClose(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->app->RequestClose(w);
}

gboolean OnInvokeMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  App::Impl* app = w->app;
  auto holder = std::make_unique<ReplyHolder>(
      reply, jsc_value_get_context(value), app->main_thread);
  uint64_t generation = app->generation;
  std::thread::id main = app->main_thread;
  CommandResponder responder(
      [holder = std::move(holder), generation, main](InvokeResult r) mutable {
        if (std::this_thread::get_id() == main) {
          holder->Send(r);
          return;
        }
        internal::MainQueue::Get().Post(
            generation, [holder = std::move(holder), r = std::move(r)] {
              holder->Send(r);
            });
      });

  base::json::JsonValue message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    std::string_view view(text ? text : "");
    if (message.ParseFromJson(view.data(), view.size()) != 0)
      message = base::json::JsonValue();
    g_free(text);
  }
  if (!message.IsObject() || !message["k"].IsString() ||
      !ConstantTimeEquals(message["k"].AsString(), w->invoke_key)) {
    // Not from the top frame's page global: another frame, or page code
    // posting on its own.
    KLOG(1) << "invoke refused in " << w->label << ": not from the page global";
    responder.Reject("invoke refused");
    return TRUE;
  }
  const base::json::JsonValue& command = message["c"];
  if (!command.IsString() || command.AsString().empty()) {
    responder.Reject("command name must be a non-empty string");
    return TRUE;
  }
  base::json::JsonValue args = message["a"];
  if (args.IsNull())
    args = base::json::JsonValue(base::json::kJsonObject);
  if (!args.IsObject()) {
    responder.Reject("arguments of " + command.AsString() +
                     " must be an object");
    return TRUE;
  }
  app->HandleInvoke(w, command.AsString(), std::move(args),
                    std::move(responder));
  return TRUE;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<App::Impl::SchemeEntry*>(data);
  App::Impl* app = entry->app;
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    for (const auto& [label, e] : app->windows) {
      if (e.impl->view == view)
        req.webview_label = e.impl->webview_label;
    }
  }
  auto holder = std::make_unique<SchemeRequestHolder>(request, app->main_thread);
  uint64_t generation = app->generation;
  std::thread::id main = app->main_thread;
  SchemeResponder responder([holder = std::move(holder), generation,
                             main](SchemeResponse r) mutable {
    if (std::this_thread::get_id() == main) {
      holder->Finish(std::move(r));
      return;
    }
    internal::MainQueue::Get().Post(
        generation, [holder = std::move(holder), r = std::move(r)]() mutable {
          holder->Finish(std::move(r));
        });
  });
  entry->handler(req, std::move(responder));
}

void OnThemeNotify(GObject*, GParamSpec*, gpointer data) {
  static_cast<App::Impl*>(data)->OnThemeChanged();
}

}  // namespace

void App::Impl::OnThemeChanged() {
  Theme now = CurrentTheme();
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

void App::Impl::OnDestroyed(Window::Impl* w) {
  auto it = windows.find(w->label);
  if (it == windows.end() || it->second.impl != w)
    return;
  std::shared_ptr<Window> window = it->second.window;
  g_signal_handlers_disconnect_by_data(w->window, w);
  if (w->view)
    g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  webkit_user_content_manager_unregister_script_message_handler(
      w->content, internal::kInvokeChannel);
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

void App::Impl::HandleInvoke(Window::Impl* w, std::string command,
                             base::json::JsonValue args,
                             CommandResponder responder) {
  Invocation inv;
  inv.app = self;
  inv.command = std::move(command);
  inv.window_label = w->label;
  inv.webview_label = w->webview_label;
  inv.url = w->committed_url;
  inv.local = IsLocal(inv.url);
  inv.args = std::move(args);
  KLOG(7) << "invoke " << inv.command << " from " << inv.webview_label;

  if (IsPluginCommand(inv.command)) {
    if (!authorizer) {
      KLOG(4) << "plugin command refused, no authority: " << inv.command;
      responder.Reject("command " + inv.command + " not allowed");
      return;
    }
    AuthorizationRequest request;
    request.window_label = inv.window_label;
    request.webview_label = inv.webview_label;
    request.url = inv.url;
    request.local = inv.local;
    request.command = inv.command;
    AuthorizationDecision decision = authorizer->Authorize(request);
    if (!decision.allowed) {
      KLOG(4) << "plugin command refused: " << inv.command << " in "
              << inv.window_label;
      responder.Reject(decision.refusal.empty()
                           ? "command " + inv.command + " not allowed"
                           : decision.refusal);
      return;
    }
    inv.scope_allow = std::move(decision.scope_allow);
    inv.scope_deny = std::move(decision.scope_deny);
  } else if (!inv.local && !options.remote_pages_may_invoke_app_commands) {
    KLOG(4) << "command refused on a remote page: " << inv.command;
    responder.Reject("command " + inv.command +
                     " not allowed on pages of other origins");
    return;
  }

  const CommandHandler* handler = commands.Find(inv.command);
  if (!handler) {
    responder.Reject("command " + inv.command + " not found");
    return;
  }
  // A copy: the handler may unregister itself.
  CommandHandler run = *handler;
  run(inv, std::move(responder));
}

void App::Impl::RegisterEventCommands() {
  commands.Register(
      "plugin:event|listen",
      SyncCommand<std::string, uint32_t, std::optional<JsonValue>>(
          {"event", "handler", "target"},
          // Only events sent to every window or to this page's own window
          // ever reach it, whatever target the page names.
          [this](const Invocation& inv, std::string event, uint32_t handler,
                 std::optional<JsonValue>) -> InvokeResult {
            if (!IsValidEventName(event))
              return InvokeResult::Error("invalid event name");
            Window::Impl* w = FindImpl(inv.webview_label);
            if (!w)
              return InvokeResult::Error("window is gone");
            auto [it, added] = w->page_listeners.emplace(handler, event);
            if (!added)
              return InvokeResult::Error("listener id in use");
            ++w->listened[event];
            return InvokeResult::Ok(base::json::JsonValue(handler));
          }));
  commands.Register(
      "plugin:event|unlisten",
      SyncCommand<std::string, uint32_t>(
          {"event", "eventId"},
          [this](const Invocation& inv, std::string event,
                 uint32_t id) -> InvokeResult {
            Window::Impl* w = FindImpl(inv.webview_label);
            if (!w)
              return InvokeResult::Ok();
            auto it = w->page_listeners.find(id);
            if (it == w->page_listeners.end() || it->second != event)
              return InvokeResult::Ok();
            w->page_listeners.erase(it);
            auto count = w->listened.find(event);
            if (count != w->listened.end() && --count->second <= 0)
              w->listened.erase(count);
            return InvokeResult::Ok();
          }));
  commands.Register(
      "plugin:event|emit",
      SyncCommand<std::string, base::json::JsonValue>(
          {"event", "payload"},
          [this](const Invocation&, std::string event,
                 base::json::JsonValue payload) -> InvokeResult {
            if (!IsValidEventName(event))
              return InvokeResult::Error("invalid event name");
            PostEvent(std::nullopt, event, payload);
            return InvokeResult::Ok();
          }));
  commands.Register(
      "plugin:event|emit_to",
      SyncCommand<std::string, std::string, base::json::JsonValue>(
          {"target", "event", "payload"},
          [this](const Invocation&, std::string target, std::string event,
                 base::json::JsonValue payload) -> InvokeResult {
            if (!IsValidEventName(event))
              return InvokeResult::Error("invalid event name");
            PostEvent(std::move(target), event, payload);
            return InvokeResult::Ok();
          }));
}

// --- App -----------------------------------------------------------------------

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
  if (!gtk_init_check(nullptr, nullptr)) {
    g_app_exists = false;
    if (error)
      *error = "cannot initialise GTK (no display?)";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->main_thread = std::this_thread::get_id();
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
  impl->theme = CurrentTheme();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    impl->theme_signals[0] = g_signal_connect(
        settings, "notify::gtk-application-prefer-dark-theme",
        G_CALLBACK(OnThemeNotify), impl.get());
    impl->theme_signals[1] =
        g_signal_connect(settings, "notify::gtk-theme-name",
                         G_CALLBACK(OnThemeNotify), impl.get());
  }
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
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (gulong id : impl_->theme_signals) {
      if (id)
        g_signal_handler_disconnect(settings, id);
    }
  }
  internal::MainQueue::Get().Close(impl_->generation);
  g_object_unref(impl_->context);
  impl_->context = nullptr;
  g_app_exists = false;
}

const AppOptions& App::options() const { return impl_->options; }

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
  RunEvent event;
  event.kind = RunEventKind::kExit;
  event.exit_code = impl_->exit_code;
  impl_->FireRunEvent(event);
  internal::MainQueue::Get().Close(impl_->generation);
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

bool App::IsMainThread() const { return impl_->OnMain(); }

std::shared_ptr<Window> App::CreateWindow(const std::string& label,
                                          const WindowOptions& options,
                                          std::string* error) {
  std::string webview_label =
      options.webview_label.empty() ? label : options.webview_label;
  if (label.empty()) {
    if (error)
      *error = "a window needs a label";
    return nullptr;
  }
  if (impl_->FindImpl(label) || impl_->FindImpl(webview_label)) {
    if (error)
      *error = "label in use: " + label;
    return nullptr;
  }

  auto w = std::make_unique<Window::Impl>();
  Window::Impl* raw = w.get();
  raw->app = impl_.get();
  raw->label = label;
  raw->webview_label = webview_label;
  raw->devtools = options.devtools;
  raw->focus_on_first_show = options.focus;
  raw->invoke_key = util::crypto::RandomBytes(kInvokeKeyLength);
  std::shared_ptr<Window> window(new Window(std::move(w)));
  raw->self = window;

  GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(gw);
  raw->window = gw;
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_default_size(gtk_window, options.size.width,
                              options.size.height);
  gtk_window_set_resizable(gtk_window, options.resizable);
  gtk_window_set_decorated(gtk_window, options.decorations);
  gtk_window_set_keep_above(gtk_window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk_window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, options.skip_taskbar);
  if (!options.focus) {
    gtk_window_set_focus_on_map(gtk_window, FALSE);
  }
  raw->scale_factor = gtk_widget_get_scale_factor(gw);

  raw->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      raw->content, internal::kInvokeChannel, nullptr);
  std::string signal =
      std::string("script-message-with-reply-received::") +
      internal::kInvokeChannel;
  g_signal_connect(raw->content, signal.c_str(), G_CALLBACK(OnInvokeMessage),
                   raw);
  raw->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
      "user-content-manager", raw->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(raw->view);
  webkit_settings_set_enable_developer_extras(settings, options.devtools);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(gw);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(gw, visual);
      gtk_widget_set_app_paintable(gw, TRUE);
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(raw->view, &clear);
    }
  }
  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(raw->view));
  gtk_widget_show(GTK_WIDGET(raw->view));

  Size min = options.min_size.value_or(Size{-1, -1});
  Size max = options.max_size.value_or(Size{-1, -1});
  if (options.min_size || options.max_size) {
    GdkGeometry geometry = {};
    int mask = 0;
    if (options.min_size) {
      geometry.min_width = min.width;
      geometry.min_height = min.height;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (options.max_size) {
      geometry.max_width = max.width;
      geometry.max_height = max.height;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(mask));
  }
  if (options.position) {
    gtk_window_move(gtk_window, options.position->x, options.position->y);
  } else if (options.center) {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }

  g_signal_connect(gw, "delete-event", G_CALLBACK(OnDeleteEvent), raw);
  g_signal_connect(gw, "destroy", G_CALLBACK(OnDestroy), raw);
  g_signal_connect(gw, "show", G_CALLBACK(OnShow), raw);
  g_signal_connect(gw, "hide", G_CALLBACK(OnHide), raw);
  g_signal_connect(gw, "window-state-event", G_CALLBACK(OnWindowState), raw);
  g_signal_connect(gw, "focus-in-event", G_CALLBACK(OnFocusIn), raw);
  g_signal_connect(gw, "focus-out-event", G_CALLBACK(OnFocusOut), raw);
  g_signal_connect(gw, "configure-event", G_CALLBACK(OnConfigure), raw);
  g_signal_connect(gw, "notify::scale-factor", G_CALLBACK(OnScaleFactor), raw);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(OnLoadChanged), raw);
  g_signal_connect(raw->view, "load-failed", G_CALLBACK(OnLoadFailed), raw);
  g_signal_connect(raw->view, "web-process-terminated",
                   G_CALLBACK(OnWebProcessTerminated), raw);
  g_signal_connect(raw->view, "close", G_CALLBACK(OnViewClose), raw);

  impl_->InstallScripts(raw);
  impl_->windows[label] = Impl::Entry{window, raw};

  WindowEvent created;
  created.kind = WindowEventKind::kCreated;
  impl_->FireWindowEvent(raw, created);
  if (!raw->window)
    return window;  // a handler destroyed it at once

  webkit_web_view_load_uri(
      raw->view, options.url.empty() ? "about:blank" : options.url.c_str());
  if (options.visible)
    window->Show();
  return window;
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

CommandRegistry& App::commands() { return impl_->commands; }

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

bool App::RegisterUriScheme(const std::string& scheme,
                            UriSchemeHandler handler) {
  if (!handler || !IsValidSchemeName(scheme) || impl_->schemes.count(scheme))
    return false;
  auto entry = std::make_unique<Impl::SchemeEntry>();
  entry->app = impl_.get();
  entry->handler = std::move(handler);
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(),
                                         OnSchemeRequest, entry.get(), nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              scheme.c_str());
  impl_->schemes[scheme] = std::move(entry);
  return true;
}

void App::Emit(const std::string& event, const base::json::JsonValue& payload) {
  impl_->PostEvent(std::nullopt, event, payload);
}

void App::EmitTo(const std::string& label, const std::string& event,
                 const base::json::JsonValue& payload) {
  impl_->PostEvent(label, event, payload);
}

App::ListenerId App::Listen(const std::string& label, const std::string& event,
                            std::function<void(const Event&)> handler) {
  Window::Impl* w = impl_->FindImpl(label);
  if (!w || !handler || !IsValidEventName(event))
    return 0;
  ListenerId id = impl_->next_listener++;
  impl_->listeners[id] = Impl::NativeListener{w->label, event, std::move(handler)};
  return id;
}

void App::Unlisten(ListenerId id) { impl_->listeners.erase(id); }

void App::CallPageCallback(const std::string& label, uint32_t callback,
                           const JsonValue& payload) {
  Impl* impl = impl_.get();
  impl_->Post([impl, label, callback, text = payload.ToCompactString()] {
    Window::Impl* w = impl->FindImpl(label);
    if (!w || !w->view)
      return;
    impl->CallInPage(w, internal::CallbackDispatchBody(),
                     {{"id", std::to_string(callback)}, {"p", text}});
  });
}

// --- Window --------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }
const std::string& Window::webview_label() const {
  return impl_->webview_label;
}
bool Window::IsAlive() const { return impl_->window != nullptr; }

void Window::Show() {
  if (!impl_->window)
    return;
  gtk_widget_show(impl_->window);
  if (impl_->focus_on_first_show) {
    gtk_window_present(GTK_WINDOW(impl_->window));
  }
  impl_->focus_on_first_show = true;
}

void Window::Hide() {
  if (impl_->window)
    gtk_widget_hide(impl_->window);
}

bool Window::IsVisible() const {
  return impl_->window && gtk_widget_get_visible(impl_->window);
}

void Window::Close() {
  if (impl_->window)
    impl_->app->RequestClose(impl_.get());
}

void Window::Destroy() {
  if (impl_->window)
    gtk_widget_destroy(impl_->window);
}

void Window::SetFocus() {
  if (impl_->window)
    gtk_window_present(GTK_WINDOW(impl_->window));
}

bool Window::IsFocused() const {
  return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window));
}

void Window::Minimize() {
  if (impl_->window)
    gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void Window::Unminimize() {
  if (impl_->window)
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

bool Window::IsMinimized() const { return impl_->window && impl_->minimized; }

void Window::Maximize() {
  if (impl_->window)
    gtk_window_maximize(GTK_WINDOW(impl_->window));
}

void Window::Unmaximize() {
  if (impl_->window)
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
}

bool Window::IsMaximized() const {
  return impl_->window && gtk_window_is_maximized(GTK_WINDOW(impl_->window));
}

void Window::SetTitle(const std::string& title) {
  if (impl_->window)
    gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

std::string Window::Title() const {
  if (!impl_->window)
    return {};
  const gchar* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return title ? title : "";
}

void Window::SetSize(Size size) {
  if (impl_->window)
    gtk_window_resize(GTK_WINDOW(impl_->window), size.width, size.height);
}

Size Window::InnerSize() const {
  Size size;
  if (impl_->window)
    gtk_window_get_size(GTK_WINDOW(impl_->window), &size.width, &size.height);
  return size;
}

Size Window::OuterSize() const {
  if (!impl_->window)
    return {};
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  if (!gdk_window)
    return InnerSize();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  return Size{frame.width, frame.height};
}

void Window::SetMinSize(std::optional<Size> size) {
  if (!impl_->window)
    return;
  GdkGeometry geometry = {};
  geometry.min_width = size ? size->width : -1;
  geometry.min_height = size ? size->height : -1;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &geometry,
                                GDK_HINT_MIN_SIZE);
}

void Window::SetMaxSize(std::optional<Size> size) {
  if (!impl_->window)
    return;
  GdkGeometry geometry = {};
  geometry.max_width = size ? size->width : G_MAXINT;
  geometry.max_height = size ? size->height : G_MAXINT;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &geometry,
                                GDK_HINT_MAX_SIZE);
}

void Window::SetPosition(Position position) {
  if (impl_->window)
    gtk_window_move(GTK_WINDOW(impl_->window), position.x, position.y);
}

Position Window::OuterPosition() const {
  Position position;
  if (!impl_->window)
    return position;
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  if (gdk_window) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    return Position{frame.x, frame.y};
  }
  gtk_window_get_position(GTK_WINDOW(impl_->window), &position.x, &position.y);
  return position;
}

void Window::Center() {
  if (!impl_->window)
    return;
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  if (!gdk_window) {
    gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER);
    return;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(
      gtk_widget_get_display(impl_->window), gdk_window);
  if (!monitor)
    return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  Size size = OuterSize();
  gtk_window_move(GTK_WINDOW(impl_->window),
                  area.x + (area.width - size.width) / 2,
                  area.y + (area.height - size.height) / 2);
}

void Window::SetAlwaysOnTop(bool on_top) {
  if (impl_->window)
    gtk_window_set_keep_above(GTK_WINDOW(impl_->window), on_top);
}

void Window::SetSkipTaskbar(bool skip) {
  if (!impl_->window)
    return;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(impl_->window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(impl_->window), skip);
}

void Window::SetDecorations(bool decorations) {
  if (impl_->window)
    gtk_window_set_decorated(GTK_WINDOW(impl_->window), decorations);
}

void Window::SetResizable(bool resizable) {
  if (impl_->window)
    gtk_window_set_resizable(GTK_WINDOW(impl_->window), resizable);
}

void Window::SetAlwaysOnBottom(bool on_bottom) {
  if (impl_->window)
    gtk_window_set_keep_below(GTK_WINDOW(impl_->window), on_bottom);
}

void Window::SetVisibleOnAllWorkspaces(bool all) {
  if (!impl_->window)
    return;
  if (all)
    gtk_window_stick(GTK_WINDOW(impl_->window));
  else
    gtk_window_unstick(GTK_WINDOW(impl_->window));
}

void Window::RequestUserAttention(bool attention) {
  if (impl_->window)
    gtk_window_set_urgency_hint(GTK_WINDOW(impl_->window), attention);
}

void Window::SetIcon(const std::vector<uint8_t>& rgba, int width, int height) {
  if (!impl_->window)
    return;
  if (rgba.empty() || width <= 0 || height <= 0 ||
      rgba.size() != static_cast<size_t>(width) * height * 4) {
    gtk_window_set_icon(GTK_WINDOW(impl_->window), nullptr);
    return;
  }
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
  g_object_unref(pixbuf);
}

namespace {

// The pointer's screen position, for handing a drag over.
bool PointerOnScreen(GtkWidget* widget, int* x, int* y) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer)
    return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

}  // namespace

void Window::StartDragging() {
  int x = 0, y = 0;
  if (impl_->window && PointerOnScreen(impl_->window, &x, &y))
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), GDK_BUTTON_PRIMARY,
                               x, y, GDK_CURRENT_TIME);
}

void Window::StartResizeDragging(ResizeEdge edge) {
  static constexpr GdkWindowEdge kEdges[] = {
      GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_NORTH_EAST,
      GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_SOUTH_EAST,
      GDK_WINDOW_EDGE_SOUTH,      GDK_WINDOW_EDGE_SOUTH_WEST,
      GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_NORTH_WEST};
  int x = 0, y = 0;
  if (impl_->window && PointerOnScreen(impl_->window, &x, &y))
    gtk_window_begin_resize_drag(GTK_WINDOW(impl_->window),
                                 kEdges[static_cast<int>(edge)],
                                 GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

bool Window::IsDecorated() const {
  return impl_->window && gtk_window_get_decorated(GTK_WINDOW(impl_->window));
}

bool Window::IsResizable() const {
  return impl_->window && gtk_window_get_resizable(GTK_WINDOW(impl_->window));
}

void Window::SetClosable(bool closable) {
  if (impl_->window)
    gtk_window_set_deletable(GTK_WINDOW(impl_->window), closable);
}

bool Window::IsClosable() const {
  return impl_->window && gtk_window_get_deletable(GTK_WINDOW(impl_->window));
}

void Window::SetFullscreen(bool fullscreen) {
  if (!impl_->window)
    return;
  if (fullscreen)
    gtk_window_fullscreen(GTK_WINDOW(impl_->window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
}

bool Window::IsFullscreen() const {
  if (!impl_->window)
    return false;
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  return gdk_window &&
         (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
}

Position Window::InnerPosition() const {
  Position position;
  if (!impl_->window)
    return position;
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  if (!gdk_window) {
    gtk_window_get_position(GTK_WINDOW(impl_->window), &position.x,
                            &position.y);
    return position;
  }
  gdk_window_get_origin(gdk_window, &position.x, &position.y);
  return position;
}

double Window::ScaleFactor() const { return impl_->scale_factor; }

Theme Window::GetTheme() const {
  // A destroyed window may outlive its App.
  return impl_->window ? impl_->app->theme : Theme::kLight;
}

uint64_t Window::NativeHandle() const {
  if (!impl_->window)
    return 0;
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
    return 0;
  return gdk_x11_window_get_xid(gdk_window);
}

void Window::Navigate(const std::string& url) {
  if (impl_->view)
    webkit_web_view_load_uri(impl_->view, url.c_str());
}

std::string Window::Url() const { return impl_->committed_url; }

void Window::Reload() {
  if (impl_->view)
    webkit_web_view_reload(impl_->view);
}

void Window::EvaluateScript(const std::string& source, ScriptCallback done) {
  if (!impl_->view) {
    if (done)
      done(false, "window is gone");
    return;
  }
  auto* callback = done ? new ScriptCallback(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      impl_->view, source.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        std::unique_ptr<ScriptCallback> callback(
            static_cast<ScriptCallback*>(data));
        if (!value) {
          std::string message = error ? error->message : "script failed";
          if (error)
            g_error_free(error);
          if (callback)
            (*callback)(false, message);
          return;
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          if (gchar* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
        }
        g_object_unref(value);
        if (callback)
          (*callback)(true, json);
      },
      callback);
}

void Window::TerminateWebProcess() {
  if (impl_->view)
    webkit_web_view_terminate_web_process(impl_->view);
}

void Window::SetWebviewVisible(bool visible) {
  if (!impl_->view)
    return;
  if (visible)
    gtk_widget_show(GTK_WIDGET(impl_->view));
  else
    gtk_widget_hide(GTK_WIDGET(impl_->view));
}

void Window::Print() {
  if (!impl_->view || !impl_->window)
    return;
  WebKitPrintOperation* op = webkit_print_operation_new(impl_->view);
  webkit_print_operation_run_dialog(op, GTK_WINDOW(impl_->window));
  g_object_unref(op);
}

void Window::ClearBrowsingData(std::function<void(bool ok)> done) {
  if (!impl_->view) {
    if (done)
      done(false);
    return;
  }
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(
      impl_->view);
  auto* callback = new std::function<void(bool)>(std::move(done));
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> callback(
            static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        bool ok = webkit_website_data_manager_clear_finish(
            WEBKIT_WEBSITE_DATA_MANAGER(object), result, &error);
        if (error)
          g_error_free(error);
        if (*callback)
          (*callback)(ok);
      },
      callback);
}

void Window::SetZoom(double factor) {
  if (impl_->view)
    webkit_web_view_set_zoom_level(impl_->view,
                                   std::clamp(factor, 0.1, 10.0));
}

double Window::Zoom() const {
  return impl_->view ? webkit_web_view_get_zoom_level(impl_->view) : 1.0;
}

void Window::SetBackgroundColor(std::optional<Color> color) {
  if (!impl_->view)
    return;
  Color c = color.value_or(Color{255, 255, 255, 255});
  GdkRGBA rgba = {c.red / 255.0, c.green / 255.0, c.blue / 255.0,
                  c.alpha / 255.0};
  webkit_web_view_set_background_color(impl_->view, &rgba);
}

void Window::ToggleDevtools() {
  if (!impl_->view || !impl_->devtools)
    return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl_->view);
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

bool Window::IsDevtoolsOpen() const {
  if (!impl_->view || !impl_->devtools)
    return false;
  return webkit_web_inspector_get_web_view(
             webkit_web_view_get_inspector(impl_->view)) != nullptr;
}

}  // namespace webshell
