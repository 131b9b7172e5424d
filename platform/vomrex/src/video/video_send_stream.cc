#include "video/video_send_stream.h"

#include <chrono>
#include <utility>

#include "layer_log_line.h"

namespace vomrex::video {
namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VideoSendStream::VideoSendStream(VideoSendConfig config,
                                 SendPacket send,
                                 VideoSendCounts* counts,
                                 std::optional<VideoRtpPosition> resume)
    : config_(std::move(config)),
      send_(std::move(send)),
      counts_(counts),
      packetizer_(
          resume ? Vp8RtpPacketizer(config_.ssrc, *resume)
                 : Vp8RtpPacketizer(config_.ssrc, &media::SystemRandom32)) {
  thread_ = std::thread(&VideoSendStream::Run, this);
  subscription_ = SubscribeCamera(
      config_.camera,
      [this, camera = camera_.load()](std::shared_ptr<const VideoFrame> frame) {
        OnFrame(frame, camera);
      });
}

VideoSendStream::~VideoSendStream() {
  Stop();
}

void VideoSendStream::Stop() {
  // No frame arrives after this, then the encoder ends.
  subscription_.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void VideoSendStream::SetCamera(const std::string& camera) {
  if (camera == config_.camera) {
    return;
  }
  config_.camera = camera;
  subscription_.reset();
  // A frame of the camera before that the encoder thread has taken already
  // is dropped there: the key request of the switch must not go to it, or
  // a new camera of the same size would start on a delta frame.
  const uint64_t next = camera_.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.reset();
  }
  subscription_ = SubscribeCamera(
      camera, [this, next](std::shared_ptr<const VideoFrame> frame) {
        OnFrame(frame, next);
      });
}

void VideoSendStream::RequestKeyFrame() {
  if (!sending_requested_key_) {
    key_requested_ = true;
  }
}

void VideoSendStream::OnFrame(std::shared_ptr<const VideoFrame> frame,
                              uint64_t camera) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(frame);
    pending_camera_ = camera;
  }
  cv_.notify_one();
}

void VideoSendStream::Run() {
  for (;;) {
    std::shared_ptr<const VideoFrame> frame;
    uint64_t camera = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || pending_ != nullptr; });
      if (stopping_) {
        return;
      }
      frame = std::move(pending_);
      camera = pending_camera_;
    }
    if (camera != camera_.load()) {
      continue;
    }
    Send(*frame, camera);
  }
}

void VideoSendStream::Send(const VideoFrame& frame, uint64_t camera) {
  if (encoder_ == nullptr || encoder_->settings().width != frame.width ||
      encoder_->settings().height != frame.height ||
      encoder_->settings().fps != frame.fps) {
    Vp8EncoderSettings settings;
    settings.width = frame.width;
    settings.height = frame.height;
    settings.fps = frame.fps;
    encoder_ = Vp8Encoder::Create(settings);
    if (encoder_ == nullptr) {
      return;
    }
    VOMREX_LOG(6) << "[vomrex video] " << config_.id << ": VP8 at "
                  << frame.width << "x" << frame.height << ", "
                  << encoder_->settings().bitrate_kbps << " kbit/s";
  }
  if (!first_capture_us_) {
    first_capture_us_ = frame.capture_us;
  }
  const int64_t since = frame.capture_us - *first_capture_us_;
  const int64_t pts = since * kVideoClockRate / 1000000;
  bool key = key_requested_.exchange(false);
  if (camera != sent_camera_) {
    sent_camera_ = camera;
    key = true;
  }
  sending_requested_key_ = key;
  std::optional<EncodedVideoFrame> encoded = encoder_->Encode(frame, pts, key);
  if (encoded) {
    std::vector<std::vector<uint8_t>> packets;
    {
      std::lock_guard<std::mutex> lock(rtp_mu_);
      const uint32_t timestamp =
          packetizer_.first_timestamp() + static_cast<uint32_t>(pts);
      packets = packetizer_.Packetize(encoded->data, timestamp);
      last_frame_us_ = NowUs();
    }
    for (std::vector<uint8_t>& packet : packets) {
      send_(std::move(packet));
    }
    ++counts_->frames;
    if (encoded->key) {
      ++counts_->key_frames;
    }
  } else if (key) {
    // Not coded after all: the next frame is the key frame.
    key_requested_ = true;
  }
  sending_requested_key_ = false;
}

media::SenderInfo VideoSendStream::Sender(uint64_t now_ntp) {
  std::lock_guard<std::mutex> lock(rtp_mu_);
  media::SenderInfo info;
  info.ntp_time = now_ntp;
  info.rtp_timestamp =
      packetizer_.sent_any()
          ? packetizer_.last_timestamp() +
                static_cast<uint32_t>((NowUs() - last_frame_us_) *
                                      kVideoClockRate / 1000000)
          : packetizer_.first_timestamp();
  info.packet_count = packetizer_.packet_count();
  info.octet_count = packetizer_.octet_count();
  return info;
}

VideoRtpPosition VideoSendStream::Position() {
  std::lock_guard<std::mutex> lock(rtp_mu_);
  return packetizer_.position();
}

}  // namespace vomrex::video
