// The Window methods: thin calls into GTK and WebKit that do nothing once
// the window is gone.
#include "webshell/window.h"

// Before the X11 headers, whose macros clash with names of the framework.
#include "webshell/app_internal.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// Takes sole ownership of the Impl. The destructor is defaulted here rather than in the header,
// because deleting through the unique_ptr needs Impl to be a complete type.
Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

// Reads the Impl, which lives as long as this object, so the labels and the opener can still be
// read after the GTK window is destroyed.
const std::string& Window::label() const {
  return impl_->label;
}
const std::string& Window::webview_label() const {
  return impl_->webview_label;
}
const std::string& Window::opener() const {
  return impl_->opener;
}
// A null impl_->window is the mark of a destroyed window, and the other methods test the same
// pointer before they touch GTK.
bool Window::IsAlive() const {
  return impl_->window != nullptr;
}

void Window::Show() {
  if (!impl_->window)
    return;
  gtk_widget_show(impl_->window);
  // The flag starts as WindowOptions::focus. With focus off, the first Show only maps the window;
  // the flag is then set, so the second and later calls also present it, which raises it and asks
  // for the focus.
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

// Goes through the App instead of GTK so that the close can be refused; Destroy skips that step.
// The App pointer is followed only while the window exists, since a destroyed window may outlive
// its App.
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

// Answers from a flag kept in the Impl rather than by asking GTK, unlike IsMaximized.
bool Window::IsMinimized() const {
  return impl_->window && impl_->minimized;
}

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
  // GTK returns null when no title was set, and a std::string must not be built from a null
  // pointer.
  return title ? title : "";
}

void Window::SetSize(Size size) {
  if (impl_->window)
    gtk_window_resize(GTK_WINDOW(impl_->window), size.width, size.height);
}

// The size without the window manager's frame; 0 x 0 once the window is gone.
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
  // There is no GdkWindow until the widget is realized, hence no frame to measure, so the inner
  // size stands in for the outer one.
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
  // With no size given, -1 makes GTK fall back to the size the window's content requests.
  geometry.min_width = size ? size->width : -1;
  geometry.min_height = size ? size->height : -1;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &geometry,
                                GDK_HINT_MIN_SIZE);
}

void Window::SetMaxSize(std::optional<Size> size) {
  if (!impl_->window)
    return;
  GdkGeometry geometry = {};
  // With no size given, the largest int acts as no limit.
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
  // The frame's corner comes from GDK once the window is realized; before that, GTK's own idea of
  // the position is the answer.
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
  // An unrealized window is on no monitor yet, so the placement is left to GTK, which centres the
  // window when it is first shown.
  if (!gdk_window) {
    gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER);
    return;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(
      gtk_widget_get_display(impl_->window), gdk_window);
  if (!monitor)
    return;
  // The work area leaves out panels and docks and may not start at 0, so its origin is added back.
  // For an area of 1920 x 1040 at (0, 40) and an outer size of 800 x 600, the window moves to x =
  // 0 + 1120 / 2 = 560 and y = 40 + 440 / 2 = 260. A window larger than the area gets a negative
  // offset and sticks out equally on both sides.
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
  // Both hints change together, as they do at creation, so a window left out of the taskbar is
  // left out of the workspace pager too.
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
  // The pixbuf will read width * height * 4 bytes, so a buffer of another size must not get past
  // this point; it clears the icon just as an empty one does. A 32 x 32 icon needs exactly 4096
  // bytes. The cast comes first so that the product is computed in size_t and not in int.
  if (rgba.empty() || width <= 0 || height <= 0 ||
      rgba.size() != static_cast<size_t>(width) * height * 4) {
    gtk_window_set_icon(GTK_WINDOW(impl_->window), nullptr);
    return;
  }
  // g_bytes_new copies the pixels, so the caller's vector need not outlive this call.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE,
                                                8, width, height, width * 4);
  // The pixbuf holds its own reference to the bytes, and the window takes one to the pixbuf, so
  // both local references are dropped here.
  g_bytes_unref(bytes);
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
  g_object_unref(pixbuf);
}

namespace {

// The pointer's screen position, for handing a drag over.
bool PointerOnScreen(GtkWidget* widget, int* x, int* y) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Without a seat or a pointer device, x and y are left untouched and the callers start no drag.
  if (!pointer)
    return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

}  // namespace

// The window manager takes over the drag from the pointer's present screen position. No input
// event is at hand here, so GDK_CURRENT_TIME is passed in place of an event's time.
void Window::StartDragging() {
  int x = 0, y = 0;
  if (impl_->window && PointerOnScreen(impl_->window, &x, &y))
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), GDK_BUTTON_PRIMARY, x,
                               y, GDK_CURRENT_TIME);
}

void Window::StartResizeDragging(ResizeEdge edge) {
  // Indexed by the numeric value of ResizeEdge, so the order here must match that enum: kEast is 2
  // and kEdges[2] is GDK_WINDOW_EDGE_EAST. A value added or moved in one has to be added or moved
  // in the other.
  static constexpr GdkWindowEdge kEdges[] = {
      GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_NORTH_EAST,
      GDK_WINDOW_EDGE_EAST,  GDK_WINDOW_EDGE_SOUTH_EAST,
      GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_SOUTH_WEST,
      GDK_WINDOW_EDGE_WEST,  GDK_WINDOW_EDGE_NORTH_WEST};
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
  if (fullscreen) {
    // Handlers hear of the change before the window manager is asked. They run inside this call
    // and may destroy the window, which is why the pointer is tested again afterwards. Leaving
    // full screen sends no event from here.
    WindowEvent event;
    event.kind = WindowEventKind::kWillEnterFullscreen;
    impl_->app->FireWindowEvent(impl_.get(), event);
    if (!impl_->window)
      return;  // a handler destroyed it
    gtk_window_fullscreen(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
  }
}

bool Window::IsFullscreen() const {
  if (!impl_->window)
    return false;
  // Reads the state GDK last recorded, so the answer can lag behind SetFullscreen until the window
  // manager has acted. An unrealized window counts as not full screen.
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
  // The origin of the GdkWindow is the content's corner in screen coordinates, whereas
  // OuterPosition reports the corner of the frame around it.
  gdk_window_get_origin(gdk_window, &position.x, &position.y);
  return position;
}

// Needs no live window: after destruction it returns the last value stored.
double Window::ScaleFactor() const {
  return impl_->scale_factor;
}

Theme Window::GetTheme() const {
  // A destroyed window may outlive its App.
  return impl_->window ? impl_->app->theme : Theme::kLight;
}

uint64_t Window::NativeHandle() const {
  if (!impl_->window)
    return 0;
  GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
  // The type check must precede the XID call, which is valid only for X11 windows; on another GDK
  // backend the handle is 0.
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
    return 0;
  return gdk_x11_window_get_xid(gdk_window);
}

void Window::Navigate(const std::string& url) {
  // The web view methods test impl_->view, the pointer they are about to use, instead of
  // impl_->window.
  if (impl_->view)
    webkit_web_view_load_uri(impl_->view, url.c_str());
}

std::string Window::Url() const {
  return impl_->committed_url;
}

void Window::Reload() {
  if (impl_->view)
    webkit_web_view_reload(impl_->view);
}

// When the view is gone, `done` runs before this call returns; otherwise it runs later from the
// main loop. Callers have to cope with both orders.
void Window::EvaluateScript(const std::string& source, ScriptCallback done) {
  if (!impl_->view) {
    if (done)
      done(false, "window is gone");
    return;
  }
  // The callback moves to the heap because the evaluation finishes after this frame is gone. The
  // pointer travels as user data, null when no callback was given, and the completion lambda takes
  // ownership of it.
  auto* callback = done ? new ScriptCallback(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      impl_->view, source.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        // Owned from here on, so both the failure and the success path free it.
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
        // JSON has no undefined, so a script without a result reports "null"; the same text
        // remains if the value can't be converted. A script yielding {a: 1} reports {"a":1}.
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          if (gchar* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
        }
        // The finish call handed over a reference to the value, and the JSON text has already been
        // copied, so it can be released before the callback runs.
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
  WebKitWebsiteDataManager* manager =
      webkit_web_view_get_website_data_manager(impl_->view);
  // Unlike in EvaluateScript, the heap copy is made even when `done` is empty, so the completion
  // tests the function inside it and not the pointer.
  auto* callback = new std::function<void(bool)>(std::move(done));
  // A timespan of 0 removes data of any age. The data manager belongs to the view's context and
  // not to this page alone, so other windows using it are affected too.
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
  // A factor of 25 becomes 10, and 0 becomes 0.1.
  if (impl_->view)
    webkit_web_view_set_zoom_level(impl_->view, std::clamp(factor, 0.1, 10.0));
}

double Window::Zoom() const {
  return impl_->view ? webkit_web_view_get_zoom_level(impl_->view) : 1.0;
}

void Window::SetBackgroundColor(std::optional<Color> color) {
  if (!impl_->view)
    return;
  // Without a colour, opaque white is used. GDK wants channels from 0 to 1, so 255 becomes 1.0 and
  // 51 becomes 0.2; dividing by 255.0 avoids integer division, which would turn each value below
  // 255 into 0.
  Color c = color.value_or(Color{255, 255, 255, 255});
  GdkRGBA rgba = {c.red / 255.0, c.green / 255.0, c.blue / 255.0,
                  c.alpha / 255.0};
  webkit_web_view_set_background_color(impl_->view, &rgba);
}

void Window::ToggleDevtools() {
  if (!impl_->view || !impl_->devtools)
    return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl_->view);
  // The inspector has a web view of its own only while it is open, so a non-null answer means
  // open; IsDevtoolsOpen relies on the same test.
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
