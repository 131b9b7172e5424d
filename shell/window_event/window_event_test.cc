// What a window's page hears of its window: full screen, displays and the
// desktop's theme. Each case in a child process with the stand-in library
// bound and the windows manager set up.
#include "window_event/window_event.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "theme_manager/theme_manager.h"
#include "window/window_test_support.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavelin::window {
namespace {

using bridge::testing::RunInChildProcess;
using testing::ShellHarness;
using webshell::testing::RunMainLoopFor;
using webshell::testing::RunMainLoopUntil;

// Records the named page events of one window as "<name> <payload>".
class PageEvents {
 public:
  PageEvents(webshell::App& app,
             const std::string& label,
             const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      EXPECT_NE(app.Listen(label, name,
                           [this](const webshell::Event& e) {
                             got.push_back(e.name + " " + e.payload);
                           }),
                0u)
          << name;
    }
  }
  std::vector<std::string> got;
};

TEST(WindowEventTest, FullScreenStepsReachThePage) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    ASSERT_TRUE(show_and_focus_main(shell.app()).ok());
    auto main = shell.app().GetWindow(kMainWindowLabel);
    ASSERT_TRUE(RunMainLoopUntil([&] { return main->IsVisible(); }));
    PageEvents events(shell.app(), kMainWindowLabel,
                      {"bridge_api://window_will_enter_full_screen",
                       "bridge_api://window_post_enter_full_screen",
                       "bridge_api://window_did_exit_full_screen"});
    // The test display has no window manager: the test answers as one
    // would, through the window's state property.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const ::Window xid = static_cast<::Window>(main->NativeHandle());
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    main->SetFullscreen(true);
    ASSERT_TRUE(RunMainLoopUntil([&] { return events.got.size() == 1; }, 5000));
    XChangeProperty(display, xid, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fullscreen), 1);
    XSync(display, False);
    ASSERT_TRUE(RunMainLoopUntil([&] { return events.got.size() == 2; }, 5000))
        << events.got.size();
    main->SetFullscreen(false);
    XChangeProperty(display, xid, state, XA_ATOM, 32, PropModeReplace, nullptr,
                    0);
    XSync(display, False);
    ASSERT_TRUE(RunMainLoopUntil([&] { return events.got.size() == 3; }, 5000));
    XCloseDisplay(display);
    EXPECT_EQ(events.got,
              (std::vector<std::string>{
                  "bridge_api://window_will_enter_full_screen null",
                  "bridge_api://window_post_enter_full_screen null",
                  "bridge_api://window_did_exit_full_screen null"}));
  });
}

TEST(WindowEventTest, AChangeOfMonitorsReachesEveryPage) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    webshell::WindowOptions options;
    options.url = "launchbox.html";
    ASSERT_TRUE(add_window_option("launchbox", options).ok());
    PageEvents main_events(shell.app(), kMainWindowLabel,
                           {"bridge_api://display_changed"});
    PageEvents box_events(shell.app(), "launchbox",
                          {"bridge_api://display_changed"});
    // The toolkit's notice that the monitors changed, as it gives it when
    // the X server reports a new configuration.
    g_signal_emit_by_name(gdk_screen_get_default(), "monitors-changed");
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return !main_events.got.empty() && !box_events.got.empty(); },
        5000));
    EXPECT_EQ(main_events.got,
              (std::vector<std::string>{"bridge_api://display_changed null"}));
  });
}

TEST(WindowEventTest, ADesktopThemeChangeIsAnnouncedOnlyWhileFollowingIt) {
  RunInChildProcess([] {
    ShellHarness shell;
    setup_windows_manager(shell.app(), shell.state());
    PageEvents events(shell.app(), kMainWindowLabel,
                      {"bridge_api://tavelin_theme_setting_changed"});
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_TRUE(settings);
    struct Case {
      theme::ThemeSetting setting;
      gboolean dark;
      size_t events;
    };
    const Case cases[] = {
        {theme::ThemeSetting::kSystem, TRUE, 1},
        {theme::ThemeSetting::kLight, FALSE, 1},
        {theme::ThemeSetting::kDark, TRUE, 1},
        {theme::ThemeSetting::kSystem, FALSE, 2},
    };
    for (const Case& c : cases) {
      *shell.state().theme_setting.lock_ignoring_poison() = c.setting;
      g_object_set(settings, "gtk-application-prefer-dark-theme", c.dark,
                   nullptr);
      shell.Drain();
      RunMainLoopFor(100);
      EXPECT_EQ(events.got.size(), c.events)
          << theme::ToText(c.setting) << " " << c.dark;
    }
    EXPECT_EQ(events.got[0],
              "bridge_api://tavelin_theme_setting_changed \"system\"");
  });
}

}  // namespace
}  // namespace tavelin::window
