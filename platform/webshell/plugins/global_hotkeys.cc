/*
 * Turns key grabs on the X root window into press and release callbacks inside the process.
 * Register grabs a key once per lock-modifier combination and stores an entry; the resulting X
 * events then pass through a GDK filter to OnKey, which finds the entry and has Fire run its
 * callback. The map of entries is the shared state, and an entry is added only after its grabs
 * succeeded. GlobalHotKeys::Get makes the object on first use and hands the same one to later
 * callers on that display.
 */
#include "webshell/plugins/global_hotkeys.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "webshell/plugins/global_shortcut_accelerator.h"

// The X headers define macros (Status, None, Bool) that clash with names
// above: they come last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace webshell {
namespace {

class X11HotKeys : public GlobalHotKeys {
 public:
  explicit X11HotKeys(GdkDisplay* display)
      : gdk_(display), dpy_(gdk_x11_display_get_xdisplay(display)) {
    root_ = DefaultRootWindow(dpy_);
    // Must run before the first grab: LockVariants builds its list from the Num Lock mask found
    // here.
    FindLockMasks();
    // Held keys repeat as presses only, without a release between them.
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    // A null window makes the filter see the events of the whole application, which is needed
    // because no GdkWindow of ours receives the root window's key events.
    gdk_window_add_filter(nullptr, &X11HotKeys::Filter, this);
  }

  HotKeyResult Register(const HotKey& hot_key,
                        Callback callback,
                        std::string* error) override {
    if (registered_.count(hot_key.id()))
      return HotKeyResult::kAlreadyRegistered;
    // X key codes lie in 8 to 255. Zero in particular must not reach XGrabKey, where it means
    // AnyKey and would grab the whole keyboard.
    if (hot_key.keycode < 8 || hot_key.keycode > 255) {
      *error =
          "not a key code of the display: " + std::to_string(hot_key.keycode);
      return HotKeyResult::kFailed;
    }
    const unsigned mods = XMods(hot_key.modifiers);
    const int grabbed = Grab(hot_key.keycode, mods);
    if (grabbed != 0) {
      if (grabbed == BadAccess) {
        *error = "the key is grabbed by another X client";
        return HotKeyResult::kTakenByOtherClient;
      }
      *error = "the display refused the key grab (X error " +
               std::to_string(grabbed) + ")";
      return HotKeyResult::kFailed;
    }
    registered_[hot_key.id()] = {hot_key, mods, std::move(callback), false};
    return HotKeyResult::kDone;
  }

  HotKeyResult Unregister(const HotKey& hot_key, std::string*) override {
    auto it = registered_.find(hot_key.id());
    if (it == registered_.end())
      return HotKeyResult::kNotRegistered;
    // Uses the masks stored at registration, so exactly the combinations that were grabbed are
    // released. If the key is still held, its release is no longer reported, as the entry is gone.
    Ungrab(it->second.hot_key.keycode, it->second.mods);
    // Ungrab does not wait for the server, so its requests could otherwise sit in Xlib's output
    // buffer and the key stay grabbed for a while.
    XFlush(dpy_);
    registered_.erase(it);
    return HotKeyResult::kDone;
  }

  bool IsRegistered(const HotKey& hot_key) const override {
    return registered_.count(hot_key.id()) > 0;
  }

 private:
  struct Entry {
    HotKey hot_key;
    unsigned mods = 0;
    Callback callback;
    bool pressed = false;
  };

  // The state bits a press is compared on; lock modifiers and pointer buttons are masked off.
  // Control+K with Caps Lock and Num Lock (Mod2) on arrives as 4 | 2 | 16 = 22, and 22 & kRelevant
  // is 4, the plain ControlMask.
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
    // Unused slots of the modifier map hold key code 0, so a keyboard without Num Lock must skip
    // the search or it would match an empty slot.
    if (map && num_lock) {
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          // The map has eight rows of max_keypermod key codes, and the row number is the bit
          // number of the modifier: Num Lock found in row 4 gives 1 << 4, which is Mod2Mask.
          if (map->modifiermap[mod * map->max_keypermod + k] == num_lock)
            num_lock_mask_ = 1u << mod;
        }
      }
    }
    if (map)
      XFreeModifiermap(map);
  }

  // X matches a grab on the exact modifier state, so each lock state needs its own grab. For
  // Control with Num Lock on Mod2 the masks become 4, 6, 16 | 4 = 20 and 22.
  std::vector<unsigned> LockVariants() const {
    std::vector<unsigned> variants = {0, LockMask};
    if (num_lock_mask_) {
      variants.push_back(num_lock_mask_);
      variants.push_back(num_lock_mask_ | LockMask);
    }
    return variants;
  }

  // The X error of the grab, 0 when every variant was taken; on an error
  // none is kept.
  int Grab(unsigned keycode, unsigned mods) {
    // XGrabKey has no reply; a refusal comes later as an X error, which would end the process
    // under GDK's default handler. Popping the trap waits for the server and returns the error
    // code.
    gdk_x11_display_error_trap_push(gdk_);
    for (unsigned lock : LockVariants()) {
      XGrabKey(dpy_, static_cast<int>(keycode), mods | lock, root_, False,
               GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(gdk_);
    if (error != 0) {
      KLOG(4) << "global hot key: key grab refused (X error " << error << ")";
      Ungrab(keycode, mods);
      XFlush(dpy_);
    }
    return error;
  }

  void Ungrab(unsigned keycode, unsigned mods) {
    gdk_x11_display_error_trap_push(gdk_);
    for (unsigned lock : LockVariants())
      XUngrabKey(dpy_, static_cast<int>(keycode), mods | lock, root_);
    gdk_x11_display_error_trap_pop_ignored(gdk_);
  }

  static GdkFilterReturn Filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease)
      return GDK_FILTER_CONTINUE;
    return static_cast<X11HotKeys*>(self)->OnKey(event->xkey)
               ? GDK_FILTER_REMOVE
               : GDK_FILTER_CONTINUE;
  }

  bool OnKey(const XKeyEvent& key) {
    // Grabs are made on the root window, so keys typed into the application's own windows carry
    // another window and go on to the toolkit.
    if (key.window != root_)
      return false;
    for (auto& [id, entry] : registered_) {
      if (entry.hot_key.keycode != key.keycode)
        continue;
      if (key.type == KeyPress) {
        if ((key.state & kRelevant) != entry.mods)
          continue;
        // A held key repeats its press: report the first one only.
        if (entry.pressed)
          return true;
        // Set before Fire, and the loop is left right after it: the callback may erase this entry,
        // which would invalidate both the reference and the iteration.
        entry.pressed = true;
        Fire(id, HotKeyState::kPressed);
        return true;
      }
      // The modifiers may be let go before the key: a release ends
      // whichever hot key the press began.
      if (entry.pressed) {
        entry.pressed = false;
        Fire(id, HotKeyState::kReleased);
        return true;
      }
    }
    return false;
  }

  // The callback may unregister hot keys: it runs on copies.
  void Fire(uint32_t id, HotKeyState state) {
    auto it = registered_.find(id);
    if (it == registered_.end() || !it->second.callback)
      return;
    const HotKey hot_key = it->second.hot_key;
    Callback callback = it->second.callback;
    callback(hot_key, state);
  }

  GdkDisplay* gdk_;
  Display* dpy_;
  ::Window root_ = 0;
  unsigned num_lock_mask_ = 0;
  std::map<uint32_t, Entry> registered_;
};

}  // namespace

GlobalHotKeys* GlobalHotKeys::Get() {
  GdkDisplay* display = gdk_display_get_default();
  // On another GDK backend, such as Wayland, the X11 accessors must not be used on the display.
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return nullptr;
  // One per process and display, kept for the process: grabs belong to the
  // display connection, which the toolkit keeps as long.
  static X11HotKeys* hot_keys = nullptr;
  static GdkDisplay* for_display = nullptr;
  if (!hot_keys || for_display != display) {
    hot_keys = new X11HotKeys(display);
    for_display = display;
  }
  return hot_keys;
}

}  // namespace webshell
