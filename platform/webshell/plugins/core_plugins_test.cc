// The core plugin commands invoked from real pages in real windows, on an
// X server of the test process's own.
#include "webshell/plugins/core_plugins.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/base_directory.h"
#include "webshell/plugins/plugin_page_test_fixture.h"
#include "webshell/plugins/resource_table.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using testing::ParseJson;
using testing::RunMainLoopUntil;

// Starts an App with the core plugins and offers the polling helper that the window tests need.
class CorePluginsTest : public testing::PluginPageTest {
 protected:
  void SetUp() override {
    CorePluginOptions core;
    core.app_name = "Plugin Test";
    // Differs from kWebshellVersion, so a mix-up of the application's version and the framework's
    // would show.
    core.app_version = "2.3.4";
    StartApp({}, core);
  }

  // Repeats the invoke until it answers `expected` (state the window
  // system applies later) or the wait ends.
  bool Eventually(Window& window,
                  const std::string& command,
                  const std::string& args,
                  const std::string& expected) {
    std::string last;
    // Each pass sends the command again, so this suits queries and not commands that change
    // something.
    bool ok = RunMainLoopUntil([&] {
      last = Invoke(window, command, args);
      return last == expected;
    });
    // The failure is recorded here with the last answer seen, so callers may ignore the result.
    EXPECT_TRUE(ok) << command << " " << args << " last answered " << last;
    return ok;
  }
};

// Every command the permission catalogue names for these plugins has a
// handler, supported or not: a page never meets "unknown command" for a
// command it was allowed.
TEST_F(CorePluginsTest, EveryCatalogueCommandIsRegistered) {
  // Counts the catalogue's commands while checking them, since a catalogue that could not be found
  // or was empty would otherwise pass with nothing checked.
  size_t checked = 0;
  for (const char* plugin : {"app", "image", "menu", "path", "resources",
                             "tray", "webview", "window"}) {
    checked += testing::ExpectCatalogueCommandsRegistered(
        *app_, plugin, std::string("core_") + plugin);
  }
  // The terms follow the order of the list above, from 7 for app to 73 for window, 144 together. A
  // command added to or taken from one of these catalogues changes its term. The first term is
  // unsigned so that the sum compares with size_t.
  EXPECT_EQ(checked, 7u + 5 + 22 + 8 + 1 + 11 + 17 + 73);
}

TEST_F(CorePluginsTest, WindowStateFromThePage) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // The cases run in order, so the title is read before and after it is set. The size asked for,
  // 420 by 260, lies above the minimum set after it, and the null maximum sets no bound that could
  // shrink it. The last case shows that an unknown label is an error even for a plain query.
  const testing::InvokeCase cases[] = {
      {"plugin:window|title", "{}", Ok(R"("main")")},
      {"plugin:window|set_title", R"({value: "Renamed"})", Ok("null")},
      {"plugin:window|title", "{}", Ok(R"("Renamed")")},
      {"plugin:window|scale_factor", "{}", Ok("1")},
      {"plugin:window|theme", "{}", Ok(R"("light")")},
      {"plugin:window|get_all_windows", "{}", Ok(R"(["main"])")},
      {"plugin:window|is_visible", "{}", Ok("true")},
      {"plugin:window|set_size", R"({value: {width: 420, height: 260}})",
       Ok("null")},
      {"plugin:window|set_position", R"({value: {x: 30, y: 40}})", Ok("null")},
      {"plugin:window|set_min_size", R"({value: {width: 100, height: 80}})",
       Ok("null")},
      {"plugin:window|set_max_size", R"({value: null})", Ok("null")},
      {"plugin:window|set_size_constraints",
       R"({minSize: {width: 50, height: 50}})", Ok("null")},
      {"plugin:window|set_resizable", R"({value: true})", Ok("null")},
      {"plugin:window|set_always_on_top", R"({value: false})", Ok("null")},
      // The test display has no window manager to apply these; the
      // commands are accepted and the queries answer booleans.
      {"plugin:window|maximize", "{}", Ok("null")},
      {"plugin:window|unmaximize", "{}", Ok("null")},
      {"plugin:window|toggle_maximize", "{}", Ok("null")},
      {"plugin:window|minimize", "{}", Ok("null")},
      {"plugin:window|unminimize", "{}", Ok("null")},
      {"plugin:window|is_minimized", "{}", Ok("false")},
      {"plugin:window|title", R"({label: "nowhere"})",
       Err("window not found: nowhere")},
  };
  ExpectAnswers(*main, cases);

  // Size and position were only requested above and take effect later, so they are polled rather
  // than read once.
  Eventually(*main, "plugin:window|inner_size", "{}",
             Ok(R"({"width":420,"height":260})"));
  Eventually(*main, "plugin:window|outer_position", "{}",
             Ok(R"({"x":30,"y":40})"));
  // Whether maximizing took effect depends on the display, so the command is held against the
  // window object instead of a fixed answer.
  EXPECT_EQ(Invoke(*main, "plugin:window|is_maximized"),
            Ok(main->IsMaximized() ? "true" : "false"));
  // The web view fills the window, so it has the same size and sits at the origin. This is read
  // after the wait above, when the new size is known to have settled.
  EXPECT_EQ(Invoke(*main, "plugin:webview|webview_size"),
            Ok(R"({"width":420,"height":260})"));
  EXPECT_EQ(Invoke(*main, "plugin:webview|webview_position"),
            Ok(R"({"x":0,"y":0})"));
}

TEST_F(CorePluginsTest, WindowPropertiesAndPageZoom) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Most properties are read, changed and read again, so a setter that answers null without doing
  // anything is noticed. Refusals stand beside accepted values of the same command: a colour part
  // of 300 against a null colour, a zoom of 0 against 1.5, and 'loud' against 'critical' and null.
  const testing::InvokeCase cases[] = {
      {"plugin:window|is_decorated", "{}", Ok("true")},
      {"plugin:window|set_decorations", "{value: false}", Ok("null")},
      {"plugin:window|is_decorated", "{}", Ok("false")},
      {"plugin:window|is_resizable", "{}", Ok("true")},
      {"plugin:window|set_resizable", "{value: false}", Ok("null")},
      {"plugin:window|is_resizable", "{}", Ok("false")},
      {"plugin:window|is_closable", "{}", Ok("true")},
      {"plugin:window|set_closable", "{value: false}", Ok("null")},
      {"plugin:window|is_closable", "{}", Ok("false")},
      {"plugin:window|set_fullscreen", "{value: false}", Ok("null")},
      {"plugin:window|is_fullscreen", "{}", Ok("false")},
      {"plugin:window|set_background_color", "{value: [10, 20, 30]}",
       Ok("null")},
      {"plugin:webview|set_webview_background_color", "{value: null}",
       Ok("null")},
      {"plugin:webview|set_webview_background_color", "{value: [10, 20, 300]}",
       Err("invalid argument `value` of command "
           "`plugin:webview|set_webview_background_color`: expected an array "
           "[red, green, blue, alpha?] of integers 0-255")},
      {"plugin:webview|set_webview_zoom", "{value: 1.5}", Ok("null")},
      {"plugin:webview|set_webview_zoom", "{value: 0}",
       Err("invalid argument `value`: expected a positive zoom factor")},
      {"plugin:window|set_always_on_bottom", "{value: true}", Ok("null")},
      {"plugin:window|set_visible_on_all_workspaces", "{value: true}",
       Ok("null")},
      {"plugin:window|request_user_attention", "{value: 'critical'}",
       Ok("null")},
      {"plugin:window|request_user_attention", "{value: null}", Ok("null")},
      {"plugin:window|request_user_attention", "{value: 'loud'}",
       Err("invalid argument `value`: expected \"critical\", "
           "\"informational\" or null")},
      {"plugin:window|set_icon", "{value: 4242}", Err("image not found: 4242")},
      {"plugin:window|set_icon", "{value: null}", Ok("null")},
      {"plugin:window|start_resize_dragging", "{value: 'Up'}",
       Err("unknown resize direction: Up")},
      {"plugin:webview|webview_hide", "{}", Ok("null")},
      {"plugin:webview|webview_show", "{}", Ok("null")},
      {"plugin:webview|clear_all_browsing_data", "{}", Ok("null")},
      // Made without developer tools: the toggle changes nothing.
      {"plugin:webview|internal_toggle_devtools", "{}", Ok("null")},
  };
  ExpectAnswers(*main, cases);
  // A real image made by this page, the counterpart to the unknown id 4242 that was refused above.
  JsonValue icon =
      ParseJson(Invoke(*main, "plugin:image|new",
                       "{rgba: [1, 2, 3, 255], width: 1, height: 1}"));
  EXPECT_EQ(Invoke(*main, "plugin:window|set_icon",
                   "{value: " + icon["value"].ToCompactString() + "}"),
            Ok("null"));
  // The refused zoom of 0 came after 1.5, so this also shows that a refusal leaves the earlier
  // factor in force.
  EXPECT_DOUBLE_EQ(main->Zoom(), 1.5);
  EXPECT_FALSE(main->IsDevtoolsOpen());
  // The value depends on the display, so only its type is checked.
  EXPECT_TRUE(
      ParseJson(Invoke(*main, "plugin:window|inner_position"))["value"]["x"]
          .IsInteger());
}

TEST_F(CorePluginsTest, OnePageActsOnAnotherWindowByLabel) {
  auto main = Open("main");
  // The window and its web view get different labels here, so the test can tell which of the two a
  // command was given.
  auto other = Open("other", "other-view");
  ASSERT_TRUE(main && other);
  // The page in "main" sends the command, but the label in the arguments decides which window is
  // changed.
  EXPECT_EQ(Invoke(*main, "plugin:window|set_title",
                   R"({label: "other", value: "From main"})"),
            Ok("null"));
  EXPECT_EQ(other->Title(), "From main");
  // Each entry names the web view and the window that holds it, and only for the second pair do
  // the two differ.
  EXPECT_EQ(Invoke(*main, "plugin:webview|get_all_webviews"),
            Ok(R"([{"label":"main","windowLabel":"main"},)"
               R"({"label":"other-view","windowLabel":"other"}])"));

  EXPECT_EQ(Invoke(*main, "plugin:window|hide", R"({label: "other"})"),
            Ok("null"));
  // Checked on the window object as well as through the command, so the two cannot agree on a
  // wrong state unnoticed.
  EXPECT_FALSE(other->IsVisible());
  EXPECT_EQ(Invoke(*main, "plugin:window|is_visible", R"({label: "other"})"),
            Ok("false"));
  EXPECT_EQ(Invoke(*main, "plugin:window|show", R"({label: "other"})"),
            Ok("null"));
  EXPECT_TRUE(other->IsVisible());

  // The web view is found by its own label as well.
  EXPECT_EQ(Invoke(*main, "plugin:window|destroy", R"({label: "other-view"})"),
            Ok("null"));
  // The test still holds the pointer, so the object can be asked after the window is gone; the
  // next check shows that the App no longer lists it.
  EXPECT_FALSE(other->IsAlive());
  EXPECT_EQ(Invoke(*main, "plugin:window|get_all_windows"), Ok(R"(["main"])"));
}

TEST_F(CorePluginsTest, PagesCreateWindowsAndCloseThemselves) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  for (const char* command :
       {"plugin:window|create", "plugin:webview|create_webview_window"}) {
    // The grant also names the labels of the calls that are refused below, so those fail on their
    // options and not on the label.
    SetScope(command, R"([{"label": "made"}, {"label": "f"}, {"label": "j"},
                          {"label": "w"}, {"label": "t"}])");
  }
  EXPECT_EQ(Invoke(*main, "plugin:window|create",
                   R"({label: "made", options: {title: "Made", width: 320,
                       height: 200, url: "plugtest://app/"}})"),
            Ok("null"));
  auto made = app_->GetWindow("made");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Title(), "Made");
  // The new window's page must have loaded before the test can invoke a command from it.
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return std::count(loaded_.begin(), loaded_.end(), "made") > 0; }));
  // A window made by a page can itself use the plugin commands.
  EXPECT_EQ(Invoke(*made, "plugin:app|name"), Ok(R"("Plugin Test")"));

  // Two kinds of URL that a page may not open, a width standing alone, and a title of the wrong
  // type. The labels differ, so no call can fail because of the one before it.
  const char* refused[] = {
      R"({label: "f", options: {url: "file:///etc/passwd"}})",
      R"({label: "j", options: {url: "javascript:void 0"}})",
      R"({label: "w", options: {width: 300}})",
      R"({label: "t", options: {title: 5}})",
  };
  for (const char* args : refused) {
    std::string answer = Invoke(*main, "plugin:window|create", args);
    // Only the argument named in the message is checked, since the reasons after it differ from
    // case to case.
    EXPECT_NE(answer.find("invalid argument `options`"), std::string::npos)
        << args << " -> " << answer;
  }
  // Labels stay unique across pages.
  EXPECT_NE(Invoke(*main, "plugin:webview|create_webview_window",
                   R"({label: "made"})")
                .find(R"("ok":false)"),
            std::string::npos);

  // The opener is the label of the page that asked; a window opened by the test itself has none.
  EXPECT_EQ(made->opener(), "main");
  EXPECT_EQ(main->opener(), "");

  // A window closing itself: the invoke may never be answered, so wait on
  // the window rather than on the page.
  made->EvaluateScript(std::string(kPageGlobalName) +
                       ".invoke('plugin:window|close', {})");
  EXPECT_TRUE(RunMainLoopUntil([&] { return !made->IsAlive(); }));
  // A closed window no longer answers to its label, although `made` still points to the object.
  EXPECT_EQ(app_->GetWindow("made"), nullptr);
}

// A page opens only the labels its grant's scope names: a label the
// application has yet to use, or uses again once its window is closed, is
// not the page's to take.
TEST_F(CorePluginsTest, PagesOpenOnlyTheLabelsTheirGrantNames) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string webview = "plugin:webview|create_webview_window";
  // The second list takes labels away from the first. The number 7 in the first is not a string
  // and names nothing, not even the label "7".
  SetScope(webview, R"([{"label": "note"}, {"label": "pop-*"}, {"label": 7}])",
           R"([{"label": "pop-admin"}])");
  // Traced through the lists: "note" is named exactly, which does not cover "notes". "pop-1" fits
  // the pattern "pop-*", but "pop-" does not, because the star needs at least one character.
  // "pop-admin" fits the pattern as well, yet the second list names it, and that list wins.
  // "settings" is named nowhere.
  struct Case {
    const char* label;
    bool opened;
  } cases[] = {
      {"note", true},  {"notes", false},     {"pop-1", true},
      {"pop-", false}, {"pop-admin", false}, {"settings", false},
      {"7", false},
  };
  for (const Case& c : cases) {
    // The windows are made invisible, as only their existence and opener matter here.
    const std::string answer =
        Invoke(*main, webview,
               std::string(R"({label: ")") + c.label + R"(", options: {url:
                   "plugtest://app/", visible: false}})");
    SCOPED_TRACE(std::string(c.label) + " -> " + answer);
    auto window = app_->GetWindow(c.label);
    if (c.opened) {
      EXPECT_EQ(answer, Ok("null"));
      ASSERT_TRUE(window);
      EXPECT_EQ(window->opener(), "main");
    } else {
      // A refusal must have both signs, the message about the grant and no window under that
      // label. Checking the message as well keeps a failure for another reason from passing as a
      // refusal.
      EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos);
      EXPECT_NE(answer.find("no grant to open a window labelled"),
                std::string::npos);
      EXPECT_FALSE(window);
    }
  }
  // The web view's label is a label of the window as well.
  EXPECT_EQ(Invoke(*main, webview,
                   R"({label: "pop-2", options: {webviewLabel: "settings"}})"),
            Err("no grant to open a window labelled \"settings\""));
  EXPECT_FALSE(app_->GetWindow("pop-2"));
  // Both labels fit the pattern, so the window opens, and the checks below find it by its web
  // view's label.
  EXPECT_EQ(Invoke(*main, webview,
                   R"({label: "pop-3", options: {webviewLabel: "pop-4",
                       url: "plugtest://app/", visible: false}})"),
            Ok("null"));
  ASSERT_TRUE(app_->GetWindow("pop-4"));
  EXPECT_EQ(app_->GetWindow("pop-4")->opener(), "main");

  // Without scope values the grant names no label.
  SetScope(webview, "null");
  // A grant without values opens nothing at all, rather than anything.
  EXPECT_EQ(Invoke(*main, webview, R"({label: "note2"})"),
            Err("no grant to open a window labelled \"note2\""));
  EXPECT_FALSE(app_->GetWindow("note2"));
}

TEST_F(CorePluginsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // One case for each way to be wrong: an argument left out, a negative width, a missing member, a
  // number for a string, an array with one bad element, and a missing later argument. The messages
  // name both the argument and the command, so a page can tell which call was at fault.
  const Case cases[] = {
      {"plugin:window|set_title", "{}",
       "missing argument `value` of command `plugin:window|set_title`"},
      {"plugin:window|set_size", R"({value: {width: -1, height: 10}})",
       "invalid argument `value` of command `plugin:window|set_size`: "
       "expected an object {width, height} of non-negative integers"},
      {"plugin:window|set_position", R"({value: {x: 1}})",
       "invalid argument `value` of command `plugin:window|set_position`: "
       "expected an object {x, y} of integers"},
      {"plugin:window|title", R"({label: 7})",
       "invalid argument `label` of command `plugin:window|title`: expected "
       "a string"},
      {"plugin:path|join", R"({paths: ["a", 1]})",
       "invalid argument `paths` of command `plugin:path|join`: expected an "
       "array"},
      {"plugin:image|new", R"({rgba: [1, 2, 3, 4], width: 1})",
       "missing argument `height` of command `plugin:image|new`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Invoke(*main, c.command, c.args), Err(c.error)) << c.command;
  // The set_title call above was refused before its handler ran, so the title is still the first
  // one.
  EXPECT_EQ(main->Title(), "main");
}

TEST_F(CorePluginsTest, CommandsWithoutAnEquivalentSaySo) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // A sample from five plugins. The meaningless argument shows that these commands answer the same
  // whatever they are passed, without complaining about arguments first.
  for (const char* command :
       {"plugin:window|set_badge_count", "plugin:window|is_maximizable",
        "plugin:window|set_theme", "plugin:webview|create_webview",
        "plugin:app|app_hide", "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:tray|set_icon_as_template"}) {
    EXPECT_EQ(Invoke(*main, command, R"({anything: 1})"),
              Err(std::string("unsupported on this platform: ") + command));
  }
}

TEST_F(CorePluginsTest, AppAndMonitorQueries) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(Invoke(*main, "plugin:app|name"), Ok(R"("Plugin Test")"));
  EXPECT_EQ(Invoke(*main, "plugin:app|version"), Ok(R"("2.3.4")"));
  // The constant goes through JsonValue to get the quotes that the JSON answer has.
  EXPECT_EQ(Invoke(*main, "plugin:app|webshell_version"),
            Ok(JsonValue(kWebshellVersion).ToCompactString()));
  // No icon was set for the application, which is answered as null and not as an error.
  EXPECT_EQ(Invoke(*main, "plugin:app|default_window_icon"), Ok("null"));
  // A theme name and null are both accepted, while a name that is not a theme is refused; null
  // comes last, so the dark theme is not left in force.
  EXPECT_EQ(Invoke(*main, "plugin:app|set_app_theme", R"({theme: "dark"})"),
            Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:app|set_app_theme", R"({theme: null})"),
            Ok("null"));
  EXPECT_NE(Invoke(*main, "plugin:app|set_app_theme", R"({theme: "blue"})")
                .find(R"("ok":false)"),
            std::string::npos);

  JsonValue monitors =
      ParseJson(Invoke(*main, "plugin:window|available_monitors"))["value"];
  // An assertion, because the checks below index the first entry.
  ASSERT_EQ(monitors.Size(), 1u);
  EXPECT_GT(monitors[0]["size"]["width"].AsInteger(), 0);
  // With a single monitor, the current one and the one under a point near the corner must be this
  // very entry, so whole objects are compared as text.
  EXPECT_EQ(ParseJson(Invoke(*main, "plugin:window|current_monitor"))["value"]
                .ToCompactString(),
            monitors[0].ToCompactString());
  EXPECT_EQ(ParseJson(Invoke(*main, "plugin:window|monitor_from_point",
                             "{x: 5, y: 5}"))["value"]
                .ToCompactString(),
            monitors[0].ToCompactString());
  // A point on no monitor answers null; it is not an error.
  EXPECT_EQ(
      Invoke(*main, "plugin:window|monitor_from_point", "{x: -100000, y: 5}"),
      Ok("null"));
  // The test does not place the pointer, so only the types of the two members can be checked.
  JsonValue cursor =
      ParseJson(Invoke(*main, "plugin:window|cursor_position"))["value"];
  EXPECT_TRUE(cursor["x"].IsInteger() && cursor["y"].IsInteger())
      << cursor.ToCompactString();
}

TEST_F(CorePluginsTest, PathCommands) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Worked out with the function the App's directories come from, so the expected paths hold for
  // whichever user runs the test.
  std::string app_data = *ResolveBaseDirectory(BaseDirectory::kAppData,
                                               testing::kDefaultTestIdentifier);
  // In join the empty part is skipped and "b/.." cancels out. In normalize the first two ".."
  // remove b and a, and the third has nothing left to remove, so it stays. A leading dot starts a
  // name and not an extension. In resolve "/root" is absolute and discards what came before it.
  // For resolve_directory, "a/../../x" enters a, steps back and then steps out of the directory,
  // which is refused like an absolute path.
  const testing::InvokeCase cases[] = {
      {"join", R"({paths: ["/a", "b/../c", "", "d.txt"]})",
       Ok(R"("/a/c/d.txt")")},
      {"normalize", R"({path: "a//./b/../../.."})", Ok(R"("..")")},
      {"dirname", R"({path: "/a/b/"})", Ok(R"("/a")")},
      {"extname", R"({path: "/x/archive.tar.gz"})", Ok(R"("gz")")},
      {"extname", R"({path: "/x/.profile"})", Ok(R"("")")},
      {"basename", R"({path: "/x/notes.md", ext: ".md"})", Ok(R"("notes")")},
      {"is_absolute", R"({path: "rel/x"})", Ok("false")},
      {"resolve", R"({paths: ["/base", "x", "/root", "y"]})",
       Ok(R"("/root/y")")},
      {"resolve_directory", R"({directory: "appData"})",
       Ok(JsonValue(app_data).ToCompactString())},
      {"resolve_directory", R"({directory: "appData", path: "db/x.sqlite"})",
       Ok(JsonValue(app_data + "/db/x.sqlite").ToCompactString())},
      {"resolve_directory", R"({directory: "appData", path: "a/../../x"})",
       Err("path leaves the directory: a/../../x")},
      {"resolve_directory", R"({directory: "appData", path: "/etc"})",
       Err("path leaves the directory: /etc")},
      {"resolve_directory", R"({directory: "$HOME"})",
       Err("unknown directory: $HOME")},
  };
  ExpectAnswers(*main, cases, "plugin:path|");
}

TEST_F(CorePluginsTest, ImagesAreResourcesOfThePageThatMadeThem) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  // Two pixels of four bytes, with values that differ throughout, so a swapped or shifted byte
  // would show when they are read back.
  JsonValue made = ParseJson(
      Invoke(*main, "plugin:image|new",
             "{rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1}"));
  ASSERT_TRUE(made["ok"].AsBoolean()) << made.ToCompactString();
  std::string rid = made["value"].ToCompactString();
  EXPECT_EQ(Invoke(*main, "plugin:image|size", "{rid: " + rid + "}"),
            Ok(R"({"width":2,"height":1})"));
  EXPECT_EQ(Invoke(*main, "plugin:image|rgba", "{rid: " + rid + "}"),
            Ok("[1,2,3,4,5,6,7,8]"));
  // Another page is told that the image does not exist, the answer it would get for an id never
  // used.
  EXPECT_EQ(Invoke(*other, "plugin:image|size", "{rid: " + rid + "}"),
            Err("image not found: " + rid));
  EXPECT_EQ(Invoke(*other, "plugin:resources|close", "{rid: " + rid + "}"),
            Err("resource not found: " + rid));
  // The owner can still close the image, so the other page's attempt above did not remove it.
  EXPECT_EQ(Invoke(*main, "plugin:resources|close", "{rid: " + rid + "}"),
            Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:image|size", "{rid: " + rid + "}"),
            Err("image not found: " + rid));

  // The pixel data must fit the stated size exactly: 1 * 1 * 4 = 4 bytes, and one is missing.
  EXPECT_EQ(Invoke(*main, "plugin:image|new",
                   "{rgba: [1, 2, 3], width: 1, height: 1}"),
            Err("rgba holds 3 bytes, width * height * 4 is 4"));
  // 256 is the first value that does not fit a byte.
  EXPECT_EQ(Invoke(*main, "plugin:image|new",
                   "{rgba: [1, 2, 3, 256], width: 1, height: 1}"),
            Err("invalid argument `rgba`: expected byte values 0-255"));
  // This size would need 100000 * 100000 * 4 = 40000000000 bytes, more than 32 bits can count. The
  // empty data shows that the limit is checked before the length, or the answer would be about the
  // number of bytes.
  EXPECT_EQ(Invoke(*main, "plugin:image|new",
                   "{rgba: [], width: 100000, height: 100000}"),
            Err("image too large"));

  // An encoded image: a 2x2 opaque PNG made by the toolkit itself.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  // The colour is packed as red, green, blue, alpha: 0x10, 0x20 and 0x30 are the 16, 32 and 48
  // expected below. The pixbuf has no alpha channel, so the zero in the last byte is not used and
  // the decoded pixels are opaque, 255.
  gdk_pixbuf_fill(pixbuf, 0x10203000);
  gchar* png = nullptr;
  gsize png_size = 0;
  // On success the buffer belongs to the test, which frees it with g_free once the bytes are in
  // the string.
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", nullptr,
                                        nullptr));
  g_object_unref(pixbuf);
  std::string bytes = "[";
  // The bytes are written as numbers through unsigned char, so those above 127 do not turn
  // negative and get refused.
  for (gsize i = 0; i < png_size; ++i)
    bytes +=
        (i ? "," : "") + std::to_string(static_cast<unsigned char>(png[i]));
  bytes += "]";
  g_free(png);
  JsonValue decoded = ParseJson(
      Invoke(*main, "plugin:image|from_bytes", "{bytes: " + bytes + "}"));
  ASSERT_TRUE(decoded["ok"].AsBoolean()) << decoded.ToCompactString();
  // The encoded image had three channels, but the command answers four bytes for each of the four
  // pixels.
  EXPECT_EQ(Invoke(*main, "plugin:image|rgba",
                   "{rid: " + decoded["value"].ToCompactString() + "}"),
            Ok("[16,32,48,255,16,32,48,255,16,32,48,255,16,32,48,255]"));
  // Bytes that are no image and a file that is not there both start with the same words; the rest
  // of the message is left open.
  EXPECT_NE(Invoke(*main, "plugin:image|from_bytes", "{bytes: [1, 2, 3]}")
                .find("cannot read image"),
            std::string::npos);
  EXPECT_NE(
      Invoke(*main, "plugin:image|from_path", R"({path: "/nonexistent/x.png"})")
          .find("cannot read image"),
      std::string::npos);
  // A relative path has its own message, so it is told apart from a file that cannot be read.
  EXPECT_EQ(Invoke(*main, "plugin:image|from_path", R"({path: "x.png"})"),
            Err("expected an absolute path"));
}

// Other plugins hand pages resources through the table RegisterCorePlugins
// answers; the one close command reaches them, for their owner only.
TEST_F(CorePluginsTest, ResourcesOfOtherPluginsCloseThroughTheSameCommand) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  ASSERT_TRUE(resources_);
  // Sets the flag when it is destroyed, which lets the test see the moment the last reference
  // goes.
  struct Handle {
    explicit Handle(bool* closed) : closed(closed) {}
    ~Handle() { *closed = true; }
    bool* closed;
  };
  bool closed = false;
  // The object is handed over without the test keeping a reference, so its life depends on the
  // table. It is entered under "main" as that page's resource.
  uint32_t id = resources_->Add("main", plugins::ResourceTable::Kind::kFile,
                                std::make_shared<Handle>(&closed));
  ASSERT_NE(id, 0u);
  std::string rid = std::to_string(id);
  // The id is valid and belongs to this page, but it names a file, and a command for images does
  // not accept another kind.
  EXPECT_EQ(Invoke(*main, "plugin:image|size", "{rid: " + rid + "}"),
            Err("image not found: " + rid));
  EXPECT_EQ(Invoke(*other, "plugin:resources|close", "{rid: " + rid + "}"),
            Err("resource not found: " + rid));
  // The other page's refused close must not have destroyed the object.
  EXPECT_FALSE(closed);
  EXPECT_EQ(Invoke(*main, "plugin:resources|close", "{rid: " + rid + "}"),
            Ok("null"));
  // By the time the close has been answered, the object is gone.
  EXPECT_TRUE(closed);

  // Images the page makes land in the same table.
  JsonValue made = ParseJson(Invoke(
      *main, "plugin:image|new", "{rgba: [1, 2, 3, 4], width: 1, height: 1}"));
  ASSERT_TRUE(made["ok"].AsBoolean()) << made.ToCompactString();
  // The type does not matter here, so the search is for void: it is enough that an entry exists
  // under this owner, id and kind.
  EXPECT_TRUE(resources_->Find<void>(
      "main", static_cast<uint32_t>(made["value"].AsInteger()),
      plugins::ResourceTable::Kind::kImage));
}

TEST_F(CorePluginsTest, MenusAreBuiltAndReadBack) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  // Makes one item and answers its id as JSON text, to be spliced into later arguments. A failure
  // is only recorded, because an ASSERT cannot be used in a function that returns a value.
  auto rid = [&](const std::string& kind, const std::string& options) {
    JsonValue made =
        ParseJson(Invoke(*main, "plugin:menu|new",
                         "{kind: '" + kind + "', options: " + options + "}"));
    EXPECT_TRUE(made["ok"].AsBoolean()) << made.ToCompactString();
    return made["value"]["rid"].ToCompactString();
  };
  std::string menu = rid("Menu", "{}");
  std::string open = rid("MenuItem", "{id: 'open', text: '_Open'}");
  std::string wrap = rid("Check", "{id: 'wrap', text: 'Wrap', checked: true}");
  std::string sep = rid("Predefined", "{item: 'Separator'}");
  std::string more = rid("Submenu", "{id: 'more', text: 'More'}");
  std::string deep = rid("MenuItem", "{id: 'deep', text: 'Deep'}");

  // The menu grows to [open, sep], then [wrap, open, sep], and inserting at 1 gives [wrap, more,
  // open, sep], the order that items answers. Position 3 is therefore the separator, which has no
  // id of its own and shows its rid instead. Asking for 'deep' finds an item inside the submenu. A
  // lookup that finds nothing and a position past the end, such as 9, answer null, while putting
  // items into something that is no menu is an error.
  const testing::InvokeCase cases[] = {
      {"append", "{rid: " + menu + ", items: [" + open + ", " + sep + "]}",
       Ok("null")},
      {"prepend", "{rid: " + menu + ", items: [" + wrap + "]}", Ok("null")},
      {"append", "{rid: " + more + ", items: [" + deep + "]}", Ok("null")},
      {"insert", "{rid: " + menu + ", items: [" + more + "], position: 1}",
       Ok("null")},
      {"items", "{rid: " + menu + "}",
       Ok("[{\"rid\":" + wrap +
          ",\"kind\":\"Check\",\"id\":\"wrap\"},"
          "{\"rid\":" +
          more +
          ",\"kind\":\"Submenu\",\"id\":\"more\"},"
          "{\"rid\":" +
          open +
          ",\"kind\":\"MenuItem\",\"id\":\"open\"},"
          "{\"rid\":" +
          sep + ",\"kind\":\"Predefined\",\"id\":\"" + sep + "\"}]")},
      {"get", "{rid: " + menu + ", id: 'deep'}",
       Ok("{\"rid\":" + deep + ",\"kind\":\"MenuItem\",\"id\":\"deep\"}")},
      {"get", "{rid: " + menu + ", id: 'none'}", Ok("null")},
      {"text", "{rid: " + open + "}", Ok("\"_Open\"")},
      {"set_text", "{rid: " + open + ", text: 'Open…'}", Ok("null")},
      {"text", "{rid: " + open + "}", Ok("\"Open…\"")},
      {"is_checked", "{rid: " + wrap + "}", Ok("true")},
      {"set_checked", "{rid: " + wrap + ", checked: false}", Ok("null")},
      {"is_checked", "{rid: " + wrap + "}", Ok("false")},
      {"set_enabled", "{rid: " + open + ", enabled: false}", Ok("null")},
      {"is_enabled", "{rid: " + open + "}", Ok("false")},
      {"set_accelerator", "{rid: " + open + ", accelerator: '<Control>o'}",
       Ok("null")},
      // A submenu may not end up inside itself.
      {"append", "{rid: " + more + ", items: [" + more + "]}",
       Err("a menu cannot hold itself")},
      {"append", "{rid: " + open + ", items: [" + deep + "]}",
       Err("not a menu: " + open)},
      {"remove_at", "{rid: " + menu + ", position: 3}",
       Ok("{\"rid\":" + sep + ",\"kind\":\"Predefined\",\"id\":\"" + sep +
          "\"}")},
      {"remove", "{rid: " + menu + ", item: " + wrap + "}",
       Ok("{\"rid\":" + wrap + ",\"kind\":\"Check\",\"id\":\"wrap\"}")},
      {"remove_at", "{rid: " + menu + ", position: 9}", Ok("null")},
      {"popup", "{rid: " + menu + "}", Ok("null")},
  };
  ExpectAnswers(*main, cases, "plugin:menu|");

  // A predefined item is accepted by its kind but may still be unsupported by name, as here, while
  // 'Separator' worked above.
  EXPECT_EQ(Invoke(*main, "plugin:menu|new",
                   "{kind: 'Predefined', options: {item: 'Quit'}}"),
            Err("unsupported on this platform: predefined item Quit"));
  // The id exists, but it belongs to the other page's neighbour "main", so it is reported as not
  // found.
  EXPECT_EQ(Invoke(*other, "plugin:menu|items", "{rid: " + menu + "}"),
            Err("menu item not found: " + menu));
  // Menus are closed by the same command as images, after which the id is dead for the menu
  // commands too.
  EXPECT_EQ(Invoke(*main, "plugin:resources|close", "{rid: " + menu + "}"),
            Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:menu|items", "{rid: " + menu + "}"),
            Err("menu item not found: " + menu));
}

// Status icons go to the desktop's indicator service; the test display has
// none, so what is checked is the bookkeeping the pages see.
TEST_F(CorePluginsTest, TrayIconsByIdAndRid) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  // 2 * 2 * 4 = 16 bytes; the last pixel is fully transparent.
  JsonValue image = ParseJson(Invoke(
      *main, "plugin:image|new",
      "{rgba: [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 0],"
      " width: 2, height: 2}"));
  JsonValue menu =
      ParseJson(Invoke(*main, "plugin:menu|new", "{kind: 'Menu'}"));
  std::string image_rid = image["value"].ToCompactString();
  std::string menu_rid = menu["value"]["rid"].ToCompactString();
  // The icon and the menu are passed as the ids of resources that this page made before.
  JsonValue made = ParseJson(
      Invoke(*main, "plugin:tray|new",
             "{options: {id: 'status', icon: " + image_rid +
                 ", menu: " + menu_rid + ", tooltip: 'Status', title: 'Hi'}}"));
  ASSERT_TRUE(made["ok"].AsBoolean()) << made.ToCompactString();
  // A tray goes by two names, the id the page chose and the numeric rid; the tests below use both.
  EXPECT_EQ(made["value"]["id"].AsString(), "status");
  std::string rid = made["value"]["rid"].ToCompactString();

  // The application's own temporary directory, in contrast to /tmp, which other users may enter
  // and which is refused below.
  std::string temp = *ResolveBaseDirectory(BaseDirectory::kTemp,
                                           testing::kDefaultTestIdentifier);
  // An id in use and an unknown image are refused when a tray is made. Passing the image's id as a
  // menu fails although the id exists, because its kind is wrong. The icon is taken away first and
  // set again after the directory was accepted, so the count of files at the end covers this
  // directory.
  const testing::InvokeCase cases[] = {
      {"get_by_id", "{id: 'status'}", Ok(rid)},
      {"get_by_id", "{id: 'none'}", Ok("null")},
      {"new", "{options: {id: 'status'}}",
       Err("tray id already in use: status")},
      {"new", "{options: {icon: 999}}", Err("image not found: 999")},
      {"set_tooltip", "{rid: " + rid + ", tooltip: 'Busy'}", Ok("null")},
      {"set_title", "{rid: " + rid + ", title: null}", Ok("null")},
      {"set_visible", "{rid: " + rid + ", visible: false}", Ok("null")},
      {"set_icon", "{rid: " + rid + ", icon: null}", Ok("null")},
      {"set_menu", "{rid: " + rid + ", menu: " + image_rid + "}",
       Err("menu not found: " + image_rid)},
      {"set_temp_dir_path", "{rid: " + rid + ", path: '/tmp'}",
       Err("not a directory of the user's own that only the user may "
           "enter: /tmp")},
      {"set_temp_dir_path",
       "{rid: " + rid + ", path: " + JsonValue(temp).ToCompactString() + "}",
       Ok("null")},
      {"set_icon", "{rid: " + rid + ", icon: " + image_rid + "}", Ok("null")},
  };
  ExpectAnswers(*main, cases, "plugin:tray|");

  // Tray ids are looked up among the page's own trays: another page gets null for the id, and its
  // removal answers false instead of rejecting.
  EXPECT_EQ(Invoke(*other, "plugin:tray|get_by_id", "{id: 'status'}"),
            Ok("null"));
  EXPECT_EQ(Invoke(*other, "plugin:tray|remove_by_id", "{id: 'status'}"),
            Ok("false"));
  // The owner's removal answers true, so the other page's attempt had left the tray in place.
  EXPECT_EQ(Invoke(*main, "plugin:tray|remove_by_id", "{id: 'status'}"),
            Ok("true"));
  // Removing the tray by its id ends its rid as well.
  EXPECT_EQ(Invoke(*main, "plugin:tray|set_visible",
                   "{rid: " + rid + ", visible: true}"),
            Err("tray not found: " + rid));
  // The icon files went with the tray.
  GDir* dir = g_dir_open(temp.c_str(), 0, nullptr);
  ASSERT_TRUE(dir);
  int icons = 0;
  // Counts the names that begin with "tray-"; searching backwards from position 0 can match only
  // at the start. The names belong to the directory handle and are not freed, and null ends the
  // loop.
  while (const char* name = g_dir_read_name(dir))
    icons += std::string(name).rfind("tray-", 0) == 0;
  g_dir_close(dir);
  EXPECT_EQ(icons, 0);
}

}  // namespace
}  // namespace webshell
