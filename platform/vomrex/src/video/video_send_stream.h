// One of the caller's video streams on its way out (PROTOCOL.md, "Video"):
// the frames of its input camera, VP8-encoded (vp8_encoder.h) and cut into
// RTP packets (vp8_rtp.h), handed to the media leg, which protects and
// sends them. A frame that comes while the last one is still being encoded
// takes its place (the newest picture wins; a slow machine sends fewer
// frames, never late ones). A key frame comes first, after a change of
// camera or size, and after the peer's picture loss indication.
//
// Threads: made, reconfigured and destroyed on the session's media thread;
// the camera's frames arrive on its capture thread; encoding and sending on
// the stream's own encoder thread; RequestKeyFrame, Sender, Position and the
// counts on any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/rtp.h"
#include "video/cameras.h"
#include "video/vp8_encoder.h"
#include "video/vp8_rtp.h"

namespace vomrex::video {

// What a session's video streams sent, counted by each as it goes.
struct VideoSendCounts {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> key_frames{0};
};

struct VideoSendConfig {
  std::string id;
  uint32_t ssrc = 0;
  std::string camera;  // the input's name; may be no camera (then no frames)
};

class VideoSendStream {
 public:
  // Takes one RTP packet to the network (protected there).
  using SendPacket = std::function<void(std::vector<uint8_t>)>;

  // `resume`: where an earlier stream of the same SSRC on this leg stopped.
  // `counts` outlives the stream.
  VideoSendStream(VideoSendConfig config,
                  SendPacket send,
                  VideoSendCounts* counts,
                  std::optional<VideoRtpPosition> resume);
  ~VideoSendStream();
  VideoSendStream(const VideoSendStream&) = delete;
  VideoSendStream& operator=(const VideoSendStream&) = delete;

  const VideoSendConfig& config() const { return config_; }

  // Another input camera: its frames from now on, a key frame first.
  void SetCamera(const std::string& camera);

  // The peer's PLI: the next frame encoded is a key frame. While a key
  // frame asked for is being encoded and sent, more asks change nothing.
  void RequestKeyFrame();

  // Ends the stream: no frame is taken after it, and the one being encoded
  // has been sent when it returns, so that Position is where the stream
  // stopped. Again (and the destructor) does nothing more.
  void Stop();

  // The sender information of this stream's SR at `now_ntp`.
  media::SenderInfo Sender(uint64_t now_ntp);
  // Where the numbering stands, for a later stream of the same SSRC.
  VideoRtpPosition Position();

 private:
  void OnFrame(std::shared_ptr<const VideoFrame> frame, uint64_t camera);
  void Run();
  void Send(const VideoFrame& frame, uint64_t camera);

  VideoSendConfig config_;  // media thread
  SendPacket send_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const VideoFrame> pending_;
  uint64_t pending_camera_ = 0;  // the camera of pending_, as counted below
  bool stopping_ = false;
  // Counts the input cameras: a frame of one before is not sent, and the
  // first frame of a new one is a key frame. Counted on the media thread.
  std::atomic<uint64_t> camera_{1};
  uint64_t sent_camera_ = 0;  // encoder thread only

  std::atomic<bool> key_requested_{true};
  std::atomic<bool> sending_requested_key_{false};
  VideoSendCounts* counts_;

  // Encoder thread only.
  std::unique_ptr<Vp8Encoder> encoder_;
  std::optional<int64_t> first_capture_us_;

  // The numbering, also read for the reports.
  std::mutex rtp_mu_;
  Vp8RtpPacketizer packetizer_;
  int64_t last_frame_us_ = 0;  // steady clock, when the last frame went

  std::unique_ptr<CameraSubscription> subscription_;  // media thread
  std::thread thread_;
};

}  // namespace vomrex::video
