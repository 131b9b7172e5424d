// The test-pattern camera's picture: eight colour bars (white, yellow,
// cyan, green, magenta, red, blue, black; full-intensity BT.601 studio
// range) over the top three quarters, moving left a few pixels a frame and
// round again, and below them a black band with the frame number in six
// seven-segment digits, white. Anyone who decodes a frame can tell the bars
// by their colours and the frame by its number.
//
// Threads: none of its own; the functions hold no state.
#pragma once

#include <array>
#include <cstdint>

#include "video/video_frame.h"

namespace vomrex::video {

inline constexpr int kTestPatternBars = 8;
inline constexpr int kTestPatternDigits = 6;

struct Yuv {
  uint8_t y;
  uint8_t u;
  uint8_t v;
};

// The colour of bar `index` (0 white .. 7 black).
Yuv TestPatternBarColour(int index);

// Where the pattern puts its parts in a picture of `width` × `height`.
struct TestPatternLayout {
  int bars_height = 0;      // rows 0 .. bars_height - 1 are the bars
  int shift_per_frame = 0;  // pixels the bars move left each frame
  // The digits, most significant first: the top left corner of digit i is
  // (digit_left + i * digit_pitch, digit_top).
  int digit_left = 0;
  int digit_top = 0;
  int digit_pitch = 0;
  int digit_width = 0;
  int digit_height = 0;
  int stroke = 0;  // a segment's thickness
};
TestPatternLayout LayoutTestPattern(int width, int height);

// The bar seen at column `x` of frame `number`.
int TestPatternBarAt(int x, uint64_t number, int width);

// Segments a to g of a digit, as the bits 0 to 6 (a top, b top right,
// c bottom right, d bottom, e bottom left, f top left, g middle).
uint8_t SevenSegmentsOf(int digit);
// The centre of segment `segment` (0 = a .. 6 = g) of a digit whose top
// left corner is (0, 0), in the layout's sizes.
std::array<int, 2> SegmentCentre(const TestPatternLayout& layout, int segment);

// Draws frame `number` into `frame`, which has its size set already (at
// least 16 × 16).
void DrawTestPattern(uint64_t number, VideoFrame* frame);

}  // namespace vomrex::video
