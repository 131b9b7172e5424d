// The GTK and WebKit signals of a window and of the desktop's settings,
// turned into the framework's window, page-load and theme events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "webshell/app_internal.h"

namespace webshell {

namespace {

// Returning TRUE keeps GTK's default handler from destroying the window by itself, so RequestClose
// alone decides. The call may destroy the window, which is why w is not read after it.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->app->RequestClose(w);
  return TRUE;  // destroyed by RequestClose, or kept
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->app->OnDestroyed(w);
}

// Sends an event that carries nothing but its kind. The position, size, press and scale fields
// keep their defaults, so a kind that needs one of them builds its own event.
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

// changed_mask says which states flipped and new_window_state gives the full state after the flip.
// On minimizing, the ICONIFIED bit is set in both, so minimized becomes true and kMinimized goes
// out; on restoring it is set in changed_mask alone. One signal can flip both states and then
// fires two events. FALSE lets other handlers see the signal.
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

// Connected on the view, so it runs before the view's own handler hands the
// press to the page, and lets it go on.
gboolean OnViewButtonPress(GtkWidget* widget,
                           GdkEventButton* press,
                           gpointer data) {
  if (press->type != GDK_BUTTON_PRESS)
    return FALSE;  // the double and triple clicks' extra events
  // GTK reports root coordinates in logical pixels. Multiplying before the cast keeps the
  // fraction: at scale 2, an x_root of 100.5 gives 201, where casting first would give 200.
  const int scale = gtk_widget_get_scale_factor(widget);
  WindowEvent event;
  event.kind = WindowEventKind::kPointerPressed;
  event.press.button = press->button;
  event.press.screen = {static_cast<int>(press->x_root * scale),
                        static_cast<int>(press->y_root * scale)};
  event.press.time = press->time;
  auto* w = static_cast<Window::Impl*>(data);
  w->app->FireWindowEvent(w, event);
  return FALSE;
}

// GTK sends one signal for moves and resizes alike, so the new geometry is compared with the last
// one kept in w. With (10, 20) and 800x600 kept, a signal for (30, 20) and 800x600 fires kMoved
// only. The first signal has nothing to compare with and counts as both.
gboolean OnConfigure(GtkWidget* widget,
                     GdkEventConfigure* event,
                     gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  Position position;
  // This is the position in the terms of gtk_window_move, which takes the window manager's frame
  // into account; the event's own x and y need not agree with it.
  gtk_window_get_position(GTK_WINDOW(widget), &position.x, &position.y);
  Size size{event->width, event->height};
  bool first = !w->have_geometry;
  bool moved = first || !(position == w->position);
  bool resized = first || !(size == w->size);
  // The new geometry is stored before any event fires, so a handler that looks at w, or causes
  // another configure signal, meets the current values.
  w->have_geometry = true;
  w->position = position;
  w->size = size;
  if (moved) {
    WindowEvent e;
    e.kind = WindowEventKind::kMoved;
    e.position = position;
    w->app->FireWindowEvent(w, e);
  }
  // The window is checked again because a handler of the move event may have closed it.
  if (resized && w->window) {
    WindowEvent e;
    e.kind = WindowEventKind::kResized;
    e.size = size;
    w->app->FireWindowEvent(w, e);
  }
  return FALSE;
}

// The notification can arrive without a real change, so the value is compared with the stored one
// and repeats are dropped. The window check comes first, as the scale is read from that widget.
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

// WebKit gives null while the view has no address, and a std::string must not be built from null.
std::string ViewUri(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Start and finish become page-load events. The commit changes the window's own records instead,
// and a redirect falls to the default case and is ignored.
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
      // This runs after both listener records are emptied, so it starts with nothing of the
      // previous document in them. The return below means that a commit fires no page-load event.
      internal::OnDocumentCommitted(w, event.url);
      return;
    // WebKit reports the finish after a failed load too, so kFinished says that loading ended, not
    // that it succeeded.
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
  // A null error also gets here, since g_error_matches answers FALSE for null; it is then reported
  // with a fixed text.
  event.error = error ? error->message : "load failed";
  w->app->FirePageLoad(w, event);
  // FALSE leaves the failure to WebKit's default handling, which shows its own error page.
  return FALSE;
}

// Each reason is reported as kCrashed, even a termination asked for through the API; only the
// error text tells them apart. A reason outside the three cases leaves that text empty.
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

// Runs when the page closes itself, as with window.close(), and takes the same route as the
// window's close button.
void OnViewClose(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  w->app->RequestClose(w);
}

// --- Drag and drop over the web view
//
// The handlers run before WebKit's own and never stop the signal, so the
// page gets its drag events as it would without them. The file list comes
// with the data WebKit asks for at the drag's first motion; Enter waits for
// it when the drag offers one.

bool OffersFileList(GdkDragContext* context) {
  // Interning gives one atom for each name, so comparing pointers is enough. The list of targets
  // belongs to the context and must not be freed here.
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list)
      return true;
  }
  return false;
}

// Paths go with kEnter and kDrop, the position with each kind but kLeave. Both are copied from
// w->drag, so callers must update it before calling and must not call EndDrag first unless the
// kind is kLeave.
void FireDrag(Window::Impl* w, DragDropKind kind) {
  RunEvent event;
  event.kind = RunEventKind::kWebviewEvent;
  event.label = w->webview_label;
  DragDropEvent& drag = event.webview_event.drag_drop;
  drag.kind = kind;
  if (kind == DragDropKind::kEnter || kind == DragDropKind::kDrop)
    drag.paths = w->drag.paths;
  if (kind != DragDropKind::kLeave)
    drag.position = w->drag.position;
  w->app->FireRunEvent(event);
}

// Puts the drag state back to empty. The idle source goes first because it holds a bare w; the
// unref pairs with the g_object_ref in OnDragMotion. A nonzero leave_source must name a live
// source, so whoever removes or finishes that source sets it to zero.
void EndDrag(Window::Impl* w) {
  if (w->drag.leave_source)
    g_source_remove(w->drag.leave_source);
  if (w->drag.context)
    g_object_unref(w->drag.context);
  w->drag = {};
}

// Runs as the idle callback of OnDragLeave and is also called directly by OnDragMotion when a new
// drag replaces the old one.
gboolean OnDragLeaveSettled(gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  // The running source ends through the return value, so its id is cleared first to keep EndDrag
  // from removing it as well.
  w->drag.leave_source = 0;
  std::shared_ptr<Window> keep = w->self.lock();
  // Read before EndDrag wipes it. kLeave is sent only to match an earlier kEnter, and only after
  // the state is empty, so a handler never meets the finished drag.
  const bool entered = w->drag.entered;
  EndDrag(w);
  if (entered && keep)
    FireDrag(w, DragDropKind::kLeave);
  return G_SOURCE_REMOVE;
}

gboolean OnDragMotion(GtkWidget*,
                      GdkDragContext* context,
                      gint x,
                      gint y,
                      guint,
                      gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  // The strong reference keeps the Window alive while handlers run, even if one of them closes it.
  std::shared_ptr<Window> keep = w->self.lock();
  if (!keep)
    return FALSE;
  if (w->drag.context != context) {
    // Another drag: the one before it is over.
    if (w->drag.context) {
      if (w->drag.leave_source) {
        // The old drag is ended directly just below, so its idle callback must not run later and
        // end the new one.
        g_source_remove(w->drag.leave_source);
        w->drag.leave_source = 0;
      }
      OnDragLeaveSettled(w);
      if (!w->window)
        return FALSE;  // a handler closed the window
    }
    // Holding a reference also keeps this context's address from being reused, so comparing
    // pointers reliably tells one drag from the next.
    w->drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    w->drag.position = {x, y};
    // Without a file list there is nothing to wait for, and kEnter goes out at once with no paths.
    // With one, OnDragDataReceived sends it, and motions until then only update the position.
    if (!OffersFileList(context)) {
      w->drag.entered = true;
      FireDrag(w, DragDropKind::kEnter);
    }
    return FALSE;
  }
  // Back over the view before the leave settled: the same drag goes on.
  if (w->drag.leave_source) {
    g_source_remove(w->drag.leave_source);
    w->drag.leave_source = 0;
  }
  w->drag.position = {x, y};
  if (w->drag.entered)
    FireDrag(w, DragDropKind::kOver);
  return FALSE;
}

void OnDragDataReceived(GtkWidget*,
                        GdkDragContext* context,
                        gint,
                        gint,
                        GtkSelectionData* data,
                        guint,
                        guint,
                        gpointer user_data) {
  auto* w = static_cast<Window::Impl*>(user_data);
  // Data for another drag or of another type is skipped, and so is a second delivery, because
  // entered is already set by the first.
  if (w->drag.context != context || w->drag.entered || !data ||
      gtk_selection_data_get_target(data) !=
          gdk_atom_intern_static_string("text/uri-list"))
    return;
  std::shared_ptr<Window> keep = w->self.lock();
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      // Only local files: other addresses name no path.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // Stored before firing, since FireDrag copies the paths from here. If no address could be turned
  // into a path, kEnter still goes out with an empty list.
  w->drag.paths = std::move(paths);
  w->drag.entered = true;
  if (keep)
    FireDrag(w, DragDropKind::kEnter);
}

void OnDragLeave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (w->drag.context != context || w->drag.leave_source)
    return;
  // GTK sends drag-leave before drag-drop as well, so at this point a real leave and a drop look
  // alike. Waiting for the idle callback lets OnDragDrop or another motion cancel it.
  w->drag.leave_source = g_idle_add(&OnDragLeaveSettled, w);
}

gboolean OnDragDrop(GtkWidget*,
                    GdkDragContext* context,
                    gint x,
                    gint y,
                    guint,
                    gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (w->drag.context != context)
    return FALSE;
  std::shared_ptr<Window> keep = w->self.lock();
  w->drag.position = {x, y};
  // A drop whose file list never came is still a drop, of no files.
  if (w->drag.leave_source) {
    g_source_remove(w->drag.leave_source);
    w->drag.leave_source = 0;
  }
  if (keep)
    FireDrag(w, DragDropKind::kDrop);
  // The state is cleared after the event, because kDrop still needs the paths and position. Since
  // this empties it, no kLeave follows a drop.
  EndDrag(w);
  return FALSE;
}

void OnThemeNotify(GObject*, GParamSpec*, gpointer data) {
  static_cast<App::Impl*>(data)->OnThemeChanged();
}

void OnMonitorsChanged(GdkScreen*, gpointer data) {
  static_cast<App::Impl*>(data)->OnDisplaysChanged();
}

}  // namespace

namespace internal {

// Both w->window and w->view must exist already. The handlers get w as a bare pointer without a
// reference, so it has to outlive their connections to the two widgets.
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
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(OnViewButtonPress),
                   w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(OnLoadFailed), w);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(OnWebProcessTerminated), w);
  g_signal_connect(w->view, "close", G_CALLBACK(OnViewClose), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(OnDragMotion), w);
  g_signal_connect(w->view, "drag-data-received",
                   G_CALLBACK(OnDragDataReceived), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(OnDragLeave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(OnDragDrop), w);
}

// Drops a running drag without telling the page's listeners. It has to happen before w is freed,
// since a pending idle source still points to w.
void ForgetDrag(Window::Impl* w) {
  EndDrag(w);
}

// The settings object belongs to GTK and can outlive the app, so the ids are kept for
// DisconnectThemeSignals. Without a default screen there are no settings and the ids stay
// untouched.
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
    // Zero is never a valid handler id; it marks a signal that was not connected.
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
  // Clearing the id makes a second call do nothing.
  app->monitors_signal = 0;
}

}  // namespace internal

}  // namespace webshell
