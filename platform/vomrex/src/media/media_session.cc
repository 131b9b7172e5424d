// The media thread of one joined channel's session (media_session_channel.h):
// its start and end, the loop that reads the socket, plays out every 20 ms
// and sends the reports, what the server sends (RTP to the receiver, RTCP to
// the send streams and the video streams' key frames), the receive time-out
// and the frames the caller feeds into external devices.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layer_log_line.h"
#include "media/media_session.h"
#include "media/media_session_channel.h"
#include "media/media_session_devices.h"
#include "media/rtp.h"
#include "media/srtp_session.h"
#include "media/udp_socket.h"
#include "transport/transport_events.h"

namespace vomrex::media {
namespace {

using internal::transport::MediaLeg;
using Clock = std::chrono::steady_clock;

constexpr auto kFrame = std::chrono::milliseconds(kMediaFrameMs);
// The document asks for a report at least once a second per stream.
constexpr auto kRtcpInterval = std::chrono::milliseconds(800);
constexpr uint64_t kNtpEpochOffset = 2208988800ull;
// What an external input holds ahead of the 20 ms clock: a second.
constexpr size_t kFeedLimitSamples = 48000;
constexpr size_t kFeedPrimeSamples = 2 * kMediaFrameSamples;

std::atomic<int> g_live_threads{0};

// The receive time-out (PROTOCOL.md, "What the client tells its caller"):
// the server reports at least once a second, so five reports missed in a
// row are no longer a late packet.
constexpr int64_t kDefaultReceiveTimeoutMs = 5000;
std::atomic<int64_t> g_receive_timeout_ms{kDefaultReceiveTimeoutMs};

// A session's counts as the records of the report events carry them.
internal::ReportFields ReceiveFields(const std::string& channel,
                                     const MediaSessionCounters& c,
                                     const std::string& reason) {
  return {
      {"channel", channel},
      {"reason", reason},
      {"rtp_received", std::to_string(c.rtp_received)},
      {"rtcp_received", std::to_string(c.rtcp_received)},
      {"decoded", std::to_string(c.decoded)},
      {"fec", std::to_string(c.fec)},
      {"concealed", std::to_string(c.concealed)},
      {"frames_played", std::to_string(c.frames_played)},
      {"auth_failures", std::to_string(c.auth_failures)},
      {"malformed", std::to_string(c.malformed)},
      {"unknown_ssrc", std::to_string(c.unknown_ssrc)},
      {"foreign", std::to_string(c.foreign)},
      {"rtp_sent", std::to_string(c.rtp_sent)},
      {"send_streams", std::to_string(c.send_streams)},
      {"receive_streams", std::to_string(c.receive_streams)},
      {"fraction_lost", std::to_string(c.reported_fraction_lost)},
  };
}

uint64_t NowNtp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto rest =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  const uint64_t fraction =
      (static_cast<uint64_t>(rest.count()) << 32) / 1000000000ull;
  return ((static_cast<uint64_t>(seconds.count()) + kNtpEpochOffset) << 32) |
         (fraction & 0xffffffffull);
}

uint32_t Arrival48k() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      Clock::now().time_since_epoch())
                      .count();
  return static_cast<uint32_t>(static_cast<uint64_t>(us) * 48 / 1000);
}

}  // namespace

std::shared_ptr<Session> Session::Start(
    const std::string& channel,
    const MediaLeg& leg,
    std::shared_ptr<devices::SoundDevices> devices) {
  auto span = [](const std::string& key) {
    return std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(key.data()), key.size());
  };
  std::unique_ptr<SrtpSession> send =
      SrtpSession::Create(SrtpDirection::kSend, span(leg.client_key));
  std::unique_ptr<SrtpSession> receive =
      SrtpSession::Create(SrtpDirection::kReceive, span(leg.server_key));
  std::unique_ptr<UdpSocket> socket = UdpSocket::Open(leg.host, leg.port);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (send == nullptr || receive == nullptr || socket == nullptr || wake < 0) {
    if (wake >= 0) {
      close(wake);
    }
    VOMREX_LOG(3) << "[vomrex media] " << channel
                  << ": no media leg (keys, address or socket refused)";
    return nullptr;
  }
  auto session = std::shared_ptr<Session>(
      new Session(channel, leg, std::move(devices), std::move(socket),
                  std::move(send), std::move(receive), wake));
  session->thread_ = std::thread(&Session::Loop, session.get());
  VOMREX_LOG(6) << "[vomrex media] " << channel << ": media leg to " << leg.host
                << ":" << leg.port << " from port " << session->local_port_;
  return session;
}

Session::~Session() {
  Post(nullptr);  // wakes the loop
  stopping_ = true;
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  close(wake_);
}

void Session::RaiseLeaveRecords() const {
  const MediaSessionCounters c = Counters();
  internal::RaiseReport(internal::kReportLeaveChannel,
                        internal::kAudioReceiveRecord,
                        ReceiveFields(channel_, c, "leave"));
  if (c.frames_captured != 0 || c.frames_played != 0) {
    internal::RaiseReport(
        internal::kReportLeaveChannel, internal::kSessionDevicesRecord,
        {{"channel", channel_},
         {"frames_captured", std::to_string(c.frames_captured)},
         {"frames_played", std::to_string(c.frames_played)},
         {"stream_delay_ms", std::to_string(c.stream_delay_ms)},
         {"send_streams", std::to_string(c.send_streams)},
         {"receive_streams", std::to_string(c.receive_streams)}});
  }
  if (c.frames_captured != 0) {
    // Frames captured and not cleaned: the processing library could not
    // be set up for the stream.
    internal::RaiseReport(
        internal::kReportLeaveChannel, internal::kPreprocessRecord,
        {{"channel", channel_},
         {"profile", std::to_string(Profile())},
         {"frames_processed", std::to_string(c.frames_processed)},
         {"frames_unprocessed",
          std::to_string(c.frames_captured > c.frames_processed
                             ? c.frames_captured - c.frames_processed
                             : 0)},
         {"voice_frames", std::to_string(c.voice_frames)},
         {"stream_delay_ms", std::to_string(c.stream_delay_ms)}});
  }
  if (c.video_frames_sent == 0) {
    return;
  }
  internal::RaiseReport(
      internal::kReportLeaveChannel, internal::kVideoSendRecord,
      {{"channel", channel_},
       {"frames", std::to_string(c.video_frames_sent)},
       {"key_frames", std::to_string(c.video_key_frames_sent)},
       {"key_frame_requests", std::to_string(c.key_frame_requests)},
       {"video_send_streams", std::to_string(c.video_send_streams)}});
}

bool Session::SameLeg(const MediaLeg& leg) const {
  return leg.session == leg_.session && leg.host == leg_.host &&
         leg.port == leg_.port && leg.server_key == leg_.server_key &&
         leg.client_key == leg_.client_key &&
         leg.client_ssrc == leg_.client_ssrc;
}

void Session::Post(std::function<void()> task) {
  if (task) {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void Session::RequestReconcile(bool restart_capture) {
  Post([this, restart_capture] { Reconcile(restart_capture); });
}

void Session::AddServerStream(const std::string& id,
                              uint32_t ssrc,
                              int channels) {
  Post([this, id, ssrc, channels] {
    receiver_.AddStream(id, ssrc, channels, SpeakerOf(id));
    receive_stream_count_ = static_cast<int>(receiver_.StreamIds().size());
  });
}

void Session::RemoveServerStream(const std::string& id) {
  Post([this, id] {
    receiver_.RemoveStream(id);
    receive_stream_count_ = static_cast<int>(receiver_.StreamIds().size());
  });
}

void Session::FeedExternal(const std::string& device,
                           const std::vector<int16_t>& samples) {
  std::lock_guard<std::mutex> lock(feeds_mu_);
  for (auto& [stream, feed] : feeds_) {
    if (feed.device != device) {
      continue;
    }
    feed.samples.insert(feed.samples.end(), samples.begin(), samples.end());
    if (feed.samples.size() > kFeedLimitSamples) {
      feed.samples.erase(feed.samples.begin(),
                         feed.samples.end() - kFeedLimitSamples);
    }
  }
}

MediaSessionCounters Session::Counters() const {
  MediaSessionCounters c;
  c.local_port = local_port_;
  c.rtp_sent = counts_.rtp_sent;
  c.rtcp_sent = counts_.rtcp_sent;
  c.rtp_received = counts_.rtp_received;
  c.rtcp_received = counts_.rtcp_received;
  c.auth_failures = counts_.auth_failures;
  c.malformed = counts_.malformed;
  c.oversize = counts_.oversize;
  c.foreign = counts_.foreign;
  c.unknown_ssrc = counts_.unknown_ssrc;
  c.frames_played = counts_.frames_played;
  c.frames_captured = counts_.frames_captured;
  c.voice_activity_events = counts_.voice_activity_events;
  c.frames_processed = counts_.frames_processed;
  c.voice_frames = counts_.voice_frames;
  c.video_frames_sent = counts_.video.frames;
  c.video_key_frames_sent = counts_.video.key_frames;
  c.key_frame_requests = counts_.key_frame_requests;
  c.video_send_streams = video_stream_count_;
  c.reported_fraction_lost = counts_.reported_fraction_lost;
  c.expected_loss_percent = counts_.expected_loss_percent;
  c.stream_delay_ms = counts_.stream_delay_ms;
  c.decoded = decoded_;
  c.fec = fec_;
  c.concealed = concealed_;
  c.send_streams = send_stream_count_;
  c.receive_streams = receive_stream_count_;
  return c;
}

Session::Session(std::string channel,
                 MediaLeg leg,
                 std::shared_ptr<devices::SoundDevices> devices,
                 std::unique_ptr<UdpSocket> socket,
                 std::unique_ptr<SrtpSession> send,
                 std::unique_ptr<SrtpSession> receive,
                 int wake)
    : channel_(std::move(channel)),
      way_prefix_("channel:" + channel_ + ":"),
      leg_(std::move(leg)),
      devices_(std::move(devices)),
      local_port_(socket->local_port()),
      wire_(std::move(socket), std::move(send), &counts_),
      receive_srtp_(std::move(receive)),
      wake_(wake),
      cname_("vomrex-" + std::to_string(leg_.client_ssrc)) {}

void Session::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof(one));
}

void Session::Loop() {
  ++g_live_threads;
  // The server learns our address before any audio flows.
  SendReports();
  Reconcile(false);
  Clock::time_point next_tick = Clock::now() + kFrame;
  Clock::time_point next_report = Clock::now() + kRtcpInterval;
  std::vector<uint8_t> datagram;
  while (!stopping_) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_tick - Clock::now());
    pollfd fds[2] = {{wire_.socket().fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    const int timeout =
        static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
    if (poll(fds, 2, timeout) > 0) {
      if (fds[1].revents & POLLIN) {
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t n = read(wake_, &drained, sizeof(drained));
        RunTasks();
      }
      if (fds[0].revents & POLLIN) {
        // A bounded batch, so that the playout keeps its time under a
        // flood.
        for (int i = 0; i < 64 && !stopping_; ++i) {
          const UdpSocket::ReadResult result = wire_.socket().Read(&datagram);
          if (result == UdpSocket::ReadResult::kNone ||
              result == UdpSocket::ReadResult::kError) {
            break;
          }
          if (result == UdpSocket::ReadResult::kForeign) {
            ++counts_.foreign;
          } else if (result == UdpSocket::ReadResult::kOversize) {
            ++counts_.oversize;
          } else {
            OnDatagram(&datagram);
          }
        }
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      Tick();
      next_tick += kFrame;
      if (now - next_tick > 5 * kFrame) {
        // Stalled (a debugger, a loaded machine): start the clock anew
        // rather than play the backlog at once.
        next_tick = now + kFrame;
      }
    }
    if (now >= next_report) {
      SendReports();
      next_report = now + kRtcpInterval;
    }
    WatchReceive(now);
  }
  // The captures end here, on the thread that made them, and before the
  // socket they send on.
  video_streams_.clear();
  send_streams_.clear();
  playbacks_.clear();
  --g_live_threads;
}

void Session::RunTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (!stopping_) {
      task();
    }
  }
}

void Session::OnDatagram(std::vector<uint8_t>* packet) {
  const std::span<const uint8_t> bytes(*packet);
  switch (ClassifyPacket(bytes)) {
    case PacketKind::kInvalid:
      ++counts_.malformed;
      return;
    case PacketKind::kRtp: {
      const uint32_t ssrc = (uint32_t{bytes[8]} << 24) |
                            (uint32_t{bytes[9]} << 16) |
                            (uint32_t{bytes[10]} << 8) | bytes[11];
      if (!receiver_.Knows(ssrc)) {
        ++counts_.unknown_ssrc;
        return;
      }
      if (!Unprotected(receive_srtp_->UnprotectRtp(packet))) {
        return;
      }
      Heard(false);
      if (receiver_.OnRtp(*packet, Arrival48k())) {
        ++counts_.rtp_received;
      } else {
        ++counts_.malformed;
      }
      return;
    }
    case PacketKind::kRtcp:
      if (!Unprotected(receive_srtp_->UnprotectRtcp(packet))) {
        return;
      }
      Heard(true);
      OnRtcp(*packet);
      return;
  }
}

// ---- The receive time-out
//
// A session that sends hears the server's reports at least once a second;
// when it hears nothing authentic for the time-out (the server stopped,
// or the path dropped its packets) the transport of each of its sending
// streams is lost, said once with a record of what was received, and
// found again with the next authentic packet. The clock starts when the
// session begins to send, and only once the server has reported on this
// leg at all: a server that never reports gives no silence to go by.

std::vector<std::string> Session::SendingIds() const {
  std::vector<std::string> ids;
  for (const auto& stream : send_streams_) {
    ids.push_back(stream->config().id);
  }
  for (const auto& stream : video_streams_) {
    ids.push_back(stream->config().id);
  }
  return ids;
}

void Session::Heard(bool report) {
  last_heard_ = Clock::now();
  reported_ = reported_ || report;
  if (!silent_) {
    return;
  }
  silent_ = false;
  VOMREX_LOG(5) << "[vomrex media] " << channel_
                << ": the server is heard again";
  const std::vector<std::string> now_sending = SendingIds();
  for (const std::string& id : std::exchange(silenced_, {})) {
    if (std::find(now_sending.begin(), now_sending.end(), id) !=
        now_sending.end()) {
      internal::RaiseTransState(id, true, internal::kTransStateOk);
    }
  }
}

void Session::WatchReceive(Clock::time_point now) {
  if (!reported_ || (send_streams_.empty() && video_streams_.empty())) {
    // Nothing sends, so nothing is lost; a stream that sends again is
    // watched afresh.
    watching_ = false;
    silent_ = false;
    silenced_.clear();
    return;
  }
  if (!watching_) {
    watching_ = true;
    last_heard_ = std::max(last_heard_, now);
  }
  const auto silence =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_heard_);
  if (silent_ || silence.count() < g_receive_timeout_ms.load()) {
    return;
  }
  silent_ = true;
  silenced_ = SendingIds();
  VOMREX_LOG(4) << "[vomrex media] " << channel_ << ": nothing heard for "
                << silence.count() << " ms, the media leg is lost";
  for (const std::string& id : silenced_) {
    internal::RaiseTransState(id, false, internal::kTransStateMediaSilent);
  }
  internal::ReportFields fields =
      ReceiveFields(channel_, Counters(), "receive-timeout");
  fields.emplace_back("silent_ms", std::to_string(silence.count()));
  internal::RaiseReport(internal::kReportImmediately,
                        internal::kAudioReceiveRecord, fields);
}

bool Session::Unprotected(SrtpResult result) {
  switch (result) {
    case SrtpResult::kOk:
      return true;
    case SrtpResult::kAuthFailed:
    case SrtpResult::kReplayed:
      ++counts_.auth_failures;
      return false;
    default:
      ++counts_.malformed;
      return false;
  }
}

void Session::OnRtcp(std::span<const uint8_t> packet) {
  std::optional<RtcpCompound> compound = ParseRtcpCompound(packet);
  if (!compound) {
    ++counts_.malformed;
    return;
  }
  ++counts_.rtcp_received;
  const uint64_t now = NowNtp();
  std::vector<const ReportBlock*> blocks;
  for (const RtcpSenderReport& sr : compound->sender_reports) {
    receiver_.OnSenderReport(sr.ssrc, sr.info.ntp_time, now);
    for (const ReportBlock& b : sr.blocks) {
      blocks.push_back(&b);
    }
  }
  for (const RtcpReceiverReport& rr : compound->receiver_reports) {
    for (const ReportBlock& b : rr.blocks) {
      blocks.push_back(&b);
    }
  }
  // A picture loss indication asks one of our video streams for a key
  // frame; one about any other source is not ours to answer.
  for (const RtcpPli& pli : compound->plis) {
    for (auto& video : video_streams_) {
      if (video->config().ssrc == pli.media_ssrc) {
        ++counts_.key_frame_requests;
        video->RequestKeyFrame();
      }
    }
  }
  for (const ReportBlock* block : blocks) {
    for (size_t i = 0; i < send_streams_.size(); ++i) {
      if (send_streams_[i]->config().ssrc != block->ssrc) {
        continue;
      }
      const int percent = send_streams_[i]->OnReport(block->fraction_lost);
      if (i == 0) {
        counts_.reported_fraction_lost = block->fraction_lost;
        counts_.expected_loss_percent = percent;
      }
    }
  }
}

void Session::Tick() {
  // A speaker's playback opens with its first stream, not with the first
  // frame: a sound server can take a second or two to start a new stream,
  // better spent before the far end speaks. While the playback's ring is
  // full (the stream not started yet, or the server stalled) its streams
  // are not pulled, so that the jitter buffers hold their frames and their
  // own bounds and shedding keep the delay low once it runs. A playback
  // that plays nowhere (its speaker gone, no server) holds nothing: the
  // call's time goes on without it.
  const auto takes = [this](const std::string& speaker) {
    devices::PlaybackStream* playback = PlaybackFor(speaker);
    return playback == nullptr || playback->HasRoom() ||
           playback->device().empty();
  };
  for (auto& [speaker, frame] : receiver_.Playout(takes)) {
    devices::PlaybackStream* playback = PlaybackFor(speaker);
    if (playback != nullptr && playback->Write(frame.data(), 1) == 1) {
      ++counts_.frames_played;
      // The microphones hear it, this leg's and every other path's.
      SpeakerPlayed(way_prefix_ + speaker, frame.data());
    }
  }
  TellStreamDelays();
  const MediaReceiver::Totals totals = receiver_.totals();
  decoded_ = totals.decoded;
  fec_ = totals.fec;
  concealed_ = totals.concealed;
  // Streams fed by an external device run on this clock; they send
  // silence while the caller feeds nothing.
  for (auto& stream : send_streams_) {
    if (!stream->config().external) {
      continue;
    }
    std::array<int16_t, kMediaFrameSamples> frame{};
    {
      std::lock_guard<std::mutex> lock(feeds_mu_);
      auto it = feeds_.find(stream->config().id);
      if (it != feeds_.end()) {
        Feed& feed = it->second;
        std::deque<int16_t>& queued = feed.samples;
        // The caller's frames come on its own clock: two frames held
        // before the first is taken keep its jitter out of the stream.
        if (!feed.primed && queued.size() >= kFeedPrimeSamples) {
          feed.primed = true;
        }
        if (feed.primed) {
          const size_t n = std::min(queued.size(), frame.size());
          std::copy(queued.begin(), queued.begin() + static_cast<ptrdiff_t>(n),
                    frame.begin());
          queued.erase(queued.begin(),
                       queued.begin() + static_cast<ptrdiff_t>(n));
          // Ran dry: the rest of this frame is silence, and the next
          // waits to be primed again.
          feed.primed = n == frame.size();
        }
      }
    }
    stream->Frame(frame.data(), false);
  }
}

void Session::TellStreamDelays() {
  int playback_ms = 0;
  for (const auto& [speaker, playback] : playbacks_) {
    if (playback != nullptr) {
      playback_ms = std::max(playback_ms, playback->latency_ms());
    }
  }
  if (send_streams_.empty()) {
    counts_.stream_delay_ms = -1;
  }
  for (size_t i = 0; i < send_streams_.size(); ++i) {
    const int told = send_streams_[i]->TellStreamDelay(playback_ms);
    if (i == 0) {
      counts_.stream_delay_ms = told;
    }
  }
}

devices::PlaybackStream* Session::PlaybackFor(const std::string& speaker) {
  if (devices_ == nullptr) {
    return nullptr;
  }
  std::unique_ptr<devices::PlaybackStream>& playback = playbacks_[speaker];
  if (playback == nullptr) {
    playback = devices_->OpenPlayback(speaker, 1);
  }
  return playback.get();
}

void Session::SendReports() {
  const uint64_t now = NowNtp();
  RtcpReportToSend report;
  report.blocks = receiver_.MakeReportBlocks(now);
  report.cname = cname_;
  if (send_streams_.empty()) {
    // The join's SSRC reports on what we receive.
    report.ssrc = leg_.client_ssrc;
    wire_.SendRtcp(BuildRtcpCompound(report));
    report.blocks.clear();
  }
  for (auto& stream : send_streams_) {
    report.ssrc = stream->config().ssrc;
    report.sender = stream->Sender(now);
    wire_.SendRtcp(BuildRtcpCompound(report));
    // The blocks go once, with the first stream's report.
    report.blocks.clear();
  }
  for (auto& video : video_streams_) {
    report.ssrc = video->config().ssrc;
    report.sender = video->Sender(now);
    wire_.SendRtcp(BuildRtcpCompound(report));
  }
}

int LiveMediaThreadCount() {
  return g_live_threads.load();
}

void SetReceiveTimeout(std::chrono::milliseconds timeout) {
  g_receive_timeout_ms =
      timeout.count() > 0 ? timeout.count() : kDefaultReceiveTimeoutMs;
}

}  // namespace vomrex::media
