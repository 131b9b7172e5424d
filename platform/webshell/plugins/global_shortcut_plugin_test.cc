// Global shortcuts registered from a page, pressed through the XTest
// extension on the test's own X server, and refused when another client
// holds them.
#include "webshell/plugins/global_shortcut_plugin.h"

#include <cstdlib>
#include <string>

#include "webshell/plugins/global_shortcut_accelerator.h"
#include "webshell/plugins/os_plugin_test_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace webshell {
namespace {

using plugins::Accelerator;
using plugins::ParseAccelerator;
using testing::RunMainLoopUntil;

// A second client on the same display: presses keys and holds grabs.
class OtherClient {
 public:
  // A connection of its own makes this a separate X client, which matters because grabs conflict
  // only between different clients.
  OtherClient() : dpy_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (dpy_)
      XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  void Key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False,
                      0);
    // Waits until the server has handled the event, so successive calls take effect in order.
    XSync(dpy_, False);
  }
  // Presses the modifiers, taps the key, lets go in reverse order.
  void Tap(std::initializer_list<KeySym> mods, KeySym key) {
    // The modifiers must be down before the key: the server compares their state with the grab at
    // the moment the key is pressed.
    for (KeySym m : mods)
      Key(m, true);
    Key(key, true);
    Key(key, false);
    for (KeySym m : mods)
      Key(m, false);
  }
  void Grab(KeySym key, unsigned mods) {
    // Grabs just the given modifier state, without lock variants. That is enough for a refusal,
    // because the plugin needs all of its variants and gives up if one is taken.
    XGrabKey(dpy_, XKeysymToKeycode(dpy_, key), mods, DefaultRootWindow(dpy_),
             False, GrabModeAsync, GrabModeAsync);
    // Makes sure the grab is in place before a page tries to register the same keys.
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

class GlobalShortcutPluginTest : public testing::DesktopPluginTest {
 protected:
  void SetUp() override {
    DesktopPluginTest::SetUp();
    // The base SetUp has to come first, as it provides app_; the commands are then in place before
    // a test opens a page.
    RegisterGlobalShortcutPlugin(*app_);
    AddShellPageScript("global_shortcut.js");
  }

  // Registers `shortcuts` (page script array text) with a handler that
  // collects "shortcut/state" texts in window.__keys.
  std::string Register(Window& window, const std::string& shortcuts) {
    // Keeps an existing __keys list, so registering again does not lose events already collected.
    // The type of the id is recorded instead of its value, which depends on earlier registrations.
    return Await(window,
                 "(window.__keys = window.__keys || [], "
                 "__WEBSHELL__.globalShortcut.register(" +
                     shortcuts +
                     ", (e) => window.__keys.push(e.shortcut + '/' + e.state "
                     "+ '/' + typeof e.id)))");
  }
  bool WaitForKeys(Window& window, const std::string& expected) {
    std::string last;
    // Key events travel from the X server through the main loop to the page, so the list is polled
    // until it matches. Eval returns JSON, and the list is itself stringified, hence the doubly
    // quoted expected texts.
    bool ok = RunMainLoopUntil([&] {
      last = Eval(window, "JSON.stringify(window.__keys)");
      return last == expected;
    });
    EXPECT_TRUE(ok) << "keys: " << last << " expected " << expected;
    return ok;
  }
};

TEST_F(GlobalShortcutPluginTest, PressAndReleaseReachThePage) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  OtherClient keyboard;
  ASSERT_TRUE(keyboard.ok());

  EXPECT_EQ(Register(*main, "'CommandOrControl+Shift+K'"), Ok("null"));
  // Asks with another spelling to show that lookups go by the parsed accelerator and not by the
  // text.
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.globalShortcut.isRegistered("
                  "'ctrl+shift+k')"),
            Ok("true"));

  keyboard.Tap({XK_Control_L, XK_Shift_L}, XK_k);
  WaitForKeys(*main, R"("[\"CommandOrControl+Shift+K/Pressed/number\",)"
                     R"(\"CommandOrControl+Shift+K/Released/number\"]")");

  // With Caps Lock on the shortcut still fires.
  keyboard.Key(XK_Caps_Lock, true);
  // Caps Lock toggles on a full tap and stays on after the release; the second tap further down
  // turns it off again, so the remaining steps run without it.
  keyboard.Key(XK_Caps_Lock, false);
  // Emptied so that the events of the first tap cannot satisfy the next wait.
  Eval(*main, "window.__keys = []; true");
  keyboard.Tap({XK_Control_L, XK_Shift_L}, XK_k);
  WaitForKeys(*main, R"("[\"CommandOrControl+Shift+K/Pressed/number\",)"
                     R"(\"CommandOrControl+Shift+K/Released/number\"]")");
  keyboard.Key(XK_Caps_Lock, true);
  keyboard.Key(XK_Caps_Lock, false);

  // Without the modifiers the key is not the shortcut; once unregistered
  // the shortcut is not reported.
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.globalShortcut.unregister("
                  "'CommandOrControl+Shift+K')"),
            Ok("null"));
  EXPECT_EQ(Await(*main,
                  "__WEBSHELL__.globalShortcut.isRegistered("
                  "'CommandOrControl+Shift+K')"),
            Ok("false"));
  EXPECT_EQ(Register(*main, "'F7'"), Ok("null"));
  Eval(*main, "window.__keys = []; true");
  // The unregistered shortcut is tapped before F7. Events arrive in order, so a list holding only
  // the F7 events shows that the earlier tap was not reported, without waiting for something not
  // to happen.
  keyboard.Tap({XK_Control_L, XK_Shift_L}, XK_k);
  keyboard.Tap({}, XK_F7);
  WaitForKeys(*main, R"("[\"F7/Pressed/number\",\"F7/Released/number\"]")");
}

TEST_F(GlobalShortcutPluginTest, RefusalsLeaveNothingRegistered) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  OtherClient holder;
  ASSERT_TRUE(holder.ok());
  // Held by the second client for the whole test, so the first case below is refused by the X
  // server.
  holder.Grab(XK_t, ControlMask | Mod1Mask);

  struct Case {
    const char* shortcuts;
    std::string expected;
  };
  // In each case Alt+J is accepted first and the second text fails. The loop also shows that the
  // grab is undone: were Alt+J still held, the next case would fail on "Alt+J" and not on its
  // second text.
  const Case cases[] = {
      {"['Alt+J', 'Control+Alt+T']",
       Err("shortcut taken by another application: Control+Alt+T")},
      {"['Alt+J', 'Hyper+Q']",
       Err("invalid shortcut: unknown key hyper in Hyper+Q")},
      {"['Alt+J', 'alt+j']", Err("shortcut already registered: alt+j")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Register(*main, c.shortcuts), c.expected) << c.shortcuts;
    EXPECT_EQ(Await(*main, "__WEBSHELL__.globalShortcut.isRegistered('Alt+J')"),
              Ok("false"))
        << c.shortcuts;
  }

  // Succeeds only if the refused calls above released Alt+J.
  EXPECT_EQ(Register(*main, "['Alt+J', 'Super+1']"), Ok("null"));
  EXPECT_EQ(Register(*other, "'Alt+J'"),
            Err("shortcut already registered: Alt+J"));
  EXPECT_EQ(Await(*other, "__WEBSHELL__.globalShortcut.unregister('Alt+J')"),
            Err("shortcut registered by another page: Alt+J"));
  // unregister_all ends the calling page's shortcuts only.
  EXPECT_EQ(Register(*other, "'Alt+K'"), Ok("null"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.globalShortcut.unregisterAll()"),
            Ok("null"));
  EXPECT_EQ(Await(*main, "__WEBSHELL__.globalShortcut.isRegistered('Super+1')"),
            Ok("false"));
  // Asked from "main" although "other" owns the shortcut, which works because is_registered is not
  // limited to the calling page.
  EXPECT_EQ(Await(*main, "__WEBSHELL__.globalShortcut.isRegistered('Alt+K')"),
            Ok("true"));

  // A page's shortcuts end with its document.
  other->Reload();
  // The load event arrives through the main loop, hence the polling; "main" does the asking
  // because the document of "other" is being replaced.
  EXPECT_TRUE(RunMainLoopUntil([&] {
    return Invoke(*main, "plugin:global-shortcut|is_registered",
                  "{shortcut: 'Alt+K'}") == Ok("false");
  }));
}

TEST(GlobalShortcutAcceleratorTest, Parsing) {
  constexpr uint32_t kShift = plugins::kShortcutShift;
  constexpr uint32_t kCtrl = plugins::kShortcutControl;
  constexpr uint32_t kAlt = plugins::kShortcutAlt;
  constexpr uint32_t kSuper = plugins::kShortcutSuper;
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;
  };
  // The last five texts are refused: no key, two keys, an empty piece, a function key beyond 24,
  // and empty text. "Cmd" expects Super while "CommandOrControl" expects Control.
  const Case cases[] = {
      {"CommandOrControl+Shift+K", Accelerator{kCtrl | kShift, XK_k}},
      {"ctrl + SHIFT + k", Accelerator{kCtrl | kShift, XK_k}},
      {"Alt+F12", Accelerator{kAlt, XK_F12}},
      {"Super+KeyQ", Accelerator{kSuper, XK_q}},
      {"Cmd+Digit3", Accelerator{kSuper, XK_3}},
      {"Shift++", Accelerator{kShift, XK_plus}},
      {"Control+ArrowUp", Accelerator{kCtrl, XK_Up}},
      {"Option+/", Accelerator{kAlt, XK_slash}},
      {"Space", Accelerator{0, XK_space}},
      {"Numpad5", Accelerator{0, XK_KP_5}},
      {"Ctrl+Shift", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
      {"Ctrl++A", std::nullopt},
      {"F25", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseAccelerator(c.text, &error), c.expected) << c.text;
    // The error text must be set exactly when no accelerator is returned.
    EXPECT_EQ(error.empty(), c.expected.has_value()) << c.text << ": " << error;
  }
}

}  // namespace
}  // namespace webshell
