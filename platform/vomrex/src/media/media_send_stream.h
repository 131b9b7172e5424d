// The caller's audio streams on their way out of a channel's media leg:
// the counts the session keeps, the sending end of its socket, what one
// send stream is made of and the stream itself (encoder, echo canceller,
// packetizer). A stream's frames come from the sound devices' capture
// thread or from the session's media thread; its configuration and
// capture belong to the media thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/audio_level.h"
#include "devices/sound_devices.h"
#include "media/far_end.h"
#include "media/opus_codec.h"
#include "media/rtp.h"
#include "media/srtp_session.h"
#include "media/udp_socket.h"
#include "media/voice_processor.h"
#include "video/video_send_stream.h"

namespace vomrex::media::session {

using Clock = std::chrono::steady_clock;

// Voice activity is told every fifth captured frame (100 ms): often enough
// for a speaking indicator, rare enough for the event thread.
constexpr int kVoiceActivityFrames = 5;
// Until the first report arrives the encoder plans for a little loss, so
// that FEC is in the packets from the start.
constexpr int kInitialExpectedLoss = 5;

// A voice-activity event about `stream` at `level` (0..100).
void RaiseVoiceActivity(const std::string& stream, int32_t level);
// Whether the caller stopped the microphone ("" the default one).
bool MicStopped(const std::string& mic);

// What one channel's session counts, written by its threads.
struct Counts {
  std::atomic<uint64_t> rtp_sent{0};
  std::atomic<uint64_t> rtcp_sent{0};
  std::atomic<uint64_t> rtp_received{0};
  std::atomic<uint64_t> rtcp_received{0};
  std::atomic<uint64_t> auth_failures{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> oversize{0};
  std::atomic<uint64_t> foreign{0};
  std::atomic<uint64_t> unknown_ssrc{0};
  std::atomic<uint64_t> frames_played{0};
  std::atomic<uint64_t> frames_captured{0};
  std::atomic<uint64_t> voice_activity_events{0};
  // Microphone frames the voice processor cleaned, and those it heard a
  // voice in.
  std::atomic<uint64_t> frames_processed{0};
  std::atomic<uint64_t> voice_frames{0};
  std::atomic<int32_t> reported_fraction_lost{-1};
  std::atomic<int32_t> expected_loss_percent{kInitialExpectedLoss};
  std::atomic<int32_t> stream_delay_ms{-1};
  std::atomic<uint64_t> key_frame_requests{0};
  video::VideoSendCounts video;
};

// The sending end of the socket: the client-to-server SRTP context is used
// by the capture thread (RTP) and the media thread (RTCP) in turn.
class Wire {
 public:
  Wire(std::unique_ptr<UdpSocket> socket,
       std::unique_ptr<SrtpSession> send,
       Counts* counts)
      : socket_(std::move(socket)), send_(std::move(send)), counts_(counts) {}

  UdpSocket& socket() { return *socket_; }

  void SendRtp(std::vector<uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mu_);
    if (send_->ProtectRtp(&packet) == SrtpResult::kOk &&
        socket_->Send(packet)) {
      ++counts_->rtp_sent;
    }
  }
  void SendRtcp(std::vector<uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mu_);
    if (send_->ProtectRtcp(&packet) == SrtpResult::kOk &&
        socket_->Send(packet)) {
      ++counts_->rtcp_sent;
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<UdpSocket> socket_;
  std::unique_ptr<SrtpSession> send_;
  Counts* counts_;
};

// What one send stream is made of, as the registry says now: its input is
// a microphone or an external device the caller feeds.
struct SendConfig {
  std::string id;
  uint32_t ssrc = 0;
  int channels = 1;
  std::optional<std::string> mic;  // "" the default microphone
  std::optional<std::string> external;
};

// Where a send stream's RTP numbering stopped: the next sequence number and
// timestamp.
struct RtpPosition {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};

// One of the caller's audio streams on its way out. Its frames come from
// the capture (the sound devices' thread) or, fed by an external device,
// from the session's 20 ms clock; the stream's lock keeps the two and the
// reports apart.
class SendStream {
 public:
  // `resume`: where an earlier stream of the same SSRC on this leg stopped.
  SendStream(SendConfig config,
             std::unique_ptr<OpusFrameEncoder> encoder,
             std::unique_ptr<VoiceProcessor> processor,
             Wire* wire,
             Counts* counts,
             std::optional<RtpPosition> resume)
      : config_(std::move(config)),
        encoder_(std::move(encoder)),
        processor_(std::move(processor)),
        far_end_(processor_ != nullptr ? ListenToSpeakers() : nullptr),
        packetizer_(resume ? RtpPacketizer(config_.ssrc,
                                           kOpusPayloadType,
                                           resume->sequence,
                                           resume->timestamp)
                           : RtpPacketizer(config_.ssrc,
                                           kOpusPayloadType,
                                           &SystemRandom32)),
        wire_(wire),
        counts_(counts) {
    encoder_->SetExpectedLossPercent(kInitialExpectedLoss);
  }

  ~SendStream() {
    // First: its callback reaches every member below.
    capture_.reset();
  }

  const SendConfig& config() const { return config_; }

  // On the media thread: the inputs as the registry has them now, and the
  // capture that follows from them.
  void Configure(const SendConfig& config,
                 devices::SoundDevices* devices,
                 bool restart) {
    const bool mic_changed = config.mic != config_.mic;
    config_.external = config.external;
    const bool want_capture = devices != nullptr && config.mic.has_value() &&
                              !MicStopped(*config.mic);
    if (!want_capture || mic_changed || restart) {
      capture_.reset();
    }
    config_.mic = config.mic;
    if (want_capture && capture_ == nullptr) {
      capture_ = devices->OpenCapture(
          *config.mic,
          [this](const int16_t* samples) { Frame(samples, true); });
    }
  }

  // One 20 ms frame, encoded and sent: the microphone's, cleaned first, or
  // what the caller fed into the external device (silence when it fed
  // nothing), as it came.
  void Frame(const int16_t* samples, bool microphone) {
    std::array<int16_t, kMediaFrameSamples> mono{};
    std::copy(samples, samples + kMediaFrameSamples, mono.begin());
    if (microphone) {
      ++counts_->frames_captured;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const bool processed = processor_ != nullptr && microphone;
    if (processed) {
      // What the speakers played by the time the frame was captured,
      // before the frame that may hear it.
      far_end_->Take(Clock::now(), &played_);
      for (size_t at = 0; at < played_.size(); at += kMediaFrameSamples) {
        processor_->ProcessRender(played_.data() + at, kMediaFrameSamples);
      }
      processor_->ProcessCapture(mono.data(), mono.size());
      ++counts_->frames_processed;
      if (processor_->voice_active()) {
        ++counts_->voice_frames;
      }
    }
    const int32_t level =
        processed
            ? processor_->voice_level()
            : static_cast<int32_t>(
                  devices::MeasureLevel(mono.data(), mono.size()).percent);
    std::vector<uint8_t> payload;
    if (config_.channels == 2) {
      std::vector<int16_t> stereo(mono.size() * 2);
      for (size_t i = 0; i < mono.size(); ++i) {
        stereo[2 * i] = stereo[2 * i + 1] = mono[i];
      }
      payload = encoder_->Encode(stereo);
    } else {
      payload = encoder_->Encode(mono);
    }
    if (!payload.empty()) {
      wire_->SendRtp(packetizer_.Packetize(payload, kMediaFrameSamples));
      last_sent_ = Clock::now();
    }
    if (++frames_since_activity_ >= kVoiceActivityFrames) {
      frames_since_activity_ = 0;
      RaiseVoiceActivity(config_.id, level);
      ++counts_->voice_activity_events;
    }
  }

  // The receivers' loss fraction (0..255) steers the FEC share.
  int OnReport(uint8_t fraction_lost) {
    const int percent = (fraction_lost * 100 + 255) / 256;
    std::lock_guard<std::mutex> lock(mu_);
    encoder_->SetExpectedLossPercent(percent);
    return percent;
  }

  // On the media thread: no frame goes out after it (the external feed's
  // frames come from the media thread's own clock).
  void StopCapture() { capture_.reset(); }

  // On the media thread, every tick: what a frame the speakers were given
  // waits before it sounds (`playback_ms`, the longest way), and with the
  // microphone's own buffer, how long before its echo comes back here. The
  // echo canceller is told it once the capture runs and again when it
  // moves by half a frame: the ring's depth swings by a frame from tick
  // to tick, so it goes in smoothed. The value told, -1 while none was.
  int TellStreamDelay(int playback_ms) {
    if (processor_ == nullptr || capture_ == nullptr ||
        capture_->latency_ms() == 0) {
      return told_delay_ms_;
    }
    const int now = playback_ms + capture_->latency_ms();
    smoothed_delay_ms_ =
        smoothed_delay_ms_ < 0
            ? now
            : smoothed_delay_ms_ + (now - smoothed_delay_ms_) / 8;
    if (told_delay_ms_ < 0 ||
        std::abs(smoothed_delay_ms_ - told_delay_ms_) >= kMediaFrameMs / 2) {
      told_delay_ms_ = smoothed_delay_ms_;
      std::lock_guard<std::mutex> lock(mu_);
      processor_->SetStreamDelayMs(told_delay_ms_);
    }
    return told_delay_ms_;
  }

  // Where the numbering stands; for a later stream of the same SSRC.
  RtpPosition Position() {
    std::lock_guard<std::mutex> lock(mu_);
    return {packetizer_.next_sequence(), packetizer_.next_timestamp()};
  }

  std::optional<SenderInfo> Sender(uint64_t now_ntp) {
    std::lock_guard<std::mutex> lock(mu_);
    SenderInfo info;
    info.ntp_time = now_ntp;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - last_sent_);
    info.rtp_timestamp =
        packetizer_.packet_count() == 0
            ? packetizer_.next_timestamp()
            : packetizer_.last_timestamp() +
                  static_cast<uint32_t>(since.count() * 48 / 1000);
    info.packet_count = packetizer_.packet_count();
    info.octet_count = packetizer_.octet_count();
    return info;
  }

 private:
  std::mutex mu_;
  SendConfig config_;  // media thread only
  std::unique_ptr<OpusFrameEncoder> encoder_;
  std::unique_ptr<VoiceProcessor> processor_;
  // What every speaker plays (this leg's playout, the media players' and
  // other legs'), which the microphone hears again.
  std::shared_ptr<FarEndMix> far_end_;
  std::vector<int16_t> played_;  // what far_end_ gave last; under mu_
  RtpPacketizer packetizer_;
  Wire* wire_;
  Counts* counts_;
  Clock::time_point last_sent_ = Clock::now();
  int frames_since_activity_ = 0;
  std::unique_ptr<devices::CaptureStream> capture_;  // media thread only
  int smoothed_delay_ms_ = -1;                       // media thread only
  int told_delay_ms_ = -1;                           // media thread only
};

}  // namespace vomrex::media::session
