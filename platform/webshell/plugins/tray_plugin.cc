// core:tray — "plugin:tray|<command>": status icons through the desktop's
// indicator service (AppIndicator), when the build has it.
//   new {options?: {id?, icon? (image rid), menu? (menu rid), tooltip?,
//       title?, visible?}} -> {rid, id}
//   get_by_id {id} -> rid | null, remove_by_id {id} -> bool
//   set_icon {rid, icon: image rid | null}, set_menu {rid, menu: rid | null}
//   (the menu as it is at that moment), set_tooltip {rid, tooltip},
//   set_title {rid, title} (the text beside the icon), set_visible {rid,
//   visible}, set_temp_dir_path {rid, path} (where icon files are written:
//   a directory of the user's own that only the user may enter)
// Closing the tray's rid (plugin:resources|close) removes it as well.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

#if WEBSHELL_HAVE_TRAY
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "webshell/base_directory.h"
#include "webshell/plugins/image.h"
#include "webshell/plugins/menu_model.h"
#endif

namespace webshell {
namespace plugins {

struct TrayOptions {
  std::optional<std::string> id;
  std::optional<uint32_t> icon;
  std::optional<uint32_t> menu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  bool visible = true;
};

}  // namespace plugins

template <>
struct ArgTraits<plugins::TrayOptions> {
  static constexpr const char* kExpected =
      "an object of tray options with members of the right types";
  static bool Decode(const base::json::JsonValue& v,
                     plugins::TrayOptions* out) {
    if (!v.IsObject())
      return false;
    plugins::TrayOptions o;
    auto opt = [&](const char* name, auto* field) {
      using T = typename std::remove_pointer_t<decltype(field)>::value_type;
      if (!v.Contain(name) || v[name].IsNull())
        return true;
      T inner{};
      if (!ArgTraits<T>::Decode(v[name], &inner))
        return false;
      *field = std::move(inner);
      return true;
    };
    if (!opt("id", &o.id) || !opt("icon", &o.icon) || !opt("menu", &o.menu) ||
        !opt("tooltip", &o.tooltip) || !opt("title", &o.title))
      return false;
    if (v.Contain("visible") && !v["visible"].IsNull() &&
        !ArgTraits<bool>::Decode(v["visible"], &o.visible))
      return false;
    *out = std::move(o);
    return true;
  }
};

namespace plugins {

constexpr std::string_view kTrayPlugin = "plugin:tray|";

#if WEBSHELL_HAVE_TRAY
namespace {

using base::json::JsonValue;
using Kind = ResourceTable::Kind;

// A directory of the current user's own that nobody else may enter, so the
// icon files written there cannot be swapped or redirected.
bool IsPrivateDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

struct Tray {
  std::string id;
  std::string owner;
  uint32_t rid = 0;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our reference
  std::string icon_dir;
  std::string icon_file;
  int icon_serial = 0;

  ~Tray() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (!icon_file.empty())
      std::remove(icon_file.c_str());
  }

  void SetMenu(GtkWidget* widget) {
    g_object_ref_sink(widget);
    app_indicator_set_menu(indicator, GTK_MENU(widget));
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    menu = widget;
  }

  bool SetIcon(const Image* image, std::string* error) {
    std::string old = icon_file;
    if (!image) {
      app_indicator_set_icon_full(indicator, "", "");
      icon_file.clear();
    } else {
      // A new name for each icon: the indicator service caches by name.
      std::string file = icon_dir + "/tray-" + std::to_string(rid) + "-" +
                         std::to_string(++icon_serial) + ".png";
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
          image->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image->width,
          image->height, image->width * 4, nullptr, nullptr);
      GError* gerror = nullptr;
      bool saved =
          gdk_pixbuf_save(pixbuf, file.c_str(), "png", &gerror, nullptr);
      g_object_unref(pixbuf);
      if (!saved) {
        *error = std::string("cannot write the tray icon: ") +
                 (gerror ? gerror->message : file);
        if (gerror)
          g_error_free(gerror);
        return false;
      }
      app_indicator_set_icon_full(indicator, file.c_str(), id.c_str());
      icon_file = file;
    }
    if (!old.empty())
      std::remove(old.c_str());
    return true;
  }
};

class TrayRegistry {
 public:
  std::map<std::string, std::weak_ptr<Tray>> by_id;
  std::shared_ptr<Tray> Find(const std::string& owner, const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end())
      return nullptr;
    auto tray = it->second.lock();
    if (!tray) {
      by_id.erase(it);
      return nullptr;
    }
    return tray->owner == owner ? tray : nullptr;
  }
};

}  // namespace

void RegisterTrayPlugin(App& app, std::shared_ptr<ResourceTable> table) {
  CommandRegistry& r = app.commands();
  auto registry = std::make_shared<TrayRegistry>();
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, kTrayPlugin, name, std::move(h));
  };
  auto find = [table](const Invocation& inv, uint32_t rid) {
    return table->Find<Tray>(inv.webview_label, rid, Kind::kTray);
  };
  auto not_found = [](uint32_t rid) {
    return InvokeResult::Error("tray not found: " + std::to_string(rid));
  };
  auto set_icon = [table](const Invocation& inv, Tray& tray,
                          std::optional<uint32_t> icon) {
    std::shared_ptr<Image> image;
    if (icon) {
      image = table->Find<Image>(inv.webview_label, *icon, Kind::kImage);
      if (!image)
        return std::optional<InvokeResult>(
            InvokeResult::Error("image not found: " + std::to_string(*icon)));
    }
    std::string error;
    if (!tray.SetIcon(image.get(), &error))
      return std::optional<InvokeResult>(InvokeResult::Error(error));
    return std::optional<InvokeResult>();
  };
  auto set_menu = [table](const Invocation& inv, Tray& tray,
                          std::optional<uint32_t> menu) {
    std::shared_ptr<MenuNode> node;
    if (menu) {
      node = table->Find<MenuNode>(inv.webview_label, *menu, Kind::kMenu);
      if (!node || !node->IsContainer())
        return std::optional<InvokeResult>(
            InvokeResult::Error("menu not found: " + std::to_string(*menu)));
    }
    // The indicator shows nothing without a menu: an empty one stands in.
    tray.SetMenu(node ? BuildGtkMenu(inv.app, *node) : gtk_menu_new());
    return std::optional<InvokeResult>();
  };

  add("new",
      SyncCommand<std::optional<TrayOptions>>(
          {"options"},
          [=](const Invocation& inv, std::optional<TrayOptions> opts) {
            TrayOptions o = opts.value_or(TrayOptions{});
            auto dir = ResolveBaseDirectory(BaseDirectory::kTemp,
                                            inv.app->options().identifier);
            if (!dir)
              return InvokeResult::Error("no private directory for tray icons");
            auto tray = std::make_shared<Tray>();
            tray->owner = inv.webview_label;
            tray->icon_dir = *dir;
            tray->rid = table->Add(inv.webview_label, Kind::kTray, tray);
            tray->id = o.id ? *o.id : "tray-" + std::to_string(tray->rid);
            auto taken = registry->by_id.find(tray->id);
            if (taken != registry->by_id.end() && !taken->second.expired()) {
              table->Close(inv.webview_label, tray->rid);
              return InvokeResult::Error("tray id already in use: " + tray->id);
            }
            std::string indicator_id =
                inv.app->options().identifier + "-" + tray->id;
            tray->indicator =
                app_indicator_new(indicator_id.c_str(), "",
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            auto fail = [&](InvokeResult e) {
              table->Close(inv.webview_label, tray->rid);
              return e;
            };
            if (auto e = set_menu(inv, *tray, o.menu))
              return fail(*e);
            if (o.icon) {
              if (auto e = set_icon(inv, *tray, o.icon))
                return fail(*e);
            }
            if (o.tooltip)
              app_indicator_set_title(tray->indicator, o.tooltip->c_str());
            if (o.title)
              app_indicator_set_label(tray->indicator, o.title->c_str(), "");
            app_indicator_set_status(tray->indicator,
                                     o.visible ? APP_INDICATOR_STATUS_ACTIVE
                                               : APP_INDICATOR_STATUS_PASSIVE);
            registry->by_id[tray->id] = tray;
            JsonValue out(base::json::kJsonObject);
            out.SetJsonObject("rid", JsonValue(tray->rid));
            out.SetJsonObject("id", JsonValue(tray->id));
            return InvokeResult::Ok(std::move(out));
          }));
  add("get_by_id",
      SyncCommand<std::string>(
          {"id"}, [registry](const Invocation& inv, std::string id) {
            auto tray = registry->Find(inv.webview_label, id);
            return InvokeResult::Ok(tray ? JsonValue(tray->rid) : JsonValue());
          }));
  add("remove_by_id",
      SyncCommand<std::string>(
          {"id"}, [registry, table](const Invocation& inv, std::string id) {
            auto tray = registry->Find(inv.webview_label, id);
            if (!tray)
              return InvokeResult::Ok(JsonValue(false));
            registry->by_id.erase(id);
            table->Close(inv.webview_label, tray->rid);
            return InvokeResult::Ok(JsonValue(true));
          }));

  auto on_tray = [find, not_found]<typename T>(const char* name, auto f) {
    return SyncCommand<uint32_t, T>(
        {"rid", name},
        [find, not_found, f](const Invocation& inv, uint32_t rid, T value) {
          auto tray = find(inv, rid);
          if (!tray)
            return not_found(rid);
          if (std::optional<InvokeResult> e = f(inv, *tray, std::move(value)))
            return *e;
          return InvokeResult::Ok();
        });
  };
  using Maybe = std::optional<InvokeResult>;
  add("set_icon", on_tray.operator()<std::optional<uint32_t>>(
                      "icon", [set_icon](const Invocation& inv, Tray& t,
                                         std::optional<uint32_t> icon) {
                        return set_icon(inv, t, icon);
                      }));
  add("set_menu", on_tray.operator()<std::optional<uint32_t>>(
                      "menu", [set_menu](const Invocation& inv, Tray& t,
                                         std::optional<uint32_t> menu) {
                        return set_menu(inv, t, menu);
                      }));
  add("set_tooltip",
      on_tray.operator()<std::optional<std::string>>(
          "tooltip",
          [](const Invocation&, Tray& t, std::optional<std::string> text) {
            app_indicator_set_title(t.indicator, text.value_or("").c_str());
            return Maybe();
          }));
  add("set_title",
      on_tray.operator()<std::optional<std::string>>(
          "title",
          [](const Invocation&, Tray& t, std::optional<std::string> text) {
            app_indicator_set_label(t.indicator, text.value_or("").c_str(), "");
            return Maybe();
          }));
  add("set_visible", on_tray.operator()<bool>("visible", [](const Invocation&,
                                                            Tray& t, bool on) {
    app_indicator_set_status(t.indicator, on ? APP_INDICATOR_STATUS_ACTIVE
                                             : APP_INDICATOR_STATUS_PASSIVE);
    return Maybe();
  }));
  add("set_temp_dir_path",
      on_tray.operator()<std::optional<std::string>>(
          "path",
          [](const Invocation& inv, Tray& t, std::optional<std::string> path) {
            if (!path) {
              auto dir = ResolveBaseDirectory(BaseDirectory::kTemp,
                                              inv.app->options().identifier);
              if (!dir)
                return Maybe(
                    InvokeResult::Error("no private directory for tray icons"));
              t.icon_dir = *dir;
              return Maybe();
            }
            if (!IsPrivateDirectory(*path))
              return Maybe(InvokeResult::Error(
                  "not a directory of the user's own that only the user "
                  "may enter: " +
                  *path));
            t.icon_dir = *path;
            return Maybe();
          }));
  // Template icons and the choice of click are other desktops' facilities:
  // the indicator service always opens the menu.
  RegisterUnsupported(r, kTrayPlugin,
                      {"set_icon_as_template", "set_show_menu_on_left_click"});
}

#else  // !WEBSHELL_HAVE_TRAY

void RegisterTrayPlugin(App& app, std::shared_ptr<ResourceTable>) {
  // Built without the indicator library: no status icons here.
  RegisterUnsupported(
      app.commands(), kTrayPlugin,
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
       "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
       "set_icon_as_template", "set_show_menu_on_left_click"});
}

#endif

}  // namespace plugins
}  // namespace webshell
