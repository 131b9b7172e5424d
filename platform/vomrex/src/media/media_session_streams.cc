// Which of the caller's streams a joined channel's session
// (media_session_channel.h) sends and where the server's streams play, as
// the registry and the properties say, and the send streams (audio and
// video) made, kept or ended to match. Runs on the session's media thread.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "layer_log_line.h"
#include "media/media_session_channel.h"
#include "media/media_session_devices.h"
#include "media/opus_codec.h"
#include "media/voice_processor.h"
#include "property_store.h"
#include "variant.h"
#include "video/video_send_stream.h"
#include "video/vp8_rtp.h"

namespace vomrex::media {
namespace {

using internal::FindEntry;
using internal::ReadStoredProperty;
using internal::Scoped;
using session::RtpPosition;
using session::SendConfig;
using session::SendStream;

// Bitrate for one channel. Reconcile multiplies it by the channel count, so a stereo stream asks
// its encoder for 64000.
constexpr int32_t kMonoBitrate = 32000;

// A missing entry and one of another type both give the fallback. The stream lists pass 3 for
// "type", which is neither the 1 they take as audio nor the 2 they take as video, so a stream
// without a usable type is not sent.
int32_t DictInt32(const vomrex_variant* d, std::string_view key, int32_t or_) {
  const vomrex_variant* v = FindEntry(d, key);
  return v != nullptr && v->type == VOMREX_TYPE_INT32 ? v->number.i32 : or_;
}

// Missing or mistyped counts as false, so a local stream is sent only once its "enabled" is
// explicitly true. SpeakerOf needs the opposite default and therefore does its own check.
bool DictBool(const vomrex_variant* d, std::string_view key) {
  const vomrex_variant* v = FindEntry(d, key);
  return v != nullptr && v->type == VOMREX_TYPE_BOOL && v->number.b;
}

std::string StreamPath(const std::string& id, std::string_view last) {
  return "stream." + id + "." + std::string(last);
}

// Keeps the array's order, which matters because callers treat earlier names as preferred. Items
// that are not strings are skipped; null or a non-array gives an empty list.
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

}  // namespace

// No value means the stream plays nowhere. Only an explicit false in "enabled" silences it, and
// that is checked first, so it wins even where an output names a speaker.
std::optional<std::string> Session::SpeakerOf(const std::string& id) {
  Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
  if (const vomrex_variant* on = FindEntry(enabled.v, "enabled");
      on != nullptr && on->type == VOMREX_TYPE_BOOL && !on->number.b) {
    return std::nullopt;
  }
  Scoped outputs(ReadStoredProperty(StreamPath(id, "output").c_str()));
  // The first name that routes to a speaker or to nowhere decides; names of another kind are
  // passed over. If none decides, or no output is set, the channel's own speaker is used.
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

std::vector<SendConfig> Session::WantedSendStreams() {
  std::vector<SendConfig> wanted;
  uint32_t index = 0;
  for (const std::string& id : internal::LocalStreamIds()) {
    Scoped settings(internal::StreamSettings(id));
    if (DictInt32(settings.v, "type", 3) != 1) {
      continue;
    }
    SendConfig config;
    config.id = id;
    // The index moves on for every audio stream, before the checks that may skip it, so disabling
    // one does not renumber those after it. With client_ssrc 0x1000 and streams a and b, b stays
    // 0x1001 while a is disabled, and Reconcile still recognises it.
    config.ssrc = leg_.client_ssrc + index++;
    config.channels = DictInt32(settings.v, "channels", 1) == 2 ? 2 : 1;
    Scoped delivery(ReadStoredProperty(StreamPath(id, "setting").c_str()));
    Scoped enabled(ReadStoredProperty(StreamPath(id, "enabled").c_str()));
    if (DictBool(delivery.v, "reliable") || !DictBool(enabled.v, "enabled")) {
      continue;
    }
    Scoped inputs(ReadStoredProperty(StreamPath(id, "input").c_str()));
    // Takes the first input that can be used now. A microphone that is not found, or any while
    // there is no device list, is passed over for the next name.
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
    // Tests whether an input was chosen at all, not what it is called, so "default" passes. A
    // stream with no usable input is left out until a later pass finds one.
    if (config.mic || config.external) {
      wanted.push_back(std::move(config));
    }
  }
  return wanted;
}

int32_t Session::Profile() {
  Scoped profile(ReadStoredProperty("preference.audio.profile"));
  return profile.v != nullptr && profile.v->type == VOMREX_TYPE_INT32
             ? profile.v->number.i32
             : 0;
}

// Matches the running streams to the wanted ones: reuses or makes each wanted stream, ends the
// rest, then brings feeds, speakers and video into line. restart_capture is only handed on to
// Configure.
void Session::Reconcile(bool restart_capture) {
  std::vector<SendConfig> wanted = WantedSendStreams();
  std::vector<std::unique_ptr<SendStream>> kept;
  for (SendConfig& config : wanted) {
    std::unique_ptr<SendStream> stream;
    for (auto& old : send_streams_) {
      // The input is not compared: a stream moved from a microphone to an external device is kept,
      // and Configure gives it the new source.
      if (old != nullptr && old->config().id == config.id &&
          old->config().ssrc == config.ssrc &&
          old->config().channels == config.channels) {
        // Moving leaves a null in send_streams_, which is why this loop and the one that ends
        // streams check for null.
        stream = std::move(old);
        break;
      }
    }
    if (stream == nullptr) {
      std::unique_ptr<OpusFrameEncoder> encoder = OpusFrameEncoder::Create(
          config.channels, kMonoBitrate * config.channels);
      // Without an encoder only this stream is skipped; the next pass tries it again.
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
      // WantedSendStreams returns only configs with a microphone or an external device, so
      // external can be read when mic is unset.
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
    // Built afresh from the streams now sending, so the feed of a stream that ended or went back
    // to a microphone is dropped at the swap.
    std::map<std::string, Feed> feeds;
    for (const auto& stream : send_streams_) {
      const SendConfig& config = stream->config();
      if (!config.external) {
        continue;
      }
      Feed& feed = feeds[config.id];
      auto old = feeds_.find(config.id);
      // What was fed for another device is not carried over; the stream then starts with an empty
      // feed.
      if (old != feeds_.end() && old->second.device == *config.external) {
        feed = std::move(old->second);
      }
      feed.device = *config.external;
    }
    feeds_.swap(feeds);
  }
  // Done on every pass, since a change to an output, to "enabled" or to the channel's speaker
  // alters the route without changing the list of streams.
  for (const std::string& id : receiver_.StreamIds()) {
    receiver_.SetSpeaker(id, SpeakerOf(id));
  }
  ReconcileVideo();
}

std::vector<video::VideoSendConfig> Session::WantedVideoStreams() {
  std::vector<video::VideoSendConfig> wanted;
  uint32_t index = 0;
  for (const std::string& id : internal::LocalStreamIds()) {
    Scoped settings(internal::StreamSettings(id));
    if (DictInt32(settings.v, "type", 3) != 2) {
      continue;
    }
    video::VideoSendConfig config;
    config.id = id;
    // The offset sets video SSRCs apart from the audio ones, which also count up from client_ssrc.
    // As there, disabled streams use up an index.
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
    // Only the first name counts, and unlike a microphone it is not looked up here.
    config.camera = names.front();
    wanted.push_back(std::move(config));
  }
  return wanted;
}

void Session::ReconcileVideo() {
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
    // The camera is left out of the match because SetCamera changes it on a kept stream.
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
      // Ended streams have stored their positions by now. If a stream is removed and another takes
      // over its SSRC in the same pass, the new one continues from where the old one stopped.
      if (auto at = video_positions_.find(config.ssrc);
          at != video_positions_.end()) {
        resume = at->second;
      }
      VOMREX_LOG(6) << "[vomrex media] " << channel_ << ": sending video "
                    << config.id << " from " << config.camera;
      // The stream holds a callback on this session and the address of its counters, so it must
      // not outlive the session.
      stream = std::make_unique<video::VideoSendStream>(
          config,
          [this](std::vector<uint8_t> packet) {
            wire_.SendRtp(std::move(packet));
          },
          &counts_.video, resume);
    }
    kept.push_back(std::move(stream));
  }
  // The old vector holds only nulls here: each stream in it was either ended above or moved into
  // kept.
  video_streams_ = std::move(kept);
  video_stream_count_ = static_cast<int>(video_streams_.size());
}

}  // namespace vomrex::media
