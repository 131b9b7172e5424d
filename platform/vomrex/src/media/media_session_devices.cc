#include "media/media_session_devices.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "devices/sound_devices.h"
#include "engine.h"
#include "layer_log_line.h"
#include "media/far_end.h"
#include "media/frame_source.h"
#include "media/media_player.h"
#include "media/opus_codec.h"
#include "media/resampler.h"
#include "media/voice_processor.h"
#include "property_store.h"
#include "variant.h"

namespace vomrex::media {
namespace {

using internal::FindEntry;
using internal::NewVariant;
using internal::PutEntry;
using internal::ReadStoredProperty;
using internal::Scoped;
using Clock = std::chrono::steady_clock;

constexpr int kMediaRate = 48000;
constexpr auto kFrame = std::chrono::milliseconds(kMediaFrameMs);
constexpr int kMaxRate = 192000;
// The local players' frames wait for room on the speaker while its
// playback is open, this many ticks at most, before their time goes on
// without it: a sound server can take two seconds to start taking from a
// new playback. One that is not open (its speaker gone) holds nothing.
constexpr int kHoldTicks = 250;
// What the sound server holds ahead of what it plays: the playback asks
// for 60 ms. A sample handed over has been played once the server has
// asked for this much after it.
constexpr uint64_t kDrainSamples = 3 * kMediaFrameSamples;
// The media players' way to the speaker, for the echo cancellers.
constexpr char kPlayersWay[] = "media-players";

std::optional<int32_t> DictInt32(const vomrex_variant* d, std::string_view k) {
  const vomrex_variant* v = FindEntry(d, k);
  if (v == nullptr || v->type != VOMREX_TYPE_INT32) {
    return std::nullopt;
  }
  return v->number.i32;
}

std::mutex g_external_mu;
std::set<std::string> g_external;

// The PCM as the device's output: the same shape as the data frames the
// transport hands to a device, a frame whose one plane is the bytes.
void RaiseExternalPcm(const std::string& device,
                      const std::vector<int16_t>& samples) {
  vomrex_variant* buffer = NewVariant(VOMREX_TYPE_BUFFER);
  buffer->bytes.resize(samples.size() * sizeof(int16_t));
  std::memcpy(buffer->bytes.data(), samples.data(), buffer->bytes.size());
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
  vomrex_variant_unref(buffer);
  vomrex_variant* e = NewVariant(VOMREX_TYPE_DICT);
  vomrex_variant* type = NewVariant(VOMREX_TYPE_INT32);
  type->number.i32 = 4;
  PutEntry(e, "type", type);
  vomrex_variant* source = NewVariant(VOMREX_TYPE_STRING);
  source->bytes = device;
  PutEntry(e, "source", source);
  vomrex_variant* device_class = NewVariant(VOMREX_TYPE_INT32);
  device_class->number.i32 = VOMREX_DEVICE_EXTERNAL;
  PutEntry(e, "class", device_class);
  PutEntry(e, "media-frame", vomrex_variant_media_frame_alloc(frame));
  internal::RaiseEvent("event.device", e);
}

}  // namespace

OutputRoute RouteOfOutputName(const std::string& name) {
  if (name.empty()) {
    return {OutputRoute::Kind::kNone, ""};
  }
  if (name == "device.speaker.default" || name == "default") {
    return {OutputRoute::Kind::kSpeaker, ""};
  }
  if (IsExternalDevice(name)) {
    return {OutputRoute::Kind::kOther, ""};
  }
  return {OutputRoute::Kind::kSpeaker, name};
}

std::optional<std::string> ChannelSpeaker(const std::string& channel) {
  Scoped output(
      ReadStoredProperty(("channel." + channel + ".audio.output").c_str()));
  if (output.v == nullptr || output.v->type != VOMREX_TYPE_STRING) {
    return "";
  }
  const OutputRoute route = RouteOfOutputName(output.v->bytes);
  if (route.kind != OutputRoute::Kind::kSpeaker) {
    return std::nullopt;
  }
  return route.speaker;
}

void NoteExternalDevice(const std::string& name, bool added) {
  std::lock_guard<std::mutex> lock(g_external_mu);
  if (added) {
    g_external.insert(name);
  } else {
    g_external.erase(name);
  }
}

bool IsExternalDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_external_mu);
  return g_external.count(name) != 0;
}

void ForgetExternalDevices() {
  std::lock_guard<std::mutex> lock(g_external_mu);
  g_external.clear();
}

PcmFormat ExternalFormat(const std::string& device) {
  PcmFormat format;
  Scoped setting(
      ReadStoredProperty(("device.external." + device + ".setting").c_str()));
  const int32_t rate = DictInt32(setting.v, "sample-rate").value_or(kMediaRate);
  format.rate = rate > 0 && rate <= kMaxRate ? rate : kMediaRate;
  format.channels = DictInt32(setting.v, "channels").value_or(1) == 2 ? 2 : 1;
  const int32_t samples =
      DictInt32(setting.v, "samples").value_or(format.rate / 50);
  format.samples =
      samples > 0 && samples <= format.rate ? samples : format.rate / 50;
  format.supported = DictInt32(setting.v, "format").value_or(1) == 1;
  return format;
}

// ---- The caller's frames in ----------------------------------------------

struct ExternalFeeds::Converter {
  PcmFormat format;
  std::unique_ptr<Resampler> resampler;  // null at 48 kHz
};

ExternalFeeds::ExternalFeeds() = default;
ExternalFeeds::~ExternalFeeds() = default;

std::vector<int16_t> ExternalFeeds::Convert(const std::string& device,
                                            std::span<const uint8_t> pcm) {
  const PcmFormat format = ExternalFormat(device);
  if (!format.supported) {
    return {};
  }
  std::unique_ptr<Converter>& converter = converters_[device];
  if (converter == nullptr || !(converter->format == format)) {
    converter = std::make_unique<Converter>();
    converter->format = format;
    if (format.rate != kMediaRate) {
      converter->resampler = Resampler::Create(1, format.rate, kMediaRate);
    }
  }
  const size_t frames =
      pcm.size() / sizeof(int16_t) / static_cast<size_t>(format.channels);
  std::vector<int16_t> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    int16_t s[2] = {0, 0};
    std::memcpy(s, pcm.data() + i * sizeof(int16_t) * format.channels,
                sizeof(int16_t) * format.channels);
    // Both channels of a stereo device count alike.
    mono[i] =
        format.channels == 2 ? static_cast<int16_t>((s[0] + s[1]) / 2) : s[0];
  }
  if (converter->resampler == nullptr) {
    return mono;
  }
  std::vector<int16_t> out;
  converter->resampler->Process(mono, &out);
  return out;
}

void ExternalFeeds::Forget(const std::string& device) {
  converters_.erase(device);
}

void ExternalFeeds::Clear() {
  converters_.clear();
}

// ---- The microphone's frames out -------------------------------------------

MicTap::MicTap() = default;
MicTap::~MicTap() = default;

void MicTap::Route(const std::optional<std::string>& device,
                   const PcmFormat& format,
                   int profile) {
  std::lock_guard<std::mutex> lock(mu_);
  if (device == device_ && format == format_ && profile == profile_) {
    return;
  }
  device_ = device;
  format_ = format;
  profile_ = profile;
  processor_.reset();
  far_end_.reset();
  resampler_.reset();
  resampled_.clear();
  if (!device_) {
    return;
  }
  if (!format_.supported) {
    VOMREX_LOG(4) << "[vomrex media] " << *device_
                  << ": only 16-bit PCM is put out; the microphone's frames "
                     "are not";
    device_.reset();
    return;
  }
  // Without a processor the frames go out as captured.
  processor_ = VoiceProcessor::Create(profile);
  if (processor_ != nullptr) {
    far_end_ = ListenToSpeakers();
  }
  if (format_.rate != kMediaRate) {
    resampler_ = Resampler::Create(1, kMediaRate, format_.rate);
  }
  VOMREX_LOG(6) << "[vomrex media] the microphone's audio goes to " << *device_
                << " at " << format_.rate << " Hz, " << format_.channels
                << " channel(s), " << format_.samples << " samples a frame";
}

void MicTap::OnFrame(const int16_t* samples) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!device_) {
    return;
  }
  std::vector<int16_t> frame(samples, samples + kMediaFrameSamples);
  if (processor_ != nullptr) {
    far_end_->Take(Clock::now(), &played_);
    for (size_t at = 0; at < played_.size(); at += kMediaFrameSamples) {
      processor_->ProcessRender(played_.data() + at, kMediaFrameSamples);
    }
    processor_->ProcessCapture(frame.data(), frame.size());
  }
  if (resampler_ != nullptr) {
    resampler_->Process(frame, &resampled_);
  } else {
    resampled_.insert(resampled_.end(), frame.begin(), frame.end());
  }
  const size_t per_frame = static_cast<size_t>(format_.samples);
  size_t taken = 0;
  while (resampled_.size() - taken >= per_frame) {
    std::vector<int16_t> out;
    out.reserve(per_frame * static_cast<size_t>(format_.channels));
    for (size_t i = 0; i < per_frame; ++i) {
      for (int c = 0; c < format_.channels; ++c) {
        out.push_back(resampled_[taken + i]);
      }
    }
    RaiseExternalPcm(*device_, out);
    taken += per_frame;
  }
  resampled_.erase(resampled_.begin(),
                   resampled_.begin() + static_cast<ptrdiff_t>(taken));
}

// ---- The players on the speaker --------------------------------------------

LocalPlayers::LocalPlayers() = default;

LocalPlayers::~LocalPlayers() {
  Stop();
}

void LocalPlayers::Start(std::shared_ptr<devices::SoundDevices> devices) {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) {
    return;
  }
  stopping_ = false;
  devices_ = std::move(devices);
  thread_ = std::thread(&LocalPlayers::Loop, this);
}

void LocalPlayers::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
  std::set<std::string> previewing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    devices_.reset();
    previewing.swap(previewing_);
  }
  // No speaker of ours holds their ends any more.
  for (const std::string& name : previewing) {
    if (std::shared_ptr<MediaPlayer> player = FindMediaPlayer(name)) {
      player->HoldEnd(false);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  speaker_ = "";
  frames_played_ = 0;
}

void LocalPlayers::SetPreview(const std::string& player, bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (on) {
      previewing_.insert(player);
    } else {
      previewing_.erase(player);
    }
  }
  if (!on) {
    // Its end no longer waits for this speaker.
    if (std::shared_ptr<MediaPlayer> found = FindMediaPlayer(player)) {
      found->HoldEnd(false);
    }
  }
  wake_.notify_all();
}

void LocalPlayers::Removed(const std::string& player) {
  SetPreview(player, false);
}

void LocalPlayers::SetSpeaker(const std::optional<std::string>& speaker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (speaker != speaker_) {
    speaker_ = speaker;
    ++generation_;
  }
}

uint64_t LocalPlayers::frames_played() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_played_;
}

void LocalPlayers::Loop() {
  std::unique_ptr<devices::PlaybackStream> playback;
  uint64_t playback_generation = 0;
  // Samples handed to `playback`, and whether `frame` holds a mix it had no
  // room for yet (then the players wait rather than lose it).
  uint64_t written = 0;
  bool pending = false;
  int held_ticks = 0;
  bool stalled = false;
  // The players whose last frame was pulled: each ends once the speaker
  // has asked for the samples up to `mark` and a buffer's worth beyond.
  struct DueEnd {
    uint64_t mark = 0;
    int ticks_left = 0;
  };
  std::map<std::string, DueEnd> due;
  auto release = [&](const std::string& name) {
    if (std::shared_ptr<MediaPlayer> player = FindMediaPlayer(name)) {
      player->ReleaseEnd();
    }
  };
  auto release_all = [&] {
    for (const auto& [name, end] : due) {
      release(name);
    }
    due.clear();
  };
  auto drop_playback = [&] {
    playback.reset();
    written = 0;
    pending = false;
    held_ticks = 0;
    stalled = false;
    // Nothing more of what the players gave is played.
    release_all();
  };
  std::vector<int16_t> frame(kMediaFrameSamples);
  std::vector<int32_t> mix(kMediaFrameSamples);
  Clock::time_point next_tick = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (previewing_.empty()) {
      // Nothing previews: the speaker is let go until something does.
      lock.unlock();
      drop_playback();
      lock.lock();
      wake_.wait(lock, [this] { return stopping_ || !previewing_.empty(); });
      next_tick = Clock::now();
      continue;
    }
    wake_.wait_until(lock, next_tick, [this] { return stopping_; });
    if (stopping_) {
      break;
    }
    const std::vector<std::string> players(previewing_.begin(),
                                           previewing_.end());
    const std::optional<std::string> speaker = speaker_;
    const uint64_t generation = generation_;
    std::shared_ptr<devices::SoundDevices> devices = devices_;
    lock.unlock();

    if (generation != playback_generation || !speaker) {
      drop_playback();
      playback_generation = generation;
    }
    bool played = false;
    if (pending) {
      played = playback != nullptr && playback->Write(frame.data(), 1) == 1;
      if (played) {
        SpeakerPlayed(kPlayersWay, frame.data());
        written += kMediaFrameSamples;
        pending = false;
        held_ticks = 0;
        stalled = false;
      } else if (++held_ticks >= kHoldTicks || playback == nullptr ||
                 playback->device().empty()) {
        VOMREX_LOG(4) << "[vomrex media] the speaker takes nothing; the media "
                         "players play on without it";
        // The speaker takes nothing (gone, or never reached): the players'
        // time goes on without it, their frames lost, until it takes again.
        pending = false;
        held_ticks = 0;
        stalled = true;
      }
    }
    if (!pending && !played) {
      // Every player is pulled on every tick the speaker keeps up with,
      // also while it plays nowhere, so that its time goes on as the
      // call's does.
      std::fill(mix.begin(), mix.end(), 0);
      bool any = false;
      for (const std::string& name : players) {
        std::shared_ptr<MediaPlayer> player = FindMediaPlayer(name);
        if (player == nullptr) {
          continue;
        }
        player->HoldEnd(true);
        if (player->ReadFrame(frame.data(), frame.size())) {
          any = true;
          for (size_t i = 0; i < frame.size(); ++i) {
            mix[i] += frame[i];
          }
        }
      }
      if (any && speaker && devices != nullptr) {
        if (playback == nullptr) {
          playback = devices->OpenPlayback(*speaker, 1);
        }
        for (size_t i = 0; i < frame.size(); ++i) {
          frame[i] = static_cast<int16_t>(std::clamp(mix[i], -32768, 32767));
        }
        played = playback != nullptr && playback->Write(frame.data(), 1) == 1;
        if (played) {
          SpeakerPlayed(kPlayersWay, frame.data());
          written += kMediaFrameSamples;
          stalled = false;
        } else {
          pending = playback != nullptr && !stalled;
        }
      }
      for (const std::string& name : players) {
        std::shared_ptr<MediaPlayer> player = FindMediaPlayer(name);
        if (player == nullptr || !player->end_due() || due.count(name) != 0) {
          continue;
        }
        const uint64_t mark = written + (pending ? kMediaFrameSamples : 0);
        const uint64_t asked =
            playback == nullptr
                ? 0
                : playback->played_samples() + playback->silence_samples();
        const uint64_t ahead = mark > asked ? mark - asked : 0;
        // However the speaker fares, the end comes a little after the
        // time its frames take.
        due[name] = DueEnd{
            mark, static_cast<int>(ahead / kMediaFrameSamples) + kHoldTicks};
      }
    }
    // The players whose end came with nothing on its way end at once, and
    // so do those whose frames the speaker has played.
    for (auto it = due.begin(); it != due.end();) {
      std::shared_ptr<MediaPlayer> player = FindMediaPlayer(it->first);
      if (player == nullptr || !player->end_due()) {
        // Stopped or started anew meanwhile: that end is no longer owed.
        it = due.erase(it);
        continue;
      }
      const uint64_t asked =
          playback == nullptr
              ? 0
              : playback->played_samples() + playback->silence_samples();
      if (playback == nullptr || stalled ||
          asked >= it->second.mark + kDrainSamples ||
          --it->second.ticks_left <= 0) {
        player->ReleaseEnd();
        it = due.erase(it);
        continue;
      }
      ++it;
    }

    lock.lock();
    if (played) {
      ++frames_played_;
    }
    next_tick += kFrame;
    const Clock::time_point now = Clock::now();
    if (now - next_tick > 5 * kFrame) {
      // Stalled: start the clock anew rather than pull the backlog at once.
      next_tick = now + kFrame;
    }
  }
  lock.unlock();
  drop_playback();
}

}  // namespace vomrex::media
