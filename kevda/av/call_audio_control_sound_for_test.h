// Tests only: a sound server of the test's own for the call's audio. The
// system's default microphone is a source fed by a sink the test plays
// tones into; the default speaker is a sink whose monitor the test records.
// The library reaches the server through the client library's environment,
// so Start comes before the library starts (AvEventsTest::SetUp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "platform/vomrex/src/devices/sound_server_for_test.h"
#include "platform/vomrex/src/devices/tone_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::av::test {

inline constexpr uint32_t kSoundRate = 48000;
// 20 ms.
inline constexpr size_t kSoundFrame = 960;
// A frame this loud holds sound; one this quiet holds none.
inline constexpr double kLoudRms = 2000;
inline constexpr double kQuietRms = 100;
inline constexpr uint64_t kSoundWaitMs = 30000;

inline constexpr char kSpeakerSink[] = "callspeaker";
inline constexpr char kMicFeedSink[] = "micfeed";
inline constexpr char kMicSource[] = "callmic";

// A 16-bit PCM WAV file of mono samples.
inline std::string WavBytes(uint32_t rate,
                            const std::vector<int16_t>& samples) {
  return vomrex::devices::test::WavBytes(rate, 1, samples);
}

class CallSoundForTest {
 public:
  // The server with its defaults set, and the client library pointed at it.
  bool Start() {
    if (!server_.Start() ||
        !server_.Pactl({"set-default-sink", kSpeakerSink}) ||
        !server_.Pactl({"set-default-source", kMicSource})) {
      return false;
    }
    env_.emplace("PULSE_SERVER", server_.server());
    return true;
  }

  // Plays `hz` into the microphone for as long as the test runs.
  bool PlayIntoMicrophone(double hz) {
    mic_player_ = PlayTone(hz, kMicFeedSink, "tone.raw");
    return mic_player_->started();
  }

  // Ends what PlayIntoMicrophone plays: the microphone falls silent.
  void SilenceMicrophone() { mic_player_.reset(); }

  // Plugs in another microphone, the source `name`, that hears `hz` for as
  // long as the test runs; it is not the default.
  bool AddMicrophoneHearing(const std::string& name, double hz) {
    const std::string feed = name + "-feed";
    if (server_.LoadModule("module-null-sink", "rate=48000 sink_name=" + feed)
            .empty() ||
        server_
            .LoadModule("module-remap-source",
                        "master=" + feed + ".monitor source_name=" + name)
            .empty()) {
      return false;
    }
    extra_players_.push_back(PlayTone(hz, feed, name + ".raw"));
    return extra_players_.back()->started();
  }

  // Speaks `text` (espeak-ng's American English voice) into the microphone
  // and returns once it has been played.
  bool SpeakIntoMicrophone(const std::string& text) {
    const std::string wav = server_.folder().Path("speech.wav");
    return vomrex::devices::test::RunCommand(
               {"espeak-ng", "-v", "en-us", "-s", "150", "-w", wav, text},
               server_.env()) &&
           vomrex::devices::test::RunCommand(
               {"pacat", "-s", server_.server(), "--playback",
                "--file-format=wav", std::string("--device=") + kMicFeedSink,
                wav},
               server_.env());
  }

  // Records what the default speaker plays from now on.
  bool RecordSpeaker() {
    recording_ = server_.folder().Path("speaker.raw");
    recorder_ = std::make_unique<vomrex::devices::test::ChildProcess>(
        std::vector<std::string>{
            "parec", "-s", server_.server(), "--raw", "--format=s16le",
            "--rate=48000", "--channels=1",
            std::string("--device=") + kSpeakerSink + ".monitor"},
        server_.env(), recording_);
    return recorder_->started();
  }

  std::vector<int16_t> Recording() const {
    // In blocks: the cases read the growing recording again and again
    // while they wait on it.
    std::ifstream in(recording_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string bytes = std::move(out).str();
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
      std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  // The recording's 20 ms frames from `from_frame` on that are loud, joined.
  std::vector<int16_t> LoudSince(size_t from_frame) const {
    const std::vector<int16_t> all = Recording();
    std::vector<int16_t> loud;
    for (size_t i = from_frame * kSoundFrame; i + kSoundFrame <= all.size();
         i += kSoundFrame) {
      if (vomrex::devices::test::Rms(all.data() + i, kSoundFrame) > kLoudRms) {
        loud.insert(loud.end(), all.begin() + static_cast<ptrdiff_t>(i),
                    all.begin() + static_cast<ptrdiff_t>(i + kSoundFrame));
      }
    }
    return loud;
  }
  size_t RecordedFrames() const { return Recording().size() / kSoundFrame; }

  // Waits until the recording holds `frames` loud frames after frame
  // `from_frame`; their strongest frequency between `low` and `high`, or -1.
  double SpeakerFrequency(size_t frames,
                          double low,
                          double high,
                          size_t from_frame = 0) const {
    std::vector<int16_t> loud;
    if (!base::threading::test::WaitUntil(
            [&] {
              loud = LoudSince(from_frame);
              return loud.size() >= frames * kSoundFrame;
            },
            kSoundWaitMs)) {
      return -1;
    }
    // Past the onset, before any fade.
    const size_t begin = loud.size() / 4;
    const size_t length = std::min(loud.size() - begin, size_t{kSoundRate / 2});
    const std::vector<int16_t> part(
        loud.begin() + static_cast<ptrdiff_t>(begin),
        loud.begin() + static_cast<ptrdiff_t>(begin + length));
    return vomrex::devices::test::PeakFrequency(part, kSoundRate, low, high);
  }

  // Waits until the recording holds `frames` loud frames more than when
  // called. What plays on a starved machine comes with gaps (the player's
  // thread late, the speaker's stream run dry for a moment), so the frames
  // need not come in a row: that something plays is what this tells.
  bool SpeakerSounds(size_t frames) const {
    const size_t start = RecordedFrames();
    return base::threading::test::WaitUntil(
        [&] { return LoudSince(start).size() >= frames * kSoundFrame; },
        kSoundWaitMs);
  }

  // Waits until the recording has grown by `frames` frames and its latest
  // `frames` frames are all quiet (`quiet`) or all loud.
  bool SpeakerTurns(bool quiet, size_t frames) const {
    const size_t start = RecordedFrames();
    return base::threading::test::WaitUntil(
        [&] {
          const std::vector<int16_t> all = Recording();
          const size_t have = all.size() / kSoundFrame;
          if (have < start + frames)
            return false;
          for (size_t f = have - frames; f < have; ++f) {
            const double rms = vomrex::devices::test::Rms(
                all.data() + f * kSoundFrame, kSoundFrame);
            if (quiet ? rms > kQuietRms : rms < kLoudRms)
              return false;
          }
          return true;
        },
        kSoundWaitMs);
  }

  // A WAV file of `hz` lasting `ms`, in the server's folder.
  std::string WriteTone(const std::string& name, double hz, uint32_t ms) {
    return server_.folder().Write(
        name, WavBytes(kSoundRate,
                       vomrex::devices::test::MakeTone(
                           hz, kSoundRate, kSoundRate * ms / 1000, 12000)));
  }

  vomrex::devices::test::PrivateSoundServer& server() { return server_; }

 private:
  // A minute of `hz` played into the sink `sink` from the file `file`.
  std::unique_ptr<vomrex::devices::test::ChildProcess>
  PlayTone(double hz, const std::string& sink, const std::string& file) {
    const std::string raw = server_.folder().Write(file, MinuteOf(hz));
    return std::make_unique<vomrex::devices::test::ChildProcess>(
        std::vector<std::string>{"pacat", "-s", server_.server(), "--playback",
                                 "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1", "--device=" + sink, raw},
        server_.env());
  }

  // The raw samples of a minute of `hz`, computed once per process: most
  // cases play the same tone into the microphone as they set up, and three
  // million sines under the sanitizer cost more than the rest of such a
  // case's set-up.
  static const std::string& MinuteOf(double hz) {
    static std::mutex mutex;
    static std::map<double, std::string> minutes;
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, fresh] = minutes.try_emplace(hz);
    if (fresh) {
      const auto tone = vomrex::devices::test::MakeTone(hz, kSoundRate,
                                                        kSoundRate * 60, 12000);
      it->second.assign(reinterpret_cast<const char*>(tone.data()),
                        tone.size() * sizeof(int16_t));
    }
    return it->second;
  }

  vomrex::devices::test::PrivateSoundServer server_{
      {std::string("module-null-sink rate=48000 sink_name=") + kSpeakerSink,
       std::string("module-null-sink rate=48000 sink_name=") + kMicFeedSink,
       std::string("module-remap-source master=") + kMicFeedSink +
           ".monitor source_name=" + kMicSource}};
  std::optional<util::ScopedEnvForTest> env_;
  std::unique_ptr<vomrex::devices::test::ChildProcess> mic_player_;
  std::vector<std::unique_ptr<vomrex::devices::test::ChildProcess>>
      extra_players_;
  std::unique_ptr<vomrex::devices::test::ChildProcess> recorder_;
  std::string recording_;
};

}  // namespace kevda::av::test
