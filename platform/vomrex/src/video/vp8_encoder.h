// VP8 of a video send stream, by libvpx: real time (no look-ahead, every
// frame out as it comes in), constant bitrate, error resilient (a lost frame
// spoils the pictures up to the next key frame only), one token partition,
// a key frame at least every ten seconds and whenever asked for.
//
// It takes raw I420 frames and gives the compressed frame, so that a
// benchmark can time it alone on the same frames the camera makes.
//
// Threads: one at a time; the send stream calls it on its encoder thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "video/video_frame.h"

struct vpx_codec_ctx;

namespace vomrex::video {

struct Vp8EncoderSettings {
  int width = 1280;
  int height = 720;
  int fps = 30;
  // 0: DefaultVideoBitrateKbps of the size and rate.
  int bitrate_kbps = 0;
};

// About 1.5 Mbit/s at 1280 × 720 and 30 frames a second, in proportion to
// the pixels a second for other sizes, within 150 to 4000 kbit/s.
int DefaultVideoBitrateKbps(int width, int height, int fps);

struct EncodedVideoFrame {
  std::vector<uint8_t> data;
  bool key = false;
};

class Vp8Encoder {
 public:
  // Null when libvpx refuses the settings (a size below 16 or above 16383).
  static std::unique_ptr<Vp8Encoder> Create(const Vp8EncoderSettings& settings);
  ~Vp8Encoder();
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  const Vp8EncoderSettings& settings() const { return settings_; }

  // One frame of the encoder's size; `pts` in 90 kHz units, rising from
  // frame to frame. Nothing when the frame is of another size, or when the
  // rate control dropped it or libvpx failed (logged).
  std::optional<EncodedVideoFrame> Encode(const VideoFrame& frame,
                                          int64_t pts,
                                          bool force_key);

 private:
  Vp8Encoder(const Vp8EncoderSettings& settings, vpx_codec_ctx* codec);

  Vp8EncoderSettings settings_;
  vpx_codec_ctx* codec_;
  int64_t last_pts_ = -1;
};

}  // namespace vomrex::video
