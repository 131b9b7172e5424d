// Test helpers for the video: reading the test pattern back out of a
// (decoded) picture, the receiving side of RFC 7741 as a peer reads it, and
// libvpx's decoder.
#pragma once

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "video/test_pattern.h"
#include "video/video_frame.h"

namespace vomrex::video::test {

// The mean of a square of `side` pixels of a plane around (x, y).
inline int PlaneMean(const uint8_t* plane,
                     int stride,
                     int width,
                     int height,
                     int x,
                     int y,
                     int side) {
  int sum = 0;
  int count = 0;
  for (int dy = -side / 2; dy <= side / 2; ++dy) {
    for (int dx = -side / 2; dx <= side / 2; ++dx) {
      const int px = x + dx;
      const int py = y + dy;
      if (px >= 0 && py >= 0 && px < width && py < height) {
        sum += plane[static_cast<size_t>(py) * stride + px];
        ++count;
      }
    }
  }
  return count == 0 ? 0 : sum / count;
}

// The frame number the digits show, or -1 when a digit reads as none.
inline int64_t ReadCounter(const VideoFrame& frame) {
  const TestPatternLayout l = LayoutTestPattern(frame.width, frame.height);
  int64_t number = 0;
  for (int i = 0; i < kTestPatternDigits; ++i) {
    uint8_t lit = 0;
    for (int segment = 0; segment < 7; ++segment) {
      const auto [sx, sy] = SegmentCentre(l, segment);
      const int luma =
          PlaneMean(frame.y(), frame.y_stride(), frame.width, frame.height,
                    l.digit_left + i * l.digit_pitch + sx, l.digit_top + sy, 1);
      if (luma > 128) {
        lit |= static_cast<uint8_t>(1 << segment);
      }
    }
    int digit = -1;
    for (int d = 0; d < 10; ++d) {
      if (SevenSegmentsOf(d) == lit) {
        digit = d;
      }
    }
    if (digit < 0) {
      return -1;
    }
    number = number * 10 + digit;
  }
  return number;
}

// Whether the bars of frame `number` are where and as they should be: at
// the middle of each bar's run along the middle row, within `tolerance` on
// every plane.
inline ::testing::AssertionResult BarsMatch(const VideoFrame& frame,
                                            uint64_t number,
                                            int tolerance) {
  const TestPatternLayout l = LayoutTestPattern(frame.width, frame.height);
  const int y = l.bars_height / 2;
  const int bar_width = frame.width / kTestPatternBars;
  int checked = 0;
  for (int x = bar_width / 4; x < frame.width; x += bar_width / 4) {
    // Only points well inside one bar: the same bar a few pixels either side.
    const int bar = TestPatternBarAt(x, number, frame.width);
    const int margin = std::max(4, bar_width / 8);
    if (x < margin || x + margin >= frame.width ||
        TestPatternBarAt(x - margin, number, frame.width) != bar ||
        TestPatternBarAt(x + margin, number, frame.width) != bar) {
      continue;
    }
    const Yuv want = TestPatternBarColour(bar);
    const int got_y = PlaneMean(frame.y(), frame.y_stride(), frame.width,
                                frame.height, x, y, 3);
    const int got_u = PlaneMean(
        frame.u(), frame.uv_stride(), VideoFrame::ChromaWidth(frame.width),
        VideoFrame::ChromaHeight(frame.height), x / 2, y / 2, 1);
    const int got_v = PlaneMean(
        frame.v(), frame.uv_stride(), VideoFrame::ChromaWidth(frame.width),
        VideoFrame::ChromaHeight(frame.height), x / 2, y / 2, 1);
    if (std::abs(got_y - want.y) > tolerance ||
        std::abs(got_u - want.u) > tolerance ||
        std::abs(got_v - want.v) > tolerance) {
      return ::testing::AssertionFailure()
             << "bar " << bar << " at x " << x << ": " << got_y << "/" << got_u
             << "/" << got_v << ", wants " << int{want.y} << "/" << int{want.u}
             << "/" << int{want.v};
    }
    ++checked;
  }
  if (checked < kTestPatternBars) {
    return ::testing::AssertionFailure() << "only " << checked << " points";
  }
  return ::testing::AssertionSuccess();
}

// The VP8 payload descriptor of RFC 7741 4.2, read as a receiver does.
struct Descriptor {
  bool extended = false;
  bool non_reference = false;
  bool start = false;
  int partition = 0;
  std::optional<uint16_t> picture_id;
  int picture_id_bits = 0;
  size_t size = 0;  // bytes of descriptor before the VP8 data
};

inline std::optional<Descriptor> ParseDescriptor(std::span<const uint8_t> p) {
  if (p.empty()) {
    return std::nullopt;
  }
  Descriptor d;
  d.extended = (p[0] & 0x80) != 0;
  d.non_reference = (p[0] & 0x20) != 0;
  d.start = (p[0] & 0x10) != 0;
  d.partition = p[0] & 0x07;
  size_t at = 1;
  if (d.extended) {
    if (p.size() < 2) {
      return std::nullopt;
    }
    const uint8_t x = p[1];
    at = 2;
    if (x & 0x80) {  // I
      if (p.size() < at + 1) {
        return std::nullopt;
      }
      if (p[at] & 0x80) {
        if (p.size() < at + 2) {
          return std::nullopt;
        }
        d.picture_id = static_cast<uint16_t>(((p[at] & 0x7f) << 8) | p[at + 1]);
        d.picture_id_bits = 15;
        at += 2;
      } else {
        d.picture_id = p[at] & 0x7f;
        d.picture_id_bits = 7;
        at += 1;
      }
    }
    if (x & 0x40) {  // L
      ++at;
    }
    if (x & 0x30) {  // T or K
      ++at;
    }
  }
  if (at > p.size()) {
    return std::nullopt;
  }
  d.size = at;
  return d;
}

// A key frame's size from its VP8 payload header (RFC 7741 4.3), or none
// for an inter frame or a header that is not one.
struct KeyFrameSize {
  int width;
  int height;
};
inline std::optional<KeyFrameSize> KeyFrameHeader(
    std::span<const uint8_t> vp8) {
  if (vp8.size() < 10 || (vp8[0] & 0x01) != 0 || vp8[3] != 0x9d ||
      vp8[4] != 0x01 || vp8[5] != 0x2a) {
    return std::nullopt;
  }
  return KeyFrameSize{(vp8[6] | (vp8[7] << 8)) & 0x3fff,
                      (vp8[8] | (vp8[9] << 8)) & 0x3fff};
}

// libvpx's VP8 decoder, for what the tests sent.
class Decoder {
 public:
  Decoder() {
    ok_ = vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), nullptr, 0) ==
          VPX_CODEC_OK;
  }
  ~Decoder() {
    if (ok_) {
      vpx_codec_destroy(&codec_);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The picture of one compressed frame, packed as a VideoFrame.
  std::optional<VideoFrame> Decode(std::span<const uint8_t> frame) {
    if (!ok_ || vpx_codec_decode(&codec_, frame.data(),
                                 static_cast<unsigned>(frame.size()), nullptr,
                                 0) != VPX_CODEC_OK) {
      return std::nullopt;
    }
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(&codec_, &iter);
    if (image == nullptr) {
      return std::nullopt;
    }
    VideoFrame out;
    out.Resize(static_cast<int>(image->d_w), static_cast<int>(image->d_h));
    auto copy = [](const uint8_t* from, int stride, uint8_t* to, int width,
                   int height) {
      for (int row = 0; row < height; ++row) {
        std::memcpy(to + static_cast<size_t>(row) * width,
                    from + static_cast<size_t>(row) * stride,
                    static_cast<size_t>(width));
      }
    };
    copy(image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y], out.y(),
         out.width, out.height);
    const int cw = VideoFrame::ChromaWidth(out.width);
    const int ch = VideoFrame::ChromaHeight(out.height);
    copy(image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U], out.u(), cw,
         ch);
    copy(image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], out.v(), cw,
         ch);
    return out;
  }

 private:
  vpx_codec_ctx_t codec_{};
  bool ok_ = false;
};

}  // namespace vomrex::video::test
