#include "video/test_pattern.h"

#include <algorithm>
#include <cstring>

namespace vomrex::video {
namespace {

constexpr Yuv kBars[kTestPatternBars] = {
    {235, 128, 128},  // white
    {210, 16, 146},   // yellow
    {170, 166, 16},   // cyan
    {145, 54, 34},    // green
    {106, 202, 222},  // magenta
    {81, 90, 240},    // red
    {41, 240, 110},   // blue
    {16, 128, 128},   // black
};
constexpr Yuv kBlack = {16, 128, 128};
constexpr uint8_t kWhiteLuma = 235;

// About a picture's width every eight seconds at 30 frames a second.
int ShiftPerFrame(int width) {
  return std::max(1, width / 240);
}

// A rectangle of white luma, clipped to the picture (the band under the
// digits is neutral already, so chroma stays as it is).
void FillLuma(VideoFrame* frame, int x, int y, int w, int h) {
  const int x0 = std::clamp(x, 0, frame->width);
  const int x1 = std::clamp(x + w, 0, frame->width);
  const int y0 = std::clamp(y, 0, frame->height);
  const int y1 = std::clamp(y + h, 0, frame->height);
  for (int row = y0; row < y1; ++row) {
    std::memset(frame->y() + static_cast<size_t>(row) * frame->y_stride() + x0,
                kWhiteLuma, static_cast<size_t>(std::max(0, x1 - x0)));
  }
}

}  // namespace

Yuv TestPatternBarColour(int index) {
  return kBars[((index % kTestPatternBars) + kTestPatternBars) %
               kTestPatternBars];
}

TestPatternLayout LayoutTestPattern(int width, int height) {
  TestPatternLayout l;
  // Even, so that the chroma rows split where the luma rows do.
  l.bars_height = (height * 3 / 4) & ~1;
  l.shift_per_frame = ShiftPerFrame(width);
  const int band = height - l.bars_height;
  l.digit_height = std::max(7, band * 3 / 5);
  l.digit_width = std::max(4, l.digit_height / 2);
  l.stroke = std::max(2, l.digit_height / 10);
  l.digit_pitch = l.digit_width + std::max(2, l.digit_width / 2);
  l.digit_top = l.bars_height + (band - l.digit_height) / 2;
  l.digit_left = std::max(1, band / 5);
  return l;
}

int TestPatternBarAt(int x, uint64_t number, int width) {
  const int shift =
      static_cast<int>((number * static_cast<uint64_t>(ShiftPerFrame(width))) %
                       static_cast<uint64_t>(width));
  const int at = (x + shift) % width;
  return static_cast<int>(static_cast<int64_t>(at) * kTestPatternBars / width);
}

uint8_t SevenSegmentsOf(int digit) {
  static constexpr uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66,
                                            0x6d, 0x7d, 0x07, 0x7f, 0x6f};
  return kSegments[((digit % 10) + 10) % 10];
}

std::array<int, 2> SegmentCentre(const TestPatternLayout& l, int segment) {
  const int w = l.digit_width;
  const int h = l.digit_height;
  const int t = l.stroke;
  switch (segment) {
    case 0:
      return {w / 2, t / 2};
    case 1:
      return {w - t / 2 - 1, h / 4};
    case 2:
      return {w - t / 2 - 1, h * 3 / 4};
    case 3:
      return {w / 2, h - t / 2 - 1};
    case 4:
      return {t / 2, h * 3 / 4};
    case 5:
      return {t / 2, h / 4};
    default:
      return {w / 2, h / 2};
  }
}

void DrawTestPattern(uint64_t number, VideoFrame* frame) {
  const int width = frame->width;
  const int height = frame->height;
  const TestPatternLayout l = LayoutTestPattern(width, height);
  const int cw = VideoFrame::ChromaWidth(width);
  const int ch = VideoFrame::ChromaHeight(height);

  // One row of each plane for the bars, copied down.
  std::vector<uint8_t> luma(static_cast<size_t>(width));
  std::vector<uint8_t> cb(static_cast<size_t>(cw));
  std::vector<uint8_t> cr(static_cast<size_t>(cw));
  for (int x = 0; x < width; ++x) {
    luma[static_cast<size_t>(x)] = kBars[TestPatternBarAt(x, number, width)].y;
  }
  for (int x = 0; x < cw; ++x) {
    const Yuv c =
        kBars[TestPatternBarAt(std::min(2 * x, width - 1), number, width)];
    cb[static_cast<size_t>(x)] = c.u;
    cr[static_cast<size_t>(x)] = c.v;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* out = frame->y() + static_cast<size_t>(row) * frame->y_stride();
    if (row < l.bars_height) {
      std::memcpy(out, luma.data(), luma.size());
    } else {
      std::memset(out, kBlack.y, static_cast<size_t>(width));
    }
  }
  for (int row = 0; row < ch; ++row) {
    uint8_t* u = frame->u() + static_cast<size_t>(row) * frame->uv_stride();
    uint8_t* v = frame->v() + static_cast<size_t>(row) * frame->uv_stride();
    if (2 * row < l.bars_height) {
      std::memcpy(u, cb.data(), cb.size());
      std::memcpy(v, cr.data(), cr.size());
    } else {
      std::memset(u, kBlack.u, static_cast<size_t>(cw));
      std::memset(v, kBlack.v, static_cast<size_t>(cw));
    }
  }

  // The number, seven segments a digit.
  uint64_t rest = number;
  for (int i = kTestPatternDigits - 1; i >= 0; --i) {
    const int digit = static_cast<int>(rest % 10);
    rest /= 10;
    const int x = l.digit_left + i * l.digit_pitch;
    const int y = l.digit_top;
    const int w = l.digit_width;
    const int h = l.digit_height;
    const int t = l.stroke;
    const int half = h / 2;
    const uint8_t on = SevenSegmentsOf(digit);
    if (on & 0x01)
      FillLuma(frame, x, y, w, t);  // a
    if (on & 0x02)
      FillLuma(frame, x + w - t, y, t, half);  // b
    if (on & 0x04)
      FillLuma(frame, x + w - t, y + half, t, h - half);  // c
    if (on & 0x08)
      FillLuma(frame, x, y + h - t, w, t);  // d
    if (on & 0x10)
      FillLuma(frame, x, y + half, t, h - half);  // e
    if (on & 0x20)
      FillLuma(frame, x, y, t, half);  // f
    if (on & 0x40)
      FillLuma(frame, x, y + half - t / 2, w, t);  // g
  }
}

}  // namespace vomrex::video
