#include "kevda/platform/desktop/av/linux/kevda_audio_player.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/platform/desktop/av/linux/audio_engine_for_test.h"
#include "kevda/platform/desktop/av/linux/kevda_audio_engine.h"

namespace kevda {
namespace kevda_audio_player_test {
namespace {

using audio::test::EngineSoundForTest;
using audio::test::GrowingLoader;
using audio::test::kRecordRate;
using audio::test::kWaitMs;
using audio::test::ToneAdts;
using audio::test::ToneWav;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

constexpr char kSpk[] = "spk";
constexpr char kSpk2[] = "spk2";

// What a player's listeners said, in order; they run on the main looper and
// on the decode thread.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& event) const {
    const auto events = Events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  bool Has(const std::string& event) const { return Count(event) > 0; }
  // Without repeats of the same event in a row.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      if (out.empty() || out.back() != e)
        out.push_back(e);
    }
    return out;
  }
  bool WaitFor(const std::string& event, uint64_t ms = kWaitMs) const {
    return WaitUntil([&] { return Has(event); }, ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The runs of quiet frames in [first, last).
template <typename It>
size_t QuietRuns(It first, It last) {
  size_t runs = 0;
  for (It it = first; it != last; ++it)
    runs += !*it && (it == first || *std::prev(it));
  return runs;
}

class AudioPlayerTest : public ::testing::Test {
 protected:
  explicit AudioPlayerTest(bool sinks = true)
      : sound_(sinks), log_(/*start=*/false) {}

  void SetUp() override {
    ASSERT_TRUE(sound_.Start());
    test::StartRuntimeForTest(log_);
  }

  void TearDown() override {
    RunOnMainLooper([&] { players_.clear(); });
    Runtime::ShutdownRuntime();
  }

  // A player as the read-aloud service sets one up: its source served by
  // `loader`, started from the prepared listener.
  AudioPlayer* MakePlayer(std::shared_ptr<MediaResourceLoader> loader,
                          Journal* journal,
                          float speed = 1.0f,
                          float volume = 1.0f) {
    AudioPlayer* made = nullptr;
    EXPECT_TRUE(RunOnMainLooper([&] {
      MediaPlayerService* service = QueryMediaPlayerService();
      ASSERT_NE(service, nullptr);
      players_.push_back(service->CreateAudioPlayer());
      AudioPlayer* player = players_.back().get();
      auto source = std::make_unique<UriMediaDataSource>("/cache/answer.aac");
      source->SetResourceLoader(std::move(loader));
      player->SetDataSource(std::move(source));
      player->SetOnErrorListener([journal](const AudioPlayer::Error& e) {
        journal->Add("error " + std::to_string(e.code) + " " + e.message);
      });
      player->SetOnCompletionListener([journal] { journal->Add("complete"); });
      player->SetOnPreparedListener([journal, player] {
        journal->Add("prepared");
        player->Start();
      });
      player->SetOnStatusChangedListener([journal](AudioPlayer::Status s) {
        journal->Add("status " + std::to_string(s));
      });
      player->SetLooping(false);
      player->SetSpeed(speed);
      player->SetVolume(volume);
      player->Prepare();
      made = player;
    }));
    return made;
  }

  static std::shared_ptr<KEVDAAudioEngine> EngineOf(AudioPlayer* player) {
    return static_cast<KEVDAAudioPlayer*>(player)->engine();
  }

  AudioPlayer::Status StatusOf(AudioPlayer* player) {
    return OnMainLooper([&] { return player->GetStatus(); });
  }

  // Waits until `sink`'s recording has gone on quiet for `frames` frames
  // after its last loud one.
  bool QuietFor(const std::string& sink, size_t frames) {
    return WaitUntil([&] { return sound_.QuietAfterSound(sink, frames); },
                     kWaitMs);
  }

  EngineSoundForTest sound_;
  test::LogCaptureForTest log_;
  std::vector<std::unique_ptr<AudioPlayer>> players_;
};

TEST_F(AudioPlayerTest, ServiceHandsOutPlayersOfTheirOwn) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    MediaPlayerService* service = QueryMediaPlayerService();
    ASSERT_NE(service, nullptr);
    auto first = service->CreateAudioPlayer();
    auto second = service->CreateLocalAudioPlayer();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(EngineOf(first.get()), EngineOf(second.get()));
    EXPECT_EQ(first->GetStatus(), AudioPlayer::kIdle);
  }));
  EXPECT_EQ(log_.Count("[media player service] on init, this = "), 1u);
}

TEST_F(AudioPlayerTest, SourcesThatCannotPlayLeaveTheEngineAlone) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    auto player = QueryMediaPlayerService()->CreateAudioPlayer();
    player->SetDataSource(nullptr);
    player->SetDataSource(std::make_unique<UriMediaDataSource>(""));
    bool called = false;
    player->SetOnDataSourcePlayCompletionListener(
        [&](const std::string&) { called = true; });
    // Without a loader the path goes to the engine, which nothing prepares.
    player->SetDataSource(std::make_unique<UriMediaDataSource>("/a.wav"));
    players_.push_back(std::move(player));
    EXPECT_FALSE(called);
  }));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("not prepared") == 1; }, 10000));
  EXPECT_EQ(log_.Count("!player_ || !data_source"), 1u);
  EXPECT_EQ(log_.Count("uri is empty"), 1u);
  EXPECT_EQ(log_.Count("SetOnDataSourcePlayCompletionListener not support"),
            1u);
  EXPECT_EQ(StatusOf(players_[0].get()), AudioPlayer::kIdle);
}

TEST_F(AudioPlayerTest, ASecondSourceReplacesTheFirstAdapter) {
  auto first = std::make_shared<GrowingLoader>(ToneWav(440, 16000, 1, 100));
  auto second = std::make_shared<GrowingLoader>(ToneWav(440, 16000, 1, 100));
  ASSERT_TRUE(RunOnMainLooper([&] {
    auto player = QueryMediaPlayerService()->CreateAudioPlayer();
    auto a = std::make_unique<UriMediaDataSource>("/a");
    a->SetResourceLoader(first);
    player->SetDataSource(std::move(a));
    auto b = std::make_unique<UriMediaDataSource>("/b");
    b->SetResourceLoader(second);
    player->SetDataSource(std::move(b));
    players_.push_back(std::move(player));
  }));
  // The first adapter went with the engine's first source, closing
  // nothing: it never opened a request.
  EXPECT_TRUE(first->closed().empty());
  EXPECT_FALSE(first->has_callback());
  EXPECT_TRUE(second->has_callback());
  second->Arrive(second->size());
  ASSERT_TRUE(WaitUntil([&] { return !second->opened().empty(); }, 10000));
  EXPECT_TRUE(first->opened().empty());
}

struct EdgeCase {
  const char* name;
  std::string bytes;
  const char* error;     // empty: prepared
  const char* log_line;  // expected in the log
  uint32_t ring = 0;
  uint32_t margin = 0;
};

class AudioEngineEdgeTest : public AudioPlayerTest,
                            public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(AudioEngineEdgeTest, FirstReadDecidesFormatAndRing) {
  const EdgeCase& c = GetParam();
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(c.bytes);
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  if (*c.error) {
    ASSERT_TRUE(journal.WaitFor(c.error));
    EXPECT_FALSE(journal.Has("prepared"));
  } else {
    ASSERT_TRUE(journal.WaitFor("prepared"));
    auto engine = EngineOf(player);
    EXPECT_EQ(OnMainLooper([&] { return engine->ring_buffer_size(); }), c.ring);
    EXPECT_EQ(OnMainLooper([&] { return engine->completion_margin(); }),
              c.margin);
    ASSERT_TRUE(journal.WaitFor("complete"));
  }
  EXPECT_GE(log_.Count(c.log_line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources,
    AudioEngineEdgeTest,
    ::testing::Values(
        EdgeCase{"too_short", ToneWav(440, 16000, 1, 10).substr(0, 43),
                 "error 1004 _initDecoder failed", "Read size to small."},
        EdgeCase{"text", std::string(400, 'x'),
                 "error 1004 _initDecoder failed", "unknown format"},
        EdgeCase{"mono_16k", ToneWav(440, 16000, 1, 300), "",
                 "WAV file opened successfully. Sample rate: 16000, "
                 "Channels: 1",
                 64000, 640},
        EdgeCase{"stereo_44k", ToneWav(440, 44100, 2, 300), "",
                 "WAV file opened successfully. Sample rate: 44100, "
                 "Channels: 2",
                 352800, 3528}),
    [](const auto& info) { return std::string(info.param.name); });

// The tone's level in the recording follows the volume: 0 is silence, 0.5
// halves the amplitude (-6.02 dB).
TEST_F(AudioPlayerTest, VolumeScalesWhatIsHeard) {
  ASSERT_TRUE(sound_.Record(kSpk));
  struct Case {
    float volume;
    int32_t attenuation;
    double rms;  // of the loud part; 0: nothing loud
  };
  const double full = 12000 / std::sqrt(2.0);
  for (const Case& c : {Case{0.0f, -10000, 0}, Case{0.5f, -602, full * 0.5}}) {
    SCOPED_TRACE(c.volume);
    Journal journal;
    const size_t before = sound_.LoudFrames(kSpk).size();
    auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 1500));
    AudioPlayer* player = MakePlayer(loader, &journal, 1.0f, c.volume);
    loader->Arrive(loader->size());
    ASSERT_TRUE(journal.WaitFor("status 1"));
    EXPECT_EQ(
        OnMainLooper([&] { return EngineOf(player)->ring_buffer_volume(); }),
        c.attenuation);
    ASSERT_TRUE(journal.WaitFor("complete"));
    ASSERT_TRUE(c.rms == 0 || QuietFor(kSpk, 10));
    if (c.rms == 0) {
      EXPECT_EQ(sound_.LoudCount(kSpk, before), 0u);
      continue;
    }
    const std::vector<int16_t> loud = sound_.LoudSamples(kSpk);
    ASSERT_GT(loud.size(), kRecordRate / 2);
    EXPECT_NEAR(vomrex::devices::test::Rms(loud.data(), loud.size()), c.rms,
                c.rms * 0.1);
  }
}

// A source that stops growing part way: prepared, loading, playing, loading
// again once the ring runs dry, playing once the rest has come, then
// complete. The rest comes when the player says it waits for it, not after
// a time, so the case lasts about as long as its source plays.
struct GrowingCase {
  const char* name;
  bool aac;
};

class GrowingSourceTest : public AudioPlayerTest,
                          public ::testing::WithParamInterface<GrowingCase> {};

TEST_P(GrowingSourceTest, LoadsPlaysRunsDryAndCompletesOnce) {
  const bool aac = GetParam().aac;
  const uint32_t ms = aac ? 7000 : 2500;
  vomrex::devices::test::TempFolder folder;
  // 48 kHz stereo, as WAV or as AAC near its highest rate: enough bytes a
  // second that the loading thresholds pass in a few seconds.
  std::string bytes = aac ? ToneAdts(folder, 700, 48000, ms, "576k", 2)
                          : ToneWav(700, 48000, 2, ms);
  ASSERT_FALSE(bytes.empty());
  // The first part passes the engine's thresholds for preparing (128 KiB)
  // and for the first loading (85 KiB) with room to spare, so the playback
  // starts on them and not on the end of the source.
  const uint64_t first = bytes.size() * 5 / 6;
  ASSERT_GT(first, uint64_t{256} << 10) << bytes.size() << " bytes in all";
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(bytes);
  MakePlayer(loader, &journal);
  loader->Arrive(first);
  // Prepared, loading, playing and loading again: the ring has run dry.
  ASSERT_TRUE(WaitUntil([&] { return journal.Changes().size() >= 4; }, 60000))
      << ::testing::PrintToString(journal.Changes());
  loader->Arrive(bytes.size() - first);
  ASSERT_TRUE(journal.WaitFor("complete", 60000));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("Thread exiting") == 1; }, 10000));
  const std::vector<std::string> want = {"prepared", "status 3", "status 1",
                                         "status 3", "status 1", "complete"};
  std::vector<std::string> changes = journal.Changes();
  // Runs dry more than once, perhaps; the ends are fixed.
  ASSERT_GE(changes.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(changes.begin(), changes.begin() + 5),
            std::vector<std::string>(want.begin(), want.begin() + 5));
  EXPECT_EQ(changes.back(), "complete");
  EXPECT_EQ(journal.Count("complete"), 1u);
  // Each fall back to loading is a run-dry, counted.
  EXPECT_GE(EngineOf(players_.back().get())->underrun_count(), 1u);
  EXPECT_GE(log_.Count("[audio engine] underrun 1,"), 1u);
  // The playback's request is closed once: by the ending playback, not
  // again as the player goes.
  ASSERT_TRUE(RunOnMainLooper([&] { players_.clear(); }));
  EXPECT_EQ(loader->opened().size(), 1u);
  EXPECT_EQ(loader->closed(), loader->opened());
  for (const std::string& e : journal.Events())
    EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
  const std::vector<int16_t> loud = sound_.LoudSamples(kSpk);
  ASSERT_GT(loud.size(), kRecordRate);
  const std::vector<int16_t> part(loud.begin(), loud.begin() + kRecordRate / 2);
  EXPECT_NEAR(vomrex::devices::test::PeakFrequency(part, kRecordRate, 500, 900),
              700, 14);
}

INSTANTIATE_TEST_SUITE_P(Formats,
                         GrowingSourceTest,
                         ::testing::Values(GrowingCase{"wav", false},
                                           GrowingCase{"aac", true}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// How much sound a stream needs before it is heard, in the voice service's
// 200 ms frames of 16 kHz mono PCM, whatever its byte rate: its first frame
// prepares the player and is not yet enough to play on; the second starts
// the playback at once. Each step waits for the engine to have read all
// that came and to ask for more.
TEST_F(AudioPlayerTest, AStreamIsHeardOnceItsSecondFrameHasCome) {
  constexpr uint32_t kRate = 16000;
  constexpr uint64_t kFrameBytes = kRate * 2 / 5;  // 200 ms
  const std::string wav = ToneWav(600, kRate, 1, 1000);
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(wav);
  AudioPlayer* player = MakePlayer(loader, &journal);
  const auto starved_after = [&](uint64_t reads) {
    return WaitUntil([&] { return loader->starved_reads() > reads; }, kWaitMs);
  };
  loader->Arrive(audio::kWavHeaderSize + kFrameBytes);
  ASSERT_TRUE(journal.WaitFor("prepared"));
  ASSERT_TRUE(journal.WaitFor("status 3"));
  ASSERT_TRUE(starved_after(loader->starved_reads()));
  EXPECT_EQ(StatusOf(player), AudioPlayer::kLoading);
  EXPECT_FALSE(journal.Has("status 1"));

  loader->Arrive(kFrameBytes);
  ASSERT_TRUE(journal.WaitFor("status 1"));
  ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk) > 0; }, kWaitMs));
  loader->Arrive(loader->size());
  ASSERT_TRUE(journal.WaitFor("complete"));
  EXPECT_EQ(EngineOf(player)->underrun_count(), 0u);
}

// A stream that comes a little faster than it plays, in the 100 ms steps
// of the file looper, plays through without running dry: no underrun, and
// no gap in what is heard from its first sound to its last.
TEST_F(AudioPlayerTest, AStreamFasterThanItPlaysIsHeardWithoutGaps) {
  constexpr uint32_t kToneMs = 4000;
  const std::string wav = ToneWav(600, 16000, 1, kToneMs);
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(wav);
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Feed(16000 * 2 * 3 / 2);
  ASSERT_TRUE(journal.WaitFor("complete"));
  ASSERT_TRUE(QuietFor(kSpk, 10));
  EXPECT_EQ(EngineOf(player)->underrun_count(), 0u);
  EXPECT_EQ(log_.Count("[audio engine] underrun"), 0u);
  const std::vector<bool> loud = sound_.LoudFrames(kSpk);
  const auto first = std::find(loud.begin(), loud.end(), true);
  const auto last = std::find(loud.rbegin(), loud.rend(), true).base();
  ASSERT_LT(first, last);
  // Every 20 ms frame between the first sound and the last is sound, and
  // the sound lasts as the tone does. Not so where the sound server itself
  // ran out of what it had been handed: a machine too busy to run this
  // process or the server within the server's 30 ms queue leaves gaps,
  // and shifts or cuts what is heard, however much the ring holds. Each
  // such gap is one the server reported; the player's own run-dry, which
  // is what the case is about, is counted above either way.
  const uint32_t underflows = EngineOf(player)->output_underflow_count();
  EXPECT_LE(QuietRuns(first, last), underflows)
      << std::count(first, last, false) << " quiet frames";
  if (underflows == 0) {
    EXPECT_EQ(std::count(first, last, false), 0);
    EXPECT_NEAR(static_cast<double>(last - first), kToneMs / 20.0, 3);
  }
}

// A sound server kept off the processor while it plays (here stopped, as
// a busy machine does, for longer than its queue of 30 ms lasts) plays
// silence where it had no samples: a gap heard with the ring still full is
// the output's underflow, never the playback running dry.
TEST_F(AudioPlayerTest, AStalledServerIsAnOutputUnderflowNotARunDry) {
  // All of it fits in the ring: the stall is the server's alone, never a
  // wait of the engine's for room.
  constexpr uint32_t kToneMs = 1700;
  constexpr int64_t kStallMs = 300;
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader =
      std::make_shared<GrowingLoader>(ToneWav(600, 16000, 1, kToneMs));
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  auto engine = EngineOf(player);
  // The play position, not the recording (which may lag behind on a busy
  // machine), says the tone is under way.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return OnMainLooper([&] { return engine->getCurrentPosition(); }) >=
               200;
      },
      kWaitMs));
  ASSERT_TRUE(sound_.server().Freeze());
  const int64_t stalled_at =
      OnMainLooper([&] { return engine->getCurrentPosition(); });
  // The stall itself is what the case is about: nothing but time marks its
  // length.
  std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
  ASSERT_TRUE(sound_.server().Thaw());
  // Within the tone, so that its gap lies between the first sound and the
  // last.
  ASSERT_LT(stalled_at + kStallMs, int64_t{kToneMs} - 100);
  ASSERT_TRUE(journal.WaitFor("complete"));
  ASSERT_TRUE(QuietFor(kSpk, 10));
  // Whatever the stall did, the player never ran dry: its ring held the
  // whole tone.
  EXPECT_EQ(engine->underrun_count(), 0u);
  EXPECT_EQ(log_.Count("[audio engine] underrun"), 0u);
  const uint32_t underflows = engine->output_underflow_count();
  const std::vector<bool> loud = sound_.LoudFrames(kSpk);
  const auto first = std::find(loud.begin(), loud.end(), true);
  const auto last = std::find(loud.rbegin(), loud.rend(), true).base();
  ASSERT_LT(first, last);
  // The null sink catches up on the time it missed a block at a time, and
  // takes the client's data between blocks: a client as quick as ours
  // mostly keeps it fed, so the stall may leave no gap and no underflow at
  // all. A gap heard is one the server reported, never more of them.
  EXPECT_LE(QuietRuns(first, last), underflows)
      << underflows << " underflows, " << (last - first) << " loud frames";
  if (underflows == 0)
    EXPECT_EQ(std::count(first, last, false), 0);
}

// A complete source at each speed: the pitch stays and the length scales.
class SpeedTest : public AudioPlayerTest,
                  public ::testing::WithParamInterface<float> {};

TEST_P(SpeedTest, PitchStaysLengthScales) {
  const float speed = GetParam();
  constexpr uint32_t kToneMs = 2000;
  constexpr double kHz = 600;
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader =
      std::make_shared<GrowingLoader>(ToneWav(kHz, 48000, 1, kToneMs));
  MakePlayer(loader, &journal, speed);
  loader->Arrive(loader->size());
  ASSERT_TRUE(journal.WaitFor("complete"));
  ASSERT_TRUE(QuietFor(kSpk, 10));
  const std::vector<int16_t> loud = sound_.LoudSamples(kSpk);
  const double heard_ms = loud.size() * 1000.0 / kRecordRate;
  EXPECT_NEAR(heard_ms, kToneMs / speed, kToneMs / speed * 0.05);
  ASSERT_GT(loud.size(), kRecordRate / 2);
  const std::vector<int16_t> part(
      loud.begin() + loud.size() / 4,
      loud.begin() + loud.size() / 4 + kRecordRate / 2);
  EXPECT_NEAR(vomrex::devices::test::PeakFrequency(part, kRecordRate, 400, 800),
              kHz, kHz * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Speeds,
                         SpeedTest,
                         ::testing::Values(0.5f, 1.0f, 1.5f, 2.0f),
                         [](const auto& info) {
                           return "x" + std::to_string(
                                            static_cast<int>(info.param * 10));
                         });

TEST_F(AudioPlayerTest, PauseStartAndStopWithoutReport) {
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 8000));
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  ASSERT_TRUE(journal.WaitFor("status 1"));
  ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk) >= 10; }, kWaitMs));

  // On the main looper the pause has taken effect when it returns: the
  // position read right after it is the one it keeps until the resume,
  // however late the device settles.
  AudioPlayer::Status after_pause = AudioPlayer::kIdle;
  int64_t paused_position = -1;
  RunOnMainLooper([&] {
    player->Pause();
    after_pause = player->GetStatus();
    paused_position = player->GetCurrentPosition();
  });
  EXPECT_EQ(after_pause, AudioPlayer::kPaused);
  EXPECT_GT(paused_position, 0);
  ASSERT_TRUE(journal.WaitFor("status 2"));
  EXPECT_EQ(StatusOf(player), AudioPlayer::kPaused);
  ASSERT_TRUE(QuietFor(kSpk, 15));
  EXPECT_EQ(OnMainLooper([&] { return player->GetCurrentPosition(); }),
            paused_position);
  const size_t paused_at = sound_.LoudFrames(kSpk).size();

  RunOnMainLooper([&] { player->Start(); });
  ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk, paused_at) >= 10; },
                        kWaitMs));
  EXPECT_EQ(journal.Changes().back(), "status 1");

  RunOnMainLooper([&] { player->Stop(); });
  ASSERT_TRUE(
      WaitUntil([&] { return StatusOf(player) == AudioPlayer::kIdle; }, 10000));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("Thread exiting") == 1; }, 10000));
  ASSERT_TRUE(QuietFor(kSpk, 15));
  EXPECT_FALSE(journal.Has("complete"));
  for (const std::string& e : journal.Events())
    EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
  // The stop is no status change the listener hears of.
  EXPECT_EQ(journal.Changes().back(), "status 1");
}

// A pause longer than the writer waits for room in the ring: after the
// resume the whole source is heard, none of it dropped while the output
// stood still.
TEST_F(AudioPlayerTest, ALongPauseLosesNothing) {
  // Longer than the ring's two seconds and the second played before the
  // pause, so that the writer waits for room while it lasts.
  constexpr uint32_t kToneMs = 4000;
  ASSERT_TRUE(sound_.Record(kSpk));
  Journal journal;
  auto loader =
      std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, kToneMs));
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk) >= 50; }, kWaitMs));
  RunOnMainLooper([&] { player->Pause(); });
  ASSERT_TRUE(journal.WaitFor("status 2"));
  // A second and a half of the pause heard: the writer, whose ring was
  // full, has waited that long, half as long again as it waits for room
  // while playing.
  ASSERT_TRUE(QuietFor(kSpk, 75));
  RunOnMainLooper([&] { player->Start(); });
  ASSERT_TRUE(journal.WaitFor("complete"));
  ASSERT_TRUE(QuietFor(kSpk, 15));
  // Every 20 ms frame of the tone, give or take the two it starts and ends
  // in and the pause's.
  EXPECT_NEAR(static_cast<double>(sound_.LoudCount(kSpk)), kToneMs / 20.0, 4);
}

TEST_F(AudioPlayerTest, DefaultOutputSwitchedWhilePaused) {
  ASSERT_TRUE(sound_.Record(kSpk));
  ASSERT_TRUE(sound_.Record(kSpk2));
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 10000));
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk) >= 10; }, kWaitMs));
  RunOnMainLooper([&] { player->Pause(); });
  ASSERT_TRUE(journal.WaitFor("status 2"));
  ASSERT_TRUE(sound_.server().Pactl({"set-default-sink", kSpk2}));
  RunOnMainLooper([&] { player->Start(); });
  ASSERT_TRUE(
      WaitUntil([&] { return sound_.LoudCount(kSpk2) >= 10; }, kWaitMs));
  EXPECT_EQ(log_.Count("process device_change_,  playCursor = "), 1u);
  RunOnMainLooper([&] { player->Stop(); });
}

TEST_F(AudioPlayerTest, FailingLoaderIsReportedOnceAndEndsThePlayback) {
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 5000));
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(200000);
  ASSERT_TRUE(journal.WaitFor("status 3"));
  loader->set_forced_status(ReadResult::kError);
  ASSERT_TRUE(journal.WaitFor("error 1001 decodeThread, ReadData failed"));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("Thread exiting") == 1; }, 10000));
  ASSERT_TRUE(
      WaitUntil([&] { return StatusOf(player) == AudioPlayer::kIdle; }, 10000));
  EXPECT_EQ(journal.Count("error 1001 decodeThread, ReadData failed"), 1u);
  EXPECT_EQ(journal.Events().size(),
            journal.Count("error 1001 decodeThread, ReadData failed") +
                journal.Count("prepared") + journal.Count("status 3") +
                journal.Count("status 1"));
  EXPECT_FALSE(journal.Has("complete"));
}

// Destroyed while it plays: the player's destructor joins both threads
// within a step, and nothing is reported afterwards.
TEST_F(AudioPlayerTest, DestroyedWhilePlaying) {
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 5000));
  MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  ASSERT_TRUE(journal.WaitFor("status 1"));
  ASSERT_TRUE(RunOnMainLooper([&] { players_.clear(); }));
  EXPECT_EQ(log_.Count("positionThread leave"), 1u);
  EXPECT_EQ(log_.Count("Thread exiting"), 1u);
  EXPECT_FALSE(journal.Has("complete"));
  EXPECT_FALSE(loader->has_callback());
}

// While on, every thread the process starts asks for a stack larger than
// any address space, so the system refuses to create it.
void RefuseNewThreads(bool on) {
  static size_t normal = 0;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  if (on)
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &normal), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, on ? size_t{1} << 62 : normal), 0);
  ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
  pthread_attr_destroy(&attr);
}

// The playback's thread refused by the system: the owner hears of it, the
// player stays idle and the process goes on.
TEST_F(AudioPlayerTest, AThreadTheSystemRefusesIsReported) {
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 500));
  AudioPlayer* player = MakePlayer(loader, &journal);
  ASSERT_TRUE(RunOnMainLooper([&] {
    player->SetOnPreparedListener([&journal, player] {
      journal.Add("prepared");
      RefuseNewThreads(true);
      player->Start();
    });
    player->SetOnErrorListener([&journal](const AudioPlayer::Error& e) {
      RefuseNewThreads(false);
      journal.Add("error " + std::to_string(e.code) + " " + e.message);
    });
  }));
  loader->Arrive(loader->size());
  ASSERT_TRUE(journal.WaitFor("error 1005 CreateThread failed"));
  EXPECT_EQ(log_.Count("CreateThread failed"), 1u);
  EXPECT_FALSE(journal.Has("status 3"));
  EXPECT_EQ(StatusOf(player), AudioPlayer::kIdle);
}

// A decode thread held in its loader past the stop's wait: the stop says
// so after two seconds and ends once the thread does; the position thread,
// which ended in time, is not named.
TEST_F(AudioPlayerTest, AStopKeptWaitingByTheDecodeThreadSaysSo) {
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 48000, 1, 5000));
  AudioPlayer* player = MakePlayer(loader, &journal);
  loader->Arrive(200000);
  ASSERT_TRUE(journal.WaitFor("status 1"));
  loader->HoldReads(true);
  ASSERT_TRUE(WaitUntil([&] { return loader->held_reads() > 0; }, 10000));
  ASSERT_TRUE(RunOnMainLooper([&] { player->Stop(); }));
  EXPECT_TRUE(WaitUntil(
      [&] { return log_.Count("Wait decodeThreadHandle_ WAIT_TIMEOUT") == 1; },
      10000));
  loader->HoldReads(false);
  ASSERT_TRUE(
      WaitUntil([&] { return StatusOf(player) == AudioPlayer::kIdle; }, 10000));
  EXPECT_EQ(log_.Count("Thread exiting"), 1u);
  EXPECT_EQ(log_.Count("Wait positionThreadHandle_ WAIT_TIMEOUT"), 0u);
  EXPECT_FALSE(journal.Has("complete"));
}

class NoSinkTest : public AudioPlayerTest {
 protected:
  NoSinkTest() : AudioPlayerTest(/*sinks=*/false) {}
};

TEST_F(NoSinkTest, NoOutputDeviceIsReported) {
  Journal journal;
  auto loader = std::make_shared<GrowingLoader>(ToneWav(500, 16000, 1, 500));
  MakePlayer(loader, &journal);
  loader->Arrive(loader->size());
  ASSERT_TRUE(journal.WaitFor("error 1002 No Audio Device"));
  EXPECT_FALSE(journal.Has("prepared"));
  // The engine's thread writes its line just after it reports the error.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log_.Count("_initDirectSound failed: No Audio Device") > 0;
      },
      kWaitMs));
  EXPECT_EQ(log_.Count("_initDirectSound failed: No Audio Device"), 1u);
}

}  // namespace
}  // namespace kevda_audio_player_test
}  // namespace kevda
