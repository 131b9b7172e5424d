#include "webshell/plugins/global_shortcut_plugin.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "webshell/app.h"
#include "webshell/plugins/global_shortcut_accelerator.h"
#include "webshell/plugins/plugin_util.h"

// The X headers define macros (Status, None, Bool) that clash with names
// above: they come last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace webshell {
namespace {

using base::json::JsonValue;
using plugins::Accelerator;

constexpr std::string_view kPlugin = "plugin:global-shortcut|";

struct Registration {
  std::string label;  // the web view that registered it
  uint32_t handler = 0;
  std::string text;
  uint32_t id = 0;
  unsigned keycode = 0;
  unsigned mods = 0;
  bool pressed = false;
};

class Shortcuts {
 public:
  explicit Shortcuts(App* app) : app_(app) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
      return;
    gdk_ = display;
    dpy_ = gdk_x11_display_get_xdisplay(display);
    root_ = DefaultRootWindow(dpy_);
    FindLockMasks();
    // Held keys repeat as presses only, without a release between them.
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    gdk_window_add_filter(nullptr, &Shortcuts::Filter, this);
  }
  ~Shortcuts() {
    if (!dpy_)
      return;
    gdk_window_remove_filter(nullptr, &Shortcuts::Filter, this);
    for (const auto& [accel, reg] : registered_)
      Ungrab(reg.keycode, reg.mods);
    XFlush(dpy_);
  }

  bool available() const { return dpy_ != nullptr; }

  // Registers every shortcut or none.
  InvokeResult Register(const std::string& label,
                        const std::vector<std::string>& texts,
                        uint32_t handler) {
    std::vector<std::pair<Accelerator, Registration>> made;
    auto undo = [&] {
      for (const auto& [accel, reg] : made)
        Ungrab(reg.keycode, reg.mods);
      XFlush(dpy_);
    };
    for (const std::string& text : texts) {
      std::string error;
      std::optional<Accelerator> accel =
          plugins::ParseAccelerator(text, &error);
      if (!accel) {
        undo();
        return InvokeResult::Error(error);
      }
      bool duplicate = registered_.count(*accel) > 0;
      for (const auto& m : made)
        duplicate = duplicate || m.first == *accel;
      if (duplicate) {
        undo();
        return InvokeResult::Error("shortcut already registered: " + text);
      }
      Registration reg;
      reg.label = label;
      reg.handler = handler;
      reg.text = text;
      reg.keycode = XKeysymToKeycode(dpy_, static_cast<KeySym>(accel->keysym));
      reg.mods = XMods(accel->modifiers);
      if (reg.keycode == 0) {
        undo();
        return InvokeResult::Error("shortcut key not on this keyboard: " +
                                   text);
      }
      if (!Grab(reg.keycode, reg.mods)) {
        undo();
        return InvokeResult::Error("shortcut taken by another application: " +
                                   text);
      }
      made.emplace_back(*accel, std::move(reg));
    }
    for (auto& [accel, reg] : made) {
      reg.id = next_id_++;
      registered_.emplace(accel, std::move(reg));
    }
    return InvokeResult::Ok();
  }

  InvokeResult Unregister(const std::string& label,
                          const std::vector<std::string>& texts) {
    std::vector<Accelerator> accels;
    for (const std::string& text : texts) {
      std::string error;
      std::optional<Accelerator> accel =
          plugins::ParseAccelerator(text, &error);
      if (!accel)
        return InvokeResult::Error(error);
      auto it = registered_.find(*accel);
      if (it != registered_.end() && it->second.label != label)
        return InvokeResult::Error("shortcut registered by another page: " +
                                   text);
      accels.push_back(*accel);
    }
    for (const Accelerator& accel : accels)
      Remove(accel);
    XFlush(dpy_);
    return InvokeResult::Ok();
  }

  // Drops every shortcut of the web view `label`.
  void UnregisterAll(const std::string& label) {
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (it->second.label == label) {
        Ungrab(it->second.keycode, it->second.mods);
        it = registered_.erase(it);
      } else {
        ++it;
      }
    }
    XFlush(dpy_);
  }

  InvokeResult IsRegistered(const std::string& text) {
    std::string error;
    std::optional<Accelerator> accel = plugins::ParseAccelerator(text, &error);
    if (!accel)
      return InvokeResult::Error(error);
    return InvokeResult::Ok(JsonValue(registered_.count(*accel) > 0));
  }

 private:
  static constexpr unsigned kRelevant =
      ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

  static unsigned XMods(uint32_t modifiers) {
    unsigned mods = 0;
    if (modifiers & plugins::kShortcutShift)
      mods |= ShiftMask;
    if (modifiers & plugins::kShortcutControl)
      mods |= ControlMask;
    if (modifiers & plugins::kShortcutAlt)
      mods |= Mod1Mask;
    if (modifiers & plugins::kShortcutSuper)
      mods |= Mod4Mask;
    return mods;
  }

  void FindLockMasks() {
    KeyCode num_lock = XKeysymToKeycode(dpy_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map && num_lock) {
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[mod * map->max_keypermod + k] == num_lock)
            num_lock_mask_ = 1u << mod;
        }
      }
    }
    if (map)
      XFreeModifiermap(map);
  }

  std::vector<unsigned> LockVariants() const {
    std::vector<unsigned> variants = {0, LockMask};
    if (num_lock_mask_) {
      variants.push_back(num_lock_mask_);
      variants.push_back(num_lock_mask_ | LockMask);
    }
    return variants;
  }

  // false when another client holds any variant; then none is kept.
  bool Grab(unsigned keycode, unsigned mods) {
    gdk_x11_display_error_trap_push(gdk_);
    for (unsigned lock : LockVariants()) {
      XGrabKey(dpy_, static_cast<int>(keycode), mods | lock, root_, False,
               GrabModeAsync, GrabModeAsync);
    }
    int error = gdk_x11_display_error_trap_pop(gdk_);
    if (error != 0) {
      KLOG(4) << "global shortcut: key grab refused (X error " << error << ")";
      Ungrab(keycode, mods);
      XFlush(dpy_);
      return false;
    }
    return true;
  }

  void Ungrab(unsigned keycode, unsigned mods) {
    gdk_x11_display_error_trap_push(gdk_);
    for (unsigned lock : LockVariants())
      XUngrabKey(dpy_, static_cast<int>(keycode), mods | lock, root_);
    gdk_x11_display_error_trap_pop_ignored(gdk_);
  }

  void Remove(const Accelerator& accel) {
    auto it = registered_.find(accel);
    if (it == registered_.end())
      return;
    Ungrab(it->second.keycode, it->second.mods);
    registered_.erase(it);
  }

  static GdkFilterReturn Filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease)
      return GDK_FILTER_CONTINUE;
    return static_cast<Shortcuts*>(self)->OnKey(event->xkey)
               ? GDK_FILTER_REMOVE
               : GDK_FILTER_CONTINUE;
  }

  bool OnKey(const XKeyEvent& key) {
    if (key.window != root_)
      return false;
    for (auto& [accel, reg] : registered_) {
      if (reg.keycode != key.keycode)
        continue;
      if (key.type == KeyPress) {
        if ((key.state & kRelevant) != reg.mods)
          continue;
        // A held key repeats its press: report the first one only.
        if (reg.pressed)
          return true;
        reg.pressed = true;
        Report(reg, "Pressed");
        return true;
      }
      // The modifiers may be let go before the key: a release ends
      // whichever shortcut the press began.
      if (reg.pressed) {
        reg.pressed = false;
        Report(reg, "Released");
        return true;
      }
    }
    return false;
  }

  void Report(const Registration& reg, const char* state) {
    JsonValue payload(base::json::kJsonObject);
    payload.SetJsonObject("shortcut", JsonValue(reg.text));
    payload.SetJsonObject("id", JsonValue(reg.id));
    payload.SetJsonObject("state", JsonValue(state));
    app_->CallPageCallback(reg.label, reg.handler, payload);
  }

  App* app_;
  GdkDisplay* gdk_ = nullptr;
  Display* dpy_ = nullptr;
  ::Window root_ = 0;
  unsigned num_lock_mask_ = 0;
  uint32_t next_id_ = 1;
  std::map<Accelerator, Registration> registered_;
};

}  // namespace

void RegisterGlobalShortcutPlugin(App& app) {
  CommandRegistry& r = app.commands();
  auto shortcuts = std::make_shared<Shortcuts>(&app);
  if (!shortcuts->available()) {
    plugins::RegisterUnsupported(r, kPlugin,
                                 {"is_registered", "register", "register_all",
                                  "unregister", "unregister_all"});
    return;
  }
  auto reg = [shortcuts](const Invocation& inv, std::vector<std::string> texts,
                         uint32_t handler) {
    return shortcuts->Register(inv.webview_label, texts, handler);
  };
  plugins::Add(r, kPlugin, "register",
               SyncCommand<std::vector<std::string>, uint32_t>(
                   {"shortcuts", "handler"}, reg));
  plugins::Add(r, kPlugin, "register_all",
               SyncCommand<std::vector<std::string>, uint32_t>(
                   {"shortcuts", "handler"}, reg));
  plugins::Add(r, kPlugin, "unregister",
               SyncCommand<std::vector<std::string>>(
                   {"shortcuts"}, [shortcuts](const Invocation& inv,
                                              std::vector<std::string> texts) {
                     return shortcuts->Unregister(inv.webview_label, texts);
                   }));
  plugins::Add(r, kPlugin, "unregister_all",
               SyncCommand<>({}, [shortcuts](const Invocation& inv) {
                 shortcuts->UnregisterAll(inv.webview_label);
                 return InvokeResult::Ok();
               }));
  plugins::Add(
      r, kPlugin, "is_registered",
      SyncCommand<std::string>(
          {"shortcut"}, [shortcuts](const Invocation&, std::string text) {
            return shortcuts->IsRegistered(text);
          }));
  // A page's callbacks end with its document.
  std::weak_ptr<Shortcuts> weak = shortcuts;
  app.AddPageLoadHandler([weak](Window& window, const PageLoadEvent& event) {
    auto s = weak.lock();
    if (s && (event.kind == PageLoadKind::kStarted ||
              event.kind == PageLoadKind::kCrashed))
      s->UnregisterAll(window.webview_label());
  });
  app.AddWindowEventHandler([weak](Window& window, const WindowEvent& event) {
    auto s = weak.lock();
    if (s && event.kind == WindowEventKind::kDestroyed)
      s->UnregisterAll(window.webview_label());
  });
}

}  // namespace webshell
