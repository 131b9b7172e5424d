#include "media/media_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "devices/audio_level.h"
#include "devices/device_events.h"
#include "devices/sound_devices.h"
#include "engine.h"
#include "layer_log_line.h"
#include "media/far_end.h"
#include "media/media_send_stream.h"
#include "media/media_session_devices.h"
#include "media/media_session_receive.h"
#include "media/opus_codec.h"
#include "media/rtp.h"
#include "media/srtp_session.h"
#include "media/udp_socket.h"
#include "media/voice_processor.h"
#include "property_store.h"
#include "transport/transport_events.h"
#include "variant.h"
#include "video/cameras.h"
#include "video/video_send_stream.h"
#include "video/vp8_rtp.h"

namespace vomrex::media {
namespace {

using internal::FindEntry;
using internal::NewVariant;
using internal::PutEntry;
using internal::ReadStoredProperty;
using internal::Scoped;
using internal::transport::MediaLeg;
using Clock = std::chrono::steady_clock;
using session::Counts;
using session::RtpPosition;
using session::SendConfig;
using session::SendStream;
using session::Wire;

constexpr auto kFrame = std::chrono::milliseconds(kMediaFrameMs);
// The document asks for a report at least once a second per stream.
constexpr auto kRtcpInterval = std::chrono::milliseconds(800);
constexpr int32_t kMonoBitrate = 32000;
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

int32_t DictInt32(const vomrex_variant* d, std::string_view key, int32_t or_) {
  const vomrex_variant* v = FindEntry(d, key);
  return v != nullptr && v->type == VOMREX_TYPE_INT32 ? v->number.i32 : or_;
}

bool DictBool(const vomrex_variant* d, std::string_view key) {
  const vomrex_variant* v = FindEntry(d, key);
  return v != nullptr && v->type == VOMREX_TYPE_BOOL && v->number.b;
}

std::string StreamPath(const std::string& id, std::string_view last) {
  return "stream." + id + "." + std::string(last);
}

std::vector<std::string> Texts(const vomrex_variant* array) {
  std::vector<std::string> out;
  if (array != nullptr && array->type == VOMREX_TYPE_ARRAY) {
    for (const vomrex_variant* item : array->items) {
      if (item->type == VOMREX_TYPE_STRING) {
        out.push_back(item->bytes);
      }
    }
  }
  return out;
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

// Microphones the caller stopped ("device.mic.%s.start" false); "" stands
// for the default one. Read by the sessions' media threads.
std::mutex g_stopped_mu;
std::set<std::string> g_stopped_mics;

}  // namespace

bool session::MicStopped(const std::string& mic) {
  std::lock_guard<std::mutex> lock(g_stopped_mu);
  return g_stopped_mics.count(mic) != 0;
}

namespace {

// One joined channel's media leg.
class Session {
 public:
  static std::shared_ptr<Session> Start(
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
    if (send == nullptr || receive == nullptr || socket == nullptr ||
        wake < 0) {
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
    VOMREX_LOG(6) << "[vomrex media] " << channel << ": media leg to "
                  << leg.host << ":" << leg.port << " from port "
                  << session->local_port_;
    return session;
  }

  ~Session() {
    Post(nullptr);  // wakes the loop
    stopping_ = true;
    Wake();
    if (thread_.joinable()) {
      thread_.join();
    }
    close(wake_);
  }

  // The records of the session as it ends (any thread).
  void RaiseLeaveRecords() const {
    const MediaSessionCounters c = Counters();
    internal::RaiseReport(internal::kReportLeaveChannel,
                          internal::kAudioReceiveRecord,
                          ReceiveFields(channel_, c, "leave"));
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

  bool SameLeg(const MediaLeg& leg) const {
    return leg.session == leg_.session && leg.host == leg_.host &&
           leg.port == leg_.port && leg.server_key == leg_.server_key &&
           leg.client_key == leg_.client_key &&
           leg.client_ssrc == leg_.client_ssrc;
  }

  // Runs `task` on the media thread.
  void Post(std::function<void()> task) {
    if (task) {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.push_back(std::move(task));
    }
    Wake();
  }

  void RequestReconcile(bool restart_capture = false) {
    Post([this, restart_capture] { Reconcile(restart_capture); });
  }

  void AddServerStream(const std::string& id, uint32_t ssrc, int channels) {
    Post([this, id, ssrc, channels] {
      receiver_.AddStream(id, ssrc, channels, SpeakerOf(id));
      receive_stream_count_ = static_cast<int>(receiver_.StreamIds().size());
    });
  }
  void RemoveServerStream(const std::string& id) {
    Post([this, id] {
      receiver_.RemoveStream(id);
      receive_stream_count_ = static_cast<int>(receiver_.StreamIds().size());
    });
  }

  // 48 kHz mono the caller fed into an external device: queued for every
  // send stream it is the input of, taken 20 ms a tick. A caller that runs
  // ahead loses its oldest samples past the bound.
  void FeedExternal(const std::string& device,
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

  MediaSessionCounters Counters() const {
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

 private:
  Session(std::string channel,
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

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof(one));
  }

  void Loop() {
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

  void RunTasks() {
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

  void OnDatagram(std::vector<uint8_t>* packet) {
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

  // The caller's streams that send on this leg now.
  std::vector<std::string> SendingIds() const {
    std::vector<std::string> ids;
    for (const auto& stream : send_streams_) {
      ids.push_back(stream->config().id);
    }
    for (const auto& stream : video_streams_) {
      ids.push_back(stream->config().id);
    }
    return ids;
  }

  void Heard(bool report) {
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

  void WatchReceive(Clock::time_point now) {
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
    const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(
        now - last_heard_);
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

  bool Unprotected(SrtpResult result) {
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

  void OnRtcp(std::span<const uint8_t> packet) {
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

  void Tick() {
    for (auto& [speaker, frame] : receiver_.Playout()) {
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
            std::copy(queued.begin(),
                      queued.begin() + static_cast<ptrdiff_t>(n),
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

  // The microphones' echo cancellers learn how far behind the speaker's
  // frames their echo comes: the longest of this leg's ways out.
  void TellStreamDelays() {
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

  devices::PlaybackStream* PlaybackFor(const std::string& speaker) {
    if (devices_ == nullptr) {
      return nullptr;
    }
    std::unique_ptr<devices::PlaybackStream>& playback = playbacks_[speaker];
    if (playback == nullptr) {
      playback = devices_->OpenPlayback(speaker, 1);
    }
    return playback.get();
  }

  void SendReports() {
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

  // Where a server stream plays: nowhere while the caller has disabled it
  // (it is received and decoded all the same, so that it plays on in step
  // once enabled), else its own output's first speaker route, else the
  // channel's; null for nowhere.
  std::optional<std::string> SpeakerOf(const std::string& id) {
    Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
    if (const vomrex_variant* on = FindEntry(enabled.v, "enabled");
        on != nullptr && on->type == VOMREX_TYPE_BOOL && !on->number.b) {
      return std::nullopt;
    }
    Scoped outputs(ReadStoredProperty(StreamPath(id, "output").c_str()));
    for (const std::string& name : Texts(outputs.v)) {
      const OutputRoute route = RouteOfOutputName(name);
      if (route.kind == OutputRoute::Kind::kNone) {
        return std::nullopt;
      }
      if (route.kind == OutputRoute::Kind::kSpeaker) {
        return route.speaker;
      }
    }
    return ChannelSpeaker(channel_);
  }

  // The caller's audio streams that send now, as the registry says: type
  // 1, not reliable, enabled, and fed by a microphone or an external device
  // (the first input that is one of them; the rest is not audio of ours).
  // SSRCs follow the join's in the order the audio streams were added, as
  // the transport announces them.
  std::vector<SendConfig> WantedSendStreams() {
    std::vector<SendConfig> wanted;
    uint32_t index = 0;
    for (const std::string& id : internal::LocalStreamIds()) {
      Scoped settings(internal::StreamSettings(id));
      if (DictInt32(settings.v, "type", 3) != 1) {
        continue;
      }
      SendConfig config;
      config.id = id;
      config.ssrc = leg_.client_ssrc + index++;
      config.channels = DictInt32(settings.v, "channels", 1) == 2 ? 2 : 1;
      Scoped delivery(ReadStoredProperty(StreamPath(id, "setting").c_str()));
      Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
      if (DictBool(delivery.v, "reliable") || !DictBool(enabled.v, "enabled")) {
        continue;
      }
      Scoped inputs(ReadStoredProperty(StreamPath(id, "input").c_str()));
      for (const std::string& name : Texts(inputs.v)) {
        if (name == "default") {
          config.mic = "";
        } else if (IsExternalDevice(name)) {
          config.external = name;
        } else if (devices_ != nullptr &&
                   devices_->Find(VOMREX_DEVICE_MIC, name)) {
          config.mic = name;
        } else {
          continue;
        }
        break;
      }
      if (config.mic || config.external) {
        wanted.push_back(std::move(config));
      }
    }
    return wanted;
  }

  int32_t Profile() {
    Scoped profile(ReadStoredProperty("preference.audio.profile"));
    return profile.v != nullptr && profile.v->type == VOMREX_TYPE_INT32
               ? profile.v->number.i32
               : 0;
  }

  void Reconcile(bool restart_capture) {
    std::vector<SendConfig> wanted = WantedSendStreams();
    std::vector<std::unique_ptr<SendStream>> kept;
    for (SendConfig& config : wanted) {
      std::unique_ptr<SendStream> stream;
      for (auto& old : send_streams_) {
        if (old != nullptr && old->config().id == config.id &&
            old->config().ssrc == config.ssrc &&
            old->config().channels == config.channels) {
          stream = std::move(old);
          break;
        }
      }
      if (stream == nullptr) {
        std::unique_ptr<OpusFrameEncoder> encoder = OpusFrameEncoder::Create(
            config.channels, kMonoBitrate * config.channels);
        if (encoder == nullptr) {
          continue;
        }
        // Without a processor the frames go out as captured.
        std::optional<RtpPosition> resume;
        if (auto at = stopped_positions_.find(config.ssrc);
            at != stopped_positions_.end())
          resume = at->second;
        stream = std::make_unique<SendStream>(config, std::move(encoder),
                                              VoiceProcessor::Create(Profile()),
                                              &wire_, &counts_, resume);
        VOMREX_LOG(6) << "[vomrex media] " << channel_ << ": sending "
                      << config.id
                      << (config.mic ? " from a microphone"
                                     : " from " + *config.external);
      }
      stream->Configure(config, devices_.get(), restart_capture);
      kept.push_back(std::move(stream));
    }
    // What is left is no longer wanted; its capture ends with it. A stream
    // enabled again later on this leg carries on its numbering: the leg's
    // SRTP context refuses an index it has passed.
    for (auto& old : send_streams_) {
      if (old == nullptr)
        continue;
      old->StopCapture();
      stopped_positions_[old->config().ssrc] = old->Position();
    }
    send_streams_.clear();
    send_streams_ = std::move(kept);
    send_stream_count_ = static_cast<int>(send_streams_.size());
    {
      // A stream keeps what was fed for it while its device stays the same.
      std::lock_guard<std::mutex> lock(feeds_mu_);
      std::map<std::string, Feed> feeds;
      for (const auto& stream : send_streams_) {
        const SendConfig& config = stream->config();
        if (!config.external) {
          continue;
        }
        Feed& feed = feeds[config.id];
        auto old = feeds_.find(config.id);
        if (old != feeds_.end() && old->second.device == *config.external) {
          feed = std::move(old->second);
        }
        feed.device = *config.external;
      }
      feeds_.swap(feeds);
    }
    for (const std::string& id : receiver_.StreamIds()) {
      receiver_.SetSpeaker(id, SpeakerOf(id));
    }
    ReconcileVideo();
  }

  // The caller's video streams that send now: type 2 and enabled, their
  // input's first name as the camera (the frames come once it captures).
  // SSRCs follow the join's past the audio streams', in the order the
  // video streams were added, as the transport announces them.
  std::vector<video::VideoSendConfig> WantedVideoStreams() {
    std::vector<video::VideoSendConfig> wanted;
    uint32_t index = 0;
    for (const std::string& id : internal::LocalStreamIds()) {
      Scoped settings(internal::StreamSettings(id));
      if (DictInt32(settings.v, "type", 3) != 2) {
        continue;
      }
      video::VideoSendConfig config;
      config.id = id;
      config.ssrc = leg_.client_ssrc + video::kVideoSsrcOffset + index++;
      Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
      if (!DictBool(enabled.v, "enabled")) {
        continue;
      }
      Scoped inputs(ReadStoredProperty(StreamPath(id, "input").c_str()));
      const std::vector<std::string> names = Texts(inputs.v);
      if (names.empty()) {
        continue;
      }
      config.camera = names.front();
      wanted.push_back(std::move(config));
    }
    return wanted;
  }

  void ReconcileVideo() {
    std::vector<video::VideoSendConfig> wanted = WantedVideoStreams();
    // As for audio: a stream enabled again on this leg carries on its
    // numbering. One that goes is stopped before its place is read: its
    // encoder may be finishing a frame, whose packets move the numbering
    // on, and a later stream that reused those numbers would have its
    // first packets refused as replays (its key frame lost).
    for (auto& old : video_streams_) {
      if (old == nullptr) {
        continue;
      }
      const bool still = std::any_of(
          wanted.begin(), wanted.end(), [&](const video::VideoSendConfig& c) {
            return c.id == old->config().id && c.ssrc == old->config().ssrc;
          });
      if (!still) {
        old->Stop();
        video_positions_[old->config().ssrc] = old->Position();
        old.reset();
      }
    }
    std::vector<std::unique_ptr<video::VideoSendStream>> kept;
    for (video::VideoSendConfig& config : wanted) {
      std::unique_ptr<video::VideoSendStream> stream;
      for (auto& old : video_streams_) {
        if (old != nullptr && old->config().id == config.id &&
            old->config().ssrc == config.ssrc) {
          stream = std::move(old);
          break;
        }
      }
      if (stream != nullptr) {
        stream->SetCamera(config.camera);
      } else {
        std::optional<video::VideoRtpPosition> resume;
        if (auto at = video_positions_.find(config.ssrc);
            at != video_positions_.end()) {
          resume = at->second;
        }
        VOMREX_LOG(6) << "[vomrex media] " << channel_ << ": sending video "
                      << config.id << " from " << config.camera;
        stream = std::make_unique<video::VideoSendStream>(
            config,
            [this](std::vector<uint8_t> packet) {
              wire_.SendRtp(std::move(packet));
            },
            &counts_.video, resume);
      }
      kept.push_back(std::move(stream));
    }
    video_streams_ = std::move(kept);
    video_stream_count_ = static_cast<int>(video_streams_.size());
  }

  const std::string channel_;
  // Its ways to the speakers, for the echo cancellers (with the speaker).
  const std::string way_prefix_;
  const MediaLeg leg_;
  const std::shared_ptr<devices::SoundDevices> devices_;
  const uint16_t local_port_;
  Counts counts_;
  Wire wire_;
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
  std::vector<std::unique_ptr<SendStream>> send_streams_;
  // Where the dropped send streams' numbering stopped, by SSRC; as long as
  // the leg (its SRTP context) lives.
  std::map<uint32_t, RtpPosition> stopped_positions_;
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

// The sound devices' events and properties, as the library's.
class DeviceSink : public devices::DeviceEventSink {
 public:
  explicit DeviceSink(std::function<void()> mic_added)
      : mic_added_(std::move(mic_added)) {}

  void OnDeviceEvent(const devices::DeviceEvent& event) override {
    internal::RaiseEvent("event.device", devices::DeviceEventToVariant(event));
    if (event.type == devices::kDeviceAdded &&
        event.device_class == VOMREX_DEVICE_MIC) {
      // A stream may name it as its input already.
      mic_added_();
    }
  }
  void OnUnlistedDeviceAdded(int32_t device_class,
                             const std::string&) override {
    // A monitor: a stream may name it as its input as much as a microphone.
    if (device_class == VOMREX_DEVICE_MIC) {
      mic_added_();
    }
  }
  void OnDeviceProperty(const std::string& path,
                        const devices::DevicePropertyValue& value) override {
    vomrex_variant* v = devices::DevicePropertyToVariant(value);
    internal::PublishProperty(path.c_str(), v);
    vomrex_variant_unref(v);
  }

 private:
  std::function<void()> mic_added_;
};

// The process's media leg: the sound devices, the sessions by channel, the
// captures the caller started by hand (and where their frames go), the
// media players on the speaker. Its lock is never held while the sound
// devices are called (their thread calls in here with theirs held).
class Hub : public internal::StoreListener {
 public:
  void Start() {
    std::shared_ptr<devices::SoundDevices> devices;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (devices_ != nullptr) {
        return;
      }
      devices::SoundDevices::Options options;
      options.server = server_for_test_;
      sink_ = std::make_unique<DeviceSink>([this] { ReconcileAll(false); });
      devices_ = std::make_shared<devices::SoundDevices>(options, sink_.get());
      devices = devices_;
    }
    if (!devices->Start()) {
      VOMREX_LOG(3) << "[vomrex media] the sound devices did not start";
    }
    players_.Start(devices);
  }

  void Stop() {
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::shared_ptr<devices::SoundDevices> devices;
    std::unique_ptr<DeviceSink> sink;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions.swap(sessions_);
      devices = std::move(devices_);
      sink = std::move(sink_);
    }
    sessions.clear();
    players_.Stop();
    {
      std::lock_guard<std::mutex> lock(standing_mu_);
      standing_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(feeds_mu_);
      feeds_.Clear();
    }
    ForgetExternalDevices();
    {
      std::lock_guard<std::mutex> lock(g_stopped_mu);
      g_stopped_mics.clear();
    }
    // Stopped outright rather than by the last reference going: a caller's
    // thread may hold them a moment longer (a property write), and neither
    // an attempt to reach the server nor a call of the sink may follow.
    if (devices != nullptr) {
      devices->Stop();
    }
    devices.reset();
    sink.reset();
  }

  void SetServerForTest(const std::string& server) {
    std::lock_guard<std::mutex> lock(mu_);
    server_for_test_ = server;
  }

  void Joined(const std::string& channel, const MediaLeg& leg) {
    std::shared_ptr<Session> old;
    std::shared_ptr<devices::SoundDevices> devices;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(channel);
      if (it != sessions_.end() && it->second->SameLeg(leg)) {
        return;
      }
      if (it != sessions_.end()) {
        old = std::move(it->second);
        sessions_.erase(it);
      }
      devices = devices_;
    }
    // The old leg goes before the new one starts: its captures are the
    // same microphones.
    if (old != nullptr) {
      old->RaiseLeaveRecords();
    }
    old.reset();
    std::shared_ptr<Session> session = Session::Start(channel, leg, devices);
    if (session != nullptr) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_[channel] = session;
      }
      // The caller may change its streams while the session starts (the
      // leg is known to it before this hook runs), and the paths reach the
      // session only from here on: a change after its thread read the
      // streams and before this point would be lost, so it reads them again.
      session->RequestReconcile(false);
    }
    UpdatePlayersSpeaker();
  }

  void Left(const std::string& channel) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(channel);
      if (it == sessions_.end()) {
        return;
      }
      session = std::move(it->second);
      sessions_.erase(it);
    }
    session->RaiseLeaveRecords();
    session.reset();
    UpdatePlayersSpeaker();
    VOMREX_LOG(6) << "[vomrex media] " << channel << ": media leg closed";
  }

  std::shared_ptr<Session> SessionOf(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(channel);
    return it == sessions_.end() ? nullptr : it->second;
  }

  void ReconcileAll(bool restart_capture) {
    for (const auto& session : Sessions()) {
      session->RequestReconcile(restart_capture);
    }
  }

  // ---- The paths

  void OnStreamAdded(const std::string&) override { ReconcileAll(false); }
  void OnStreamEnabled(const std::string&) override { ReconcileAll(false); }
  void OnStreamSettings(const std::string&) override { ReconcileAll(false); }
  void OnStreamRemoved(const std::string&) override { ReconcileAll(false); }

  void OnDeviceAdded(int32_t device_class, const std::string& name) override {
    if (device_class == VOMREX_DEVICE_EXTERNAL) {
      NoteExternalDevice(name, true);
      ReconcileAll(false);
      UpdateTaps();
    }
  }
  void OnDeviceRemoved(int32_t device_class, const std::string& name) override {
    if (device_class == VOMREX_DEVICE_EXTERNAL) {
      NoteExternalDevice(name, false);
      {
        std::lock_guard<std::mutex> lock(feeds_mu_);
        feeds_.Forget(name);
      }
      ReconcileAll(false);
      UpdateTaps();
    } else if (device_class == VOMREX_DEVICE_MEDIA_PLAYER) {
      players_.Removed(name);
    }
  }

  void OnExternalInput(const std::string& device,
                       const vomrex_variant* value) override {
    const vomrex_variant* frame = internal::FindEntry(value, "media-frame");
    if (frame == nullptr || frame->type != VOMREX_TYPE_MEDIA_FRAME ||
        frame->frame == nullptr || frame->frame->buffer == nullptr) {
      return;
    }
    const std::string& bytes = frame->frame->buffer->bytes;
    std::vector<int16_t> samples;
    {
      std::lock_guard<std::mutex> lock(feeds_mu_);
      samples = feeds_.Convert(
          device,
          std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    if (samples.empty()) {
      return;
    }
    for (const auto& session : Sessions()) {
      session->FeedExternal(device, samples);
    }
  }

  void OnPropertyWritten(std::string_view pattern,
                         const std::string& name,
                         const vomrex_variant* value) override {
    if (pattern == "stream.%s.input" || pattern == "stream.%s.output" ||
        pattern == "channel.%s.audio.output" ||
        pattern == "preference.audio.profile") {
      ReconcileAll(false);
      if (pattern == "channel.%s.audio.output") {
        UpdatePlayersSpeaker();
      } else if (pattern == "preference.audio.profile") {
        UpdateTaps();
      }
      return;
    }
    if (pattern == "device.mic.%s.output" ||
        pattern == "device.external.%s.setting") {
      UpdateTaps();
      return;
    }
    if (pattern == "device.media-player.%s.preview") {
      players_.SetPreview(name, value != nullptr &&
                                    value->type == VOMREX_TYPE_BOOL &&
                                    value->number.b);
      return;
    }
    if (pattern == "device.mic.restart") {
      RestartStanding();
      ReconcileAll(true);
      return;
    }
    std::shared_ptr<devices::SoundDevices> devices = Devices();
    if (devices == nullptr || value == nullptr) {
      return;
    }
    if (pattern == "device.mic.master-volume" &&
        value->type == VOMREX_TYPE_UINT32) {
      devices->SetMicMasterVolume(value->number.u32);
    } else if (pattern == "device.speaker.%s.volume" &&
               value->type == VOMREX_TYPE_INT32) {
      const int32_t result =
          devices->SetVolume(VOMREX_DEVICE_SPEAKER, name, value->number.i32);
      if (result != VOMREX_OK) {
        VOMREX_LOG(4) << "[vomrex media] speaker volume not set: " << result;
      }
    } else if (pattern == "device.mic.%s.start" &&
               value->type == VOMREX_TYPE_BOOL) {
      StartMic(*devices, name == "default" ? "" : name, value->number.b);
      ReconcileAll(false);
    }
  }

 private:
  std::vector<std::shared_ptr<Session>> Sessions() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [channel, session] : sessions_) {
      out.push_back(session);
    }
    return out;
  }

  std::shared_ptr<devices::SoundDevices> Devices() {
    std::lock_guard<std::mutex> lock(mu_);
    return devices_;
  }

  // A capture the caller starts by hand runs without a stream: the device
  // reports its start and its level. Stopping a microphone also stops the
  // streams that capture from it until it is started again.
  void StartMic(devices::SoundDevices& devices,
                const std::string& mic,
                bool start) {
    {
      std::lock_guard<std::mutex> lock(g_stopped_mu);
      if (start) {
        g_stopped_mics.erase(mic);
      } else {
        g_stopped_mics.insert(mic);
      }
    }
    const TapRoute route = TapRouteOf(mic);
    std::lock_guard<std::mutex> lock(standing_mu_);
    if (!start) {
      standing_.erase(mic);
    } else if (standing_.count(mic) == 0) {
      Standing& standing = standing_[mic];
      standing.tap = std::make_shared<MicTap>();
      standing.tap->Route(route.device, route.format, route.profile);
      standing.capture = OpenTapped(devices, mic, standing.tap);
    }
  }

  void RestartStanding() {
    std::shared_ptr<devices::SoundDevices> devices = Devices();
    std::lock_guard<std::mutex> lock(standing_mu_);
    for (auto& [mic, standing] : standing_) {
      standing.capture.reset();
      if (devices != nullptr) {
        standing.capture = OpenTapped(*devices, mic, standing.tap);
      }
    }
  }

  static std::unique_ptr<devices::CaptureStream> OpenTapped(
      devices::SoundDevices& devices,
      const std::string& mic,
      std::shared_ptr<MicTap> tap) {
    return devices.OpenCapture(mic,
                               [tap = std::move(tap)](const int16_t* samples) {
                                 tap->OnFrame(samples);
                               });
  }

  // Where a started microphone's frames go: the external device its
  // "device.mic.%s.output" names ("default" for the default microphone).
  struct TapRoute {
    std::optional<std::string> device;
    PcmFormat format;
    int profile = 0;
  };
  static TapRoute TapRouteOf(const std::string& mic) {
    TapRoute route;
    const std::string path = "device.mic." +
                             (mic.empty() ? std::string("default") : mic) +
                             ".output";
    Scoped output(ReadStoredProperty(path.c_str()));
    if (output.v != nullptr && output.v->type == VOMREX_TYPE_STRING &&
        IsExternalDevice(output.v->bytes)) {
      route.device = output.v->bytes;
      route.format = ExternalFormat(*route.device);
    }
    Scoped profile(ReadStoredProperty("preference.audio.profile"));
    if (profile.v != nullptr && profile.v->type == VOMREX_TYPE_INT32) {
      route.profile = profile.v->number.i32;
    }
    return route;
  }

  void UpdateTaps() {
    std::vector<std::pair<std::shared_ptr<MicTap>, std::string>> taps;
    {
      std::lock_guard<std::mutex> lock(standing_mu_);
      for (const auto& [mic, standing] : standing_) {
        taps.emplace_back(standing.tap, mic);
      }
    }
    // The store is read outside the lock; a start meanwhile reads it itself.
    for (const auto& [tap, mic] : taps) {
      const TapRoute route = TapRouteOf(mic);
      tap->Route(route.device, route.format, route.profile);
    }
  }

  // The players play on the first joined channel's audio output, or on the
  // default speaker while no channel is joined.
  void UpdatePlayersSpeaker() {
    std::string first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!sessions_.empty()) {
        first = sessions_.begin()->first;
      }
    }
    players_.SetSpeaker(first.empty() ? std::optional<std::string>("")
                                      : ChannelSpeaker(first));
  }

  std::mutex mu_;
  std::string server_for_test_;
  std::unique_ptr<DeviceSink> sink_;
  std::shared_ptr<devices::SoundDevices> devices_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;

  // Taken before the sound devices' lock, never under it.
  std::mutex standing_mu_;
  struct Standing {
    std::shared_ptr<MicTap> tap;  // its frames' way out; held by the capture
    std::unique_ptr<devices::CaptureStream> capture;
  };
  std::map<std::string, Standing> standing_;

  // The caller's frames for external devices, converted one at a time.
  std::mutex feeds_mu_;
  ExternalFeeds feeds_;

  LocalPlayers players_;
};

std::shared_ptr<Hub>& TheHub() {
  // Never destroyed: the transport's thread may call in while the process
  // ends.
  static auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
  return *hub;
}

}  // namespace

void StartMediaLeg() {
  devices::SetDeviceLogHook([](int level, const std::string& line) {
    internal::LayerLog(level, line);
  });
  TheHub()->Start();
  // The store forgets its listeners when it is reset; adding again is no
  // change otherwise.
  internal::AddStoreListener(TheHub());
  video::StartCameras();
}

void StopMediaLeg() {
  TheHub()->Stop();
  // After the sessions: their video streams take the cameras' frames.
  video::StopCameras();
}

void SetSoundServerForTest(const std::string& server) {
  TheHub()->SetServerForTest(server);
}

void OnChannelJoined(const std::string& channel, const MediaLeg& leg) {
  TheHub()->Joined(channel, leg);
}

void OnChannelLeft(const std::string& channel) {
  TheHub()->Left(channel);
}

void OnServerStreamAdded(const std::string& channel,
                         const std::string& id,
                         std::optional<uint32_t> ssrc,
                         int channels) {
  if (!ssrc) {
    return;
  }
  if (std::shared_ptr<Session> session = TheHub()->SessionOf(channel)) {
    session->AddServerStream(id, *ssrc, channels);
  }
}

void OnServerStreamRemoved(const std::string& channel, const std::string& id) {
  if (std::shared_ptr<Session> session = TheHub()->SessionOf(channel)) {
    session->RemoveServerStream(id);
  }
}

std::optional<MediaSessionCounters> MediaCountersOf(
    const std::string& channel) {
  std::shared_ptr<Session> session = TheHub()->SessionOf(channel);
  if (session == nullptr) {
    return std::nullopt;
  }
  return session->Counters();
}

int LiveMediaThreadCount() {
  return g_live_threads.load();
}

void SetReceiveTimeout(std::chrono::milliseconds timeout) {
  g_receive_timeout_ms =
      timeout.count() > 0 ? timeout.count() : kDefaultReceiveTimeoutMs;
}

}  // namespace vomrex::media
