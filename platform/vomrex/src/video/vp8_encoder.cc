#include "video/vp8_encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

#include "layer_log_line.h"

namespace vomrex::video {
namespace {

constexpr int kReferencePixelsPerSecond = 1280 * 720 * 30;
constexpr int kReferenceKbps = 1500;
// What a key frame may take of the rate buffer, in percent of a frame's
// share (half the 600 ms buffer, as a real-time sender keeps it).
constexpr unsigned kMaxIntraPercent = 900;
constexpr int kKeyFrameSeconds = 10;
// Speed over quality, as a call wants it (-16 fastest .. -1; negative:
// real time, adapting to the time the machine takes).
constexpr int kCpuUsed = -6;

}  // namespace

int DefaultVideoBitrateKbps(int width, int height, int fps) {
  const int64_t pixels_per_second =
      static_cast<int64_t>(width) * height * std::max(1, fps);
  const int64_t kbps =
      pixels_per_second * kReferenceKbps / kReferencePixelsPerSecond;
  return static_cast<int>(std::clamp<int64_t>(kbps, 150, 4000));
}

std::unique_ptr<Vp8Encoder> Vp8Encoder::Create(
    const Vp8EncoderSettings& wanted) {
  Vp8EncoderSettings settings = wanted;
  settings.fps = std::clamp(settings.fps, 1, 120);
  if (settings.bitrate_kbps <= 0) {
    settings.bitrate_kbps =
        DefaultVideoBitrateKbps(settings.width, settings.height, settings.fps);
  }
  if (settings.width < 16 || settings.height < 16 || settings.width > 16383 ||
      settings.height > 16383) {
    VOMREX_LOG(3) << "[vomrex video] no encoder for " << settings.width << "x"
                  << settings.height;
    return nullptr;
  }
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) !=
      VPX_CODEC_OK) {
    return nullptr;
  }
  cfg.g_w = static_cast<unsigned>(settings.width);
  cfg.g_h = static_cast<unsigned>(settings.height);
  cfg.g_timebase = {1, 90000};
  cfg.g_threads = settings.width * settings.height >= 1280 * 720 ? 2 : 1;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.g_lag_in_frames = 0;
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = static_cast<unsigned>(settings.bitrate_kbps);
  cfg.rc_min_quantizer = 2;
  cfg.rc_max_quantizer = 56;
  cfg.rc_undershoot_pct = 100;
  cfg.rc_overshoot_pct = 15;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.rc_buf_sz = 1000;
  // Every frame is coded: a dropped frame would be a gap in the pictures
  // the peer counts.
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = static_cast<unsigned>(settings.fps * kKeyFrameSeconds);

  auto* codec = new vpx_codec_ctx_t;
  if (vpx_codec_enc_init(codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    VOMREX_LOG(3) << "[vomrex video] the VP8 encoder refused " << settings.width
                  << "x" << settings.height << ": " << vpx_codec_error(codec);
    delete codec;
    return nullptr;
  }
  vpx_codec_control(codec, VP8E_SET_CPUUSED, kCpuUsed);
  vpx_codec_control(codec, VP8E_SET_NOISE_SENSITIVITY, 0u);
  vpx_codec_control(codec, VP8E_SET_STATIC_THRESHOLD, 1u);
  vpx_codec_control(codec, VP8E_SET_TOKEN_PARTITIONS,
                    static_cast<int>(VP8_ONE_TOKENPARTITION));
  vpx_codec_control(codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, kMaxIntraPercent);
  return std::unique_ptr<Vp8Encoder>(new Vp8Encoder(settings, codec));
}

Vp8Encoder::Vp8Encoder(const Vp8EncoderSettings& settings, vpx_codec_ctx* codec)
    : settings_(settings), codec_(codec) {}

Vp8Encoder::~Vp8Encoder() {
  vpx_codec_destroy(codec_);
  delete codec_;
}

std::optional<EncodedVideoFrame> Vp8Encoder::Encode(const VideoFrame& frame,
                                                    int64_t pts,
                                                    bool force_key) {
  if (frame.width != settings_.width || frame.height != settings_.height ||
      frame.data.size() < VideoFrame::SizeOf(frame.width, frame.height)) {
    return std::nullopt;
  }
  // libvpx wants rising time stamps; a camera's clock that stands still
  // moves on by a tick.
  if (pts <= last_pts_) {
    pts = last_pts_ + 1;
  }
  const int64_t duration =
      last_pts_ < 0 ? 90000 / settings_.fps : pts - last_pts_;
  last_pts_ = pts;

  vpx_image_t image;
  if (vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(frame.width),
                   static_cast<unsigned>(frame.height), 1,
                   const_cast<uint8_t*>(frame.y())) == nullptr) {
    return std::nullopt;
  }
  // The frame's own planes: its chroma is rounded up for odd sizes.
  image.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(frame.y());
  image.planes[VPX_PLANE_U] = const_cast<uint8_t*>(frame.u());
  image.planes[VPX_PLANE_V] = const_cast<uint8_t*>(frame.v());
  image.stride[VPX_PLANE_Y] = frame.y_stride();
  image.stride[VPX_PLANE_U] = frame.uv_stride();
  image.stride[VPX_PLANE_V] = frame.uv_stride();

  const vpx_codec_err_t result = vpx_codec_encode(
      codec_, &image, pts, static_cast<unsigned long>(duration),
      force_key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  if (result != VPX_CODEC_OK) {
    VOMREX_LOG(3) << "[vomrex video] encoding failed: "
                  << vpx_codec_error(codec_);
    return std::nullopt;
  }
  EncodedVideoFrame out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet =
             vpx_codec_get_cx_data(codec_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) {
      continue;
    }
    const auto* bytes = static_cast<const uint8_t*>(packet->data.frame.buf);
    out.data.insert(out.data.end(), bytes, bytes + packet->data.frame.sz);
    out.key = out.key || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
  }
  if (out.data.empty()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vomrex::video
