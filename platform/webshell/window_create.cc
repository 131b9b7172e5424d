// Window creation: the GTK window, its web view and content manager, wired
// to the framework.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "webshell/app_internal.h"

namespace webshell {

std::shared_ptr<Window> App::CreateWindow(const std::string& label,
                                          const WindowOptions& options,
                                          std::string* error) {
  return CreatePageWindow(std::string(), label, options, error);
}

std::shared_ptr<Window> App::CreatePageWindow(const std::string& opener,
                                              const std::string& label,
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
  raw->opener = opener;
  raw->devtools = options.devtools;
  raw->focus_on_first_show = options.focus;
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
  internal::AttachInvokeBridge(raw);
  Window::Impl* related = options.share_process_with.empty()
                              ? nullptr
                              : impl_->FindImpl(options.share_process_with);
  if (related && related->view) {
    raw->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                     "user-content-manager", raw->content, nullptr));
  } else {
    raw->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                     "user-content-manager", raw->content, nullptr));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(raw->view);
  webkit_settings_set_enable_developer_extras(settings, options.devtools);
  // Pages move on by their links and never step back, so a page kept for a
  // step back would only hold its document, its scripts' heap and the view
  // models it made in the library for as long as the window lives.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without a GPU, compositing would run on the CPU rasteriser at a cost
  // in memory and no gain (webshell/render_device.h).
  if (!impl_->gpu_device) {
    webkit_settings_set_hardware_acceleration_policy(
        settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(gw);
    // Only a compositing manager blends a window's alpha into what lies
    // under it. Without one (a bare X server) the clear pixels reach the
    // screen as they are, black: such a window stays opaque and its page
    // paints it.
    GdkVisual* visual = gdk_screen_is_composited(screen)
                            ? gdk_screen_get_rgba_visual(screen)
                            : nullptr;
    if (visual) {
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

  internal::ConnectWindowSignals(raw);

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

}  // namespace webshell
