// The call's background music through the real shell, library and stand-in
// (the call road's run: road_run_for_test.h, road_suite_for_test.h), with
// the room's echo: the sound server routes what the speaker plays back into
// the microphone (a loopback from the monitor of "spk" into "mic_in"), as a
// laptop's microphone hears its own speakers.
//
// With Music on the music sounds on the speaker, and the microphone hears
// it again through the loopback; the echo canceller, which the library
// hands everything it plays, keeps it out of what the voice service hears.
// The same music from a plain player beside the library goes the same way
// but past the canceller's reference, and does reach the service: that is
// what shows the measure would see the music come back. With Music off the
// loopback carries nothing.
//
// The Music switch shows only in a voice of its own presentation, which is
// also what lets the call play music ("support_bgm"): the stand-in's call
// configuration is told to answer with one. Screenshots go to
// <build>/artifacts/call_music_road/.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "call_audio_for_test.h"
#include "road_run_for_test.h"
#include "road_suite_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {
namespace call_music_road_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;

// The stand-in's control file of its call road, beside its record.
constexpr char kCallRoadControl[] = "call_road.json";
// An on-call voice of the stand-in's catalogue (tools/service_standin/
// tones.json) with a presentation of its own.
constexpr char kOwnLookVoice[] = "204";
constexpr int64_t kOwnLookSource = 2;
// The music's chord (tools/gen_call_music), and how near a measured pitch
// comes to one of its notes.
constexpr double kChordHz[] = {174.625, 220.0, 261.625, 329.625};
constexpr double kHzTolerance = 8;
// Levels in sample units (full scale 32767). The music plays at least this
// loud on the speaker; well below a voice, far above the silence of a
// null sink.
constexpr double kMusicRms = 100;
// Nothing sounds: a silent sink's samples are zero, a cleaned frame's
// residue stays far below this.
constexpr double kQuietRms = 30;
// No sample of a sound that is over (the greeting's) reaches this.
constexpr double kOverLevel = 300;
// What the service may hear of the music once the canceller has settled,
// as a share of the music's level at the microphone: 28 dB below it.
constexpr double kLeftOfTheEcho = 0.04;
// What the service hears at least of the music past the canceller, as a
// share of the level at the microphone: the call's noise suppression
// takes much of a steady pad (its cleaned frames carry about 0.1..0.2 of
// it), but twice the bound above is left.
constexpr double kPastTheCanceller = 0.08;
// How much of what the service hears must stay below the bound once it got
// there: 4 s of the audio it decoded, in stretches of 200 ms at 48 kHz. The
// hold is counted in audio, not in time: a starved machine sends and
// decodes behind the clock, and 4 s of waiting held 1.2 s of audio.
constexpr double kStretchSamples = 9600;
constexpr size_t kHeldStretches = 20;
// How long the hold's audio may take to come: far more than it lasts, even
// at a third of real time; the wait is not what the case judges.
constexpr auto kHoldLimit = 60s;

RoadSuite* shared = nullptr;

// Whether `hz` is a note of the music's chord.
bool InChord(double hz) {
  return std::any_of(
      std::begin(kChordHz), std::end(kChordHz),
      [hz](double note) { return std::abs(hz - note) <= kHzTolerance; });
}

double Rms(const std::vector<int16_t>& samples, size_t from, size_t to) {
  to = std::min(to, samples.size());
  if (from >= to)
    return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The samples of a mono 16-bit PCM WAV file and their rate; empty with
// `error` when it is none.
std::vector<int16_t> ReadWav(const std::string& path,
                             int* rate,
                             std::string* error) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 ||
      bytes.compare(8, 4, "WAVE") != 0) {
    *error = path + " is no WAV file";
    return {};
  }
  bool mono16 = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = u32(at + 4);
    const size_t body = at + 8;
    if (size > bytes.size() - body)
      break;
    if (id == "fmt " && size >= 16) {
      mono16 = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
      *rate = static_cast<int>(u32(body + 4));
    } else if (id == "data" && mono16) {
      std::vector<int16_t> samples(size / 2);
      std::memcpy(samples.data(), bytes.data() + body, samples.size() * 2);
      return samples;
    }
    at = body + size + (size & 1);
  }
  *error = path + " holds no mono 16-bit PCM";
  return {};
}

// A loopback in the sound server from the speaker's monitor into the
// microphone's sink, for as long as it lives.
class Loopback {
 public:
  explicit Loopback(CallSoundServer& sound) : sound_(sound) {
    std::string output;
    if (sound_.Pactl({"load-module", "module-loopback", "source=spk.monitor",
                      "sink=mic_in", "latency_msec=20", "source_dont_move=true",
                      "sink_dont_move=true"},
                     &output)) {
      std::istringstream(output) >> module_;
    }
  }
  ~Loopback() {
    if (module_ >= 0)
      sound_.Pactl({"unload-module", std::to_string(module_)});
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  bool loaded() const { return module_ >= 0; }

 private:
  CallSoundServer& sound_;
  long module_ = -1;
};

// The newest live session's measure of the client's audio over its latest
// second.
struct Heard {
  double hz = 0;
  double rms = 0;
};

// The service's counts of what it decoded of a stream so far.
struct HeardCount {
  double samples = 0;
  double energy = 0;  // the sum of the squared samples
};

class CallMusicRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new RoadSuite;
    WindowRun::Options options;
    options.artifacts = "call_music_road";
    shared->Start(
        "call-music-road", options, nullptr,
        [](const AccessibleNode& t) { return Button(t, "Call") != nullptr; },
        "call button");
  }

  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        Begin(shared, "call-state", std::vector<std::string>{"call-state"}));
    ASSERT_NO_FATAL_FAILURE(AnswerWithOwnLookVoice());
  }

  void TearDown() override {
    if (player_ > 0)
      EndedWell(player_, 30s);
    loopback_.reset();
    if (!begun())
      return;
    if (HasFailure()) {
      // The call's events at the stand-in: a "vadStart" shows what the
      // service took for speech.
      std::string calls;
      for (const base::json::JsonValue& e : shared->road->Record()) {
        if (e["kind"].AsString() == "voice_call")
          calls += e.ToCompactString() + "\n";
      }
      ADD_FAILURE() << "the page's lines of the case:\n"
                    << chat_window::TailOf(CaseLines(), 6000)
                    << "\nthe stand-in's call events:\n"
                    << chat_window::TailOf(calls, 4000)
                    << "\nthe library's lines of the music:\n"
                    << chat_window::TailOf(Run().LogLines("bgm"), 4000)
                    << chat_window::TailOf(
                           Run().LogLines("[media player] player call_ai_bgm"),
                           3000);
    }
    std::error_code ignored;
    fs::remove(ControlPath(), ignored);
    LeaveOpenCall();
  }

  static CallSoundServer& Sound() { return *shared->sound; }
  std::string ControlPath() const {
    return Run().standin_dir() + "/" + kCallRoadControl;
  }

  // The stand-in's call configuration answers with the voice of its own
  // presentation as the agent's.
  void AnswerWithOwnLookVoice() {
    const std::string id = kOwnLookVoice;
    const std::string source = std::to_string(kOwnLookSource);
    const std::string body =
        R"({"code": 0, "message": "ok",
            "conversation": {"id": "call-conv-music"},
            "ttsConfig": {"autoplay": false, "toneId": ")" +
        id + R"(", "source": )" + source + R"(},
            "voiceCall": {"voice_call_id": "call-music", "toneId": ")" +
        id + R"(", "source": )" + source +
        R"(, "errorCode": 0, "errorMessage": ""},
            "inputControl": {"phone": {"enable": true, "autoOpen": false,
                                       "outerDisplay": true}}})";
    ASSERT_FALSE(Json(body).IsNull()) << body;
    std::ofstream(ControlPath()) << R"({"replies": {")" << kCallConfigPath
                                 << R"(": {"body": )" << body << "}}}";
  }

  static const AccessibleNode* MusicSwitch(const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
      return n.role == "push button" && n.name.rfind("Turn music o", 0) == 0 &&
             n.Has("enabled");
    });
  }

  // Turns the call's music `on` (or off) with the page's switch, whatever
  // it was, and waits for the library's state and the switch to follow.
  // The switch is always pressed, twice when it already says `on`, so that
  // a setting is stored whatever was there.
  void SetMusic(bool on) {
    std::optional<AccessibleNode> tree = Shown(Run(), MusicSwitch, 30s);
    ASSERT_TRUE(tree) << "no music switch in a voice of its own look\n"
                      << chat_window::Describe(
                             Run().ReadTree().value_or(AccessibleNode()));
    // The program's shell starts with a fresh profile, where no setting is
    // stored and the call plays its music: the switch must say so.
    static bool first_look = true;
    if (std::exchange(first_look, false)) {
      EXPECT_EQ(MusicSwitch(*tree)->name, "Turn music off")
          << "a fresh profile's switch does not say what the call plays";
    }
    // The switch says what a press does: "Turn music off" while it plays.
    const std::string label = on ? "Turn music off" : "Turn music on";
    const bool shows_on = MusicSwitch(*tree)->name == "Turn music off";
    std::vector<bool> presses;
    if (shows_on == on)
      presses.push_back(!on);
    presses.push_back(on);
    for (const bool to : presses) {
      int64_t pressed = 0;
      ASSERT_NO_FATAL_FAILURE(
          Press(to ? "Turn music on" : "Turn music off", &pressed));
      ASSERT_GE(WaitState(
                    "CallBgmViewModel", "is_music_on",
                    [to](const JsonValue& v) { return v.AsBoolean() == to; },
                    pressed - 50),
                0);
    }
    ASSERT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          const AccessibleNode* node = MusicSwitch(t);
          return node && node->name == label;
        },
        10s))
        << "the switch does not say " << label;
  }

  // What the service measured of the newest live session's strongest
  // audio stream from the client.
  Heard HeardByService() {
    const JsonValue answer = shared->Voice(
        R"({"cmd": "report", "frequency": true, "lo": 100, "hi": 1000})");
    const JsonValue& sessions = answer["sessions"];
    for (size_t i = sessions.Size(); i-- > 0;) {
      const JsonValue& session = sessions[i];
      if (session["ended"].AsBoolean())
        continue;
      const JsonValue& streams = session["streams_in"];
      Heard heard;
      for (size_t s = 0; s < streams.Size(); ++s) {
        if (!streams[s].Contain("rms") ||
            streams[s]["rms"].AsReal() < heard.rms)
          continue;
        heard.rms = streams[s]["rms"].AsReal();
        heard.hz = streams[s]["frequency_hz"].IsNull()
                       ? 0
                       : streams[s]["frequency_hz"].AsReal();
      }
      return heard;
    }
    ADD_FAILURE() << "no live session: " << answer.ToCompactString();
    return {};
  }

  // The counts of the newest live session's audio stream from the client
  // that the service decoded most of. Without the pitch, which the service
  // would scan for on every report: the hold asks many times a second, on
  // the same cores that decode the client's audio.
  HeardCount HeardCountByService() {
    const JsonValue answer =
        shared->Voice(R"({"cmd": "report", "frequency": false})");
    const JsonValue& sessions = answer["sessions"];
    for (size_t i = sessions.Size(); i-- > 0;) {
      const JsonValue& session = sessions[i];
      if (session["ended"].AsBoolean())
        continue;
      const JsonValue& streams = session["streams_in"];
      HeardCount count;
      for (size_t s = 0; s < streams.Size(); ++s) {
        if (!streams[s].Contain("heard_samples") ||
            streams[s]["heard_samples"].AsReal() < count.samples)
          continue;
        count.samples = streams[s]["heard_samples"].AsReal();
        count.energy = streams[s]["heard_energy"].AsReal();
      }
      return count;
    }
    ADD_FAILURE() << "no live session: " << answer.ToCompactString();
    return {};
  }

  // The service's reports until `done` holds of one (true), or `limit`
  // passes; every report in `seen`.
  bool AwaitHeard(const std::function<bool(const Heard&)>& done,
                  std::chrono::milliseconds limit,
                  std::vector<Heard>* seen) {
    return TestWait()(
        [&] {
          seen->push_back(HeardByService());
          return done(seen->back());
        },
        limit);
  }

  static std::string Describe(const std::vector<Heard>& seen) {
    std::string text;
    for (const Heard& h : seen) {
      text += " " + std::to_string(static_cast<int>(h.rms)) + "@" +
              std::to_string(static_cast<int>(h.hz)) + "Hz";
    }
    return text.empty() ? " none" : text;
  }

  // Whether the application's log comes to hold a line with `part` and
  // `text` (it is written in batches a moment apart); its lines with
  // `part` in the failure when not.
  ::testing::AssertionResult LogHas(const std::string& part,
                                    const std::string& text) {
    std::string lines;
    if (TestWait()(
            [&] {
              lines = Run().LogLines(part);
              return lines.find(text) != std::string::npos;
            },
            15s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no \"" << text << "\" in the log's lines of \"" << part
           << "\":\n"
           << chat_window::TailOf(lines, 4000);
  }

  // The times the service took what it heard for the user speaking.
  static size_t SpeechStarts() {
    size_t n = 0;
    for (const JsonValue& e : shared->road->Record()) {
      n += e["kind"].AsString() == "voice_call" &&
           e["direction"].AsString() == "out" &&
           e["intent"].AsString() == "vadStart";
    }
    return n;
  }

  // The rms of the latest `ms` of `recording`, once it holds that much
  // from `from` on.
  static double LevelOf(SpeakerRecording& recording, size_t from, int ms) {
    const size_t count = static_cast<size_t>(recording.rate()) * ms / 1000;
    std::vector<int16_t> samples;
    TestWait()(
        [&] {
          samples = recording.Snapshot();
          return samples.size() >= from + count;
        },
        std::chrono::milliseconds(ms) + 10s);
    const size_t to = samples.size();
    return Rms(samples, to >= count ? std::max(from, to - count) : from, to);
  }

  std::unique_ptr<Loopback> loopback_;
  pid_t player_ = -1;
};

// With Music on, the package's music plays on the speaker: the controller
// gave the player the installed file and the call offers music, and the
// speaker's monitor carries the chord. The loopback brings it into the
// microphone at about that level; once the canceller has settled, what the
// service hears of the user stays far below it, and the service takes
// none of it for speech.
TEST_F(CallMusicRoadTest, MusicOnTheSpeakerIsNotSentBack) {
  ASSERT_NO_FATAL_FAILURE(ConnectGreeted());
  ASSERT_NO_FATAL_FAILURE(SetMusic(false));
  // The speaker into the microphone, from before the music starts.
  loopback_ = std::make_unique<Loopback>(Sound());
  ASSERT_TRUE(loopback_->loaded()) << "no loopback in the sound server";
  std::string error;
  std::unique_ptr<SpeakerRecording> speaker =
      QuietSpeaker(Sound(), 500, kOverLevel, &error);
  ASSERT_TRUE(speaker) << "the speaker sounds with Music off: " << error;
  std::unique_ptr<SpeakerRecording> microphone =
      Sound().RecordMicrophone(&error);
  ASSERT_TRUE(microphone) << error;
  const size_t speaker_from = speaker->Snapshot().size();
  const size_t microphone_from = microphone->Snapshot().size();

  ASSERT_NO_FATAL_FAILURE(SetMusic(true));
  Shot("music_01_on");
  // The controller named the package's file, the call offers music, and
  // the player opened that file.
  EXPECT_TRUE(LogHas("bgm", "bgm file from the installed package"));
  EXPECT_TRUE(LogHas("bgm", "support_bgm = 1"));
  EXPECT_TRUE(
      LogHas("[media player] player call_ai_bgm_player", "call-music.wav"));

  // (a) The music on the speaker, and through the loopback in the
  // microphone. The player having opened the file, its first frames reach
  // the speaker a while later on a busy machine: a second of the music
  // from its first sound is waited for, and both recordings are measured
  // from that sound on.
  const int rate = speaker->rate();
  long music_from = -1;
  TestWait()(
      [&] {
        const std::vector<int16_t> now = speaker->Snapshot();
        music_from = FirstSoundSample(now, rate, kMusicRms, speaker_from);
        return music_from >= 0 &&
               now.size() >= static_cast<size_t>(music_from + rate);
      },
      20s);
  const std::vector<int16_t> played = speaker->Stop();
  ASSERT_GE(music_from, 0) << "the music does not sound";
  const auto music_start = static_cast<size_t>(music_from);
  const size_t microphone_music_from =
      std::max(microphone_from,
               microphone->SampleAt(speaker->TimeOfSample(music_start)));
  const double speaker_rms = Rms(played, music_start, SIZE_MAX);
  const double speaker_hz = DominantHz(
      std::vector<int16_t>(played.begin() + static_cast<ptrdiff_t>(music_start),
                           played.end()),
      rate, 100, 1000);
  ASSERT_GE(speaker_rms, kMusicRms) << "the music does not sound";
  EXPECT_TRUE(InChord(speaker_hz))
      << "the speaker plays " << speaker_hz << " Hz, no note of the music";
  const double microphone_rms =
      Rms(microphone->Snapshot(), microphone_music_from, SIZE_MAX);
  ASSERT_GE(microphone_rms, speaker_rms / 2)
      << "the loopback brings little of the music into the microphone";
  const double bound = microphone_rms * kLeftOfTheEcho;

  std::vector<Heard> seen;
  ASSERT_TRUE(
      AwaitHeard([&](const Heard& h) { return h.rms <= bound; }, 40s, &seen))
      << "the service hears the music the microphone hears at rms "
      << microphone_rms << " (bound " << bound
      << "); its reports:" << Describe(seen);
  const size_t speech_starts = SpeechStarts();
  const size_t held_from = microphone->Snapshot().size();
  // The hold in stretches of what the service decoded, each measured by
  // the difference of its counts: a report's "rms" weighs only the frames
  // that sounded and keeps a blip of one of them for a second, so a few
  // blips would make every report of the hold look loud.
  std::vector<double> held;
  HeardCount last = HeardCountByService();
  TestWait()(
      [&] {
        const HeardCount now = HeardCountByService();
        if (now.samples - last.samples >= kStretchSamples) {
          held.push_back(std::sqrt(std::max(0.0, now.energy - last.energy) /
                                   (now.samples - last.samples)));
          last = now;
        }
        return held.size() >= kHeldStretches;
      },
      kHoldLimit);
  const double held_microphone_rms =
      Rms(microphone->Snapshot(), held_from, SIZE_MAX);
  std::string stretches;
  for (const double rms : held)
    stretches += " " + std::to_string(static_cast<int>(rms));
  ASSERT_GE(held.size(), kHeldStretches)
      << "the service decoded little of the hold in "
      << std::chrono::seconds(kHoldLimit).count() << " s:" << stretches;
  // Settled means the music is gone from what the service hears for most
  // of the hold. A loaded machine can still let a stretch through (capture
  // frames late against their reference make the canceller lose it for a
  // moment: up to a quarter of a 4 s hold was seen with three copies side
  // by side), so a third of the stretches may pass the bound; a canceller
  // that does not hear the music leaves it in them all.
  const double held_bound = held_microphone_rms * kLeftOfTheEcho;
  const size_t loud = static_cast<size_t>(std::count_if(
      held.begin(), held.end(), [&](double rms) { return rms > held_bound; }));
  EXPECT_LE(loud * 3, held.size())
      << "the music came back: the microphone heard rms " << held_microphone_rms
      << " (bound " << held_bound << "), the service in stretches of "
      << kStretchSamples / 48 << " ms:" << stretches;
  EXPECT_GE(held_microphone_rms, speaker_rms / 2)
      << "the music stopped reaching the microphone";
  EXPECT_EQ(SpeechStarts(), speech_starts)
      << "the service took the music for the user speaking";
  Shot("music_02_on_settled");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// With Music off, the speaker and, through the loopback, the microphone
// stay quiet, and so does what the service hears. Then the same music from
// a plain player beside the library, at the level the library plays it:
// it takes the loopback as the call's music did, but the canceller never
// heard it played, and it reaches the service.
TEST_F(CallMusicRoadTest, WithoutTheMusicNothingComesBackButAPlayerOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(ConnectGreeted());
  ASSERT_NO_FATAL_FAILURE(SetMusic(false));
  Shot("music_03_off");
  loopback_ = std::make_unique<Loopback>(Sound());
  ASSERT_TRUE(loopback_->loaded()) << "no loopback in the sound server";

  std::string error;
  std::unique_ptr<SpeakerRecording> speaker =
      QuietSpeaker(Sound(), 500, kOverLevel, &error);
  ASSERT_TRUE(speaker) << "the speaker sounds with Music off: " << error;
  EXPECT_LE(LevelOf(*speaker, speaker->Snapshot().size(), 1000), kQuietRms)
      << "the speaker sounds with Music off";
  std::unique_ptr<SpeakerRecording> microphone =
      Sound().RecordMicrophone(&error);
  ASSERT_TRUE(microphone) << error;
  EXPECT_LE(LevelOf(*microphone, 0, 1000), kQuietRms)
      << "the microphone hears something with Music off";
  std::vector<Heard> seen;
  EXPECT_TRUE(
      AwaitHeard([](const Heard& h) { return h.rms <= kQuietRms; }, 20s, &seen))
      << "the service hears something with Music off:" << Describe(seen);

  // The package's music as the speaker played it in the case above: the
  // file at the player's volume, measured again here on the speaker.
  int rate = 0;
  std::vector<int16_t> music = ReadWav(CALL_MUSIC_FILE, &rate, &error);
  ASSERT_FALSE(music.empty()) << error;
  // Its first frames reach the speaker a while after the switch says so
  // on a busy machine: a second of it from its first sound is measured.
  const size_t speaker_from = speaker->Snapshot().size();
  ASSERT_NO_FATAL_FAILURE(SetMusic(true));
  const int speaker_rate = speaker->rate();
  long music_from = -1;
  std::vector<int16_t> heard;
  TestWait()(
      [&] {
        heard = speaker->Snapshot();
        music_from =
            FirstSoundSample(heard, speaker_rate, kMusicRms, speaker_from);
        return music_from >= 0 &&
               heard.size() >= static_cast<size_t>(music_from + speaker_rate);
      },
      20s);
  ASSERT_NO_FATAL_FAILURE(SetMusic(false));
  ASSERT_GE(music_from, 0) << "the music does not sound";
  const auto music_start = static_cast<size_t>(music_from);
  const double speaker_rms =
      Rms(heard, music_start, music_start + static_cast<size_t>(speaker_rate));
  ASSERT_GE(speaker_rms, kMusicRms) << "the music does not sound";
  const double scale = speaker_rms / Rms(music, 0, music.size());
  for (int16_t& s : music)
    s = static_cast<int16_t>(std::lround(s * scale));
  // Twice round the loop: the service hears it for long enough on a busy
  // machine.
  music.insert(music.end(), music.begin(), music.end());
  ASSERT_TRUE(QuietSpeaker(Sound(), 500, kOverLevel, &error)) << error;

  const std::string copy = shared->road->folder() + "/music-copy.raw";
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(music.data()),
             static_cast<std::streamsize>(music.size() * sizeof(int16_t)));
  const size_t microphone_from = microphone->Snapshot().size();
  std::vector<std::string> args = Pacat("spk");
  args.insert(args.end(), {"--raw", "--format=s16le", "--channels=1",
                           "--rate=" + std::to_string(rate), copy});
  player_ = StartTool(Sound(), args, -1);
  ASSERT_GT(player_, 0) << "pacat did not start";
  const double microphone_rms = LevelOf(*microphone, microphone_from, 1500);
  EXPECT_GE(microphone_rms, speaker_rms / 2)
      << "the plain player's music does not reach the microphone";
  seen.clear();
  EXPECT_TRUE(AwaitHeard(
      [&](const Heard& h) {
        return h.rms >= microphone_rms * kPastTheCanceller && InChord(h.hz);
      },
      12s, &seen))
      << "the service does not hear the music past the canceller (the "
         "microphone at rms "
      << microphone_rms << "):" << Describe(seen);
  EXPECT_TRUE(EndedWell(player_, 30s)) << "pacat did not play the music";
  player_ = -1;
  Shot("music_04_player_of_its_own");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

}  // namespace
}  // namespace call_music_road_test
}  // namespace call_road
