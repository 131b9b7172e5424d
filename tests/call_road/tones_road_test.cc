// The assistant's voices through the real shell, library and stand-in:
// tavelin with the real libquenmark.so and its built-in content package
// under an X server of the test's own, the stand-in (with its voice service
// and its catalogue of voices, tools/service_standin/tones.json) as
// scripts/run.sh starts it, and a sound server of the test's own. In a
// call the voice is picked from the call's own list, and the voice service
// says what it hears back in that voice's pitch; on the voice page (from
// the settings) the voice is picked for the chat's agent, and an answer
// read aloud afterwards asks for it. What the pages learn is read from
// their "call-state", "voice-state" and "read-aloud-state" lines in the
// application's log, what the stand-in and its voice service were asked
// from their records, what reached the speaker from the recording.
// Screenshots go to <build>/artifacts/tones_road/.
//
// The cases share one run of the shell (one sign-in, one sound server)
// and pass in any order: each picks a voice other than the one in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
namespace tones_road_test {
namespace {

using base::json::JsonValue;
using base::threading::test::WaitUntil;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;

constexpr char kUpdatePath[] = "/api/user/agent/update";
// The chat window's agent, the user's main one.
constexpr char kAgent[] = "chat";

// The answer every question gets: short, so that its reading is over in a
// few seconds.
constexpr char kAnswerWords[] =
    "Air scatters blue light far more than red light, so the sky looks blue.";

// Levels in sample units (full scale 32767).
constexpr double kSoundRms = 300;
// The tone said back before the pick, and the one after it in the same
// call: the call's noise suppression takes a steady tone for noise and
// remembers it for seconds, so that the same tone again reaches the
// service faded, or only as what leaks beside it (a 1 kHz tone came back
// at 750 Hz). The second one is well clear of the first.
constexpr double kToneHz = 1000;
constexpr double kSecondToneHz = 700;
constexpr double kToneAmplitude = 0.3;
constexpr int kToneMs = 1000;
// A measured frequency within this of the one expected.
constexpr double kHzTolerance = 25;

// A voice of the catalogue as the pages name it.
struct VoiceTone {
  const char* name;
  const char* tone_id;
  int source;
  // How the voice service shifts what it says back in a call (tones.json's
  // "shift").
  double shift;
};
// Two of the call's voices, far apart in pitch from each other: a case
// picks the first unless it is in use, and the first is not the
// catalogue's default (shift 1), in use in a fresh profile. Neither has a
// presentation of its own (tones.json's "onCallUiType" 1): such a voice
// lets the call play its music, on by default, which never leaves the
// speaker quiet for the answer to be told from it.
constexpr VoiceTone kCallVoices[] = {{"Mira", "102", 1, 1.4},
                                     {"Aiden", "101", 1, 1.0}};
// Two of the general voices the voice page lists.
constexpr VoiceTone kPageVoices[] = {{"Mira", "102", 1, 1.4},
                                     {"Rowan", "104", 1, 0.8}};

// What the whole suite shares: the sound server and one run of the shell
// on it with the voice service's command line, signed in.
struct Shared : RoadSuite {
  int questions = 0;
};
Shared* shared = nullptr;

class TonesRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    WindowRun::Options options;
    options.artifacts = "tones_road";
    // Room for the largest window the pages are shown in (1600 x 1000).
    options.screen = "1920x1200x24";
    shared->Start(
        "tones-road", options,
        [](RoadRun& road, WindowRun::Options* o) {
          o->control_json = road.AnswerControl(kAnswerWords);
        },
        [](const AccessibleNode& t) {
          return QuestionBox(t) != nullptr && Button(t, "Call") != nullptr;
        },
        "question box and call button");
  }

  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        Begin(shared, "-state {",
              std::vector<std::string>{"call-state", "voice-state",
                                       "read-aloud-state"}));
    ASSERT_TRUE(Run().Resize(1200, 800));
    since_ = WallMs();
    record_start_ = Record().size();
  }

  void TearDown() override {
    if (!begun())
      return;
    if (HasFailure()) {
      const std::string lines = CaseLines(true);
      std::string asked;
      const std::vector<JsonValue> record = Record();
      for (size_t i = record_start_; i < record.size(); ++i) {
        const std::string kind = record[i]["kind"].AsString();
        if (kind == "call" || kind == "voice_call")
          asked += record[i].ToCompactString().substr(0, 400) + "\n";
      }
      ADD_FAILURE() << "the pages' lines of the case (since " << since_
                    << "):\n"
                    << chat_window::TailOf(lines, 8000)
                    << "\nwhat the stand-in was asked:\n"
                    << chat_window::TailOf(asked, 6000)
                    << "\nthe library's voice lines:\n"
                    << chat_window::TailOf(
                           Run().LogLines("tone") + Run().LogLines("Tone"),
                           12000);
    }
    // The next case begins in the chat, no call open and nothing read:
    // Escape closes a call's list, leaves the call, leaves the voice page
    // and the settings.
    for (int left = 5; left > 0; --left) {
      std::optional<AccessibleNode> tree = Run().ReadTree();
      if (!tree)
        return;
      if (const AccessibleNode* stop =
              FindNode(*tree, "push button", "Stop reading")) {
        Run().Click(*stop);
        continue;
      }
      if (QuestionBox(*tree) && !CallOpen())
        return;
      Run().Key("Escape");
      Run().WaitForTree(
          [&](const AccessibleNode& t) {
            return chat_window::Describe(t, 4000) !=
                   chat_window::Describe(*tree, 4000);
          },
          10s);
    }
  }

  // --- What the pages wrote ------------------------------------------------

  // The first line of `kind` on `owner`'s `state` at or after `after` whose
  // value `match` takes: its time, or -1 after `limit` with a test failure.
  int64_t WaitState(const std::string& kind,
                    const std::string& owner,
                    const std::string& state,
                    const std::function<bool(const JsonValue&)>& match,
                    int64_t after,
                    std::chrono::milliseconds limit = 30s) {
    return WaitLine(kind, kind == "read-aloud-state" ? "msg" : "vm", owner,
                    state, match, after, limit);
  }

  // Whether `line` is the page's line `kind` of `vm`'s `state` `value`.
  static std::function<bool(const PageLine&)> Noted(const std::string& kind,
                                                    const std::string& vm,
                                                    const std::string& state,
                                                    const std::string& value) {
    return [=](const PageLine& line) {
      return IsStateOf(line, kind, "vm", vm, state) &&
             line.value["value"].AsString() == value;
    };
  }

  // A list of voices as the pages log it (each row's ids): not empty.
  static bool HasRows(const JsonValue& value) {
    return value.IsArray() && value.Size() > 0;
  }

  // --- What the stand-in saw ------------------------------------------------

  std::vector<JsonValue> Record() { return shared->road->Record(); }
  std::vector<JsonValue> VoiceRecord() { return shared->road->VoiceRecord(); }

  // The first entry of the stand-in's record from `from` on that `match`
  // takes, waited for; null with a test failure naming `what`.
  JsonValue WaitRecord(const std::string& what,
                       size_t from,
                       const std::function<bool(const JsonValue&)>& match,
                       std::chrono::milliseconds limit = 30s) {
    const JsonValue found =
        WaitEntry([this] { return Record(); }, from, match, limit, TestWait());
    EXPECT_FALSE(found.IsNull()) << "the stand-in's record has no " << what;
    return found;
  }

  static bool Intent(const JsonValue& e, const std::string& intent) {
    return e["kind"].AsString() == "voice_call" &&
           e["direction"].AsString() == "in" &&
           e["intent"].AsString() == intent;
  }

  // The voice service's record of a tone asked for `by` ("configure",
  // "updateTone").
  static bool ToneAsked(const JsonValue& e,
                        const std::string& by,
                        const VoiceTone& voice) {
    return e["kind"].AsString() == "voice_call" &&
           e["event"].AsString() == "tone" && e["by"].AsString() == by &&
           e["tone_id"].AsString() == voice.tone_id;
  }

  static bool UpdateOf(const JsonValue& e, const VoiceTone& voice) {
    const JsonValue& body = e["body"];
    return e["kind"].AsString() == "call" &&
           e["path"].AsString() == kUpdatePath &&
           body["agentId"].AsString() == kAgent &&
           body["ttsConfig"]["toneId"].AsString() == voice.tone_id;
  }

  JsonValue Voice(const std::string& command) { return shared->Voice(command); }

  // --- The call ----------------------------------------------------------

  // A node of the chat, the settings or the read-aloud control pressed
  // (RoadRun::Press): those pages note no press of their own.
  void PressNode(
      const std::function<const AccessibleNode*(const AccessibleNode&)>& find,
      const std::string& what,
      int64_t* clicked = nullptr) {
    std::string error;
    ASSERT_TRUE(shared->road->Press(find, what, 30s, &error, clicked)) << error;
  }

  // The call's voice button, once it can be pressed ("Voice: <name>").
  static const AccessibleNode* VoiceButton(const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
      return n.role == "push button" && n.name.rfind("Voice: ", 0) == 0 &&
             n.Has("enabled");
    });
  }

  // A voice's row: a toggle button named by the voice.
  static const AccessibleNode* Row(const AccessibleNode& t,
                                   const std::string& name) {
    return FindNode(t, [&](const AccessibleNode& n) {
      return n.role == "toggle button" && n.name == name;
    });
  }

  // The newest live session's measure of the client's audio, for a
  // failure's message: "<hz> Hz at rms <rms>" of its loudest stream in,
  // and the packets it got, which tell a microphone that never reached the
  // service from a tone it heard too faint.
  std::string HeardByService() {
    const JsonValue answer =
        Voice(R"({"cmd": "report", "frequency": true, "lo": 50, "hi": 4000})");
    const JsonValue& sessions = answer["sessions"];
    for (size_t i = sessions.Size(); i-- > 0;) {
      if (sessions[i]["ended"].AsBoolean())
        continue;
      const JsonValue& streams = sessions[i]["streams_in"];
      double hz = 0, rms = -1;
      int64_t packets = 0;
      for (size_t s = 0; s < streams.Size(); ++s) {
        if (streams[s].Contain("rms") && streams[s]["rms"].AsReal() > rms) {
          rms = streams[s]["rms"].AsReal();
          hz = streams[s]["frequency_hz"].IsNull()
                   ? 0
                   : streams[s]["frequency_hz"].AsReal();
          packets = streams[s]["packets"].IsInteger()
                        ? streams[s]["packets"].AsInteger()
                        : 0;
        }
      }
      return std::to_string(hz) + " Hz at rms " + std::to_string(rms) + ", " +
             std::to_string(packets) + " packets in";
    }
    return "no live session: " + answer.ToCompactString();
  }

  // A tone of `hz` into the microphone and what the assistant says back:
  // the dominant frequency of the loud part of what "spk" played; 0 with a
  // test failure when the voice service heard no tone or said nothing.
  double RoundTrip(double hz) {
    std::string error;
    // What played before (the greeting, a voice's sample) may still be
    // coming out of the client's buffers: the answer is what the speaker
    // plays once it has been quiet.
    std::unique_ptr<SpeakerRecording> speaker =
        QuietSpeaker(*shared->sound, 300, kSoundRms, &error);
    EXPECT_TRUE(speaker) << error;
    if (!speaker)
      return 0;
    const double answer_from_ms =
        DurationMs(speaker->Snapshot(), speaker->rate());
    const size_t from = Record().size();
    const size_t voice_from = VoiceRecord().size();
    const JsonValue armed =
        Voice(R"({"cmd": "onset", "stream": "ai-audio-stream", "freq": )" +
              std::to_string(static_cast<int>(hz)) + R"(, "level": 0.05})");
    EXPECT_TRUE(armed["ok"].AsBoolean()) << armed.ToCompactString();
    EXPECT_TRUE(shared->sound->PlayTone(hz, kToneMs, kToneAmplitude, &error))
        << error;
    // The service's own hearing of the tone tells a tone the call never
    // carried from an answer that never came.
    if (WaitEntry(
            [this] { return VoiceRecord(); }, voice_from,
            [](const JsonValue& e) { return e["event"].AsString() == "onset"; },
            20s, TestWait())
            .IsNull()) {
      ADD_FAILURE() << "the voice service heard no onset at " << hz
                    << " Hz; in its latest second of sound: "
                    << HeardByService();
      return 0;
    }
    const JsonValue played =
        WaitRecord("the answer played", from,
                   [](const JsonValue& e) { return Played(e, "answer"); });
    if (played.IsNull())
      return 0;
    said_hz_ =
        played["crossing_hz"].IsNull() ? 0 : played["crossing_hz"].AsReal();
    const std::vector<int16_t> samples =
        SoundUntilQuiet(*speaker, answer_from_ms, 500, kSoundRms, 20s);
    const std::vector<int16_t> loud = LoudPart(samples, speaker->rate());
    return DominantHz(loud, speaker->rate(), 200, 4000);
  }

  // Opens the call's list of voices: the time it said so.
  int64_t OpenVoices() {
    // A press the page took may have opened the list before its note of
    // the press is read: the list open counts as seen as well.
    const auto tone_pressed =
        Noted("call-state", "CallPage", "tone", "pressed");
    const auto tones_open = Noted("call-state", "CallPage", "tones", "open");
    int64_t pressed = 0;
    PressSeen(
        VoiceButton, "the voice button",
        [&](const PageLine& l) { return tone_pressed(l) || tones_open(l); },
        &pressed);
    if (HasFatalFailure())
      return -1;
    const int64_t opened = WaitPage("tones", "open", pressed - 50);
    // The library marks the list open: the button's arrow points up.
    EXPECT_GE(
        WaitState(
            "call-state", "CallToneNameViewModel", "is_arrow_points_up",
            [](const JsonValue& v) { return v.AsBoolean(); }, pressed - 50),
        0);
    EXPECT_GE(WaitState("call-state", "CallToneSelectorViewModel", "tone_list",
                        HasRows, pressed - 50),
              0);
    return opened;
  }

  // After the press at `pressed` that closes the list: the page and the
  // library say so, and the call's sound is given back (the stand-in's
  // record from `from` on).
  void ExpectClosed(int64_t pressed, size_t from, const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_GE(WaitPage("tones", "closed", pressed - 50), 0);
    EXPECT_GE(
        WaitState(
            "call-state", "CallToneNameViewModel", "is_arrow_points_up",
            [](const JsonValue& v) { return v.IsBoolean() && !v.AsBoolean(); },
            pressed - 50),
        0);
    EXPECT_FALSE(WaitRecord("resumeVoicePlayReq", from, [](const JsonValue& e) {
                   return Intent(e, "resumeVoicePlayReq");
                 }).IsNull());
    EXPECT_TRUE(Shown(
        Run(),
        [](const AccessibleNode& t) {
          return !FindNode(t, "push button", "Close the voices") &&
                 VoiceButton(t) && VoiceButton(t)->Has("focused");
        },
        10s))
        << "the list did not go, or the voice button lost the keyboard";
  }

  // --- The chat, the settings and the voice page --------------------------

  static const AccessibleNode* Link(const AccessibleNode& t,
                                    const std::string& name) {
    return FindNode(t, [&](const AccessibleNode& n) {
      return n.role == "link" && n.name == name && n.width > 0;
    });
  }

  void Follow(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(
        PressNode([&](const AccessibleNode& t) { return Link(t, name); },
                  "the link " + name));
  }

  // Settings, then its Voice row: the voice page with its list shown, the
  // time it asked for it.
  int64_t OpenVoicePage() {
    const int64_t opened = WallMs();
    Follow("Settings");
    Follow("Choose a voice");
    EXPECT_GE(WaitState("voice-state", "ToneSelectorViewModel", "tone_list",
                        HasRows, opened - 50),
              0);
    EXPECT_TRUE(Shown(
        Run(),
        [](const AccessibleNode& t) {
          return FindNode(t, "document web", "Voice · Tavelin") &&
                 Row(t, kPageVoices[0].name) && Row(t, kPageVoices[1].name);
        },
        20s))
        << "the voice page shows no voices\n"
        << chat_window::Describe(Run().ReadTree().value_or(AccessibleNode()));
    return opened;
  }

  // Asks a question of its own and waits for its answer's "Read aloud";
  // the answer's place among the transcript's answers.
  size_t Ask() {
    return AskInChat(Run(), "Tones road question " +
                                std::to_string(++shared->questions) + " " +
                                std::to_string(WallMs() % 100000));
  }

  // The window made `w` x `h`, and its page laid out for that size before
  // anything is read or shot there (a tree that never tells its page's
  // size goes on after the wait).
  void ResizeLaidOut(int w, int h) {
    ASSERT_TRUE(Run().Resize(w, h));
    Run().WaitForTree(
        [&](const AccessibleNode& t) {
          return FindNode(t, [&](const AccessibleNode& n) {
                   return n.role == "document web" && n.width <= w &&
                          n.width > w - 100;
                 }) != nullptr;
        },
        10s);
  }

  size_t record_start_ = 0;
  // The pitch of the last answer as the voice service measured what it
  // said, for a failure's message.
  double said_hz_ = 0;
};

// The cases that change the theme between calls, on a run of the shell of
// their own (gtest runs a suite's cases together, shuffled or not): after
// a theme change and a call, the sound of the run's later calls no longer
// reaches the test's sound server, which the cases above measure. Their
// own checks read the pages and the records, not the sound.
class OneVoiceRoadTest : public TonesRoadTest {};

// In a call: the voice button names the voice; it opens the call's list
// (the arrow up), a voice picked there reaches the voice service as
// "updateTone" while the call's sound is held, and once the list closes
// the sound comes back and what the assistant says back is in the new
// voice's pitch. The list closes by Escape, its Close button and a press
// beside it alike; the next call's configure asks for the voice picked.
TEST_F(TonesRoadTest, AVoicePickedInACallIsHeardInIt) {
  ASSERT_NO_FATAL_FAILURE(ConnectGreeted());
  std::optional<AccessibleNode> tree = Shown(
      Run(), [](const AccessibleNode& t) { return VoiceButton(t); }, 30s);
  ASSERT_TRUE(tree) << "no voice button in the call\n"
                    << chat_window::Describe(
                           Run().ReadTree().value_or(AccessibleNode()));
  Shot("call_01_voice_button");
  const double before_hz = RoundTrip(kToneHz);
  ASSERT_GT(before_hz, 0) << "nothing was said back before the pick";

  const int64_t opened = OpenVoices();
  ASSERT_GE(opened, 0);
  tree = Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Row(t, kCallVoices[0].name) && Row(t, kCallVoices[1].name) &&
               Button(t, "Close the voices");
      },
      20s);
  ASSERT_TRUE(tree) << "the list shows no rows\n"
                    << chat_window::Describe(
                           Run().ReadTree().value_or(AccessibleNode()));
  Shot("call_02_voices");
  const VoiceTone& voice = Row(*tree, kCallVoices[0].name)->Has("pressed")
                               ? kCallVoices[1]
                               : kCallVoices[0];

  // The pick: "updateTone" with the voice, the call's sound held.
  size_t from = Record().size();
  int64_t pressed = 0;
  ASSERT_NO_FATAL_FAILURE(PressSeen(
      [&](const AccessibleNode& t) { return Row(t, voice.name); }, voice.name,
      Noted("call-state", "CallPage", "tone_pick", voice.tone_id), &pressed));
  const JsonValue update =
      WaitRecord("updateTone", from,
                 [](const JsonValue& e) { return Intent(e, "updateTone"); });
  EXPECT_EQ(update["tone_id"].AsString(), voice.tone_id)
      << update.ToCompactString();
  EXPECT_EQ(update["source"].AsString(), std::to_string(voice.source))
      << update.ToCompactString();
  const JsonValue taken = WaitRecord(
      "the voice service's change of voice", from,
      [&](const JsonValue& e) { return ToneAsked(e, "updateTone", voice); });
  EXPECT_EQ(taken["voice"].AsString(), voice.tone_id)
      << taken.ToCompactString();
  EXPECT_FALSE(taken.Contain("error")) << taken.ToCompactString();
  EXPECT_FALSE(WaitRecord("pauseVoicePlayReq", from, [](const JsonValue& e) {
                 return Intent(e, "pauseVoicePlayReq");
               }).IsNull());
  EXPECT_GE(WaitState(
                "call-state", "CallToneSelectorViewModel", "current_tone",
                [&](const JsonValue& v) {
                  return v["tone_id"].AsString() == voice.tone_id;
                },
                pressed - 50),
            0);
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* row = Row(t, voice.name);
        return row && row->Has("pressed") &&
               chat_window::ShowsPart(t,
                                      "The call waits while this list is "
                                      "open");
      },
      10s))
      << "the picked voice is not marked";
  Shot("call_03_voice_picked");
  // In the smallest window the shell allows, the list stays inside it.
  ASSERT_TRUE(Run().Resize(800, 600));
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* close = Button(t, "Close the voices");
        const AccessibleNode* row = Row(t, voice.name);
        return close && row && close->x + close->width <= 800 &&
               close->y >= 0 && row->x + row->width <= 800 &&
               row->y + row->height <= 600;
      },
      10s))
      << "the list is outside an 800 x 600 window";
  Shot("call_04_voices_800x600");
  ASSERT_TRUE(Run().Resize(1200, 800));

  // Escape closes it; the call's sound comes back, the button names the
  // new voice.
  from = Record().size();
  pressed = WallMs();
  ASSERT_TRUE(Run().Key("Escape"));
  ExpectClosed(pressed, from, "Escape");
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        return FindNode(t, "push button",
                        std::string("Voice: ") + voice.name) != nullptr;
      },
      10s))
      << "the voice button does not name " << voice.name;
  EXPECT_TRUE(CallOpen()) << "Escape left the call";

  // The Close button and a press beside the list close it as well.
  from = Record().size();
  ASSERT_GE(OpenVoices(), 0);
  ASSERT_NO_FATAL_FAILURE(PressSeen(
      [](const AccessibleNode& t) { return Button(t, "Close the voices"); },
      "Close the voices", Noted("call-state", "CallPage", "tones", "closed"),
      &pressed));
  ExpectClosed(pressed, from, "Close");
  from = Record().size();
  ASSERT_GE(OpenVoices(), 0);
  ASSERT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Button(t, "Close the voices") != nullptr;
      },
      10s));
  pressed = WallMs();
  ASSERT_TRUE(Run().Click(4, 4));
  ExpectClosed(pressed, from, "beside");

  // What is said back now is in the new voice.
  const double after_hz = RoundTrip(kSecondToneHz);
  EXPECT_NEAR(after_hz, kSecondToneHz * voice.shift, kHzTolerance)
      << "said back at " << after_hz << " Hz (the service said " << said_hz_
      << " Hz), before the pick at " << before_hz << " Hz";
  // Each tone's shift: the voices' shifts are 0.4 apart.
  EXPECT_GT(std::abs(after_hz / kSecondToneHz - before_hz / kToneHz), 0.2)
      << "the pitch did not change: " << before_hz << " Hz for " << kToneHz
      << " Hz, then " << after_hz << " Hz for " << kSecondToneHz << " Hz";
  Shot("call_05_new_voice");
  // The server has the voice for the agent, and the next call asks for it.
  EXPECT_FALSE(
      WaitRecord("the update of the agent's voice", record_start_,
                 [&](const JsonValue& e) { return UpdateOf(e, voice); })
          .IsNull());
  ASSERT_NO_FATAL_FAILURE(HangUp());
  from = Record().size();
  ASSERT_NO_FATAL_FAILURE(ConnectGreeted());
  EXPECT_FALSE(WaitRecord("the next call's configure with the voice", from,
                          [&](const JsonValue& e) {
                            return ToneAsked(e, "configure", voice);
                          })
                   .IsNull());
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// The voice page, from the chat's settings: it lists the voices with the
// one in use marked; a press picks another, which the stand-in records
// for the chat's agent, the page marks, and the next answer read aloud
// asks the voice service for. Shown at 800 x 600 and in the dark theme;
// Escape leads back.
TEST_F(TonesRoadTest, AVoicePickedOnTheVoicePageReadsAloud) {
  ASSERT_GE(OpenVoicePage(), 0);
  std::optional<AccessibleNode> tree = Run().ReadTree();
  ASSERT_TRUE(tree);
  Shot("voice_01_list");
  const AccessibleNode* first = Row(*tree, kPageVoices[0].name);
  ASSERT_TRUE(first);
  const VoiceTone& voice =
      first->Has("pressed") ? kPageVoices[1] : kPageVoices[0];
  const size_t from = Record().size();
  int64_t pressed = 0;
  ASSERT_NO_FATAL_FAILURE(PressSeen(
      [&](const AccessibleNode& t) { return Row(t, voice.name); }, voice.name,
      Noted("voice-state", "VoicePage", "pick", voice.tone_id), &pressed));
  const JsonValue update =
      WaitRecord("the update of the agent's voice", from,
                 [&](const JsonValue& e) { return UpdateOf(e, voice); });
  EXPECT_EQ(update["body"]["ttsConfig"]["source"].AsInteger(), voice.source)
      << update.ToCompactString();
  EXPECT_GE(WaitState(
                "voice-state", "ToneSelectorViewModel", "current_tone",
                [&](const JsonValue& v) {
                  return v["tone_id"].AsString() == voice.tone_id;
                },
                pressed - 50),
            0);
  const std::string said =
      std::string("The assistant speaks as ") + voice.name + " from now on.";
  tree = Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* row = Row(t, voice.name);
        return row && row->Has("pressed") && chat_window::ShowsPart(t, said);
      },
      10s);
  EXPECT_TRUE(tree) << "the page does not mark " << voice.name << "\n"
                    << chat_window::Describe(
                           Run().ReadTree().value_or(AccessibleNode()));
  // One voice marked: the one picked.
  if (tree) {
    EXPECT_EQ(chat_window::FindAll(*tree,
                                   [](const AccessibleNode& n) {
                                     return n.role == "toggle button" &&
                                            n.Has("pressed");
                                   })
                  .size(),
              1u);
  }
  Shot("voice_02_picked");
  ASSERT_TRUE(Run().Resize(800, 600));
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const std::vector<const AccessibleNode*> rows = chat_window::FindAll(
            t,
            [](const AccessibleNode& n) { return n.role == "toggle button"; });
        const AccessibleNode* back = Link(t, "← Back to settings");
        if (rows.empty() || !back)
          return false;
        for (const AccessibleNode* row : rows) {
          if (row->width <= 0 || row->x + row->width > 800)
            return false;
        }
        return true;
      },
      10s))
      << "the voice page is wider than an 800 x 600 window";
  Shot("voice_03_800x600");
  ASSERT_TRUE(Run().Resize(1200, 800));

  // Escape goes back to the settings; in the dark theme the page comes
  // again with the voice still marked, and back to the theme it had.
  ASSERT_TRUE(Run().Key("Escape"));
  tree = Shown(
      Run(),
      [](const AccessibleNode& t) {
        return FindNode(t, "document web", "Settings · Tavelin") &&
               FindNode(t, "toggle button", "Dark") &&
               Link(t, "Choose a voice");
      },
      20s);
  ASSERT_TRUE(tree) << "Escape did not lead back to the settings";
  const AccessibleNode* chosen = FindNode(*tree, [](const AccessibleNode& n) {
    return n.role == "toggle button" && n.Has("pressed") &&
           (n.name == "System" || n.name == "Light" || n.name == "Dark");
  });
  const std::string theme = chosen ? chosen->name : "System";
  ASSERT_TRUE(Run().Click(*FindNode(*tree, "toggle button", "Dark")));
  ASSERT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        const AccessibleNode* dark = FindNode(t, "toggle button", "Dark");
        return dark && dark->Has("pressed");
      },
      10s));
  Follow("Choose a voice");
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* row = Row(t, voice.name);
        return row && row->Has("pressed");
      },
      20s))
      << "the voice page came again without " << voice.name;
  Shot("voice_04_dark");
  ASSERT_TRUE(Run().Key("Escape"));
  ASSERT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        return FindNode(t, "toggle button", theme) != nullptr;
      },
      20s));
  ASSERT_NO_FATAL_FAILURE(PressNode(
      [&](const AccessibleNode& t) {
        return FindNode(t, "toggle button", theme);
      },
      theme));
  ASSERT_NO_FATAL_FAILURE(Follow("← Back to chat"));

  // The next answer read aloud asks for the voice picked.
  const size_t answer = Ask();
  ASSERT_FALSE(HasFailure());
  const int64_t play = WallMs();
  ASSERT_NO_FATAL_FAILURE(PressNode(
      [&](const AccessibleNode& t) {
        return InAnswer(t, answer, "Read aloud");
      },
      "Read aloud"));
  std::string msg;
  const std::optional<PageLine> playing = log_->WaitFor(
      [&](const PageLine& line) {
        if (line.kind != "read-aloud-state" ||
            line.value["state"].AsString() != "status" ||
            line.value["value"].AsInteger() != read_aloud_status::kPlaying)
          return false;
        msg = line.value["msg"].AsString();
        return true;
      },
      play - 50, 30s, TestWait());
  ASSERT_TRUE(playing) << "the answer was not read aloud";
  std::vector<JsonValue> configures;
  ASSERT_TRUE(WaitUntil(
      [&] {
        configures = Configures(shared->road->VoiceRecord(), msg);
        return !configures.empty();
      },
      20s))
      << "no synthesis was asked for " << msg;
  const JsonValue& configure = configures.back();
  EXPECT_EQ(configure["verdict"]["values"]["voice_type"].AsInteger(),
            std::stoll(voice.tone_id))
      << configure.ToCompactString();
  EXPECT_EQ(configure["verdict"]["values"]["voice_source"].AsInteger(),
            voice.source)
      << configure.ToCompactString();
  EXPECT_EQ(configure["verdict"]["voice"].AsString(), voice.tone_id)
      << configure.ToCompactString();
  Shot("voice_05_read_aloud");
  EXPECT_GE(WaitState(
                "read-aloud-state", msg, "status",
                [](const JsonValue& v) {
                  return v.AsInteger() == read_aloud_status::kCompleted;
                },
                play - 50),
            0);
}

// One voice on both pages: the voice chosen on the voice page is the one
// a call starts with, marked in the call's list, and a voice picked in the
// call is the one the voice page marks afterwards, never "No voice is
// chosen yet"; twice, in the light and the dark theme, each page at
// 1600 x 1000 and 800 x 600.
TEST_F(OneVoiceRoadTest, TheVoicePageAndTheCallShowOneChoice) {
  // Rowan, the catalogue's voice the call once did not offer; Aiden, the
  // one the call fell back to; Mira, picked in the call.
  constexpr VoiceTone kRowan = {"Rowan", "104", 1, 0.8};
  constexpr VoiceTone kAiden = {"Aiden", "101", 1, 1.0};
  constexpr VoiceTone kMira = {"Mira", "102", 1, 1.4};
  const struct {
    const char* theme;
    VoiceTone on_page;
    VoiceTone in_call;
  } rounds[] = {{"Light", kRowan, kMira}, {"Dark", kAiden, kRowan}};
  std::string theme_before;
  const auto only_marked = [](const AccessibleNode& t, const VoiceTone& voice) {
    const std::vector<const AccessibleNode*> marked =
        chat_window::FindAll(t, [](const AccessibleNode& n) {
          return n.role == "toggle button" && n.Has("pressed") &&
                 n.name != "System" && n.name != "Light" && n.name != "Dark";
        });
    return marked.size() == 1 && marked[0]->name == voice.name;
  };
  const auto shots = [&](const std::string& name) {
    for (const auto& [w, h] : {std::pair{1600, 1000}, std::pair{800, 600}}) {
      ASSERT_NO_FATAL_FAILURE(ResizeLaidOut(w, h));
      Shot(name + "_" + std::to_string(w) + "x" + std::to_string(h));
    }
    ASSERT_TRUE(Run().Resize(1200, 800));
  };
  int step = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(std::string(round.theme) + ": " + round.on_page.name +
                 " on the page, " + round.in_call.name + " in the call");
    const std::string theme = std::string("_") + round.theme;
    // The settings in the round's theme, then the voice page.
    const int64_t opened = WallMs();
    ASSERT_NO_FATAL_FAILURE(Follow("Settings"));
    std::optional<AccessibleNode> tree = Shown(
        Run(),
        [&](const AccessibleNode& t) {
          return FindNode(t, "toggle button", round.theme) != nullptr;
        },
        20s);
    ASSERT_TRUE(tree) << "the settings show no theme " << round.theme;
    if (theme_before.empty()) {
      const AccessibleNode* chosen =
          FindNode(*tree, [](const AccessibleNode& n) {
            return n.role == "toggle button" && n.Has("pressed") &&
                   (n.name == "System" || n.name == "Light" ||
                    n.name == "Dark");
          });
      theme_before = chosen ? chosen->name : "System";
    }
    ASSERT_TRUE(Run().Click(*FindNode(*tree, "toggle button", round.theme)));
    ASSERT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          const AccessibleNode* b = FindNode(t, "toggle button", round.theme);
          return b && b->Has("pressed");
        },
        10s));
    ASSERT_NO_FATAL_FAILURE(Follow("Choose a voice"));
    EXPECT_GE(WaitState("voice-state", "ToneSelectorViewModel", "tone_list",
                        HasRows, opened - 50),
              0);
    ASSERT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          return Row(t, round.on_page.name) && Row(t, round.in_call.name);
        },
        20s))
        << "the voice page lists no " << round.on_page.name;

    // The voice page's choice.
    tree = Run().ReadTree();
    ASSERT_TRUE(tree);
    if (!Row(*tree, round.on_page.name)->Has("pressed")) {
      const size_t from = Record().size();
      ASSERT_NO_FATAL_FAILURE(PressSeen(
          [&](const AccessibleNode& t) { return Row(t, round.on_page.name); },
          round.on_page.name,
          Noted("voice-state", "VoicePage", "pick", round.on_page.tone_id)));
      EXPECT_FALSE(WaitRecord("the update of the agent's voice", from,
                              [&](const JsonValue& e) {
                                return UpdateOf(e, round.on_page);
                              })
                       .IsNull());
    }
    ASSERT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) { return only_marked(t, round.on_page); },
        10s))
        << "the voice page does not mark " << round.on_page.name << " alone";
    ASSERT_NO_FATAL_FAILURE(shots("one_voice_0" + std::to_string(++step) +
                                  "_page_" + round.on_page.name + theme));

    // Back in the chat, a call: it starts with the page's voice, names it
    // and marks it in its list.
    ASSERT_TRUE(Run().Key("Escape"));
    ASSERT_NO_FATAL_FAILURE(Follow("← Back to chat"));
    const size_t call_from = Record().size();
    ASSERT_NO_FATAL_FAILURE(ConnectGreeted());
    EXPECT_FALSE(WaitRecord("the call's configure with the page's voice",
                            call_from,
                            [&](const JsonValue& e) {
                              return ToneAsked(e, "configure", round.on_page);
                            })
                     .IsNull());
    EXPECT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          return FindNode(t, "push button",
                          std::string("Voice: ") + round.on_page.name);
        },
        20s))
        << "the call does not name " << round.on_page.name;
    ASSERT_GE(OpenVoices(), 0);
    ASSERT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          return Row(t, round.in_call.name) && only_marked(t, round.on_page);
        },
        20s))
        << "the call's list does not mark " << round.on_page.name << " alone\n"
        << chat_window::Describe(Run().ReadTree().value_or(AccessibleNode()));
    ASSERT_NO_FATAL_FAILURE(shots("one_voice_0" + std::to_string(++step) +
                                  "_call_" + round.on_page.name + theme));

    // Another voice picked in the call is the agent's from now on.
    const size_t from = Record().size();
    int64_t pressed = 0;
    ASSERT_NO_FATAL_FAILURE(PressSeen(
        [&](const AccessibleNode& t) { return Row(t, round.in_call.name); },
        round.in_call.name,
        Noted("call-state", "CallPage", "tone_pick", round.in_call.tone_id),
        &pressed));
    EXPECT_FALSE(WaitRecord("the update of the agent's voice in the call", from,
                            [&](const JsonValue& e) {
                              return UpdateOf(e, round.in_call);
                            })
                     .IsNull());
    EXPECT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) { return only_marked(t, round.in_call); },
        10s))
        << "the call's list does not mark " << round.in_call.name;
    pressed = WallMs();
    ASSERT_TRUE(Run().Key("Escape"));
    ExpectClosed(pressed, from, "Escape");
    ASSERT_NO_FATAL_FAILURE(HangUp());

    // The voice page follows the call.
    const int64_t again = WallMs();
    ASSERT_NO_FATAL_FAILURE(Follow("Settings"));
    ASSERT_NO_FATAL_FAILURE(Follow("Choose a voice"));
    EXPECT_GE(WaitState(
                  "voice-state", "ToneSelectorViewModel", "current_tone",
                  [&](const JsonValue& v) {
                    return v["tone_id"].AsString() == round.in_call.tone_id;
                  },
                  again - 50),
              0);
    tree = Shown(
        Run(),
        [&](const AccessibleNode& t) {
          return only_marked(t, round.in_call) &&
                 chat_window::ShowsPart(
                     t, std::string("In use: ") + round.in_call.name);
        },
        20s);
    EXPECT_TRUE(tree) << "the voice page does not show the call's "
                      << round.in_call.name << "\n"
                      << chat_window::Describe(
                             Run().ReadTree().value_or(AccessibleNode()));
    if (tree) {
      EXPECT_FALSE(chat_window::ShowsPart(*tree, "No voice is chosen yet"));
    }
    ASSERT_NO_FATAL_FAILURE(shots("one_voice_0" + std::to_string(++step) +
                                  "_page_after_call_" + round.in_call.name +
                                  theme));
    // Back to the chat for the next round.
    ASSERT_TRUE(Run().Key("Escape"));
    ASSERT_NO_FATAL_FAILURE(Follow("← Back to chat"));
  }
  // The theme the run had before.
  ASSERT_NO_FATAL_FAILURE(Follow("Settings"));
  ASSERT_NO_FATAL_FAILURE(PressNode(
      [&](const AccessibleNode& t) {
        return FindNode(t, "toggle button", theme_before);
      },
      theme_before));
  ASSERT_NO_FATAL_FAILURE(Follow("← Back to chat"));
}

// The call's buttons say what a press does (here, where the pages change
// themes), in the light and the dark theme, at 1600 x 1000 and 800 x 600,
// inside the window: the microphone's switch "Mute microphone" and, pressed,
// "Unmute microphone"; the way back "Hang up and go back to the chat", which
// hangs up.
TEST_F(OneVoiceRoadTest, TheCallsButtonsSayWhatAPressDoes) {
  std::string theme_before;
  for (const char* theme : {"Light", "Dark"}) {
    SCOPED_TRACE(theme);
    const std::string before = SetTheme(theme);
    if (theme_before.empty())
      theme_before = before;
    since_ = WallMs();
    const size_t from = Record().size();
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (const auto& [w, h] : {std::pair{1600, 1000}, std::pair{800, 600}}) {
      ASSERT_NO_FATAL_FAILURE(ResizeLaidOut(w, h));
      for (const bool muted : {false, true}) {
        const char* mic = muted ? "Unmute microphone" : "Mute microphone";
        EXPECT_TRUE(Shown(
            Run(),
            [&](const AccessibleNode& t) {
              for (const char* name : {mic, kLeaveHangsUp, "Hang up"}) {
                const AccessibleNode* b = Button(t, name, true);
                if (!b || b->width <= 0 || b->x < 0 || b->y < 0 ||
                    b->x + b->width > w || b->y + b->height > h)
                  return false;
              }
              return !Button(t, "Back to the chat", false) &&
                     !Button(t, muted ? "Mute microphone" : "Unmute microphone",
                             false);
            },
            10s))
            << "the call's buttons at " << w << " x " << h << "\n"
            << chat_window::Describe(
                   Run().ReadTree().value_or(AccessibleNode()));
        Shot(std::string("buttons_") + theme + "_" + std::to_string(w) + "x" +
             std::to_string(h) + (muted ? "_muted" : ""));
        int64_t pressed = 0;
        ASSERT_NO_FATAL_FAILURE(Press(mic, &pressed));
        ASSERT_GE(WaitStatus(muted ? call_status::kListening
                                   : call_status::kMicrophoneOff,
                             pressed),
                  0);
      }
    }
    ASSERT_TRUE(Run().Resize(1200, 800));
    int64_t pressed = 0;
    ASSERT_NO_FATAL_FAILURE(Press(kLeaveHangsUp, &pressed));
    ASSERT_GE(WaitPage("view", "left", pressed - 50), 0);
    EXPECT_FALSE(WaitRecord("endCall", from, [](const JsonValue& e) {
                   return Intent(e, "endCall");
                 }).IsNull());
  }
  SetTheme(theme_before);
}

}  // namespace
}  // namespace tones_road_test
}  // namespace call_road
