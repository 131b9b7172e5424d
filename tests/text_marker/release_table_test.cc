// Which gestures of a real pointer in another application end with the
// tool bar and which do not: the display's pointer watch, the picker's
// decisions and its capture by the copy stroke, each case on a desktop of
// its own (Xvfb, openbox, the GTK text application).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "release_desktop.h"

namespace tavelin::text_marker {
namespace {

using namespace std::chrono_literals;
using release_desktop::App;
using release_desktop::ReleaseDesktop;

constexpr char kText[] =
    "Selected words for the marker\nand more text after the break";

// The size the application's window asks for.
constexpr int kWidth = 600;
constexpr int kHeight = 200;

// The client area of the application's window and its text lines.
struct Place {
  int left = 0, top = 0;
  int line() const { return top + 8; }
  int second_line() const { return top + 24; }
};

struct Row {
  const char* name;
  std::vector<std::string> app_args;
  std::function<void(ReleaseDesktop&, const App&)> setup;
  std::function<void(ReleaseDesktop&, const Place&)> gesture;
  bool shown;
  const char* text;      // a part of the shown text ("" for any)
  bool delayed = false;  // shown after the rest of the click interval
  // Tool bars the gesture shows: each release of a double or triple click
  // is a selection of its own (the last one is checked).
  size_t bars = 1;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

void Nothing(ReleaseDesktop&, const App&) {}

void List(ReleaseDesktop& desktop, const char* key) {
  auto config = desktop.impl().picker_config().lock();
  ASSERT_TRUE(config);
  add_default_app_list(**config, key, {"text_app"});
}

const Row kRows[] = {
    {"DragAcrossWords",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 2, p.line(), p.left + 200, p.line(), 300ms);
     },
     true,
     "Selected words"},
    {"DoubleClickOnAWord",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Clicks(p.left + 20, p.line(), 2);
     },
     true,
     "Selected",
     true},
    {"TripleClickOnALine",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Clicks(p.left + 20, p.line(), 3);
     },
     true,
     "for the marker",
     true,
     2},
    // Three pixels across but six down, from the first line to the second.
    {"ShortMoveDownward",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 100, p.top + 12, p.left + 103, p.top + 18 + 6, 300ms);
     },
     true,
     ""},
    {"ShortMoveUnderTheDragDistance",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 40, p.line(), p.left + 55, p.line(), 300ms);
     },
     false,
     ""},
    {"QuickDragUnderTheDragTime",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 2, p.line(), p.left + 200, p.line(), 20ms, 2);
     },
     false,
     ""},
    {"ClickWithoutSelection",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Clicks(p.left + 20, p.line(), 1);
     },
     false,
     ""},
    {"DragInAnApplicationSwitchedOffOnce",
     {},
     [](ReleaseDesktop& d, const App& app) {
       ASSERT_TRUE(d.impl().set_disable_once(
           "text_app", static_cast<uint32_t>(app.pid), false));
     },
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 2, p.line(), p.left + 200, p.line(), 300ms);
     },
     false,
     ""},
    {"DragInABlockedApplication",
     {},
     [](ReleaseDesktop& d, const App&) { List(d, "block"); },
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 2, p.line(), p.left + 200, p.line(), 300ms);
     },
     false,
     ""},
    // The press on the title bar: the window follows the pointer.
    {"DragOnTheTitleBar",
     {},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 150, p.top - 8, p.left + 350, p.top - 8, 300ms);
     },
     false,
     ""},
    {"DragInAFullScreenApplication",
     {"--fullscreen"},
     Nothing,
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 2, p.line(), p.left + 200, p.line(), 300ms);
     },
     false,
     ""},
    {"DragInAFullScreenApplicationThatIsNotBlocked",
     {"--fullscreen"},
     [](ReleaseDesktop& d, const App&) { List(d, "not_block"); },
     [](ReleaseDesktop& d, const Place& p) {
       d.Drag(p.left + 2, p.line(), p.left + 200, p.line(), 300ms);
     },
     true,
     "Selected words"},
};

class ReleaseTableTest : public ::testing::TestWithParam<Row> {};

TEST_P(ReleaseTableTest, ShowsTheToolBarOnlyForASelection) {
  const Row& row = GetParam();
  ReleaseDesktop desktop(false);
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  std::vector<std::string> args = {
      "--title", "Notes",
      "--text",  kText,
      "--at",    "100,200",
      "--size",  std::to_string(kWidth) + "x" + std::to_string(kHeight)};
  args.insert(args.end(), row.app_args.begin(), row.app_args.end());
  const App app = desktop.Start(args);
  ASSERT_NE(app.window, 0u);
  std::optional<desktop::x11::WindowRect> client;
  // The toolkit settles its layout after mapping: the window takes the
  // size it asked for (a full-screen one the monitor's) in front, and the
  // gesture's places are taken from that.
  const bool full_screen = std::find(row.app_args.begin(), row.app_args.end(),
                                     "--fullscreen") != row.app_args.end();
  ASSERT_TRUE(release_desktop::WaitUntil(
      [&] {
        client = desktop.windows().ClientRect(app.window);
        if (!client || desktop.windows().ForegroundWindow() != app.window)
          return false;
        if (!full_screen)
          return client->width == kWidth && client->height == kHeight;
        const std::vector<desktop::x11::WindowRect> monitors =
            desktop.windows().Monitors();
        return !monitors.empty() && client->width == monitors[0].width &&
               client->height == monitors[0].height;
      },
      10s))
      << (client ? std::to_string(client->width) + "x" +
                       std::to_string(client->height)
                 : std::string("no window"));
  row.setup(desktop, app);
  const Place place{static_cast<int>(client->x), static_cast<int>(client->y)};
  row.gesture(desktop, place);

  if (!row.shown) {
    std::optional<PickerSelection> bar = desktop.shown().wait_after(0, 2s);
    EXPECT_FALSE(bar) << "shown: " << bar->text;
    return;
  }
  std::optional<PickerSelection> bar =
      desktop.shown().wait_after(row.bars - 1, 8s);
  ASSERT_TRUE(bar) << desktop.shown().count() << " shown";
  EXPECT_NE(bar->text.find(row.text), std::string::npos) << bar->text;
  EXPECT_EQ(bar->process_name, "text_app");
  ASSERT_TRUE(bar->release_pos);
  if (row.delayed) {
    EXPECT_GT(bar->delay_ms, 0u);
    EXPECT_LE(bar->delay_ms, 500u);
  } else {
    EXPECT_EQ(bar->delay_ms, 0u);
  }
  // Nothing more once the gesture has ended: a drag across the second
  // line afterwards (from past its end, outside whatever the gesture
  // selected) shows the next tool bar, and a bar still owed to the gesture
  // would have come before it.
  const Point end{place.left + 120, place.second_line()};
  desktop.Drag(place.left + 400, end.y, end.x, end.y, 300ms);
  std::optional<PickerSelection> next =
      desktop.shown().wait_after(row.bars, 8s);
  ASSERT_TRUE(next) << desktop.shown().count() << " shown";
  EXPECT_EQ(next->release_pos, std::optional<Point>(Point{end.x, end.y}))
      << "a tool bar came after the gesture's: " << next->text;
  EXPECT_EQ(desktop.shown().count(), row.bars + 1);
}

INSTANTIATE_TEST_SUITE_P(Gestures,
                         ReleaseTableTest,
                         ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavelin::text_marker
