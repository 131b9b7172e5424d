// The GTK and WebKit signals of a window and of the desktop's settings,
// turned into the framework's window, page-load and theme events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "base/log/log_writer.h"
#include "webshell/app_internal.h"

namespace webshell {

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
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    bool fullscreen =
        (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    FireSimple(w, fullscreen ? WindowEventKind::kEnteredFullscreen
                             : WindowEventKind::kExitedFullscreen);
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

gboolean OnConfigure(GtkWidget* widget,
                     GdkEventConfigure* event,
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
      // from now on invokes speak for this address, with a key of its own.
      w->committed_url = event.url;
      w->page_listeners.clear();
      w->listened.clear();
      internal::OnDocumentCommitted(w, event.url);
      return;
    case WEBKIT_LOAD_FINISHED:
      event.kind = PageLoadKind::kFinished;
      break;
    default:
      return;
  }
  w->app->FirePageLoad(w, event);
}

gboolean OnLoadFailed(WebKitWebView*,
                      WebKitLoadEvent,
                      gchar* uri,
                      GError* error,
                      gpointer data) {
  // A load that another load or a policy decision replaced did not fail.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR,
                      WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(
          error, WEBKIT_POLICY_ERROR,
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

void OnThemeNotify(GObject*, GParamSpec*, gpointer data) {
  static_cast<App::Impl*>(data)->OnThemeChanged();
}

void OnMonitorsChanged(GdkScreen*, gpointer data) {
  static_cast<App::Impl*>(data)->OnDisplaysChanged();
}

}  // namespace

namespace internal {

void ConnectWindowSignals(Window::Impl* w) {
  GtkWidget* gw = w->window;
  g_signal_connect(gw, "delete-event", G_CALLBACK(OnDeleteEvent), w);
  g_signal_connect(gw, "destroy", G_CALLBACK(OnDestroy), w);
  g_signal_connect(gw, "show", G_CALLBACK(OnShow), w);
  g_signal_connect(gw, "hide", G_CALLBACK(OnHide), w);
  g_signal_connect(gw, "window-state-event", G_CALLBACK(OnWindowState), w);
  g_signal_connect(gw, "focus-in-event", G_CALLBACK(OnFocusIn), w);
  g_signal_connect(gw, "focus-out-event", G_CALLBACK(OnFocusOut), w);
  g_signal_connect(gw, "configure-event", G_CALLBACK(OnConfigure), w);
  g_signal_connect(gw, "notify::scale-factor", G_CALLBACK(OnScaleFactor), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(OnLoadFailed), w);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(OnWebProcessTerminated), w);
  g_signal_connect(w->view, "close", G_CALLBACK(OnViewClose), w);
}

void ConnectThemeSignals(App::Impl* app) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return;
  app->theme_signals[0] =
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(OnThemeNotify), app);
  app->theme_signals[1] = g_signal_connect(settings, "notify::gtk-theme-name",
                                           G_CALLBACK(OnThemeNotify), app);
}

void DisconnectThemeSignals(App::Impl* app) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return;
  for (gulong id : app->theme_signals) {
    if (id)
      g_signal_handler_disconnect(settings, id);
  }
}

void ConnectDisplaySignals(App::Impl* app) {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen)
    return;
  app->monitors_signal = g_signal_connect(screen, "monitors-changed",
                                          G_CALLBACK(OnMonitorsChanged), app);
}

void DisconnectDisplaySignals(App::Impl* app) {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen && app->monitors_signal)
    g_signal_handler_disconnect(screen, app->monitors_signal);
  app->monitors_signal = 0;
}

}  // namespace internal

}  // namespace webshell
