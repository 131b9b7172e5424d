// core:menu — "plugin:menu|<command>". Menus are resources of the page
// that made them (webshell/plugins/resource_table.h):
//   new {kind, options?} -> {rid, id}; kind is "Menu", "Submenu",
//       "MenuItem", "Check" or "Predefined"; options: {id?, text?,
//       enabled?, checked?, accelerator?, item? ("Separator", Predefined
//       only), handler? (a page callback id, called with the item's id when
//       the item is chosen)}
//   append/prepend {rid, items: [rid..]}, insert {rid, items, position}
//   remove {rid, item}, remove_at {rid, position} -> {rid, kind, id} | null
//   items {rid} -> [{rid, kind, id}], get {rid, id} -> {rid, kind, id} | null
//   text/set_text {rid, text}, is_enabled/set_enabled {rid, enabled},
//   is_checked/set_checked {rid, checked}, set_accelerator {rid, accelerator}
//   popup {rid, window?} shows the menu at the pointer over that window
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webshell/plugins/menu_model.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

// Last: the X11 headers define macros (Status, Bool) that other headers use
// as names.
#include <gdk/gdkx.h>

namespace webshell {
namespace plugins {

struct MenuOptions {
  std::optional<std::string> id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<std::string> predefined;
  std::optional<uint32_t> handler;
};

}  // namespace plugins

template <>
struct ArgTraits<plugins::MenuOptions> {
  static constexpr const char* kExpected =
      "an object of menu item options with members of the right types";
  static bool Decode(const base::json::JsonValue& v,
                     plugins::MenuOptions* out) {
    if (!v.IsObject())
      return false;
    plugins::MenuOptions o;
    auto member = [&](const char* name, auto* field) {
      using T = std::remove_pointer_t<decltype(field)>;
      if (!v.Contain(name) || v[name].IsNull())
        return true;
      if constexpr (internal::IsOptional<T>::value) {
        typename T::value_type inner{};
        if (!ArgTraits<typename T::value_type>::Decode(v[name], &inner))
          return false;
        *field = std::move(inner);
        return true;
      } else {
        return ArgTraits<T>::Decode(v[name], field);
      }
    };
    if (!member("id", &o.id) || !member("text", &o.text) ||
        !member("enabled", &o.enabled) || !member("checked", &o.checked) ||
        !member("accelerator", &o.accelerator) ||
        !member("item", &o.predefined) || !member("handler", &o.handler))
      return false;
    *out = std::move(o);
    return true;
  }
};

namespace plugins {
namespace {

using base::json::JsonValue;
using Kind = ResourceTable::Kind;

}  // namespace

namespace menu_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:menu|";

const char* KindName(MenuKind kind) {
  switch (kind) {
    case MenuKind::kMenu:
      return "Menu";
    case MenuKind::kSubmenu:
      return "Submenu";
    case MenuKind::kItem:
      return "MenuItem";
    case MenuKind::kCheck:
      return "Check";
    case MenuKind::kSeparator:
      return "Predefined";
  }
  return "";
}

JsonValue Describe(const MenuNode& node) {
  JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("rid", JsonValue(node.rid));
  out.SetJsonObject("kind", JsonValue(KindName(node.kind)));
  out.SetJsonObject("id", JsonValue(node.id));
  return out;
}

// Whether `inner` is `outer` or lies somewhere under it.
bool Holds(const MenuNode& outer, const MenuNode& inner) {
  if (&outer == &inner)
    return true;
  return std::any_of(outer.children.begin(), outer.children.end(),
                     [&](const auto& c) { return Holds(*c, inner); });
}

const MenuNode* FindById(const MenuNode& node, const std::string& id) {
  for (const auto& c : node.children) {
    if (c->id == id)
      return c.get();
    if (const MenuNode* found = FindById(*c, id))
      return found;
  }
  return nullptr;
}

}  // namespace
}  // namespace menu_plugin_internal

void RegisterMenuPlugin(App& app, std::shared_ptr<ResourceTable> table) {
  CommandRegistry& r = app.commands();
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, menu_plugin_internal::kPlugin, name, std::move(h));
  };
  auto find = [table](const Invocation& inv, uint32_t rid) {
    return table->Find<MenuNode>(inv.webview_label, rid, Kind::kMenu);
  };
  auto not_found = [](uint32_t rid) {
    return InvokeResult::Error("menu item not found: " + std::to_string(rid));
  };

  add("new",
      SyncCommand<std::string, std::optional<MenuOptions>>(
          {"kind", "options"}, [table](const Invocation& inv, std::string kind,
                                       std::optional<MenuOptions> options) {
            MenuOptions o = options.value_or(MenuOptions{});
            auto node = std::make_shared<MenuNode>();
            if (kind == "Menu") {
              node->kind = MenuKind::kMenu;
            } else if (kind == "Submenu") {
              node->kind = MenuKind::kSubmenu;
            } else if (kind == "MenuItem") {
              node->kind = MenuKind::kItem;
            } else if (kind == "Check") {
              node->kind = MenuKind::kCheck;
            } else if (kind == "Predefined") {
              // The other predefined items are actions of other
              // desktops' application menus.
              if (o.predefined.value_or("") != "Separator")
                return InvokeResult::Error(
                    "unsupported on this platform: predefined item " +
                    o.predefined.value_or("(none)"));
              node->kind = MenuKind::kSeparator;
            } else {
              return InvokeResult::Error("unknown menu item kind: " + kind);
            }
            node->text = o.text;
            node->enabled = o.enabled;
            node->checked = o.checked;
            node->accelerator = o.accelerator;
            node->handler = o.handler;
            node->owner = inv.webview_label;
            node->owner_load = inv.page_load;
            node->rid = table->Add(inv.webview_label, Kind::kMenu, node);
            node->id = o.id ? *o.id : std::to_string(node->rid);
            return InvokeResult::Ok(menu_plugin_internal::Describe(*node));
          }));

  // Puts `items` into container `rid` at `position` (nullopt: the end).
  auto put = [find, not_found](const Invocation& inv, uint32_t rid,
                               const std::vector<uint32_t>& items,
                               std::optional<size_t> position) {
    auto menu = find(inv, rid);
    if (!menu)
      return not_found(rid);
    if (!menu->IsContainer())
      return InvokeResult::Error("not a menu: " + std::to_string(rid));
    std::vector<std::shared_ptr<MenuNode>> nodes;
    for (uint32_t item : items) {
      auto node = find(inv, item);
      if (!node)
        return not_found(item);
      if (node->kind == MenuKind::kMenu)
        return InvokeResult::Error("a menu cannot be an item; use a Submenu");
      if (menu_plugin_internal::Holds(*node, *menu))
        return InvokeResult::Error("a menu cannot hold itself");
      nodes.push_back(std::move(node));
    }
    size_t at = position.value_or(menu->children.size());
    if (at > menu->children.size())
      return InvokeResult::Error("position out of range: " +
                                 std::to_string(at));
    menu->children.insert(menu->children.begin() + at, nodes.begin(),
                          nodes.end());
    return InvokeResult::Ok();
  };
  add("append", SyncCommand<uint32_t, std::vector<uint32_t>>(
                    {"rid", "items"}, [put](const Invocation& inv, uint32_t rid,
                                            std::vector<uint32_t> items) {
                      return put(inv, rid, items, std::nullopt);
                    }));
  add("prepend",
      SyncCommand<uint32_t, std::vector<uint32_t>>(
          {"rid", "items"}, [put](const Invocation& inv, uint32_t rid,
                                  std::vector<uint32_t> items) {
            return put(inv, rid, items, 0);
          }));
  add("insert", SyncCommand<uint32_t, std::vector<uint32_t>, uint32_t>(
                    {"rid", "items", "position"},
                    [put](const Invocation& inv, uint32_t rid,
                          std::vector<uint32_t> items, uint32_t position) {
                      return put(inv, rid, items, position);
                    }));

  auto container = [find, not_found](const Invocation& inv, uint32_t rid,
                                     std::shared_ptr<MenuNode>* out) {
    *out = find(inv, rid);
    if (!*out)
      return std::optional<InvokeResult>(not_found(rid));
    if (!(*out)->IsContainer())
      return std::optional<InvokeResult>(
          InvokeResult::Error("not a menu: " + std::to_string(rid)));
    return std::optional<InvokeResult>();
  };
  add("remove", SyncCommand<uint32_t, uint32_t>(
                    {"rid", "item"}, [container](const Invocation& inv,
                                                 uint32_t rid, uint32_t item) {
                      std::shared_ptr<MenuNode> menu;
                      if (auto e = container(inv, rid, &menu))
                        return *e;
                      auto& c = menu->children;
                      auto it = std::find_if(c.begin(), c.end(), [&](auto& n) {
                        return n->rid == item;
                      });
                      if (it == c.end())
                        return InvokeResult::Ok();
                      JsonValue out = menu_plugin_internal::Describe(**it);
                      c.erase(it);
                      return InvokeResult::Ok(std::move(out));
                    }));
  add("remove_at",
      SyncCommand<uint32_t, uint32_t>(
          {"rid", "position"},
          [container](const Invocation& inv, uint32_t rid, uint32_t position) {
            std::shared_ptr<MenuNode> menu;
            if (auto e = container(inv, rid, &menu))
              return *e;
            if (position >= menu->children.size())
              return InvokeResult::Ok();
            JsonValue out =
                menu_plugin_internal::Describe(*menu->children[position]);
            menu->children.erase(menu->children.begin() + position);
            return InvokeResult::Ok(std::move(out));
          }));
  add("items", SyncCommand<uint32_t>(
                   {"rid"}, [container](const Invocation& inv, uint32_t rid) {
                     std::shared_ptr<MenuNode> menu;
                     if (auto e = container(inv, rid, &menu))
                       return *e;
                     JsonValue out(base::json::kJsonArray);
                     for (const auto& c : menu->children)
                       out.AddaJsonObject(menu_plugin_internal::Describe(*c));
                     return InvokeResult::Ok(std::move(out));
                   }));
  add("get",
      SyncCommand<uint32_t, std::string>(
          {"rid", "id"},
          [container](const Invocation& inv, uint32_t rid, std::string id) {
            std::shared_ptr<MenuNode> menu;
            if (auto e = container(inv, rid, &menu))
              return *e;
            const MenuNode* found = menu_plugin_internal::FindById(*menu, id);
            return InvokeResult::Ok(
                found ? menu_plugin_internal::Describe(*found) : JsonValue());
          }));

  // Property accessors of one item.
  auto getter = [find, not_found](auto f) {
    return SyncCommand<uint32_t>(
        {"rid"}, [find, not_found, f](const Invocation& inv, uint32_t rid) {
          auto node = find(inv, rid);
          return node ? InvokeResult::Ok(f(*node)) : not_found(rid);
        });
  };
  auto setter = [find, not_found]<typename T>(const char* name, auto f) {
    return SyncCommand<uint32_t, T>(
        {"rid", name},
        [find, not_found, f](const Invocation& inv, uint32_t rid, T value) {
          auto node = find(inv, rid);
          if (!node)
            return not_found(rid);
          f(*node, std::move(value));
          return InvokeResult::Ok();
        });
  };
  add("text", getter([](MenuNode& n) { return JsonValue(n.text); }));
  add("set_text", setter.operator()<std::string>(
                      "text", [](MenuNode& n, std::string t) { n.text = t; }));
  add("is_enabled", getter([](MenuNode& n) { return JsonValue(n.enabled); }));
  add("set_enabled",
      setter.operator()<bool>("enabled",
                              [](MenuNode& n, bool b) { n.enabled = b; }));
  add("is_checked", getter([](MenuNode& n) { return JsonValue(n.checked); }));
  add("set_checked",
      setter.operator()<bool>("checked",
                              [](MenuNode& n, bool b) { n.checked = b; }));
  add("set_accelerator",
      setter.operator()<std::optional<std::string>>(
          "accelerator", [](MenuNode& n, std::optional<std::string> a) {
            n.accelerator = a.value_or("");
          }));

  add("popup",
      SyncCommand<uint32_t, std::optional<std::string>,
                  std::optional<Position>>(
          {"rid", "window", "at"},
          [container](const Invocation& inv, uint32_t rid,
                      std::optional<std::string> label,
                      std::optional<Position> at) {
            std::shared_ptr<MenuNode> menu;
            if (auto e = container(inv, rid, &menu))
              return *e;
            std::string error;
            auto window = TargetWindow(inv, label, &error);
            if (!window)
              return InvokeResult::Error(error);
            GdkDisplay* display = gdk_display_get_default();
            GdkWindow* gdk_window =
                GDK_IS_X11_DISPLAY(display) && window->NativeHandle()
                    ? gdk_x11_window_lookup_for_display(
                          display,
                          static_cast<::Window>(window->NativeHandle()))
                    : nullptr;
            if (!gdk_window || !window->IsVisible())
              return InvokeResult::Error("window not shown: " +
                                         window->label());
            // At the given point of the window, else at the pointer.
            GdkRectangle rect{0, 0, 1, 1};
            if (at) {
              rect.x = at->x;
              rect.y = at->y;
            } else if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
              gdk_window_get_device_position(gdk_window,
                                             gdk_seat_get_pointer(seat),
                                             &rect.x, &rect.y, nullptr);
            }
            GtkWidget* widget = BuildGtkMenu(inv.app, *menu);
            // The menu frees itself once closed.
            g_object_ref_sink(widget);
            g_signal_connect(widget, "deactivate",
                             G_CALLBACK(+[](GtkWidget* w, gpointer) {
                               g_idle_add(
                                   +[](gpointer data) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(data));
                                     g_object_unref(data);
                                     return G_SOURCE_REMOVE;
                                   },
                                   w);
                             }),
                             nullptr);
            gtk_menu_popup_at_rect(GTK_MENU(widget), gdk_window, &rect,
                                   GDK_GRAVITY_NORTH_WEST,
                                   GDK_GRAVITY_NORTH_WEST, nullptr);
            if (!gtk_widget_get_visible(widget)) {
              gtk_widget_destroy(widget);
              g_object_unref(widget);
            }
            return InvokeResult::Ok();
          }));

  RegisterUnsupported(
      r, menu_plugin_internal::kPlugin,
      {// There is no application-wide menu bar here, and the framework's
       // windows have no place for one yet.
       "create_default", "set_as_app_menu", "set_as_window_menu",
       "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
       // Icon menu items are not offered.
       "set_icon"});
}

}  // namespace plugins
}  // namespace webshell
