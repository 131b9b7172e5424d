// The test pattern as a decoder's reader sees it: the bars' colours where
// they should be, moving, and the frame number in the digits.
#include "video/test_pattern.h"

#include <gtest/gtest.h>

#include <set>

#include "video/video_test_util.h"

namespace vomrex::video {
namespace {

TEST(TestPatternTest, ShowsTheBarsAndTheNumberAtEverySize) {
  const struct {
    int width;
    int height;
  } sizes[] = {{1280, 720}, {640, 360}, {320, 240}, {161, 121}, {480, 640}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    VideoFrame frame;
    frame.Resize(size.width, size.height);
    ASSERT_EQ(frame.data.size(),
              static_cast<size_t>(size.width) * size.height +
                  2 * static_cast<size_t>((size.width + 1) / 2) *
                      ((size.height + 1) / 2));
    for (uint64_t number : {0ull, 7ull, 123456ull, 1234567ull}) {
      SCOPED_TRACE(number);
      DrawTestPattern(number, &frame);
      EXPECT_TRUE(test::BarsMatch(frame, number, 0));
      // Six digits: the number modulo a million.
      EXPECT_EQ(test::ReadCounter(frame),
                static_cast<int64_t>(number % 1000000));
    }
  }
}

// Every colour is there in one row, and the bars move from frame to frame.
TEST(TestPatternTest, TheBarsMove) {
  VideoFrame frame;
  frame.Resize(640, 360);
  std::set<int> colours;
  DrawTestPattern(0, &frame);
  const std::vector<uint8_t> first(frame.y(), frame.y() + frame.width);
  for (int x = 0; x < frame.width; ++x) {
    colours.insert(frame.y()[x]);
  }
  EXPECT_EQ(colours.size(), static_cast<size_t>(kTestPatternBars));
  DrawTestPattern(1, &frame);
  const std::vector<uint8_t> second(frame.y(), frame.y() + frame.width);
  EXPECT_NE(first, second);
  // Left by the layout's shift: what was at x + shift is at x now.
  const int shift = LayoutTestPattern(640, 360).shift_per_frame;
  for (int x = 0; x + shift < frame.width; ++x) {
    ASSERT_EQ(second[static_cast<size_t>(x)],
              first[static_cast<size_t>(x + shift)])
        << x;
  }
}

}  // namespace
}  // namespace vomrex::video
