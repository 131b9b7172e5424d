/* The smallest program that does what the shell's start does for the user:
 * one GTK window with one web view that loads a page and is shown once the
 * page has loaded. It marks its window as the shell does, so that the
 * benchmark sees both programs reach the same point the same way.
 *
 * With --cpu-drawing the view paints on the CPU, as the shell's views do on
 * a machine without a GPU, so that the two can be compared with the same
 * drawing.
 *
 * With --size WIDTHxHEIGHT the window opens at that size instead of 800 x 600,
 * so that its memory can be compared with a window of the shell's size: the
 * drawn surfaces grow with it.
 *
 * usage: minimal_webview [--cpu-drawing] [--size WIDTHxHEIGHT] URL */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view,
                            WebKitLoadEvent event,
                            gpointer window) {
  (void)view;
  if (event != WEBKIT_LOAD_FINISHED)
    return;
  gtk_widget_show_all(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  Window id = GDK_WINDOW_XID(gdk_window);
  Atom property = XInternAtom(display, "TAVELIN_MAIN_WND", False);
  XChangeProperty(display, id, property, XA_WINDOW, 32, PropModeReplace,
                  (const unsigned char*)&id, 1);
  XFlush(display);
}

static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget, (void)event, (void)data;
  gtk_main_quit();
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int cpu_drawing = 0;
  int width = 800, height = 600;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (strcmp(argv[i], "--cpu-drawing") == 0) {
      cpu_drawing = 1;
    } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc - 1) {
      char rest;
      if (sscanf(argv[++i], "%dx%d%c", &width, &height, &rest) != 2 ||
          width <= 0 || height <= 0) {
        return 2;
      }
    } else {
      return 2;
    }
  }
  if (i != argc - 1)
    return 2;
  const char* url = argv[i];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  if (cpu_drawing) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  gtk_widget_realize(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_main();
  return 0;
}
