// A GTK application for the text marker's tests: a titled window showing a
// text, optionally with a range selected, full screen, owning CLIPBOARD with
// given targets, without the accessibility bridge, or showing a web page.
// Once its window is mapped it prints "window <X window id>" and keeps
// running until it is ended.
//
//   text_app --title T [--text S] [--select FROM:TO] [--fullscreen]
//            [--no-accessibility] [--clipboard TARGET=FILE]... [--html FILE]
//            [--transient-title T] [--size WxH] [--at X,Y] [--icon]
//            [--text-file FILE] [--focus-button]

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Built with the tests' sanitizer; the toolkit is not, and its threads'
// own synchronisation is invisible to the race detector.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

namespace {

struct Target {
  std::string name;
  std::string bytes;
};

std::vector<Target> g_targets;

void GetTarget(GtkClipboard*, GtkSelectionData* data, guint index, gpointer) {
  const Target& t = g_targets[index];
  gtk_selection_data_set(data, gdk_atom_intern(t.name.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(t.bytes.data()),
                         static_cast<gint>(t.bytes.size()));
}

void ClearTargets(GtkClipboard*, gpointer) {}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

struct Options {
  std::string title = "text app";
  std::string text = "The quick brown fox jumps over the lazy dog";
  int select_from = -1;
  int select_to = -1;
  bool fullscreen = false;
  std::string html;
  std::string transient_title;
  int width = 480, height = 240, x = -1, y = -1;
  bool icon = false;
  bool focus_button = false;
};

void Announce(GtkWidget* window, GdkEvent*, gpointer) {
  static bool said = false;
  if (said)
    return;
  said = true;
  std::printf("window %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(
                                  gtk_widget_get_window(window))));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--title") {
      o.title = next();
    } else if (a == "--text") {
      o.text = next();
    } else if (a == "--select") {
      const std::string range = next();
      std::sscanf(range.c_str(), "%d:%d", &o.select_from, &o.select_to);
    } else if (a == "--fullscreen") {
      o.fullscreen = true;
    } else if (a == "--no-accessibility") {
      setenv("NO_AT_BRIDGE", "1", 1);
    } else if (a == "--clipboard") {
      const std::string option = next();
      const size_t eq = option.rfind('=');  // target names may hold '='
      g_targets.push_back(
          {option.substr(0, eq), ReadWhole(option.substr(eq + 1))});
    } else if (a == "--html") {
      o.html = ReadWhole(next());
    } else if (a == "--transient-title") {
      o.transient_title = next();
    } else if (a == "--size") {
      std::sscanf(next().c_str(), "%dx%d", &o.width, &o.height);
    } else if (a == "--focus-button") {
      o.focus_button = true;
    } else if (a == "--text-file") {
      o.text = ReadWhole(next());
    } else if (a == "--icon") {
      o.icon = true;
    } else if (a == "--at") {
      std::sscanf(next().c_str(), "%d,%d", &o.x, &o.y);
    }
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  if (o.x >= 0)
    gtk_window_move(GTK_WINDOW(window), o.x, o.y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  if (!o.html.empty()) {
    GtkWidget* view = webkit_web_view_new();
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), o.html.c_str(),
                              "https://example.test/page?token=secret#part");
    gtk_container_add(GTK_CONTAINER(window), view);
  } else {
    GtkWidget* view = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, o.text.c_str(), -1);
    if (o.select_from >= 0) {
      GtkTextIter from, to;
      gtk_text_buffer_get_iter_at_offset(buffer, &from, o.select_from);
      gtk_text_buffer_get_iter_at_offset(buffer, &to, o.select_to);
      gtk_text_buffer_select_range(buffer, &from, &to);
    }
    if (o.focus_button) {
      // The focus on a button, which has no text to read.
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      GtkWidget* button = gtk_button_new_with_label("OK");
      gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
      gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
      gtk_container_add(GTK_CONTAINER(window), box);
      gtk_widget_grab_focus(button);
    } else {
      gtk_container_add(GTK_CONTAINER(window), view);
      gtk_widget_grab_focus(view);
    }
  }
  if (o.icon) {
    // A plain red 16 x 16 icon, which the window manager's readers scale.
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(icon, 0xFF0000FFu);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  if (o.fullscreen)
    gtk_window_fullscreen(GTK_WINDOW(window));
  g_signal_connect(window, "map-event", G_CALLBACK(Announce), nullptr);
  gtk_widget_show_all(window);

  if (!o.transient_title.empty()) {
    // An untitled dialog of the main window: its title is its parent's.
    GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
    gtk_widget_show_all(dialog);
    gtk_widget_realize(dialog);
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    gdk_window_set_title(gdk, "");
    std::printf("dialog %lu\n",
                static_cast<unsigned long>(GDK_WINDOW_XID(gdk)));
    std::fflush(stdout);
  }

  if (!g_targets.empty()) {
    std::vector<GtkTargetEntry> entries;
    for (size_t i = 0; i < g_targets.size(); ++i)
      entries.push_back({const_cast<gchar*>(g_targets[i].name.c_str()), 0,
                         static_cast<guint>(i)});
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries.data(),
        static_cast<guint>(entries.size()), GetTarget, ClearTargets, nullptr);
  }
  gtk_main();
  return 0;
}
