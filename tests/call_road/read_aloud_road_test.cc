// Answers read aloud through the real shell, library and stand-in: tavelin
// with the real libquenmark.so and its built-in content package under an X
// server of the test's own, the stand-in (with its voice service) as
// scripts/run.sh starts it, and a sound server of the test's own whose
// speaker the test records from "spk". A question is asked in the chat
// window as a person asks it, and the answer's "Read aloud" pressed; what
// the control learns is read from its "read-aloud-state" and
// "read-aloud-press" lines in the application's log, what the voice service
// was asked and spoke from its voice.jsonl, what reached the speaker from
// the recording. Screenshots go to <build>/artifacts/read_aloud_road/.
//
// The cases share one run of the shell (one sign-in, one sound server):
// each asks its own question, so that each answer is new to the voice
// service and to the read-aloud cache, and they pass in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "call_audio_for_test.h"
#include "road_run_for_test.h"
#include "road_suite_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

namespace call_road {
namespace read_aloud_road_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using base::threading::test::WaitUntil;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;

using namespace read_aloud_status;

// The answer every question gets: short, so that each case hears it whole
// in a few seconds, and long enough to pause in its middle.
constexpr char kAnswerWords[] =
    "Air scatters blue light far more than red light, so on a clear day the "
    "whole sky looks blue to us.";
// An answer that is read for long enough to be acted on at leisure (some
// 15 s): a reading that ended offers no Stop.
constexpr char kLongAnswerWords[] =
    "Air scatters blue light far more than red light, so on a clear day the "
    "whole sky looks blue to us. At sunset the light crosses far more air, so "
    "the blue is scattered away and the reds and oranges reach us instead. "
    "Clouds look white because their drops scatter every colour alike.";
// Read for some 45 s: a case of many steps on the window before it stops
// the reading finds it still read on two busy cores too.
const std::string kLongerAnswerWords = std::string(kLongAnswerWords) + " " +
                                       kLongAnswerWords + " " +
                                       kLongAnswerWords;
// The read-aloud's time-out for the first sound of a synthesis (the
// library's): a silent voice service fails the reading no sooner.
constexpr int64_t kFirstFrameTimeoutMs = 10000;
constexpr char kNotRead[] = "This answer could not be read aloud";

// Levels in sample units (full scale 32767): speech at the player's level
// is far above the first, silence far below it.
constexpr double kSoundRms = 300;
constexpr double kSilentRms = 100;
// The spoken length heard within this share of the voice service's.
constexpr double kLengthTolerance = 0.2;

// What the whole suite shares: the sound server and one run of the shell
// on it with the voice service's command line, signed in.
struct Shared : RoadSuite {
  int questions = 0;
};
Shared* shared = nullptr;

class ReadAloudRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    WindowRun::Options options;
    options.artifacts = "read_aloud_road";
    shared->Start(
        "read-aloud-road", options,
        [](RoadRun& road, WindowRun::Options* o) {
          o->control_json = road.AnswerControl(kAnswerWords);
        },
        [](const AccessibleNode& t) { return QuestionBox(t) != nullptr; },
        "question box");
  }

  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  // The link whose name ends with `name` ("← Chat" for "Chat").
  static const AccessibleNode* Link(const AccessibleNode& tree,
                                    const std::string& name) {
    return FindNode(tree, [&](const AccessibleNode& n) {
      return n.role == "link" && n.name.size() >= name.size() &&
             n.name.compare(n.name.size() - name.size(), name.size(), name) ==
                 0;
    });
  }

  void SetUp() override {
    ASSERT_TRUE(shared && shared->error.empty())
        << (shared ? shared->Trouble() : "no suite");
    log_.emplace(
        Run(), "read-aloud-",
        std::vector<std::string>{"read-aloud-state", "read-aloud-press"},
        250ms);
    // Every question gets the usual answer.
    Answer(kAnswerWords, "answer");
    // The voice service speaks as it does by itself, and renders each
    // answer as soon as it is kept: its first sound then comes within the
    // library's first-frame time-out however long a busy machine takes
    // to render it (WaitPrepared).
    Voice(R"({"cmd": "tts_plan"})");
    Voice(R"({"cmd": "tts_prepare", "on": true})");
    since_ = WallMs();
  }

  void TearDown() override {
    // Nothing to end when the suite did not come up.
    if (!log_)
      return;
    Voice(R"({"cmd": "tts_plan"})");
    if (HasFailure()) {
      log_->Refresh();
      std::string lines;
      for (const PageLine& line : Lines()) {
        if (line.t >= since_)
          lines += line.kind + " " + line.value.ToCompactString() + "\n";
      }
      std::string voice;
      for (const JsonValue& e : VoiceRecord()) {
        const std::string event = e["event"].AsString();
        if (event.rfind("tts_", 0) == 0 && event != "tts_out")
          voice += e.ToCompactString().substr(0, 600) + "\n";
      }
      ADD_FAILURE() << "the page's lines of the case (since " << since_
                    << "):\n"
                    << chat_window::TailOf(lines, 8000)
                    << "\nthe voice service's synthesis:\n"
                    << chat_window::TailOf(voice, 6000)
                    << "\nthe library's read-aloud lines:\n"
                    << chat_window::TailOf(Run().LogLines("[tts bizmodel]") +
                                               Run().LogLines("[tts manager]") +
                                               Run().LogLines("[tts handler]"),
                                           12000);
    }
    // Nothing reads on into the next case, which begins in the chat.
    std::optional<AccessibleNode> tree = Run().ReadTree();
    if (!tree)
      return;
    if (!QuestionBox(*tree)) {
      if (const AccessibleNode* stop =
              FindNode(*tree, "push button", "Stop reading"))
        Run().Click(*stop);
      if (const AccessibleNode* chat = Link(*tree, "Chat"))
        Run().Click(*chat);
      Run().WaitForTree(
          [](const AccessibleNode& t) { return QuestionBox(t) != nullptr; },
          30s);
      return;
    }
    // One stop at a time: a control that goes moves the rows below it.
    for (int left = 8; left > 0; --left) {
      const size_t before = StopsShown(*tree);
      const AccessibleNode* stop =
          FindNode(*tree, "push button", "Stop reading");
      if (!stop || !Run().Click(*stop))
        return;
      tree = Run().WaitForTree(
          [&](const AccessibleNode& t) { return StopsShown(t) < before; }, 10s);
      if (!tree)
        return;
    }
  }

  static size_t StopsShown(const AccessibleNode& tree) {
    return chat_window::FindAll(tree,
                                [](const AccessibleNode& n) {
                                  return n.role == "push button" &&
                                         n.name == "Stop reading";
                                })
        .size();
  }

  static WindowRun& Run() { return shared->road->window(); }

  // Has the stand-in answer the next questions with `words` (recorded as
  // `name`).
  static void Answer(const std::string& words, const std::string& name) {
    // Whole, by a rename: the stand-in reads it at every request.
    const std::string path = Run().standin_dir() + "/chat_road.json";
    std::ofstream(path + ".new") << shared->road->AnswerControl(words, name);
    std::error_code ignored;
    fs::rename(path + ".new", path, ignored);
  }
  void Shot(const std::string& name) { Run().Screenshot(name); }

  // --- What the page wrote -------------------------------------------------

  // The page's "read-aloud-state" and "read-aloud-press" lines so far.
  // Reading them runs the log reader over every log file, so a wait that
  // asks again within a quarter second gets the last reading.
  const std::vector<PageLine>& Lines() { return log_->Lines(); }

  // The values of the control's `state` for the answer `msg` since `after`.
  std::vector<PageLine> States(const std::string& msg,
                               const std::string& state,
                               int64_t after) {
    return log_->All(
        [&](const PageLine& line) {
          return IsStateOf(line, "read-aloud-state", "msg", msg, state);
        },
        after);
  }

  // The time of the first `state` of `msg` at or after `after` that `match`
  // takes; -1 after `limit`, with a test failure.
  int64_t WaitState(const std::string& msg,
                    const std::string& state,
                    const std::function<bool(const JsonValue&)>& match,
                    int64_t after,
                    std::chrono::milliseconds limit = 20s) {
    const std::optional<PageLine> hit = log_->WaitFor(
        [&](const PageLine& line) {
          return IsStateOf(line, "read-aloud-state", "msg", msg, state) &&
                 match(line.value["value"]);
        },
        after, limit, TestWait());
    const int64_t found = hit ? hit->t : -1;
    if (found < 0) {
      std::string seen;
      for (const PageLine& line : States(msg, state, since_))
        seen += line.value.ToCompactString() + "\n";
      ADD_FAILURE() << "timed out waiting for " << state << " of " << msg
                    << "; seen since the case began:\n"
                    << seen;
    }
    return found;
  }

  int64_t WaitStatus(const std::string& msg,
                     int64_t status,
                     int64_t after,
                     std::chrono::milliseconds limit = 20s) {
    return WaitState(
        msg, "status",
        [status](const JsonValue& v) { return v.AsInteger() == status; }, after,
        limit);
  }

  // The answer's last status since `after`, -1 when none.
  int64_t LastStatus(const std::string& msg, int64_t after) {
    const std::vector<PageLine> states = States(msg, "status", after);
    return states.empty() ? -1 : states.back().value["value"].AsInteger();
  }

  // The first press of `control` at or after `after`: its answer's id.
  std::string WaitPress(const std::string& control, int64_t after) {
    const std::optional<PageLine> press = log_->WaitFor(
        [&](const PageLine& line) {
          return line.kind == "read-aloud-press" &&
                 line.value["control"].AsString() == control;
        },
        after, 20s, TestWait());
    const std::string msg = press ? press->value["msg"].AsString() : "";
    EXPECT_FALSE(msg.empty()) << "the page wrote no " << control << " press";
    return msg;
  }

  // --- What the stand-in and its voice service saw --------------------------

  std::vector<JsonValue> Record() { return shared->road->Record(); }

  // The first entry of the stand-in's record that `match` takes, waited
  // for; null with a test failure naming `what`.
  JsonValue WaitRecord(const std::string& what,
                       const std::function<bool(const JsonValue&)>& match,
                       std::chrono::milliseconds limit = 20s) {
    const JsonValue found =
        WaitEntry([this] { return Record(); }, 0, match, limit, TestWait());
    EXPECT_FALSE(found.IsNull()) << "the stand-in's record has no " << what;
    return found;
  }

  JsonValue Voice(const std::string& command) { return shared->Voice(command); }

  std::vector<JsonValue> VoiceRecord() { return shared->road->VoiceRecord(); }

  // The synthesis configures the voice service got for the answer `msg`.
  std::vector<JsonValue> Configures(const std::string& msg) {
    return call_road::Configures(VoiceRecord(), msg);
  }

  // The speech the voice service made for the configure `configure`: its
  // "tts_spoken" entry, null with a test failure when none comes.
  JsonValue WaitSpoken(const JsonValue& configure) {
    const std::string stream = configure["stream"].AsString();
    const JsonValue found =
        WaitEntry([this] { return VoiceRecord(); }, 0,
                  [&](const JsonValue& e) { return SpokenOn(e, stream); }, 20s,
                  TestWait());
    EXPECT_FALSE(found.IsNull())
        << "the voice service spoke nothing on " << stream;
    return found;
  }

  // The id of the first answer kept since `after` (epoch ms) whose speech
  // the voice service has rendered ahead of its reading; empty with a test
  // failure when none is. Rendering on two busy cores takes seconds.
  std::string WaitPrepared(int64_t after) {
    const JsonValue found =
        WaitEntry([this] { return VoiceRecord(); }, 0,
                  [&](const JsonValue& e) {
                    return e["event"].AsString() == "tts_prepared" &&
                           e["t_ns"].AsInteger() / 1000000 >= after;
                  },
                  60s, TestWait());
    EXPECT_FALSE(found.IsNull())
        << "the voice service rendered no answer ahead of its reading";
    EXPECT_TRUE(found.IsNull() || found["error"].IsNull())
        << found.ToCompactString();
    return found.IsNull() ? "" : found["msg_id"].AsString();
  }

  // The one configure for `msg`, waited for.
  JsonValue WaitConfigure(const std::string& msg) {
    std::vector<JsonValue> configures;
    WaitUntil(
        [&] {
          configures = Configures(msg);
          return !configures.empty();
        },
        20s);
    EXPECT_EQ(configures.size(), 1u) << "configures for " << msg;
    return configures.empty() ? JsonValue() : configures.back();
  }

  // How long the speech for `configure` lasts, in ms.
  double SpokenMs(const JsonValue& configure) {
    const JsonValue spoken = WaitSpoken(configure);
    const JsonValue& ms =
        spoken.Contain("audio_ms") ? spoken["audio_ms"] : spoken["ms"];
    EXPECT_GT(ms.AsInteger(), 0) << spoken.ToCompactString();
    return static_cast<double>(ms.AsInteger());
  }

  // --- What the cases do ----------------------------------------------------

  // Asks a question of its own and waits for its answer's "Read aloud",
  // and for the voice service to have rendered it; the answer's place among
  // the transcript's answers.
  size_t Ask() {
    const std::string question = "Read aloud road question " +
                                 std::to_string(++shared->questions) + " " +
                                 std::to_string(WallMs() % 100000);
    const int64_t asked = WallMs();
    const size_t index = AskInChat(Run(), question);
    WaitPrepared(asked);
    return index;
  }

  // Presses the button of answer `index` whose name begins with `name`.
  void Press(size_t index, const std::string& name) {
    std::string error;
    ASSERT_TRUE(shared->road->Press(
        [&](const AccessibleNode& t) { return InAnswer(t, index, name); },
        name + " in answer " + std::to_string(index), 20s, &error))
        << error;
  }

  // Whether answer `index` shows a button beginning with `name` within
  // `limit`.
  bool Shows(size_t index,
             const std::string& name,
             std::chrono::milliseconds limit = 10s) {
    return Shown(
               Run(),
               [&](const AccessibleNode& t) {
                 return InAnswer(t, index, name, false) != nullptr;
               },
               limit)
        .has_value();
  }

  std::unique_ptr<Speaker> RecordSpeaker() {
    std::string error;
    std::unique_ptr<SpeakerRecording> recording =
        shared->sound->RecordSpeaker(&error);
    EXPECT_TRUE(recording) << error;
    return recording
               ? std::make_unique<Speaker>(std::move(recording), kSoundRms)
               : nullptr;
  }

  // Presses Read aloud on answer `index` and waits for it to play: the id
  // it plays by, and when it began to play.
  std::string Play(size_t index, int64_t* playing_at = nullptr) {
    const int64_t pressed = WallMs();
    Press(index, "Read aloud");
    const std::string msg = WaitPress("play", pressed - 50);
    if (msg.empty())
      return msg;
    const int64_t loading = WaitStatus(msg, kLoading, pressed - 50);
    const int64_t playing = WaitStatus(msg, kPlaying, pressed - 50);
    EXPECT_LE(loading, playing) << "loading did not come first";
    if (playing_at)
      *playing_at = playing;
    return msg;
  }

  // An answer of the case's own being read aloud.
  struct Reading {
    size_t answer = 0;
    // "spk", recorded from before the press.
    std::unique_ptr<Speaker> speaker;
    std::string msg;
    int64_t playing = -1;  // when the status said playing
    double spoken_ms = 0;  // the voice service's speech of it
  };

  // Asks a question of its own, presses its answer's Read aloud and waits
  // until `share` of the speech has been heard. The answer is the long one:
  // the steps that then act on the reading find it still read, however
  // slowly a loaded machine lets them read the window.
  void ReadPartly(double share, Reading* out) {
    Answer(kLongAnswerWords, "long_answer");
    out->answer = Ask();
    ASSERT_FALSE(HasFailure());
    out->speaker = RecordSpeaker();
    ASSERT_TRUE(out->speaker);
    out->msg = Play(out->answer, &out->playing);
    ASSERT_GE(out->playing, 0);
    out->spoken_ms = SpokenMs(WaitConfigure(out->msg));
    ASSERT_TRUE(out->speaker->WaitSoundFor(out->playing - 500,
                                           out->spoken_ms * share, 20s));
  }

  int64_t since_ = 0;
  std::optional<PageLog> log_;
};

// Read aloud: loading, then playing; the speaker sounds for as long as the
// voice service's speech of that answer, asked by the ids the chat road
// answered under; the status ends completed and idle, and the control says
// "Read aloud" again.
TEST_F(ReadAloudRoadTest, ReadsTheAnswerForItsSpokenLength) {
  // The long answer: the control is looked at while it reads, however
  // slowly a loaded machine lets the window be read.
  Answer(kLongAnswerWords, "long_answer");
  const size_t answer = Ask();
  ASSERT_FALSE(HasFailure());
  Shot("play_00_finished_answer");
  std::unique_ptr<Speaker> speaker = RecordSpeaker();
  ASSERT_TRUE(speaker);
  int64_t playing = -1;
  const std::string msg = Play(answer, &playing);
  ASSERT_GE(playing, 0);
  EXPECT_TRUE(Shows(answer, "Pause")) << "the control does not offer Pause";
  Shot("play_01_playing");

  // The history play names the answer as the chat road served it.
  const JsonValue configure = WaitConfigure(msg);
  ASSERT_FALSE(configure.IsNull());
  EXPECT_EQ(msg.rfind("ans_", 0), 0u) << msg;
  const std::string conversation =
      configure["verdict"]["values"]["conversation_id"].AsString();
  bool chat_asked = false;
  for (const JsonValue& e : Record())
    chat_asked =
        chat_asked || e["path"].AsString() == "/api/chat/" + conversation;
  EXPECT_TRUE(chat_asked) << "no answer was asked in " << conversation;
  const double spoken_ms = SpokenMs(configure);

  EXPECT_GE(WaitStatus(msg, kCompleted, playing, 30s), 0);
  EXPECT_GE(WaitStatus(msg, kIdle, playing, 10s), 0);
  ASSERT_TRUE(speaker->WaitQuietAfterSound(playing - 500, 800, 20s))
      << "the speaker did not sound and end";
  const std::vector<int16_t> samples = speaker->Stop();
  const SoundSpan heard = SoundBetween(samples, speaker->rate(), kSoundRms,
                                       speaker->At(playing - 500), 1e12);
  ASSERT_GE(heard.first, 0) << "the speaker stayed silent";
  EXPECT_NEAR(heard.last - heard.first, spoken_ms, kLengthTolerance * spoken_ms)
      << "heard from " << heard.first << " to " << heard.last << " ms";
  EXPECT_TRUE(Shows(answer, "Read aloud"))
      << "the control does not say Read aloud again";
  Shot("play_02_finished");
  // In the smallest window the shell allows, the control stays inside it.
  ASSERT_TRUE(Run().Resize(800, 600));
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* b = InAnswer(t, answer, "Read aloud");
        return b && b->width > 0 && b->x + b->width <= 800;
      },
      10s))
      << "Read aloud is outside an 800 x 600 window";
  Shot("play_03_small_window");
  ASSERT_TRUE(Run().Resize(1200, 800));
}

// Pause, then Resume: the speaker is silent while paused and sounds again
// after; the sound heard in all is the whole speech.
TEST_F(ReadAloudRoadTest, PauseSilencesAndResumeGoesOn) {
  // A third of it heard, then paused.
  Reading reading;
  ASSERT_NO_FATAL_FAILURE(ReadPartly(1.0 / 3, &reading));
  const auto& [answer, speaker, msg, playing, spoken_ms] = reading;
  const int64_t pause_pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press(answer, "Pause"));
  const int64_t paused = WaitStatus(msg, kPaused, pause_pressed - 50);
  ASSERT_GE(paused, 0);
  EXPECT_TRUE(Shows(answer, "Resume")) << "the control does not offer Resume";
  Shot("pause_01_paused");
  // A second and a half of the pause listened to.
  ASSERT_TRUE(speaker->WaitPast(paused + 1500));
  // The pressed control keeps the keyboard: Enter on it resumes.
  ASSERT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* resume = InAnswer(t, answer, "Resume");
        return resume && resume->Has("focused");
      },
      5s))
      << "Resume does not have the keyboard";
  const int64_t resume_pressed = WallMs();
  ASSERT_TRUE(Run().Key("Return"));
  const int64_t resumed = WaitStatus(msg, kPlaying, resume_pressed - 50);
  ASSERT_GE(resumed, 0);
  Shot("pause_02_resumed");
  EXPECT_GE(WaitStatus(msg, kCompleted, resumed, 30s), 0);
  ASSERT_TRUE(speaker->WaitQuietAfterSound(resumed, 800, 20s))
      << "no sound after the resume";
  const std::vector<int16_t> samples = speaker->Stop();
  const int rate = speaker->rate();
  // The output may still play what it held when the pause came.
  EXPECT_LT(LoudestBetween(samples, rate, speaker->At(paused) + 300,
                           speaker->At(resume_pressed)),
            kSilentRms)
      << "the speaker sounded while paused";
  const SoundSpan before =
      SoundBetween(samples, rate, kSoundRms, speaker->At(playing - 500),
                   speaker->At(paused) + 300);
  const SoundSpan after =
      SoundBetween(samples, rate, kSoundRms, speaker->At(resume_pressed), 1e12);
  ASSERT_GE(before.first, 0);
  ASSERT_GE(after.first, 0) << "silent after the resume";
  const double heard_ms =
      (before.last - before.first) + (after.last - after.first);
  EXPECT_NEAR(heard_ms, spoken_ms, kLengthTolerance * spoken_ms)
      << "heard " << before.first << " to " << before.last << " and "
      << after.first << " to " << after.last << " ms";
  // One synthesis for the whole: the resume went on with what was there.
  EXPECT_EQ(Configures(msg).size(), 1u);
}

// Stop: the sound ends, the status goes idle, the control says "Read
// aloud"; the session closed, the media service reports it to the
// monitoring platform (the stand-in's), signed as that platform checks.
TEST_F(ReadAloudRoadTest, StopEndsTheSoundAndReportsTheSession) {
  Reading reading;
  ASSERT_NO_FATAL_FAILURE(ReadPartly(1.0 / 4, &reading));
  const auto& [answer, speaker, msg, playing, spoken_ms] = reading;
  const int64_t stop_pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press(answer, "Stop reading"));
  const int64_t stopped = WaitStatus(msg, kIdle, stop_pressed - 50);
  ASSERT_GE(stopped, 0);
  EXPECT_TRUE(Shows(answer, "Read aloud")) << "the control did not go back";
  EXPECT_FALSE(InAnswer(Run().ReadTree().value_or(AccessibleNode()), answer,
                        "Stop reading", false))
      << "Stop is still offered";
  Shot("stop_01_stopped");
  ASSERT_TRUE(speaker->WaitPast(stopped + 1500));
  const std::vector<int16_t> samples = speaker->Stop();
  EXPECT_LT(LoudestBetween(samples, speaker->rate(), speaker->At(stopped) + 300,
                           speaker->At(stopped) + 1500),
            kSilentRms)
      << "the speaker went on after the stop";
  for (const PageLine& line : States(msg, "status", stopped + 1))
    EXPECT_EQ(line.value["value"].AsInteger(), kIdle)
        << "after the stop: " << line.value.ToCompactString();
  const JsonValue report =
      WaitRecord("the session's quality report", [&](const JsonValue& e) {
        return e["kind"].AsString() == "quality_report" &&
               e["time"].AsReal() * 1000 >= static_cast<double>(stop_pressed);
      });
  ASSERT_FALSE(report.IsNull());
  EXPECT_TRUE(report["sign_ok"].AsBoolean()) << report.ToCompactString();
  EXPECT_EQ(report["status"].AsInteger(), 200) << report.ToCompactString();
  EXPECT_EQ(report["latitudes"]["agent_id"].AsString(), "chat")
      << report.ToCompactString();
}

// The same answer read again plays from the read-aloud cache: sound on the
// speaker, and no new synthesis asked of the voice service.
TEST_F(ReadAloudRoadTest, ReadingAgainPlaysFromTheCache) {
  const size_t answer = Ask();
  ASSERT_FALSE(HasFailure());
  int64_t playing = -1;
  const std::string msg = Play(answer, &playing);
  ASSERT_GE(playing, 0);
  const double spoken_ms = SpokenMs(WaitConfigure(msg));
  ASSERT_GE(WaitStatus(msg, kCompleted, playing, 30s), 0);
  ASSERT_GE(WaitStatus(msg, kIdle, playing, 10s), 0);
  ASSERT_TRUE(Shows(answer, "Read aloud"));

  std::unique_ptr<Speaker> speaker = RecordSpeaker();
  ASSERT_TRUE(speaker);
  int64_t again = -1;
  EXPECT_EQ(Play(answer, &again), msg);
  ASSERT_GE(again, 0);
  Shot("cache_01_playing_again");
  EXPECT_GE(WaitStatus(msg, kCompleted, again, 30s), 0);
  ASSERT_TRUE(speaker->WaitQuietAfterSound(again - 500, 800, 20s))
      << "the speaker stayed silent";
  const std::vector<int16_t> samples = speaker->Stop();
  const SoundSpan heard = SoundBetween(samples, speaker->rate(), kSoundRms,
                                       speaker->At(again - 500), 1e12);
  EXPECT_NEAR(heard.last - heard.first, spoken_ms, kLengthTolerance * spoken_ms)
      << "heard from " << heard.first << " to " << heard.last << " ms";
  EXPECT_EQ(Configures(msg).size(), 1u)
      << "the second reading asked the voice service again";
}

// A voice service that sends nothing: loading until the library's time-out
// for the first sound, then failed with the failure line in words, and
// "Read aloud" offered again. Shown in both themes.
TEST_F(ReadAloudRoadTest, ASilentVoiceServiceFailsWithALine) {
  const size_t answer = Ask();
  ASSERT_FALSE(HasFailure());
  Voice(R"({"cmd": "tts_plan", "silent": true})");
  const int64_t pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press(answer, "Read aloud"));
  const std::string msg = WaitPress("play", pressed - 50);
  ASSERT_FALSE(msg.empty());
  const int64_t loading = WaitStatus(msg, kLoading, pressed - 50);
  ASSERT_GE(loading, 0);
  Shot("silent_01_loading");
  const int64_t failed = WaitStatus(msg, kFailed, pressed - 50, 20s);
  ASSERT_GE(failed, 0);
  EXPECT_GE(failed - pressed, kFirstFrameTimeoutMs - 500)
      << "failed before the first sound's time-out";
  // Loading all along until then.
  for (const PageLine& line : States(msg, "status", loading)) {
    if (line.t < failed)
      EXPECT_EQ(line.value["value"].AsInteger(), kLoading)
          << line.value.ToCompactString();
  }
  EXPECT_GE(WaitState(
                msg, "failure",
                [](const JsonValue& v) { return v.AsString() == "not_read"; },
                pressed - 50),
            0);
  std::optional<AccessibleNode> tree = Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const std::vector<const AccessibleNode*> answers = Answers(t);
        return answer < answers.size() &&
               chat_window::ShowsPart(*answers[answer], kNotRead) &&
               InAnswer(t, answer, "Read aloud");
      },
      10s);
  EXPECT_TRUE(tree) << "no failure line and Read aloud";
  Shot("silent_02_failed");

  // The dark theme, and back to the one the window had.
  tree = Run().ReadTree();
  ASSERT_TRUE(tree);
  const AccessibleNode* chosen = FindNode(*tree, [](const AccessibleNode& n) {
    return n.role == "toggle button" && n.Has("pressed") &&
           (n.name == "System" || n.name == "Light" || n.name == "Dark");
  });
  const std::string before = chosen ? chosen->name : "System";
  const auto choose = [&](const std::string& theme) {
    std::optional<AccessibleNode> t = Shown(
        Run(),
        [&](const AccessibleNode& n) {
          return FindNode(n, "toggle button", theme) != nullptr;
        },
        10s);
    const AccessibleNode* button =
        t ? FindNode(*t, "toggle button", theme) : nullptr;
    ASSERT_TRUE(button && Run().Click(*button)) << theme;
    EXPECT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& n) {
          const AccessibleNode* b = FindNode(n, "toggle button", theme);
          return b && b->Has("pressed");
        },
        10s))
        << theme << " was not chosen";
  };
  ASSERT_NO_FATAL_FAILURE(choose("Dark"));
  Shot("silent_03_failed_dark");
  ASSERT_NO_FATAL_FAILURE(choose(before));
}

// A voice service that sends audio without end and never ends the reading
// (1 MB frames, 31 s of speech each, as fast as they go): the reading fails
// with its line once the audio passes the most an answer can need (an
// hour, some 116 frames), and the window goes on answering.
TEST_F(ReadAloudRoadTest, AVoiceServiceThatNeverEndsFailsTheReading) {
  const size_t answer = Ask();
  ASSERT_FALSE(HasFailure());
  Voice(R"({"cmd": "tts_plan", "silent": true, "answer_close": false})");
  const int64_t pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press(answer, "Read aloud"));
  const std::string msg = WaitPress("play", pressed - 50);
  ASSERT_FALSE(msg.empty());
  const JsonValue configure = WaitConfigure(msg);
  ASSERT_FALSE(configure.IsNull());
  const std::string stream = configure["stream"].AsString();
  constexpr int kMostFrames = 200;
  // Failed, then idle once the control stops the reading: any failure
  // since the press counts.
  const auto has_failed = [&] {
    for (const PageLine& line : States(msg, "status", pressed - 50)) {
      if (line.value["value"].AsInteger() == kFailed)
        return true;
    }
    return false;
  };
  int sent = 0;
  for (; sent < kMostFrames && !has_failed(); ++sent) {
    Voice(R"({"cmd": "tts_frame", "type": 1, "size": 1000000, "stream": ")" +
          stream + R"(", "seq": )" + std::to_string(sent) + "}");
  }
  // Within the handler's time-out between frames: a reading that only
  // failed because the frames stopped coming does not pass.
  const int64_t failed = WaitStatus(msg, kFailed, pressed - 50, 5s);
  ASSERT_GE(failed, 0) << "still not failed after " << sent << " frames";
  EXPECT_LT(sent, kMostFrames);
  EXPECT_GE(WaitState(
                msg, "failure",
                [](const JsonValue& v) { return v.AsString() == "not_read"; },
                pressed - 50),
            0);
  const std::optional<AccessibleNode> tree = Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const std::vector<const AccessibleNode*> answers = Answers(t);
        return answer < answers.size() &&
               chat_window::ShowsPart(*answers[answer], kNotRead) &&
               InAnswer(t, answer, "Read aloud");
      },
      10s);
  EXPECT_TRUE(tree) << "no failure line and Read aloud";
  Shot("endless_01_failed");
}

// A second answer read aloud pauses the first: the first's control offers
// Resume, the second plays.
TEST_F(ReadAloudRoadTest, ASecondAnswerPausesTheFirst) {
  // Both long: the first is still read when the second is pressed, and the
  // second when the steps below come to stop it.
  Answer(kLongerAnswerWords, "longer_answer");
  const size_t first = Ask();
  ASSERT_FALSE(HasFailure());
  const size_t second = Ask();
  ASSERT_FALSE(HasFailure());
  int64_t first_playing = -1;
  const std::string first_msg = Play(first, &first_playing);
  ASSERT_GE(first_playing, 0);
  int64_t second_playing = -1;
  const std::string second_msg = Play(second, &second_playing);
  ASSERT_GE(second_playing, 0);
  EXPECT_NE(first_msg, second_msg);
  EXPECT_GE(WaitStatus(first_msg, kPaused, first_playing), 0);
  EXPECT_EQ(LastStatus(first_msg, first_playing), kPaused);
  EXPECT_TRUE(Shows(first, "Resume")) << "the first does not offer Resume";
  EXPECT_TRUE(Shows(second, "Pause")) << "the second does not offer Pause";
  Shot("second_01_first_paused");
  // The second's speed, from its list by the keyboard: from the focused
  // control past Stop to the list, one step up from 1x.
  const int64_t sped = WallMs();
  ASSERT_TRUE(Run().Key("Tab") && Run().Key("Tab") && Run().Key("Up"));
  EXPECT_GE(WaitState(
                second_msg, "speed",
                [](const JsonValue& v) { return v.AsReal() == 1.25; }, sped),
            0);
  Shot("second_02_faster");
  // Both stopped: each its own.
  for (const auto& [index, msg] :
       {std::pair(second, second_msg), std::pair(first, first_msg)}) {
    const int64_t pressed = WallMs();
    ASSERT_NO_FATAL_FAILURE(Press(index, "Stop reading"));
    EXPECT_GE(WaitStatus(msg, kIdle, pressed - 50), 0);
  }
}

// Another conversation opened while an answer is read: the answer's player
// goes with it, and so does the sound.
TEST_F(ReadAloudRoadTest, LeavingTheConversationEndsTheReading) {
  Reading reading;
  ASSERT_NO_FATAL_FAILURE(ReadPartly(1.0 / 4, &reading));
  const auto& [answer, speaker, msg, playing, spoken_ms] = reading;
  std::optional<AccessibleNode> tree = Run().ReadTree();
  ASSERT_TRUE(tree);
  const AccessibleNode* fresh =
      FindNode(*tree, "push button", "New conversation");
  const int64_t left = WallMs();
  ASSERT_TRUE(fresh && Run().Click(*fresh));
  ASSERT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Answers(t).empty() && QuestionBox(t) != nullptr;
      },
      10s))
      << "the transcript did not empty";
  // Silent from 700 ms after the click on, or from when the window showed
  // the new conversation if that came later (a busy machine takes its time
  // to hand the click to the page).
  const int64_t gone = std::max(left + 700, WallMs());
  ASSERT_TRUE(speaker->WaitPast(gone + 1300));
  const std::vector<int16_t> samples = speaker->Stop();
  EXPECT_LT(LoudestBetween(samples, speaker->rate(), speaker->At(gone),
                           speaker->At(gone) + 1300),
            kSilentRms)
      << "the answer was still heard";
}

// The photo-answer page's answer has the same control: it plays, by the
// photo agent's ids, and stops.
TEST_F(ReadAloudRoadTest, APhotoAnswerIsReadAloudToo) {
  const auto follow = [&](const std::string& name) {
    std::string error;
    ASSERT_TRUE(shared->road->Press(
        [&](const AccessibleNode& t) { return Link(t, name); }, "link " + name,
        30s, &error))
        << error;
  };
  const auto enabled = [](const AccessibleNode& t, const std::string& name) {
    return FindNode(t, [&](const AccessibleNode& n) {
      return n.role == "push button" && n.name.rfind(name, 0) == 0 &&
             n.Has("enabled");
    });
  };
  // The chat comes back with the conversation it showed (the history
  // opens it again once it has loaded): the next case asks there.
  const size_t answers_shown =
      Answers(Run().ReadTree().value_or(AccessibleNode())).size();
  const int64_t began = WallMs();
  ASSERT_NO_FATAL_FAILURE(follow("About"));
  ASSERT_NO_FATAL_FAILURE(follow("Photo answer"));
  std::optional<AccessibleNode> tree = Shown(
      Run(), [&](const AccessibleNode& t) { return enabled(t, "Read aloud"); },
      60s);
  if (!tree)
    Shot("photo_00_no_read_aloud");
  ASSERT_TRUE(tree) << "the photo answer shows no Read aloud\n"
                    << chat_window::Describe(
                           Run().ReadTree().value_or(AccessibleNode()), 12000);
  const std::string prepared = WaitPrepared(began);
  std::unique_ptr<Speaker> speaker = RecordSpeaker();
  ASSERT_TRUE(speaker);
  const int64_t pressed = WallMs();
  ASSERT_TRUE(Run().Click(*enabled(*tree, "Read aloud")));
  const std::string msg = WaitPress("play", pressed - 50);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg, prepared) << "another answer was rendered ahead";
  const int64_t playing = WaitStatus(msg, kPlaying, pressed - 50);
  ASSERT_GE(playing, 0);
  const JsonValue configure = WaitConfigure(msg);
  EXPECT_EQ(configure["verdict"]["values"]["agent_id"].AsString(),
            "photo-agent");
  EXPECT_EQ(configure["verdict"]["history"].AsString(), "found")
      << configure.ToCompactString();
  EXPECT_TRUE(speaker->WaitSoundFor(playing - 500, 1000, 20s))
      << "the photo answer was not heard";
  Shot("photo_01_playing");
  tree = Shown(
      Run(),
      [&](const AccessibleNode& t) { return enabled(t, "Stop reading"); }, 10s);
  ASSERT_TRUE(tree);
  const int64_t stop_pressed = WallMs();
  ASSERT_TRUE(Run().Click(*enabled(*tree, "Stop reading")));
  EXPECT_GE(WaitStatus(msg, kIdle, stop_pressed - 50), 0);
  ASSERT_NO_FATAL_FAILURE(follow("Chat"));
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        return QuestionBox(t) != nullptr && Answers(t).size() >= answers_shown;
      },
      30s))
      << "the chat did not come back as it was";
}

}  // namespace
}  // namespace read_aloud_road_test
}  // namespace call_road
