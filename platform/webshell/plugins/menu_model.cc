#include "webshell/plugins/menu_model.h"

#include <gtk/gtk.h>

#include "base/json/json_value.h"
#include "webshell/app.h"

namespace webshell::plugins {
namespace {

GtkWidget* BuildGtkItem(App* app, const std::shared_ptr<MenuNode>& node) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::kSeparator:
      return gtk_separator_menu_item_new();
    case MenuKind::kCheck:
      item = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    default:
      item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  if (node->IsContainer()) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), BuildGtkMenu(app, *node));
    return item;
  }
  if (!node->accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(node->accelerator.c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (key && GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  struct Activation {
    App* app;
    std::weak_ptr<MenuNode> node;
  };
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
        auto* a = static_cast<Activation*>(data);
        auto node = a->node.lock();
        if (!node)
          return;
        if (node->kind == MenuKind::kCheck)
          node->checked =
              gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        if (!node->handler)
          return;
        a->app->CallPageCallback(node->owner, node->owner_load, *node->handler,
                                 base::json::JsonValue(node->id));
      }),
      new Activation{app, node},
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
      GConnectFlags{});
  return item;
}

}  // namespace

GtkWidget* BuildGtkMenu(App* app, const MenuNode& menu) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& c : menu.children)
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), BuildGtkItem(app, c));
  gtk_widget_show_all(widget);
  return widget;
}

}  // namespace webshell::plugins
