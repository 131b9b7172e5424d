#include "quenmark/platform/desktop/start_refusal_window.h"

#include <gtk/gtk.h>

namespace tv {

namespace {

constexpr char kTitle[] = "tavelin";
constexpr char kHeading[] = "tavelin cannot start";

}  // namespace

void ShowStartRefusal(const std::string& reason) {
  // The toolkit's display exists only when the shell started the toolkit on
  // one; without it there is no window to show, and creating one would fail.
  if (!gdk_display_get_default())
    return;
  // The reason carries a path the user named, which need not be UTF-8; the
  // toolkit draws only UTF-8.
  gchar* shown =
      g_utf8_make_valid(reason.data(), static_cast<gssize>(reason.size()));
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                             GTK_BUTTONS_CLOSE, "%s", kHeading);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           shown);
  g_free(shown);
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Closing the window by its frame or Escape answers as the button does.
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // The window's unmapping reaches the display before the process ends.
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace tv
