// The device routes of the media leg that are not a channel's RTP: where an
// output path sends audio (a speaker, the default one, or nowhere), the
// caller's external PCM devices (their format, the frames the caller feeds
// in for a send stream, the microphone's frames handed out to them), the
// media players that play on the speaker while they preview, and what all
// the speakers play gathered for the microphones' echo cancellers.
//
// Threads: as said at each class; none of them calls into the sound devices
// with a lock of its own held that the sound devices' thread takes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vomrex::devices {
class SoundDevices;
class PlaybackStream;
}  // namespace vomrex::devices

namespace vomrex::media {

class FarEndMix;
class Resampler;
class VoiceProcessor;

// What one name of an output path ("stream.%s.output",
// "channel.%s.audio.output") asks for.
struct OutputRoute {
  enum class Kind {
    kSpeaker,  // `speaker`: a speaker by name, "" the default speaker
    kNone,     // "": nothing is played
    kOther,    // an external device: not a speaker at all
  };
  Kind kind = Kind::kSpeaker;
  std::string speaker;
};
// "device.speaker.default" (and "default") is the default speaker.
OutputRoute RouteOfOutputName(const std::string& name);

// The speaker a channel's audio plays on as "channel.%s.audio.output" says
// (unset: the default speaker); null when it plays nowhere.
std::optional<std::string> ChannelSpeaker(const std::string& channel);

// The caller's external devices (class 11), as the store told them. Any
// thread.
void NoteExternalDevice(const std::string& name, bool added);
bool IsExternalDevice(const std::string& name);
void ForgetExternalDevices();

// An external device's PCM format, "device.external.%s.setting": 16-bit
// samples ("format" 1, or absent), interleaved over 1 or 2 channels, in
// frames of "samples" per channel. Unset keys are the media leg's own: 48
// kHz, mono, 20 ms.
struct PcmFormat {
  int rate = 48000;
  int channels = 1;
  int samples = 960;
  bool supported = true;  // false: a "format" other than 16-bit
  bool operator==(const PcmFormat&) const = default;
};
PcmFormat ExternalFormat(const std::string& device);

// The frames the caller feeds into an external device ("device.external.%s
// .input"), turned into the media leg's 48 kHz mono. One converter per
// device keeps the resampler's history across frames. Any thread; one call
// at a time (the caller's lock).
class ExternalFeeds {
 public:
  ExternalFeeds();
  ~ExternalFeeds();
  // The frame's PCM bytes in the device's format now; empty when the
  // format is not supported.
  std::vector<int16_t> Convert(const std::string& device,
                               std::span<const uint8_t> pcm);
  void Forget(const std::string& device);
  void Clear();

 private:
  struct Converter;
  std::map<std::string, std::unique_ptr<Converter>> converters_;
};

// The microphone's frames on their way to the external device that
// "device.mic.%s.output" names: cleaned by a voice processor, resampled to
// the device's format (the speakers' sound taken out of them as the
// processor's far end), cut into its frames and handed to the caller as the
// device's output (an "event.device" of type 4 with a "media-frame" whose
// one plane is the PCM). Route on any thread; OnFrame on the sound devices'
// thread.
class MicTap {
 public:
  MicTap();
  ~MicTap();
  // `device` null: the frames go nowhere.
  void Route(const std::optional<std::string>& device,
             const PcmFormat& format,
             int profile);
  // One captured frame of kMediaFrameSamples 48 kHz mono samples.
  void OnFrame(const int16_t* samples);

 private:
  std::mutex mu_;
  std::optional<std::string> device_;
  PcmFormat format_;
  int profile_ = -1;
  std::unique_ptr<VoiceProcessor> processor_;
  std::shared_ptr<FarEndMix> far_end_;    // with `processor_`
  std::vector<int16_t> played_;           // what `far_end_` gave last
  std::unique_ptr<Resampler> resampler_;  // null at 48 kHz
  std::vector<int16_t> resampled_;        // mono at the device's rate
};

// The media players that preview ("device.media-player.%s.preview" true),
// pulled every 20 ms on a thread of their own, mixed and played on one
// speaker (and told to SpeakerPlayed): a player needs no channel. A mix the
// speaker has no room for waits (and the players with it) rather than being
// lost, up to half a second; the end of a file is held until the speaker has
// played what was written of it. Not a session's thread (LiveMediaThreadCount
// does not count it). Calls from any thread.
class LocalPlayers {
 public:
  LocalPlayers();
  ~LocalPlayers();
  void Start(std::shared_ptr<devices::SoundDevices> devices);
  // Ends the thread and the playback, forgets the players.
  void Stop();
  void SetPreview(const std::string& player, bool on);
  void Removed(const std::string& player);
  // Where they play ("" the default speaker; null: nowhere).
  void SetSpeaker(const std::optional<std::string>& speaker);
  // Frames written to the speaker so far.
  uint64_t frames_played() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<devices::SoundDevices> devices_;
  std::set<std::string> previewing_;
  std::optional<std::string> speaker_{""};
  uint64_t generation_ = 0;  // of the speaker
  uint64_t frames_played_ = 0;
  std::thread thread_;
};

}  // namespace vomrex::media
