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
 * With --content DIR the files of DIR are served under halvenor://tavelin/,
 * as the shell serves its content package (secure, CORS-enabled), so that a
 * page with module scripts loads the same way and with the same origin as in
 * the shell.
 *
 * SIGTERM and SIGINT end the main loop, as they do in the shell.
 *
 * usage: minimal_webview [--cpu-drawing] [--size WIDTHxHEIGHT]
 *                        [--content DIR] URL */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kScheme[] = "halvenor";
static const char kPrefix[] = "halvenor://tavelin/";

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

static gboolean on_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

static const char* content_type(const char* path) {
  static const struct {
    const char* end;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".woff2", "font/woff2"},
  };
  const size_t length = strlen(path);
  for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i) {
    const size_t end = strlen(kTypes[i].end);
    if (length >= end && strcmp(path + length - end, kTypes[i].end) == 0)
      return kTypes[i].type;
  }
  return "application/octet-stream";
}

/* Files of the content folder by the path after the prefix, without the
 * query and the fragment; ".." never leaves the folder. */
static void on_content_request(WebKitURISchemeRequest* request, gpointer dir) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = NULL;
  if (strncmp(uri, kPrefix, sizeof(kPrefix) - 1) != 0) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  char* relative = g_strdup(uri + sizeof(kPrefix) - 1);
  relative[strcspn(relative, "?#")] = '\0';
  char* unescaped = g_uri_unescape_string(relative, NULL);
  g_free(relative);
  gchar* contents = NULL;
  gsize size = 0;
  char* path = unescaped && !strstr(unescaped, "..")
                   ? g_build_filename(dir, unescaped, NULL)
                   : NULL;
  const gboolean read =
      path && g_file_get_contents(path, &contents, &size, &error);
  g_free(path);
  if (!read) {
    if (!error)
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(unescaped);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(contents, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size,
                                   content_type(unescaped));
  g_object_unref(stream);
  g_free(unescaped);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int cpu_drawing = 0;
  int width = 800, height = 600;
  const char* content = NULL;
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
    } else if (strcmp(argv[i], "--content") == 0 && i + 1 < argc - 1) {
      content = argv[++i];
    } else {
      return 2;
    }
  }
  if (i != argc - 1)
    return 2;
  const char* url = argv[i];
  if (content) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme,
                                           on_content_request,
                                           (gpointer)content, NULL);
    WebKitSecurityManager* security =
        webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                kScheme);
  }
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
  g_unix_signal_add(SIGTERM, on_signal, NULL);
  g_unix_signal_add(SIGINT, on_signal, NULL);
  gtk_widget_realize(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_main();
  return 0;
}
