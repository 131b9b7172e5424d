// The tool bar and note window on a real application (its own Xvfb, no
// window manager): where a right or middle press hides them, where the
// placement puts them, and the selection event reaching the tool bar's
// page. The windows are made as the shell pre-creates them, on blank pages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appstate/app_state.h"
#include "bridge/picker_main_tasks.h"
#include "text_marker/picker_manager_impl_helper.h"
#include "text_marker/utils.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "webshell/app.h"
#include "webshell/testing/display_environment.h"
#include "webshell/testing/main_loop.h"
#include "window/windows_manager.h"

// Last: the X headers' macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tavelin::text_marker {
namespace {

const ::testing::Environment* const kDisplay =
    webshell::testing::AddDisplayEnvironment();

using webshell::testing::RunMainLoopUntil;

class PickerWindowsUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.pickerwindows";
    app_ = webshell::App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
    state_ = std::make_unique<appstate::AppState>(user_info::UserInfo{});
    util::set_emit_app_handle(app_.get());
    util::set_util_app_handle(app_.get());
    window::setup_windows_manager(*app_, *state_);
    set_note_ui_state_reader(
        [this] { return appstate::get_select_text_note_ui_state(*state_); });
    for (auto& [label, options] : window::pre_created_windows()) {
      options.url.clear();
      ASSERT_TRUE(app_->CreateWindow(label, options, &error)) << error;
    }
    webshell::WindowOptions menu;
    menu.size = {100, 100};
    menu.visible = false;
    menu.decorations = false;
    ASSERT_TRUE(app_->CreateWindow("system-menu-more", menu, &error)) << error;
  }
  void TearDown() override {
    set_note_ui_state_reader(nullptr);
    window::testing::reset_windows_manager();
    util::testing::clear_app_handle_slots();
    app_.reset();
  }

  std::shared_ptr<webshell::Window> W(const char* label) {
    return app_->GetWindow(label);
  }
  // Shown at `x`, `y` and waited for until the server has it there.
  void ShowAt(const char* label, int x, int y) {
    auto w = W(label);
    w->Show();
    w->SetPosition({x, y});
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return w->IsVisible() && w->OuterPosition() == webshell::Position{x, y};
    })) << label;
  }
  webshell::Position At(const char* label) { return W(label)->OuterPosition(); }
  bool WaitAt(const char* label, webshell::Position where) {
    return RunMainLoopUntil([&] { return At(label) == where; });
  }

  std::unique_ptr<webshell::App> app_;
  std::unique_ptr<appstate::AppState> state_;
};

// Bar at (100, 100) 360×40, note at (100, 150) 360×220, menu at (600, 100).
TEST_F(PickerWindowsUiTest, APressHidesThePickerWindowsItIsNotOn) {
  struct Case {
    const char* name;
    Point press;
    bool pinned;
    std::pair<bool, bool> answer;
    bool bar, note, menu;  // visible after
  } cases[] = {
      {"on the bar", {150, 120}, false, {false, true}, true, false, false},
      {"on the bar's right edge",
       {460, 140},
       false,
       {false, true},
       true,
       false,
       false},
      {"on the menu", {650, 150}, false, {false, true}, true, false, true},
      {"on the note", {150, 300}, false, {true, false}, false, true, true},
      {"outside", {900, 800}, false, {true, true}, false, false, true},
      {"outside, note pinned",
       {900, 800},
       true,
       {true, true},
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appstate::store_select_text_note_ui_state(*state_,
                                              c.pinned ? "fixed" : "unfixed");
    ShowAt("sysmenu", 100, 100);
    ShowAt("select-text-note", 100, 150);
    ShowAt("system-menu-more", 600, 100);
    EXPECT_EQ(hide_picker_windows_on_press(c.press), c.answer);
    EXPECT_EQ(W("sysmenu")->IsVisible(), c.bar);
    EXPECT_EQ(W("select-text-note")->IsVisible(), c.note);
    EXPECT_EQ(W("system-menu-more")->IsVisible(), c.menu);
  }
}

// A press on the tool bar reaches the bar's window before the select-text
// thread reports it, which it does from the server's raw events on a
// connection of its own and, on a busy machine, after the bar's page has
// answered the click (its "Ask" shows the note). The window's press runs
// the hide rules in order; the late report of that press changes nothing,
// nor does one of an older press. A newer press is applied.
TEST_F(PickerWindowsUiTest, APressTheBarTookIsNotAppliedAgainWhenReportedLate) {
  appstate::store_select_text_note_ui_state(*state_, "unfixed");
  auto presses = std::make_shared<std::vector<webshell::PointerPress>>();
  app_->AddWindowEventHandler(
      [presses](webshell::Window& window, const webshell::WindowEvent& event) {
        if (event.kind != webshell::WindowEventKind::kPointerPressed)
          return;
        presses->push_back(event.press);
        bridge::apply_hide_rule_for_window_press(
            window.label(), event.press.button, event.press.screen.x,
            event.press.screen.y, event.press.time);
      });
  ShowAt("sysmenu", 100, 100);
  ShowAt("select-text-note", 100, 150);

  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  XTestFakeMotionEvent(x, -1, 150, 120, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  const bool pressed = RunMainLoopUntil([&] { return !presses->empty(); });
  XCloseDisplay(x);
  ASSERT_TRUE(pressed);
  const webshell::PointerPress press = presses->front();
  EXPECT_EQ(press.button, 1u);
  EXPECT_EQ(press.screen, (webshell::Position{150, 120}));
  ASSERT_NE(press.time, 0u);
  // The bar's window took the press: the note went, the bar stays.
  EXPECT_FALSE(W("select-text-note")->IsVisible());
  EXPECT_TRUE(W("sysmenu")->IsVisible());

  struct Report {
    const char* name;
    Point at;
    uint32_t time;
    bool note;  // visible after
  } reports[] = {
      {"the same press, late", {150, 120}, press.time, true},
      {"an older press elsewhere", {900, 800}, press.time - 40, true},
      {"a press of unknown time", {150, 120}, 0, false},
      {"a newer press on the bar", {150, 120}, press.time + 1, false},
  };
  for (const Report& r : reports) {
    SCOPED_TRACE(r.name);
    ShowAt("select-text-note", 100, 150);  // as the bar's page shows it
    bridge::apply_hide_rule_at(r.at.x, r.at.y, false, true, r.time);
    EXPECT_EQ(W("select-text-note")->IsVisible(), r.note);
    EXPECT_TRUE(W("sysmenu")->IsVisible());
  }
}

// The tool bar beside the release point, the note on its edge, both kept
// on the 1280×1024 screen; the note grows up where it would leave it.
TEST_F(PickerWindowsUiTest, TheBarAndTheNoteArePlacedOnTheScreen) {
  struct Case {
    const char* name;
    Point press, release;
    webshell::Position bar;
    int note_answer;
    webshell::Position note;
  } cases[] = {
      // Level drag: above the release point by the bar's height and 24 px.
      {"level drag", {200, 300}, {400, 300}, {220, 236}, 0, {220, 236}},
      // Downward drag near the bottom: the bar is pulled back inside and
      // the note, which no longer fits below, grows upward.
      {"down at the bottom",
       {400, 900},
       {400, 1000},
       {220, 984},
       1,
       {220, 804}},
      // Near the right edge: both end at the screen's right edge.
      {"right edge", {1270, 500}, {1270, 400}, {920, 336}, 0, {920, 336}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellResult<Point> bar = place_toolbar(std::nullopt, c.press, c.release);
    ASSERT_TRUE(bar) << bar.error().Display();
    EXPECT_EQ(bar.value(), (Point{c.bar.x, c.bar.y}));
    EXPECT_TRUE(WaitAt("sysmenu", c.bar));
    ShowAt("select-text-note", 0, 0);
    EXPECT_EQ(place_note(std::nullopt, false), c.note_answer);
    EXPECT_TRUE(WaitAt("select-text-note", c.note))
        << At("select-text-note").x << "," << At("select-text-note").y;
  }
  // A pinned note stays where it is and is not placed.
  appstate::store_select_text_note_ui_state(*state_, "fixed");
  ShowAt("select-text-note", 5, 5);
  EXPECT_EQ(place_note(Point{300, 300}, true), 2);
  EXPECT_EQ(At("select-text-note"), (webshell::Position{5, 5}));
}

// The selection event reaches the tool bar's page, with its parameters;
// the other windows hear nothing of it.
TEST_F(PickerWindowsUiTest, TheSelectionReachesTheToolBarsPageOnly) {
  std::vector<std::string> got;
  for (const char* label : {"sysmenu", "select-text-note"}) {
    app_->Listen(label, bridge::kPassTextEvent,
                 [&got, label](const webshell::Event& e) {
                   got.push_back(std::string(label) + " " + e.payload);
                 });
  }
  PickerSelection selection;
  selection.text = "hello";
  selection.process_name = "text_app";
  selection.press_pos = Point{1, 2};
  selection.release_pos = Point{3, 4};
  selection.delay_ms = 120;
  bridge::make_picker_main_tasks()->emit_picker_selection(app_.get(),
                                                          selection);
  ASSERT_TRUE(RunMainLoopUntil([&] { return !got.empty(); }));
  webshell::testing::RunMainLoopFor(50);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            R"(sysmenu {"text":"hello","process_name":"text_app","params":)"
            R"({"press_pos":{"x":1,"y":2},"release_pos":{"x":3,"y":4},)"
            R"("target_time":120}})");
}

}  // namespace
}  // namespace tavelin::text_marker
