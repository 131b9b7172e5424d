// The microphone's clean-up on generated signals: a vowel-like harmonic
// series standing in for speech, white noise, silence, and the far end's
// speech played back into the microphone as an echo.
#include "media/voice_processor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <latch>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/far_end.h"
#include "media/opus_codec.h"

namespace vomrex::media {
// Named, since the test program compiles several test files as one.
namespace voice_processor_test {
namespace {

constexpr int kRate = kMediaSampleRate;
constexpr size_t kFrame = kMediaFrameSamples;
constexpr size_t kSecond = static_cast<size_t>(kRate);
constexpr size_t kFramesPerSecond = kSecond / kFrame;

using Samples = std::vector<int16_t>;

int16_t Clip(double v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// Syllables of 250 ms: 200 ms voiced under a raised cosine, then 50 ms quiet.
constexpr double kSyllableS = 0.25;
constexpr double kVoicedS = 0.2;

double Envelope(double t) {
  const double x = std::fmod(t, kSyllableS) / kVoicedS;
  return x < 1 ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * x) : 0.0;
}

// Speech-like: a voice whose pitch wanders a quarter around `pitch_hz`, its
// harmonics up to 4 kHz shaped by two formants that glide from vowel to
// vowel, spoken in syllables. `peak` is the loudest sample it reaches.
Samples Speech(size_t count, double peak, double pitch_hz) {
  constexpr int kHarmonics = 30;
  constexpr size_t kStep = 48;  // the shape is recomputed every millisecond
  Samples out(count);
  double phase[kHarmonics + 1] = {};
  double step[kHarmonics + 1] = {};
  double amp[kHarmonics + 1] = {};
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / kRate;
    if (i % kStep == 0) {
      const double f0 =
          pitch_hz * (1 + 0.25 * std::sin(2 * std::numbers::pi * 0.7 * t));
      const double vowel = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.9 * t);
      const double f1 = 300 + 500 * vowel;
      const double f2 = 2300 - 1300 * vowel;
      for (int h = 1; h <= kHarmonics; ++h) {
        const double f = f0 * h;
        step[h] = 2 * std::numbers::pi * f / kRate;
        amp[h] = f > 4000
                     ? 0
                     : (std::exp(-std::pow((f - f1) / 150, 2)) +
                        0.5 * std::exp(-std::pow((f - f2) / 250, 2)) + 0.02) /
                           h;
      }
    }
    double v = 0;
    for (int h = 1; h <= kHarmonics; ++h) {
      phase[h] += step[h];
      v += amp[h] * std::sin(phase[h]);
    }
    out[i] = Clip(peak * Envelope(t) * v / 1.2);
  }
  return out;
}

Samples WhiteNoise(size_t count, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  Samples out(count);
  for (auto& s : out)
    s = Clip(normal(rng));
  return out;
}

double Dbfs(std::span<const int16_t> x) {
  double energy = 0;
  for (int16_t s : x)
    energy += static_cast<double>(s) * s;
  if (energy == 0)
    return -200;
  return 10 * std::log10(energy / static_cast<double>(x.size()) /
                         (32768.0 * 32768.0));
}

std::span<const int16_t> Seconds(const Samples& x, double from, double to) {
  const auto a = static_cast<size_t>(from * kRate);
  const auto b = std::min(x.size(), static_cast<size_t>(to * kRate));
  return std::span<const int16_t>(x).subspan(a, b - a);
}

struct Outcome {
  Samples out;
  std::vector<bool> voice;     // per frame
  std::vector<int32_t> level;  // per frame
};

// Feeds `far` (may be shorter, or empty) to the speaker side and `near` to
// the microphone side frame by frame, each speaker frame first, as it is
// played before the microphone can hear it.
Outcome Process(VoiceProcessor& vp,
                const Samples& near,
                const Samples& far = {}) {
  Outcome run;
  run.out = near;
  for (size_t at = 0; at + kFrame <= near.size(); at += kFrame) {
    if (at + kFrame <= far.size())
      vp.ProcessRender(far.data() + at, kFrame);
    vp.ProcessCapture(run.out.data() + at, kFrame);
    run.voice.push_back(vp.voice_active());
    run.level.push_back(vp.voice_level());
  }
  return run;
}

// The room: the speaker heard `delay_ms` later through two paths, attenuated.
Samples Echo(const Samples& far, int delay_ms) {
  const size_t d = static_cast<size_t>(delay_ms) * kSecond / 1000;
  constexpr size_t kReflection = 37;  // samples behind the direct path
  Samples near(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    double e = 0;
    if (i >= d)
      e += 0.5 * far[i - d];
    if (i >= d + kReflection)
      e += 0.2 * far[i - d - kReflection];
    near[i] = Clip(e);
  }
  return near;
}

// Eight seconds of the far end's speech, its echo alone in the microphone,
// then three of the near end's own voice while the far end is silent.
TEST(VoiceProcessorTest, EchoFadesWhileTheNearVoiceStays) {
  struct Case {
    int profile;
    int delay_ms;        // the room's, as the devices report it
    bool render;         // the speaker's frames reach the processor
    double min_drop_db;  // echo in, less echo out, when `render`
  };
  // Without the speaker's frames the echo is just speech to the processor:
  // it must pass about as loud as it came (gain may raise it).
  const Case cases[] = {
      {1, 40, true, 20},  {1, 120, true, 20}, {2, 40, true, 15},
      {2, 120, true, 15}, {1, 40, false, 0},
  };
  const Samples far = [] {
    Samples s = Speech(8 * kSecond, 12000, 130);
    s.resize(11 * kSecond, 0);
    return s;
  }();
  Samples near_voice = Speech(3 * kSecond, 10000, 210);
  near_voice.insert(near_voice.begin(), 8 * kSecond, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "profile " << c.profile << ", delay " << c.delay_ms
                 << " ms, render " << c.render);
    auto vp = VoiceProcessor::Create(c.profile);
    ASSERT_NE(vp, nullptr);
    vp->SetStreamDelayMs(c.delay_ms);
    Samples mic = Echo(far, c.delay_ms);
    for (size_t i = 0; i < mic.size(); ++i)
      mic[i] = Clip(mic[i] + near_voice[i]);
    const Outcome run = Process(*vp, mic, c.render ? far : Samples{});

    // After five seconds to converge.
    const double echo_in = Dbfs(Seconds(mic, 5, 8));
    const double echo_out = Dbfs(Seconds(run.out, 5, 8));
    if (c.render) {
      EXPECT_GE(echo_in - echo_out, c.min_drop_db)
          << "in " << echo_in << " dBFS, out " << echo_out << " dBFS";
    } else {
      EXPECT_LT(echo_in - echo_out, 3)
          << "in " << echo_in << " dBFS, out " << echo_out << " dBFS";
    }
    // Half a second for the canceller to notice the far end went quiet.
    const double voice_in = Dbfs(Seconds(mic, 8.5, 11));
    const double voice_out = Dbfs(Seconds(run.out, 8.5, 11));
    EXPECT_GE(voice_out, voice_in - 6)
        << "in " << voice_in << " dBFS, out " << voice_out << " dBFS";
  }
}

// Music of held chords: three tones a note, a new note every half second.
Samples Music(size_t count, double peak) {
  constexpr double kNotesHz[] = {262, 330, 392, 294, 349, 440};
  Samples out(count);
  double phase[3] = {};
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double root = kNotesHz[static_cast<size_t>(t * 2) % 6];
    double v = 0;
    for (int k = 0; k < 3; ++k) {
      phase[k] += 2 * std::numbers::pi * root * (1 + 0.25 * k) / kRate;
      v += std::sin(phase[k]) / 3;
    }
    out[i] = Clip(peak * v);
  }
  return out;
}

// The far end of a call and the background music play on the speaker on
// their own clocks (the music starting later), the room hears both, and
// the microphone's frames take what the speakers played from a far end that
// both ways feed. The echo of both fades; with only the call's playout as
// the far end the music is sent on, lowered only by the suppression that
// comes with the far end's speech.
TEST(VoiceProcessorTest, TheMusicOnTheSpeakerIsTakenOutAsWellAsTheFarEnd) {
  struct Case {
    int profile;
    bool music_heard;  // the music's way reaches the far end
    // The music's echo in, less what is left of all echo; at most this
    // when not heard.
    double min_drop_db;
  };
  const Case cases[] = {
      {1, true, 20}, {2, true, 15}, {1, false, 12}, {2, false, 12}};
  constexpr int kDelayMs = 40;
  constexpr size_t kMusicFrom = kSecond / 2;
  const Samples voice = [] {
    Samples s = Speech(8 * kSecond, 9000, 130);
    s.resize(11 * kSecond, 0);
    return s;
  }();
  const Samples music = [] {
    Samples s(kMusicFrom, 0);
    const Samples m = Music(8 * kSecond - kMusicFrom, 6000);
    s.insert(s.end(), m.begin(), m.end());
    s.resize(11 * kSecond, 0);
    return s;
  }();
  Samples played(voice.size());
  for (size_t i = 0; i < played.size(); ++i)
    played[i] = Clip(voice[i] + music[i]);
  Samples near_voice = Speech(3 * kSecond, 10000, 210);
  near_voice.insert(near_voice.begin(), 8 * kSecond, 0);
  const Samples music_echo = Echo(music, kDelayMs);
  Samples mic = Echo(played, kDelayMs);
  for (size_t i = 0; i < mic.size(); ++i)
    mic[i] = Clip(mic[i] + near_voice[i]);

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "profile " << c.profile
                                      << ", music heard " << c.music_heard);
    auto vp = VoiceProcessor::Create(c.profile);
    ASSERT_NE(vp, nullptr);
    vp->SetStreamDelayMs(kDelayMs);
    std::shared_ptr<FarEndMix> far_end = ListenToSpeakers();
    Samples out = mic;
    Samples frame(kFrame);
    for (size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
      // The two clocks tick in either order; the music plays only once it
      // started and while it is on.
      const bool music_first = (at / kFrame) % 3 == 0;
      const bool music_on =
          c.music_heard && at >= kMusicFrom && at < 8 * kSecond;
      if (music_on && music_first)
        SpeakerPlayed("media-players", music.data() + at);
      SpeakerPlayed("channel:test:", voice.data() + at);
      if (music_on && !music_first)
        SpeakerPlayed("media-players", music.data() + at);
      far_end->Take(FarEndMix::Clock::now(), &frame);
      for (size_t f = 0; f < frame.size(); f += kFrame)
        vp->ProcessRender(frame.data() + f, kFrame);
      vp->ProcessCapture(out.data() + at, kFrame);
    }
    // After five seconds to converge: what is left against the music's own
    // echo.
    const double music_in = Dbfs(Seconds(music_echo, 5, 8));
    const double echo_out = Dbfs(Seconds(out, 5, 8));
    if (c.music_heard) {
      EXPECT_GE(music_in - echo_out, c.min_drop_db)
          << "music in " << music_in << " dBFS, out " << echo_out << " dBFS";
    } else {
      EXPECT_GT(echo_out, music_in - c.min_drop_db)
          << "music in " << music_in << " dBFS, out " << echo_out << " dBFS";
    }
    const double voice_in = Dbfs(Seconds(mic, 8.5, 11));
    const double voice_out = Dbfs(Seconds(out, 8.5, 11));
    EXPECT_GE(voice_out, voice_in - 6)
        << "in " << voice_in << " dBFS, out " << voice_out << " dBFS";
  }
}

// The far end sums its ways frame by frame in each way's own order, hands
// the microphone what was played by the time it captured, and keeps no
// more than its bound behind a microphone that stopped taking.
TEST(VoiceProcessorTest, TheFarEndSumsItsWaysInTheirOwnOrder) {
  using std::chrono::milliseconds;
  const FarEndMix::Clock::time_point t0;
  FarEndMix mix;
  Samples taken;
  auto constant = [](int16_t v) { return Samples(kFrame, v); };
  // The first frame of each frame's time in `taken`.
  auto firsts = [&] {
    std::vector<int16_t> v;
    for (size_t at = 0; at < taken.size(); at += kFrame)
      v.push_back(taken[at]);
    return v;
  };
  mix.Take(t0, &taken);
  EXPECT_TRUE(taken.empty());
  // Two frames of one way before the other way's first: the other's first
  // still sums with the first way's first.
  mix.Add("a", constant(100).data(), t0 + milliseconds(1));
  mix.Add("a", constant(200).data(), t0 + milliseconds(2));
  mix.Add("b", constant(10).data(), t0 + milliseconds(3));
  mix.Take(t0 + milliseconds(20), &taken);
  EXPECT_EQ(firsts(), (std::vector<int16_t>{110, 200}));
  EXPECT_EQ(taken.back(), 200);
  // A frame played after the capture waits for the next.
  mix.Add("a", constant(300).data(), t0 + milliseconds(41));
  mix.Take(t0 + milliseconds(40), &taken);
  EXPECT_TRUE(taken.empty());
  mix.Take(t0 + milliseconds(60), &taken);
  EXPECT_EQ(firsts(), (std::vector<int16_t>{300}));
  // Caught up, a way starts afresh at the front; loud ways clip.
  mix.Add("b", constant(30000).data(), t0 + milliseconds(61));
  mix.Add("a", constant(30000).data(), t0 + milliseconds(62));
  mix.Take(t0 + milliseconds(80), &taken);
  EXPECT_EQ(firsts(), (std::vector<int16_t>{32767}));
  // Nobody takes: only the newest frames within the bound are kept. The
  // microphone's first frame after that pause may have been captured as
  // long ago as they reach (it takes the oldest); the next, on time, shows
  // it was not late and takes the rest.
  for (int i = 0; i < 25; ++i)
    mix.Add("a", constant(static_cast<int16_t>(i)).data(),
            t0 + milliseconds(81 + 20 * i));
  const int kept_from = 25 - static_cast<int>(FarEndMix::kMaxFrames);
  mix.Take(t0 + milliseconds(81 + 20 * 25), &taken);
  EXPECT_EQ(firsts(), (std::vector<int16_t>{static_cast<int16_t>(kept_from)}));
  mix.Take(t0 + milliseconds(81 + 20 * 26), &taken);
  ASSERT_EQ(taken.size(), (FarEndMix::kMaxFrames - 1) * kFrame);
  EXPECT_EQ(firsts().front(), kept_from + 1);
  EXPECT_EQ(firsts().back(), 24);
}

// The speaker's frames and the microphone's come late on a starved
// machine, and then in a burst; or the capture pauses (a microphone turned
// off and on) while the speaker plays on. The far end must give the
// canceller each played frame before the capture that hears it, as the two
// came, so that the echo is cancelled again once the stall is over: a late
// microphone's burst pairs with what was played meanwhile, a speaker's way
// that was late (and then writes the frames it owes at once) is taken in
// whole by the next capture, and a microphone back from a pause takes
// what the speaker played meanwhile at once. Handing the canceller one
// frame a capture left a late way's frames, and a paused microphone's, that
// many frames behind their echo for good.
TEST(VoiceProcessorTest, TheEchoIsCancelledAgainAfterEitherSideStalls) {
  using std::chrono::milliseconds;
  enum Stall { kMicrophoneLate, kMicrophonePaused, kSpeakerLate };
  struct Case {
    const char* name;
    Stall stall;
    size_t frames;  // how long
  };
  const Case cases[] = {
      {"microphone late 300 ms", kMicrophoneLate, 15},
      {"microphone late 1.5 s", kMicrophoneLate, 75},
      {"microphone paused 1 s", kMicrophonePaused, 50},
      {"speaker late 40 ms", kSpeakerLate, 2},
      {"speaker late 100 ms", kSpeakerLate, 5},
  };
  constexpr int kDelayMs = 60;
  constexpr size_t kStallAt = 4 * kFramesPerSecond;
  const size_t total = 12 * kSecond;
  const Samples far = Speech(total, 12000, 130);
  const Samples mic = Echo(far, kDelayMs);
  const FarEndMix::Clock::time_point t0;
  const auto tick = [&](size_t frame) {
    return t0 + milliseconds(static_cast<int>(frame) * kMediaFrameMs);
  };
  for (int profile : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", profile " << profile);
      auto vp = VoiceProcessor::Create(profile);
      ASSERT_NE(vp, nullptr);
      vp->SetStreamDelayMs(kDelayMs);
      FarEndMix far_end;
      Samples out = mic;
      Samples played;
      size_t next_played = 0;
      size_t next_captured = 0;
      const size_t stall_end = kStallAt + c.frames;
      for (size_t t = 0; t < total / kFrame; ++t) {
        const bool stalled = t >= kStallAt && t < stall_end;
        // The sound plays on without a gap: a late way's frames were still
        // in the speaker's buffer, a late microphone's in the sound
        // server's; a paused one's are never captured.
        if (c.stall != kSpeakerLate || !stalled) {
          for (; next_played <= t; ++next_played)
            far_end.Add("way", far.data() + next_played * kFrame, tick(t));
        }
        if (c.stall == kSpeakerLate || !stalled) {
          if (c.stall == kMicrophonePaused && t == stall_end)
            next_captured = t;
          for (; next_captured <= t; ++next_captured) {
            far_end.Take(tick(t), &played);
            for (size_t at = 0; at < played.size(); at += kFrame)
              vp->ProcessRender(played.data() + at, kFrame);
            vp->ProcessCapture(out.data() + next_captured * kFrame, kFrame);
          }
        }
      }
      // Two seconds after the stall to find the echo again; without a
      // stall it drops about 30 dB.
      const double from = static_cast<double>(stall_end) / kFramesPerSecond + 2;
      const double echo_in = Dbfs(Seconds(mic, from, 12));
      const double echo_out = Dbfs(Seconds(out, from, 12));
      EXPECT_GE(echo_in - echo_out, 20)
          << "in " << echo_in << " dBFS, out " << echo_out << " dBFS";
    }
  }
}

// Frames in the middle of a syllable, where a listener hears the voice.
bool MidSyllable(size_t frame) {
  const double t = (static_cast<double>(frame) + 0.5) / kFramesPerSecond;
  return Envelope(t) > 0.7;
}

TEST(VoiceProcessorTest, VoiceIsToldFromSilenceAndNoise) {
  struct Case {
    const char* name;
    Samples signal;
    bool voice;
  };
  const Case cases[] = {
      {"speech", Speech(4 * kSecond, 12000, 150), true},
      {"quiet speech", Speech(4 * kSecond, 3000, 150), true},
      {"silence", Samples(4 * kSecond, 0), false},
      // About -60 dBFS: a quiet room's hiss.
      {"low noise", WhiteNoise(4 * kSecond, 30, 11), false},
  };
  for (int profile : {0, 1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", profile " << profile);
      auto vp = VoiceProcessor::Create(profile);
      ASSERT_NE(vp, nullptr);
      const Outcome run = Process(*vp, c.signal);
      // The detector settles within the first second.
      size_t mid = 0;
      size_t voiced_mid = 0;
      size_t voiced = 0;
      for (size_t f = kFramesPerSecond; f < run.voice.size(); ++f) {
        voiced += run.voice[f];
        if (MidSyllable(f)) {
          ++mid;
          voiced_mid += run.voice[f];
          if (c.voice) {
            EXPECT_GT(run.level[f], 0) << "frame " << f;
          }
        }
      }
      if (c.voice) {
        EXPECT_GE(voiced_mid, mid * 9 / 10) << "of " << mid << " frames";
      } else {
        EXPECT_EQ(voiced, 0u);
      }
    }
  }
  // Digital silence reads as no level at all, whatever came before.
  auto vp = VoiceProcessor::Create(0);
  ASSERT_NE(vp, nullptr);
  Process(*vp, Speech(kSecond, 12000, 150));
  Samples silence(kFrame, 0);
  vp->ProcessCapture(silence.data(), silence.size());
  EXPECT_FALSE(vp->voice_active());
  EXPECT_EQ(vp->voice_level(), 0);
}

// The level follows loudness: 20 dB louder reads clearly higher.
TEST(VoiceProcessorTest, LevelRisesWithLoudness) {
  auto level_at_peak = [](double peak) {
    auto vp = VoiceProcessor::Create(0);
    EXPECT_NE(vp, nullptr);
    const Outcome run = Process(*vp, Speech(2 * kSecond, peak, 150));
    int32_t best = 0;
    for (int32_t l : run.level)
      best = std::max(best, l);
    return best;
  };
  const int32_t quiet = level_at_peak(1200);
  const int32_t loud = level_at_peak(12000);
  EXPECT_GT(quiet, 0);
  EXPECT_LE(loud, 100);
  EXPECT_GE(loud - quiet, 20) << "quiet " << quiet << ", loud " << loud;
}

TEST(VoiceProcessorTest, StationaryNoiseIsLowered) {
  struct Case {
    int profile;
    double min_drop_db;
  };
  // A value outside the known profiles is taken as the default one, 2.
  const Case cases[] = {{1, 6}, {2, 3}, {7, 3}, {-1, 3}};
  // About -30 dBFS, a loud fan.
  const Samples noise = WhiteNoise(5 * kSecond, 1000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "profile " << c.profile);
    auto vp = VoiceProcessor::Create(c.profile);
    ASSERT_NE(vp, nullptr);
    const Outcome run = Process(*vp, noise);
    const double in = Dbfs(Seconds(noise, 3, 5));
    const double out = Dbfs(Seconds(run.out, 3, 5));
    EXPECT_GE(in - out, c.min_drop_db) << "in " << in << ", out " << out;
  }
}

TEST(VoiceProcessorTest, QuietSpeechIsRaised) {
  // Peaks of 600 (-35 dBFS), about -52 dBFS on average: a distant talker.
  const Samples quiet = Speech(6 * kSecond, 600, 150);
  for (int profile : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "profile " << profile);
    auto vp = VoiceProcessor::Create(profile);
    ASSERT_NE(vp, nullptr);
    const Outcome run = Process(*vp, quiet);
    const double in = Dbfs(Seconds(quiet, 4, 6));
    const double out = Dbfs(Seconds(run.out, 4, 6));
    EXPECT_GE(out - in, 6) << "in " << in << ", out " << out;
  }
}

// Profile 0 hands the microphone on as it came, also after the clean-up ran
// and was switched off, while still telling voice.
TEST(VoiceProcessorTest, PassThroughLeavesSamplesAlone) {
  Samples mic = Speech(3 * kSecond, 9000, 170);
  const Samples hiss = WhiteNoise(mic.size(), 300, 3);
  for (size_t i = 0; i < mic.size(); ++i)
    mic[i] = Clip(mic[i] + hiss[i]);
  const Samples far = Speech(mic.size(), 12000, 120);

  struct Case {
    const char* name;
    int created_with;
  };
  for (const Case& c : {Case{"created so", 0}, Case{"switched to", 1}}) {
    SCOPED_TRACE(c.name);
    auto vp = VoiceProcessor::Create(c.created_with);
    ASSERT_NE(vp, nullptr);
    if (c.created_with != 0) {
      const Outcome cleaned = Process(*vp, mic, far);
      ASSERT_NE(cleaned.out, mic) << "the clean-up did nothing to switch off";
      vp->SetProfile(0);
    }
    vp->SetStreamDelayMs(60);
    const Outcome run = Process(*vp, mic, far);
    EXPECT_EQ(run.out, mic);
    EXPECT_GT(std::count(run.voice.begin(), run.voice.end(), true),
              static_cast<std::ptrdiff_t>(run.voice.size() / 2));
  }
  // And switched on again, it cleans.
  auto vp = VoiceProcessor::Create(0);
  ASSERT_NE(vp, nullptr);
  vp->SetProfile(1);
  EXPECT_NE(Process(*vp, mic, far).out, mic);
}

// A frame that is not 20 ms is refused: the buffer stays as it was, nothing
// is read past its end, and what the last good frame reported stands.
TEST(VoiceProcessorTest, WrongFrameSizesAreRefused) {
  for (int profile : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "profile " << profile);
    auto vp = VoiceProcessor::Create(profile);
    ASSERT_NE(vp, nullptr);
    // A second to settle, then frames into a syllable: voice heard.
    Process(*vp, Speech(kSecond + 4 * kFrame, 12000, 150));
    const bool voice = vp->voice_active();
    const int32_t level = vp->voice_level();
    ASSERT_TRUE(voice);
    ASSERT_GT(level, 0);

    for (size_t count : {size_t{0}, size_t{1}, kFrame / 2, kFrame - 1,
                         kFrame + 1, 2 * kFrame}) {
      SCOPED_TRACE(::testing::Message() << count << " samples");
      // Exactly `count` samples, so that a read or write past them is caught
      // by the address checker.
      Samples wrong(count);
      for (size_t i = 0; i < count; ++i)
        wrong[i] = static_cast<int16_t>(i * 7 - 3000);
      const Samples before = wrong;
      vp->ProcessRender(wrong.data(), wrong.size());
      vp->ProcessCapture(wrong.data(), wrong.size());
      EXPECT_EQ(wrong, before);
      EXPECT_EQ(vp->voice_active(), voice);
      EXPECT_EQ(vp->voice_level(), level);
    }
    vp->ProcessCapture(nullptr, kFrame);
    vp->ProcessRender(nullptr, kFrame);
    EXPECT_EQ(vp->voice_active(), voice);
    EXPECT_EQ(vp->voice_level(), level);
  }
}

// The devices' two threads at once, while a third changes the profile and
// the delay and reads the detector, as the media session does.
TEST(VoiceProcessorTest, CaptureAndRenderRunOnTheirOwnThreads) {
  constexpr size_t kFrames = 250;  // five seconds
  auto vp = VoiceProcessor::Create(1);
  ASSERT_NE(vp, nullptr);
  const Samples far = Speech(kFrames * kFrame, 12000, 130);
  const Samples mic = Echo(far, 60);
  std::latch start(3);
  std::atomic<size_t> captured{0};
  std::atomic<size_t> rendered{0};
  Samples out = mic;

  std::thread capture([&] {
    start.arrive_and_wait();
    for (size_t f = 0; f < kFrames; ++f) {
      vp->ProcessCapture(out.data() + f * kFrame, kFrame);
      captured.fetch_add(1);
    }
  });
  std::thread render([&] {
    start.arrive_and_wait();
    for (size_t f = 0; f < kFrames; ++f) {
      vp->ProcessRender(far.data() + f * kFrame, kFrame);
      rendered.fetch_add(1);
    }
  });
  start.arrive_and_wait();
  size_t last = kFrames;
  // Until both sides are through, whatever their pace; a change for every
  // frame captured that this thread sees.
  while (captured.load() < kFrames || rendered.load() < kFrames) {
    const size_t now = captured.load();
    if (now != last) {
      last = now;
      vp->SetStreamDelayMs(static_cast<int>(40 + 10 * (now % 5)));
      vp->SetProfile(static_cast<int>(now % 3));
    }
    (void)vp->voice_level();
    (void)vp->voice_active();
  }
  capture.join();
  render.join();

  // How the turns fell depends on the scheduler; afterwards the processor
  // is whole: it cancels the echo as a new one would.
  vp->SetProfile(1);
  vp->SetStreamDelayMs(60);
  const Outcome after = Process(*vp, mic, far);
  const double echo_in = Dbfs(Seconds(mic, 3, 5));
  const double echo_out = Dbfs(Seconds(after.out, 3, 5));
  EXPECT_GE(echo_in - echo_out, 15) << "in " << echo_in << ", out " << echo_out;
}

}  // namespace
}  // namespace voice_processor_test
}  // namespace vomrex::media
