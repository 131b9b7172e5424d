/*
 * Lets web pages register system-wide shortcuts and sends each press and release back to the page
 * callback that asked for it. The commands parse texts into accelerators, turn their keysyms into
 * key codes and register those with the process's GlobalHotKeys; a hot key that fires comes back
 * through Report, which looks up the owning page. One Shortcuts object, shared by the commands,
 * holds the map from accelerator to registration. Page-load and window events clear the entries of
 * a page that has gone.
 */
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
#include "webshell/plugins/global_hotkeys.h"
#include "webshell/plugins/global_shortcut_accelerator.h"
#include "webshell/plugins/plugin_util.h"

// The X headers define macros (Status, None, Bool) that clash with names
// above: they come last.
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
  // The document load of `label` that registered it (Invocation::page_load):
  // its handler number means nothing in a later document.
  uint64_t page_load = 0;
  uint32_t handler = 0;
  // The text as the page wrote it, sent back in events; lookups use the parsed accelerator
  // instead, so another spelling still finds the entry.
  std::string text;
  uint32_t id = 0;
  // Kept so that unregistering names the very key code that was grabbed, even if the keyboard
  // mapping has changed since.
  HotKey hot_key;
};

// The plugin's shortcuts over the process's hot keys: which page registered
// which, and the callbacks that answer them.
class Shortcuts : public std::enable_shared_from_this<Shortcuts> {
 public:
  explicit Shortcuts(App* app) : app_(app), hot_keys_(GlobalHotKeys::Get()) {
    GdkDisplay* display = gdk_display_get_default();
    if (hot_keys_ && display)
      dpy_ = gdk_x11_display_get_xdisplay(display);
  }
  // The hot keys belong to the process and outlive this object, so its grabs have to be given back
  // here; otherwise the keys would stay taken with nobody to report to.
  ~Shortcuts() {
    if (!hot_keys_)
      return;
    std::string ignored;
    for (const auto& [accel, reg] : registered_)
      hot_keys_->Unregister(reg.hot_key, &ignored);
  }

  // The command methods use both pointers without checking them, so this must be true before any
  // of them is called.
  bool available() const { return hot_keys_ != nullptr && dpy_ != nullptr; }

  // Registers every shortcut or none.
  InvokeResult Register(const std::string& label,
                        uint64_t page_load,
                        const std::vector<std::string>& texts,
                        uint32_t handler) {
    // Shortcuts grabbed by this call so far. They enter registered_ only when the whole list has
    // succeeded; until then each early return has to call undo first.
    std::vector<std::pair<Accelerator, Registration>> made;
    auto undo = [&] {
      std::string ignored;
      for (const auto& [accel, reg] : made)
        hot_keys_->Unregister(reg.hot_key, &ignored);
    };
    for (const std::string& text : texts) {
      std::string error;
      std::optional<Accelerator> accel =
          plugins::ParseAccelerator(text, &error);
      if (!accel) {
        undo();
        return InvokeResult::Error(error);
      }
      // Looks in the current call as well as in earlier ones: in ['Alt+J', 'alt+j'] the second
      // text parses to the same accelerator as the first, which is still only in made.
      bool duplicate = registered_.count(*accel) > 0;
      for (const auto& m : made)
        duplicate = duplicate || m.first == *accel;
      if (duplicate) {
        undo();
        return InvokeResult::Error("shortcut already registered: " + text);
      }
      Registration reg;
      reg.label = label;
      reg.page_load = page_load;
      reg.handler = handler;
      reg.text = text;
      reg.hot_key.modifiers = accel->modifiers;
      reg.hot_key.keycode =
          XKeysymToKeycode(dpy_, static_cast<KeySym>(accel->keysym));
      // XKeysymToKeycode returns 0 when no key of the current mapping produces the keysym.
      if (reg.hot_key.keycode == 0) {
        undo();
        return InvokeResult::Error("shortcut key not on this keyboard: " +
                                   text);
      }
      // The process-wide hot keys keep this callback, so a strong reference would keep this object
      // alive and its destructor from releasing the grabs. weak_from_this needs the object to be
      // owned by a shared_ptr.
      std::weak_ptr<Shortcuts> weak = weak_from_this();
      const Accelerator key = *accel;
      HotKeyResult result = hot_keys_->Register(
          reg.hot_key,
          [weak, key](const HotKey&, HotKeyState state) {
            if (auto self = weak.lock())
              self->Report(key, state);
          },
          &error);
      // Possible although the accelerator is new: native code may hold the hot key, or two keysyms
      // may share a key. Where "=" and "+" are on one key, "Shift+=" and "Shift++" give the same
      // key code and modifiers.
      if (result == HotKeyResult::kAlreadyRegistered) {
        undo();
        return InvokeResult::Error("shortcut already registered: " + text);
      }
      if (result != HotKeyResult::kDone) {
        undo();
        return InvokeResult::Error(
            result == HotKeyResult::kTakenByOtherClient
                ? "shortcut taken by another application: " + text
                : "cannot register the shortcut " + text + ": " + error);
      }
      made.emplace_back(*accel, std::move(reg));
    }
    // Nothing can be refused from here on. Ids are drawn only now, so a call that was undone uses
    // none.
    for (auto& [accel, reg] : made) {
      reg.id = next_id_++;
      registered_.emplace(accel, std::move(reg));
    }
    return InvokeResult::Ok();
  }

  InvokeResult Unregister(const std::string& label,
                          const std::vector<std::string>& texts) {
    // All texts are checked before anything is removed, so a bad text or another page's shortcut
    // leaves the whole list registered. A shortcut that is not registered is no error; Remove
    // passes over it.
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
    return InvokeResult::Ok();
  }

  // Drops every shortcut of the web view `label`.
  void UnregisterAll(const std::string& label) {
    std::string ignored;
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (it->second.label == label) {
        hot_keys_->Unregister(it->second.hot_key, &ignored);
        it = registered_.erase(it);
      } else {
        ++it;
      }
    }
  }

  InvokeResult IsRegistered(const std::string& text) {
    std::string error;
    std::optional<Accelerator> accel = plugins::ParseAccelerator(text, &error);
    if (!accel)
      return InvokeResult::Error(error);
    // Answers for shortcuts of any web view, but not for hot keys that native code registered
    // directly.
    return InvokeResult::Ok(JsonValue(registered_.count(*accel) > 0));
  }

 private:
  // Does nothing for an unknown accelerator, which also covers a shortcut listed twice in one
  // unregister call.
  void Remove(const Accelerator& accel) {
    auto it = registered_.find(accel);
    if (it == registered_.end())
      return;
    std::string ignored;
    hot_keys_->Unregister(it->second.hot_key, &ignored);
    registered_.erase(it);
  }

  void Report(const Accelerator& accel, HotKeyState state) {
    auto it = registered_.find(accel);
    if (it == registered_.end())
      return;
    const Registration& reg = it->second;
    JsonValue payload(base::json::kJsonObject);
    payload.SetJsonObject("shortcut", JsonValue(reg.text));
    payload.SetJsonObject("id", JsonValue(reg.id));
    payload.SetJsonObject(
        "state",
        JsonValue(state == HotKeyState::kPressed ? "Pressed" : "Released"));
    // The page load goes along with the handler number, since the number alone does not tell which
    // document it belongs to.
    app_->CallPageCallback(reg.label, reg.page_load, reg.handler, payload);
  }

  App* app_;
  GlobalHotKeys* hot_keys_;
  Display* dpy_ = nullptr;
  uint32_t next_id_ = 1;
  // Keyed by modifiers and keysym, so a shortcut has at most one owner across all web views.
  std::map<Accelerator, Registration> registered_;
};

}  // namespace

void RegisterGlobalShortcutPlugin(App& app) {
  CommandRegistry& r = app.commands();
  auto shortcuts = std::make_shared<Shortcuts>(&app);
  // The command names are still registered without an X display, so pages get an answer; the
  // Shortcuts object is then dropped.
  if (!shortcuts->available()) {
    plugins::RegisterUnsupported(r, kPlugin,
                                 {"is_registered", "register", "register_all",
                                  "unregister", "unregister_all"});
    return;
  }
  // Shared by "register" and "register_all". The label and page load come from the invocation, not
  // from the page's arguments, so a page registers for itself.
  auto reg = [shortcuts](const Invocation& inv, std::vector<std::string> texts,
                         uint32_t handler) {
    return shortcuts->Register(inv.webview_label, inv.page_load, texts,
                               handler);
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
  // A new document and a crash both end the callbacks the old document registered. Clearing at the
  // start of the load, not its end, keeps shortcuts the new document registers while loading.
  app.AddPageLoadHandler([weak](Window& window, const PageLoadEvent& event) {
    auto s = weak.lock();
    if (s && (event.kind == PageLoadKind::kStarted ||
              event.kind == PageLoadKind::kCrashed))
      s->UnregisterAll(window.webview_label());
  });
  // A destroyed window may see no further page load, so its shortcuts are dropped here as well.
  app.AddWindowEventHandler([weak](Window& window, const WindowEvent& event) {
    auto s = weak.lock();
    if (s && event.kind == WindowEventKind::kDestroyed)
      s->UnregisterAll(window.webview_label());
  });
}

}  // namespace webshell
