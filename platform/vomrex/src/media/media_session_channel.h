// One joined channel's media leg (media_session.h says what the leg does):
// its socket with RTP and RTCP, SRTP both ways, the caller's send streams,
// the server's streams received and played, and the receive time-out. The
// hub (media_hub.cc) starts one per joined channel and ends it as the
// channel is left.
//
// Threads: the session has a media thread of its own (Loop) for the socket,
// the 20 ms playout, the RTCP reports, the streams fed by external devices
// and every change to its streams; the public calls may come from any
// thread and hand their work to it (Post). Its loop, receive side and
// reports are in media_session.cc, the reading of the caller's streams and
// their reconciling in media_session_streams.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/sound_devices.h"
#include "media/media_send_stream.h"
#include "media/media_session.h"
#include "media/media_session_receive.h"
#include "media/srtp_session.h"
#include "media/udp_socket.h"
#include "transport/ws_transport.h"
#include "video/video_send_stream.h"

namespace vomrex::media {

// One joined channel's media leg.
class Session {
 public:
  static std::shared_ptr<Session> Start(
      const std::string& channel,
      const internal::transport::MediaLeg& leg,
      std::shared_ptr<devices::SoundDevices> devices);
  ~Session();

  // The records of the session as it ends (any thread).
  void RaiseLeaveRecords() const;
  bool SameLeg(const internal::transport::MediaLeg& leg) const;

  // Runs `task` on the media thread.
  void Post(std::function<void()> task);
  void RequestReconcile(bool restart_capture = false);
  void AddServerStream(const std::string& id, uint32_t ssrc, int channels);
  void RemoveServerStream(const std::string& id);

  // 48 kHz mono the caller fed into an external device: queued for every
  // send stream it is the input of, taken 20 ms a tick. A caller that runs
  // ahead loses its oldest samples past the bound.
  void FeedExternal(const std::string& device,
                    const std::vector<int16_t>& samples);
  MediaSessionCounters Counters() const;

 private:
  using Clock = std::chrono::steady_clock;

  Session(std::string channel,
          internal::transport::MediaLeg leg,
          std::shared_ptr<devices::SoundDevices> devices,
          std::unique_ptr<UdpSocket> socket,
          std::unique_ptr<SrtpSession> send,
          std::unique_ptr<SrtpSession> receive,
          int wake);
  void Wake();
  void Loop();
  void RunTasks();
  void OnDatagram(std::vector<uint8_t>* packet);

  // ---- The receive time-out (media_session.cc says how it watches)

  // The caller's streams that send on this leg now.
  std::vector<std::string> SendingIds() const;
  void Heard(bool report);
  void WatchReceive(Clock::time_point now);
  bool Unprotected(SrtpResult result);
  void OnRtcp(std::span<const uint8_t> packet);
  void Tick();

  // The microphones' echo cancellers learn how far behind the speaker's
  // frames their echo comes: the longest of this leg's ways out.
  void TellStreamDelays();
  devices::PlaybackStream* PlaybackFor(const std::string& speaker);
  void SendReports();

  // Where a server stream plays: nowhere while the caller has disabled it
  // (it is received and decoded all the same, so that it plays on in step
  // once enabled), else its own output's first speaker route, else the
  // channel's; null for nowhere.
  std::optional<std::string> SpeakerOf(const std::string& id);

  // The caller's audio streams that send now, as the registry says: type
  // 1, not reliable, enabled, and fed by a microphone or an external device
  // (the first input that is one of them; the rest is not audio of ours).
  // SSRCs follow the join's in the order the audio streams were added, as
  // the transport announces them.
  std::vector<session::SendConfig> WantedSendStreams();
  static int32_t Profile();
  void Reconcile(bool restart_capture);

  // The caller's video streams that send now: type 2 and enabled, their
  // input's first name as the camera (the frames come once it captures).
  // SSRCs follow the join's past the audio streams', in the order the
  // video streams were added, as the transport announces them.
  std::vector<video::VideoSendConfig> WantedVideoStreams();
  void ReconcileVideo();

  const std::string channel_;

  // Its ways to the speakers, for the echo cancellers (with the speaker).
  const std::string way_prefix_;
  const internal::transport::MediaLeg leg_;
  const std::shared_ptr<devices::SoundDevices> devices_;
  const uint16_t local_port_;
  session::Counts counts_;
  session::Wire wire_;
  std::unique_ptr<SrtpSession> receive_srtp_;  // media thread
  const int wake_;
  const std::string cname_;
  std::atomic<bool> stopping_{false};
  std::mutex tasks_mu_;
  std::deque<std::function<void()>> tasks_;

  // What the caller fed for the streams with an external input, by stream.
  struct Feed {
    std::string device;
    std::deque<int16_t> samples;
    bool primed = false;
  };
  std::mutex feeds_mu_;
  std::map<std::string, Feed> feeds_;

  // Media thread only.
  MediaReceiver receiver_;
  std::vector<std::unique_ptr<session::SendStream>> send_streams_;

  // Where the dropped send streams' numbering stopped, by SSRC; as long as
  // the leg (its SRTP context) lives.
  std::map<uint32_t, session::RtpPosition> stopped_positions_;
  std::vector<std::unique_ptr<video::VideoSendStream>> video_streams_;
  std::map<uint32_t, video::VideoRtpPosition> video_positions_;
  std::map<std::string, std::unique_ptr<devices::PlaybackStream>> playbacks_;

  // The receive time-out's: the latest authentic packet (or the start of
  // the watch), whether the session sends and is watched, whether it was
  // found silent and which streams were said lost then.
  Clock::time_point last_heard_ = Clock::now();
  bool reported_ = false;  // an RTCP report of the server's came
  bool watching_ = false;
  bool silent_ = false;
  std::vector<std::string> silenced_;

  // Read by Counters from any thread.
  std::atomic<uint64_t> decoded_{0};
  std::atomic<uint64_t> fec_{0};
  std::atomic<uint64_t> concealed_{0};
  std::atomic<int> send_stream_count_{0};
  std::atomic<int> video_stream_count_{0};
  std::atomic<int> receive_stream_count_{0};
  std::thread thread_;
};

}  // namespace vomrex::media
