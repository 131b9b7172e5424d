/*
 * Checks the arithmetic that places the tool bar and the note, without any real window: geometries
 * are plain values and the monitor under a point comes from the TwoMonitors function handed to
 * each placement call. Expected positions are in screen pixels, so sizes and gaps grow with the
 * scale of the monitor found. Later cases read the log lines written during placement, then check
 * the reading of position parameters, the conversions to 32-bit integers and the window hit test.
 */
#include "text_marker/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/core_test_support.h"

namespace tavelin::text_marker {
namespace {

// Two monitors side by side: 1920 x 1080 at scale 1, and 3840 x 2160 at
// scale 2 on its right.
std::optional<MonitorGeometry> TwoMonitors(Point p) {
  // The ranges are half open, so x = 1919 is on the left monitor and x = 1920 on the right one,
  // never on both. The sums are made in 64 bits, so a position plus a width cannot overflow.
  const MonitorGeometry left{{0, 0}, 1920, 1080, 1.0};
  const MonitorGeometry right{{1920, 0}, 3840, 2160, 2.0};
  for (const MonitorGeometry& m : {left, right})
    if (p.x >= m.position.x && p.x < m.position.x + int64_t{m.width} &&
        p.y >= m.position.y && p.y < m.position.y + int64_t{m.height})
      return m;
  // A point on neither monitor, such as (-5, -5) or (100, 1500) below the shorter left one, takes
  // the placement functions into their no-monitor paths.
  return std::nullopt;
}

// The tool bar: 200 x 40 logical, shown on the scale-1 monitor.
const WindowGeometry kBar{{0, 0}, 200, 40, 1.0};

struct BarCase {
  const char* name;
  // Without a rectangle the height is reckoned from the release point. With one, only the vertical
  // place changes: in ScaleTwoRect the bar is still centred on the release point, 2500 - 400 / 2 =
  // 2300, although the rectangle starts at 2400.
  std::optional<records::Rect> rect;
  // Sets the direction of the drag by its y: a release further down puts the bar below, a level or
  // higher one above.
  Point press;
  Point release;
  Point expected;
};

class ToolbarPositionTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(ToolbarPositionTest, Places) {
  const BarCase& c = GetParam();
  ShellResult<Point> p =
      toolbar_position(c.rect, c.press, c.release, kBar, TwoMonitors);
  // Must stop the case here, since a failed result has no value to compare.
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p.value(), c.expected);
}

// The bar is centred on the release point first and fitted to the monitor afterwards. RightEdge:
// 1910 - 100 = 1810 would end at 2010, past 1920, so x becomes 1920 - 200 = 1720. TopEdge: 10 - 40
// - 24 = -54 becomes 0. The case names become part of the test names, so they must be unique and
// hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ToolbarPositionTest,
    ::testing::Values(
        // Ending higher, or level: above the release point by height + 24.
        BarCase{"DragUp",
                std::nullopt,
                {500, 600},
                {700, 500},
                {600, 500 - 40 - 24}},
        BarCase{"Level", std::nullopt, {500, 500}, {700, 500}, {600, 436}},
        // Ending lower: 24 below it.
        BarCase{"DragDown", std::nullopt, {500, 400}, {700, 500}, {600, 524}},
        // With a rectangle: 10 above its top or below its bottom.
        BarCase{"RectAbove",
                records::Rect{600, 300, 200, 50},
                {500, 600},
                {700, 500},
                {600, 300 - 50}},
        BarCase{"RectBelow",
                records::Rect{600, 300, 200, 50},
                {500, 400},
                {700, 500},
                {600, 360}},
        // On the scale-2 monitor the bar is 400 x 80 and the gaps double.
        BarCase{"ScaleTwo",
                std::nullopt,
                {2500, 900},
                {2500, 800},
                {2300, 800 - 80 - 48}},
        BarCase{"ScaleTwoRect",
                records::Rect{2400, 700, 300, 40},
                {2500, 600},
                {2500, 800},
                {2300, 760}},
        // Kept inside: right and bottom moved back, left and top aligned.
        BarCase{"RightEdge",
                std::nullopt,
                {1900, 600},
                {1910, 500},
                {1720, 436}},
        // A drag down near the bottom: below would leave the monitor.
        BarCase{"BottomEdge",
                std::nullopt,
                {100, 1000},
                {300, 1070},
                {200, 1080 - 40}},
        BarCase{"LeftEdge", std::nullopt, {0, 600}, {10, 500}, {0, 436}},
        BarCase{"TopEdge", std::nullopt, {100, 30}, {300, 10}, {200, 0}},
        BarCase{"RightMonitorRightEdge",
                std::nullopt,
                {5700, 900},
                {5750, 800},
                {5760 - 400, 672}}),
    [](const auto& info) { return info.param.name; });

TEST(PlacementTest, ErrorsOfTheToolbarPosition) {
  EXPECT_EQ(toolbar_position(std::nullopt, std::nullopt, Point{1, 1}, kBar,
                             TwoMonitors)
                .error()
                .text(),
            "no mouse press pos");
  EXPECT_EQ(toolbar_position(std::nullopt, Point{1, 1}, std::nullopt, kBar,
                             TwoMonitors)
                .error()
                .text(),
            "no mouse release pos");
  // The press is on a monitor and the release is not, so the error shows that the release point
  // picks the monitor.
  EXPECT_EQ(toolbar_position(std::nullopt, Point{1, 1}, Point{-5, -5}, kBar,
                             TwoMonitors)
                .error()
                .text(),
            "failed to get scale factor from point");
}

TEST(PlacementTest, TheFitToTheMonitorIsLogged) {
  tavelin::testing::LogLines logs;
  // On the scale-2 monitor, pushed back from its right edge.
  ASSERT_TRUE(toolbar_position(std::nullopt, Point{5700, 600}, Point{5750, 500},
                               kBar, TwoMonitors));
  // The logged position is the one before the fit: x = 5750 - 200 = 5550, y = 500 - 80 - 48 = 372.
  // The bar would end at 5950, past the monitor's edge at 5760.
  EXPECT_EQ(logs.With("check_and_fix_window_position, screen pos: (1920, 0), "
                      "screen_size: (3840, 2160), pos: (5550, 372), "
                      "release pos: (5750, 500)")
                .size(),
            1u);
  EXPECT_EQ(logs.With("window_size: (400, 80)").size(), 1u);
  EXPECT_EQ(logs.With("screen_rect: (1920 0 3840 2160), window_position: "
                      "(5550, 372), window_size: 400 80")
                .size(),
            1u);
}

// Answer 0 goes with a note that grows down from the bar, 1 with one that grows up, and 2 with a
// bar on no monitor. A note that does not fit is aligned with the monitor's edge, not the bar's:
// from y = 900 it would end at 1300, so it starts at 680, and the answer turns to 1.
TEST(PlacementTest, NoteWindowOnTheBarsEdge) {
  const WindowGeometry note{{0, 0}, 300, 400, 1.0};
  struct Case {
    Point bar;
    bool above;
    int answer;
    Point position;
  } cases[] = {
      {{100, 600}, true, 1, {100, 600 + 40 - 400}},  // bottom edges together
      {{100, 100}, true, 0, {100, 0}},               // would leave the top
      {{100, 100}, false, 0, {100, 100}},            // top edges together
      {{100, 900}, false, 1, {100, 1080 - 400}},     // would leave the bottom
      {{1800, 100}, false, 0, {1920 - 300, 100}},  // moved back from the right
      {{2000, 100}, false, 0, {2000, 100}},        // scale 2: 600 x 800
      {{2000, 1500}, false, 1, {2000, 2160 - 800}},
  };
  for (const Case& c : cases) {
    NotePlacement placed =
        note_position(c.bar, c.above, kBar, note, TwoMonitors);
    EXPECT_EQ(placed.answer, c.answer) << c.bar.x << "," << c.bar.y;
    // Guards the dereference below, as a placement may carry no position.
    ASSERT_TRUE(placed.position);
    EXPECT_EQ(*placed.position, c.position) << c.bar.x << "," << c.bar.y;
  }
  EXPECT_EQ(
      note_position(Point{-10, -10}, true, kBar, note, TwoMonitors).answer, 2);
}

TEST(PlacementTest, NotePlacementSaysWhatItMeasured) {
  tavelin::testing::LogLines lines;
  const WindowGeometry note{{0, 0}, 300, 400, 1.0};
  // A window whose size could not be read: not placed, answered downward.
  for (bool bar_read : {true, false}) {
    SCOPED_TRACE(bar_read ? "note unread" : "bar unread");
    NotePlacement placed = note_position(
        Point{100, 600}, true,
        bar_read ? std::optional<WindowGeometry>(kBar) : std::nullopt,
        bar_read ? std::nullopt : std::optional<WindowGeometry>(note),
        TwoMonitors);
    EXPECT_EQ(placed.answer, 0);
    EXPECT_FALSE(placed.position);
  }
  // Either unread window leads to the same message, hence two lines for two rounds, and the line
  // with the measurements is not written.
  EXPECT_EQ(lines.With("Failed to get bar pos").size(), 2u);
  EXPECT_TRUE(lines.With("bar pos (").empty());

  // On the scale-2 monitor, the scale-1 tool bar measures twice its size.
  const WindowGeometry half{{0, 0}, 200, 40, 1.0};
  (void)note_position(Point{2000, 100}, false, half, note, TwoMonitors);
  EXPECT_EQ(lines.With("bar pos (").size(), 1u);
  // Sizes are multiplied by the monitor's scale over the window's own, here 2 / 1, so 200 x 40
  // becomes 400 x 80.
  EXPECT_EQ(lines
                .With("bar pos (2000, 100), bar size: (400, 80), screen pos: "
                      "(1920, 0), screren size : (3840, 2160). launchbox "
                      "size: (600, 800), above: false , screen scale factor: "
                      "2 bar win factor: 1")
                .size(),
            1u)
      << lines.With("bar pos (")[0];
}

TEST(PlacementTest, ParametersPointsAndConversions) {
  base::json::JsonValue json;
  const std::string text =
      R"({"press_pos": {"x": 1, "y": 2}, "release_pos": {"x": "3", "y": 4},
          "select_rect": {"left": 1, "top": 2.5, "width": 3, "height": 4}, "target_time": 500})";
  ASSERT_EQ(json.ParseFromJson(text, text.size()), 0);
  std::optional<PickerPositionParams> params = read_position_params(json);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->press_pos, (Point{1, 2}));
  EXPECT_FALSE(params->release_pos);  // an unreadable member is absent
  ASSERT_TRUE(params->select_rect);
  EXPECT_EQ(params->select_rect->top, 2.5);
  EXPECT_EQ(params->target_time, 500u);
  // A readable time is not enough: with only an incomplete rectangle beside it, the whole result
  // is empty.
  const std::string none = R"({"target_time": 5, "select_rect": {"left": 1}})";
  ASSERT_EQ(json.ParseFromJson(none, none.size()), 0);
  EXPECT_FALSE(read_position_params(json));
  EXPECT_EQ(point_to_json(Point{-1, 2}).ToCompactString(), R"({"x":-1,"y":2})");

  // Converting NaN or an out-of-range double to an integer directly is undefined in C++, so these
  // inputs need fixed answers. In range, saturate_i32 cuts off the fraction, while round_i32 takes
  // halves away from zero.
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturate_i32(2.9), 2);
  EXPECT_EQ(round_i32(2.5), 3);
  EXPECT_EQ(round_i32(-2.5), -3);

  const WindowGeometry window{{10, 10}, 100, 50, 1.0};
  // Unlike the monitor ranges above, both ends count here: 10 + 100 = 110 is inside and 111 is
  // not.
  EXPECT_TRUE(point_in_window(window, Point{110, 60}));  // the corner counts
  EXPECT_FALSE(point_in_window(window, Point{111, 60}));
  EXPECT_FALSE(point_in_window(window, Point{9, 10}));
}

}  // namespace
}  // namespace tavelin::text_marker
