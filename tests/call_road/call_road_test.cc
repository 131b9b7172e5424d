// A voice call with the assistant through the real shell, library and
// stand-in: tavelin with the real libquenmark.so and its built-in content
// package under an X server of the test's own, the stand-in (with its voice
// service) as scripts/run.sh starts it, and a sound server of the test's
// own whose microphone is what the test plays into "mic_in" and whose
// speaker the test records from "spk". The call is pressed in the chat
// window as a person presses it; what the call page learns is read from its
// "call-state" and "call-event" lines in the application's log, what the
// voice service heard from its test-command line, what it was asked from
// the stand-in's record. Screenshots go to <build>/artifacts/call_road/.
//
// The cases share one run of the shell (one sign-in, one sound server):
// each starts its own call from the chat and ends it, so that they pass in
// any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
namespace call_road_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::WindowRun;
using namespace std::chrono_literals;

using namespace call_status;

constexpr char kSecurityText[] = "This call was stopped for your safety.";
// What the chat says after a hang-up that did not end the call.
constexpr char kHangUpFailedText[] =
    "The call could not be ended properly, so its window was closed.";
// The test build's switch of the call model: while this file of the run's
// folder exists, the next disconnect fails (call_biz_model.cc).
constexpr char kDisconnectFaultVariable[] =
    "TAVELIN_CALL_DISCONNECT_FAULT_FILE";
constexpr char kDisconnectFaultName[] = "disconnect_fault";
#ifdef TAVELIN_CALL_FAULT_SWITCH
// How long the page waits for a hang-up to be answered.
constexpr int64_t kHangUpWaitMs = 5000;
#endif

// Levels in sample units (full scale 32767).
constexpr double kSoundRms = 300;
// What a muted microphone may still carry: far below a tone's 0.3 of full
// scale (rms about 6950).
constexpr double kSilentRms = 200;
constexpr double kToneHz = 1000;
// The second tone of a call: the call's noise suppression takes a steady
// tone for noise and remembers it for seconds, so that the same tone again
// soon after comes through at a fraction of its level (at times below what
// the voice service takes for an onset, or for speech at all) or only as
// what leaks beside it (about 1250 Hz). Another pitch, well clear of the
// first one's, is heard as the first one was.
constexpr double kSecondToneHz = 700;
constexpr double kToneAmplitude = 0.3;
constexpr int kToneMs = 1000;
// A measured frequency within this of the tone's.
constexpr double kHzTolerance = 25;

// Whether `node` is named `name` but for case: the debug panel's parts are
// named by headings styled in capitals, and the accessible tree names them
// as they are shown.
bool NamedAsShown(const AccessibleNode& node, const std::string& name) {
  return std::equal(node.name.begin(), node.name.end(), name.begin(),
                    name.end(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// What the whole suite shares: the sound server and one run of the shell
// on it with the voice service's command line, signed in.
RoadSuite* shared = nullptr;

class CallRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new RoadSuite;
    WindowRun::Options options;
    options.artifacts = "call_road";
    shared->Start(
        "call-road", options,
        [](RoadRun& road, WindowRun::Options* start) {
          start->shell_environment[kDisconnectFaultVariable] =
              DisconnectFault(road);
        },
        [](const AccessibleNode& t) { return CallButton(t) != nullptr; },
        "call button");
  }

  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  static std::string DisconnectFault(const RoadRun& road) {
    return road.folder() + "/" + kDisconnectFaultName;
  }

  // The chat's call button, once it can be pressed.
  static const AccessibleNode* CallButton(const AccessibleNode& tree) {
    return Button(tree, "Call");
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Begin(
        shared, "call-", std::vector<std::string>{"call-state", "call-event"}));
    // The stand-in's call road answers as it does by itself.
    std::error_code ignored;
    fs::remove(Run().standin_dir() + "/call_road.json", ignored);
  }

  void TearDown() override {
    // Nothing to end when the suite did not come up.
    if (!begun())
      return;
    // A case that held the voice service's joins lets them go again.
    Voice(R"({"cmd": "hold_joins", "on": false})");
    if (HasFailure()) {
      const std::string lines = CaseLines();
      ADD_FAILURE() << "the page's lines of the case (since " << since_ << ", "
                    << Lines().size() << " in all, the last at "
                    << (Lines().empty() ? 0 : Lines().back().t) << "):\n"
                    << chat_window::TailOf(lines, 8000)
                    << "\nthe library's lines of the call's connection:\n"
                    << chat_window::TailOf(
                           // The connection's own lines last: the tail
                           // keeps them when the text is cut.
                           Run().LogLines("[call bizmodel]") +
                               Run().LogLines("[call main vm]") +
                               Run().LogLines("[call controller]") +
                               Run().LogLines("intercept") +
                               Run().LogLines("status changed") +
                               Run().LogLines("[channel controller]") +
                               Run().LogLines("[stream handler]") +
                               Run().LogLines("[call_handler]"),
                           24000);
    }
    // A fault a case set and no disconnect took stays with the case.
    fs::remove(DisconnectFault(*shared->road), ignored_);
    // A case that failed halfway leaves no call behind for the next one.
    LeaveOpenCall();
  }

  // --- What the page wrote -------------------------------------------------

  // --- What the stand-in and its voice service saw --------------------------

  std::vector<JsonValue> Record() { return shared->road->Record(); }
  std::vector<JsonValue> VoiceRecord() { return shared->road->VoiceRecord(); }

  // The voice service's first `event` in its record past `from`, waited
  // for; null after `limit`.
  JsonValue WaitVoiceEvent(const std::string& event,
                           size_t from,
                           std::chrono::milliseconds limit) {
    return WaitEntry(
        [this] { return VoiceRecord(); }, from,
        [&](const JsonValue& e) { return e["event"].AsString() == event; },
        limit, TestWait());
  }

  // Waits for an entry of the record, written since the case's mark
  // (record_start_), that `match` takes; the entry, or null with a test
  // failure.
  JsonValue WaitRecord(const std::string& what,
                       const std::function<bool(const JsonValue&)>& match,
                       std::chrono::milliseconds limit = 30s) {
    const JsonValue found = WaitEntry([this] { return Record(); },
                                      record_start_, match, limit, TestWait());
    if (found.IsNull()) {
      std::string calls;
      const std::vector<JsonValue> record = Record();
      for (size_t i = record_start_; i < record.size(); ++i) {
        const std::string kind = record[i]["kind"].AsString();
        if (kind.rfind("call", 0) == 0 || kind.rfind("voice", 0) == 0)
          calls += record[i].ToCompactString().substr(0, 300) + "\n";
      }
      ADD_FAILURE() << "the stand-in's record has no " << what
                    << "; its call entries of the case:\n"
                    << chat_window::TailOf(calls, 6000);
    }
    return found;
  }

  static bool VoiceIntent(const JsonValue& e,
                          const std::string& direction,
                          const std::string& intent) {
    return e["kind"].AsString() == "voice_call" &&
           e["direction"].AsString() == direction &&
           e["intent"].AsString() == intent;
  }

  // A command on the voice service's test-command line.
  JsonValue Voice(const std::string& command) { return shared->Voice(command); }

  // The newest live session's measure of the client's audio: {hz, rms}.
  std::pair<double, double> HeardByService() {
    const JsonValue answer =
        Voice(R"({"cmd": "report", "frequency": true, "lo": 50, "hi": 4000})");
    const JsonValue& sessions = answer["sessions"];
    for (size_t i = sessions.Size(); i-- > 0;) {
      const JsonValue& session = sessions[i];
      if (session["ended"].AsBoolean())
        continue;
      const JsonValue& streams = session["streams_in"];
      double hz = 0, rms = 0;
      for (size_t s = 0; s < streams.Size(); ++s) {
        if (!streams[s].Contain("rms"))
          continue;
        if (streams[s]["rms"].AsReal() >= rms) {
          rms = streams[s]["rms"].AsReal();
          hz = streams[s]["frequency_hz"].IsNull()
                   ? 0
                   : streams[s]["frequency_hz"].AsReal();
        }
      }
      return {hz, rms};
    }
    ADD_FAILURE() << "no live session: " << answer.ToCompactString();
    return {0, 0};
  }

  // --- What the cases do ----------------------------------------------------

  // Presses the chat's call button and waits for the call to listen, the
  // greeting played out.
  void Connect() {
    record_start_ = Record().size();
    ASSERT_NO_FATAL_FAILURE(CallRoadCase::Connect());
  }

  // The greeting's "played" entry in `played` when asked for.
  void WaitGreetingPlayed(JsonValue* played = nullptr) {
    const JsonValue entry =
        WaitRecord("the greeting played",
                   [](const JsonValue& e) { return Played(e, "greeting"); });
    ASSERT_FALSE(entry.IsNull());
    if (played)
      *played = entry;
  }

  // Waits until what the service played (its "played" `entry`) has come
  // out of the speaker: the recording reaches its length past the first
  // sound from sample `from` on, and it has been quiet for `quiet_ms`. A
  // quiet alone does not tell the end: speech pauses, and a starved client
  // plays out late and with gaps longer than a quiet to wait for, so the
  // rest would sound into what is recorded next.
  bool WaitPlayedOut(const SpeakerRecording& speaker,
                     size_t from,
                     const JsonValue& entry,
                     int quiet_ms,
                     std::chrono::milliseconds limit) {
    const double samples_played =
        entry["ms"].AsReal() * speaker.rate() / 1000.0;
    return TestWait()(
        [&] {
          const std::vector<int16_t> now = speaker.Snapshot();
          const long first =
              FirstSoundSample(now, speaker.rate(), kSoundRms, from);
          return first >= 0 &&
                 static_cast<double>(now.size()) >=
                     static_cast<double>(first) + samples_played &&
                 QuietFor(speaker, quiet_ms, kSoundRms);
        },
        limit);
  }

  // A tone of `hz` into the microphone: the voice service hears its onset,
  // the page shows listening and then replying, and "spk" plays it back.
  void RoundTrip(const std::string& shot, double hz) {
    std::string error;
    const int64_t before = WallMs();
    // The greeting (or the answer before) may still be playing out of the
    // client's buffers after the service sent its last frame, the more so
    // on a loaded machine: what comes out of the speaker counts as the
    // answer once it has been quiet.
    std::unique_ptr<SpeakerRecording> speaker =
        QuietSpeaker(*shared->sound, 300, kSoundRms, &error);
    ASSERT_TRUE(speaker) << error;
    const double answer_from_ms =
        DurationMs(speaker->Snapshot(), speaker->rate());
    // The service watches for the tone's onset at its frequency: the call's
    // noise suppression takes a steady tone for noise and fades it within a
    // few hundred milliseconds, so the tone's later part says little.
    const size_t voice_start = VoiceRecord().size();
    // The record from here on: the answer waited for below is this round
    // trip's, not an earlier one of the same call.
    record_start_ = Record().size();
    const JsonValue armed =
        Voice(R"({"cmd": "onset", "stream": "ai-audio-stream", "freq": )" +
              std::to_string(static_cast<int>(hz)) + R"(, "level": 0.05})");
    ASSERT_TRUE(armed["ok"].AsBoolean()) << armed.ToCompactString();
    ASSERT_TRUE(shared->sound->PlayTone(hz, kToneMs, kToneAmplitude, &error))
        << error;
    if (WaitVoiceEvent("onset", voice_start, 10s).IsNull()) {
      const auto [heard_hz, heard_rms] = HeardByService();
      // The streams' counts say whether the client's audio came at all
      // (packets, losses, what was decoded) or came and was quiet.
      const JsonValue report =
          Voice(R"({"cmd": "report", "frequency": false})");
      const JsonValue& sessions = report["sessions"];
      std::string streams;
      for (size_t i = 0; i < sessions.Size(); ++i)
        streams += sessions[i]["streams_in"].ToCompactString() + "\n";
      ADD_FAILURE() << "the voice service heard no onset at " << hz
                    << " Hz; in its latest second of sound it measured "
                    << heard_hz << " Hz at rms " << heard_rms
                    << "; what its sessions received:\n"
                    << streams;
    }
    const int64_t replying = WaitStatus(kReplying, before, 30s);
    ASSERT_GE(replying, 0);
    Shot(shot);
    const JsonValue played =
        WaitRecord("the answer played",
                   [](const JsonValue& e) { return Played(e, "answer"); });
    ASSERT_FALSE(played.IsNull());
    const auto answer_from =
        static_cast<size_t>(answer_from_ms * speaker->rate() / 1000);
    EXPECT_TRUE(WaitPlayedOut(*speaker, answer_from, played, 500, 20s))
        << "the answer did not play out: " << played.ToCompactString();
    std::vector<int16_t> samples = speaker->Stop();
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<ptrdiff_t>(
                                        std::min(answer_from, samples.size())));
    const std::vector<int16_t> loud = LoudPart(samples, speaker->rate());
    // What the service played says which way the pitch went wrong: already
    // in what it heard (the microphone's road), or on the way back.
    EXPECT_NEAR(DominantHz(loud, speaker->rate(), 200, 4000), hz, kHzTolerance)
        << shot << ": " << DurationMs(loud, speaker->rate()) << " ms loud of "
        << DurationMs(samples, speaker->rate()) << " ms, all of it at "
        << DominantHz(samples, speaker->rate(), 200, 4000)
        << " Hz; the service played " << played.ToCompactString();
    // Back to listening once the answer is over.
    EXPECT_GE(WaitStatus(kListening, replying, 30s), 0);
  }

  // The page makes the call's other view models at once, but every one of
  // them, with its first states, comes before the main view model, and the
  // main view model before the call's Connect: the main view model's toasts
  // and the call's first news are for the others to hear. The order is the
  // order of the page's lines, which its log keeps.
  void ExpectMainViewModelLast() {
    log_->Refresh();
    const std::vector<PageLine>& lines = Lines();
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].t < since_ || lines[i].kind != "call-state")
        continue;
      const JsonValue& vm = lines[i].value["vm"];
      const std::string name =
          vm.AsString() == "CallPage"
              ? "CallPage." + lines[i].value["state"].AsString()
              : vm.AsString();
      first.emplace(name, i);
    }
    ASSERT_TRUE(first.count("CallMainViewModel")) << "no main view model";
    ASSERT_TRUE(first.count("CallPage.connect")) << "no Connect sent";
    const size_t main = first["CallMainViewModel"];
    EXPECT_LT(main, first["CallPage.connect"]);
    for (const char* vm :
         {"CallToolBarViewModel", "CallStatusViewModel",
          "CallFloatBallAnimationViewModel", "CallMicViewModel",
          "CallBgmViewModel", "CallHangUpViewModel",
          "CallTimeoutLogicViewModel", "CallToneNameViewModel",
          "CallVideoViewModel", "CallVideoPreviewViewModel",
          "CallDebugViewModel", "CallRecommendViewModel"}) {
      ASSERT_TRUE(first.count(vm)) << vm << " never said its state";
      EXPECT_LT(first[vm], main) << vm << " came after the main view model";
    }
  }

  size_t record_start_ = 0;
  std::error_code ignored_;
};

// The call button: connecting, then listening; the greeting's sound reaches
// the speaker for as long as the voice service played it; the stand-in was
// asked for the channel's authorisation and the agent's call configuration,
// and the voice service got "startCall".
TEST_F(CallRoadTest, ConnectListensAndGreets) {
  std::string error;
  std::unique_ptr<SpeakerRecording> speaker =
      shared->sound->RecordSpeaker(&error);
  ASSERT_TRUE(speaker) << error;
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_GE(WaitStatus(kConnecting, since_, 1s), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectMainViewModelLast());
  Shot("connect_01_listening");
  // The channel's authorisation comes with its join, which may have been
  // an earlier case's: the whole record counts.
  const size_t case_start = record_start_;
  record_start_ = 0;
  EXPECT_FALSE(WaitRecord("the authorisation", [](const JsonValue& e) {
                 return e["kind"].AsString() == "call" &&
                        e["path"].AsString() == kAuthPath;
               }).IsNull());
  record_start_ = case_start;
  EXPECT_FALSE(WaitRecord("the call configuration", [](const JsonValue& e) {
                 return e["kind"].AsString() == "call" &&
                        e["path"].AsString() == kCallConfigPath;
               }).IsNull());
  EXPECT_FALSE(WaitRecord("startCall", [](const JsonValue& e) {
                 return VoiceIntent(e, "in", "startCall");
               }).IsNull());
  const JsonValue played = WaitRecord(
      "the greeting played",
      [](const JsonValue& e) { return Played(e, "greeting"); }, 40s);
  ASSERT_FALSE(played.IsNull());
  const std::vector<int16_t> samples =
      SoundUntilQuiet(*speaker, 0, 800, kSoundRms, 20s);
  const double first = FirstSoundMs(samples, speaker->rate(), kSoundRms);
  const double last = SoundBetween(samples, speaker->rate(), kSoundRms).last;
  ASSERT_GE(first, 0) << "the speaker stayed silent";
  const double played_ms = static_cast<double>(played["ms"].AsInteger());
  EXPECT_NEAR(last - first, played_ms, 0.2 * played_ms)
      << "heard from " << first << " to " << last << " ms";
  Shot("connect_02_greeted");
  // In the smallest window the shell allows the call's controls stay
  // inside it.
  ASSERT_TRUE(Run().Resize(800, 600));
  std::optional<AccessibleNode> small = Shown(
      Run(),
      [](const AccessibleNode& t) {
        const AccessibleNode* b = Button(t, "Hang up", true);
        return b && b->width > 0 && b->x + b->width <= 800 &&
               b->y + b->height <= 600;
      },
      10s);
  EXPECT_TRUE(small) << "Hang up is outside an 800 x 600 window";
  Shot("connect_03_small_window");
  ASSERT_TRUE(Run().Resize(1200, 800));
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// The developer panel of a debug build (this one): folded at first behind
// its toggle; opened, it shows the "startCall" the page sent and a message
// the voice service sent, sets the ip through its field and Apply, fits a
// small window without widening it, and folds again.
TEST_F(CallRoadTest, DebugPanelShowsTheMessagesAndSetsTheIp) {
  constexpr char kIp[] = "10.20.30.40";
  // A part of the panel named `name` whose text holds `part`, not a field.
  const auto shows = [](const AccessibleNode& t, const std::string& name,
                        const std::string& part) {
    return FindNode(t, [&](const AccessibleNode& n) {
             return NamedAsShown(n, name) && n.role != "entry" &&
                    chat_window::TextOf(n).find(part) != std::string::npos;
           }) != nullptr;
  };
  ASSERT_TRUE(Run().Resize(1200, 800));
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::optional<AccessibleNode> tree = Shown(
      Run(), [](const AccessibleNode& t) { return Button(t, "Debug", true); },
      20s);
  ASSERT_TRUE(tree) << "no Debug toggle in a debug build";
  EXPECT_FALSE(Button(*tree, "Apply IP", false)) << "the panel is not folded";

  const int64_t opened = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Debug"));
  ASSERT_GE(WaitState(
                "CallDebugViewModel", "debug_enable",
                [](const JsonValue& v) { return v.AsBoolean(); }, opened),
            0);
  // What went out and came in, as the page logged it (intent and length
  // only) and as the panel shows it; what came in is a message the voice
  // service sent.
  EXPECT_GE(WaitState(
                "CallDebugViewModel", "send",
                [](const JsonValue& v) {
                  return v["intent"].AsString() == "startCall" &&
                         v["length"].AsInteger() > 0;
                },
                since_),
            0);
  std::string received;
  EXPECT_GE(WaitState(
                "CallDebugViewModel", "recv",
                [&](const JsonValue& v) {
                  received = v["intent"].AsString();
                  return !received.empty();
                },
                since_),
            0);
  EXPECT_FALSE(
      WaitRecord("the message the page received", [&](const JsonValue& e) {
        return VoiceIntent(e, "out", received);
      }).IsNull());
  tree = Shown(
      Run(),
      [&](const AccessibleNode& t) {
        return shows(t, "Sent", "startCall") &&
               shows(t, "Received", "\"intent\"") &&
               Button(t, "Apply IP", true);
      },
      10s);
  ASSERT_TRUE(tree) << "the panel shows no messages\n"
                    << chat_window::Describe(
                           Run().ReadTree().value_or(AccessibleNode()));

  // The ip through its field.
  const AccessibleNode* field = FindNode(*tree, [](const AccessibleNode& n) {
    return n.role == "entry" && n.name == "IP";
  });
  ASSERT_TRUE(field && Run().Click(*field));
  ASSERT_TRUE(Run().Type(kIp, 5));
  // The page may take the keys after the click on Apply would come.
  ASSERT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        return FindNode(t, [&](const AccessibleNode& n) {
                 return n.role == "entry" && n.name == "IP" && n.text == kIp;
               }) != nullptr;
      },
      10s))
      << "the ip field does not hold what was typed";
  const int64_t applied = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Apply IP"));
  EXPECT_GE(
      WaitState(
          "CallDebugViewModel", "ip",
          [&](const JsonValue& v) { return v.AsString() == kIp; }, applied),
      0);
  EXPECT_TRUE(Shown(
      Run(), [&](const AccessibleNode& t) { return shows(t, "IP", kIp); }, 10s))
      << "the panel does not show the ip";
  Shot("debug_01_panel");

  // Open in the smallest window, the panel stays inside its width (the
  // layer scrolls instead): its controls do, the parts of it that the
  // accessible tree gives a place (its text has none).
  ASSERT_TRUE(Run().Resize(800, 600));
  EXPECT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* panel = FindNode(t, [](const AccessibleNode& n) {
          return n.role == "landmark" && n.name == "Call debug";
        });
        const std::vector<const AccessibleNode*> controls =
            panel ? chat_window::FindAll(*panel,
                                         [](const AccessibleNode& n) {
                                           return n.role == "entry" ||
                                                  n.role == "push button";
                                         })
                  : std::vector<const AccessibleNode*>();
        return Button(t, "Apply IP", true) && !controls.empty() &&
               std::all_of(controls.begin(), controls.end(),
                           [](const AccessibleNode* c) {
                             return c->width > 0 && c->x >= 0 &&
                                    c->x + c->width <= 800;
                           });
      },
      10s))
      << "the open panel is wider than an 800 x 600 window";
  Shot("debug_02_small_window");
  ASSERT_TRUE(Run().Resize(1200, 800));

  // The toggle folds it again.
  const int64_t closed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Debug"));
  EXPECT_GE(
      WaitState(
          "CallDebugViewModel", "debug_enable",
          [](const JsonValue& v) { return v.IsBoolean() && !v.AsBoolean(); },
          closed),
      0);
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Button(t, "Debug", true) && !Button(t, "Apply IP", false);
      },
      10s))
      << "the panel stayed open";
  Shot("debug_03_folded");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// A tone spoken into the call comes back as the assistant's answer, also
// when the voice service drops 5 % of the packets both ways.
TEST_F(CallRoadTest, RoundTripAndLoss) {
  // The speaker from before the greeting: the round trip's answer is what
  // sounds after the greeting has played out.
  std::string error;
  std::unique_ptr<SpeakerRecording> greeting =
      shared->sound->RecordSpeaker(&error);
  ASSERT_TRUE(greeting) << error;
  ASSERT_NO_FATAL_FAILURE(Connect());
  JsonValue played;
  ASSERT_NO_FATAL_FAILURE(WaitGreetingPlayed(&played));
  ASSERT_TRUE(WaitPlayedOut(*greeting, 0, played, 300, 30s))
      << "the greeting did not play out: " << played.ToCompactString();
  greeting.reset();
  ASSERT_GE(WaitStatus(kListening, WallMs() - 60000, 1s), 0);
  ASSERT_NO_FATAL_FAILURE(RoundTrip("round_trip_01_replying", kToneHz));
  const JsonValue lossy =
      Voice(R"({"cmd": "loss", "direction": "both", "percent": 5, "seed": 7})");
  ASSERT_TRUE(lossy["ok"].AsBoolean()) << lossy.ToCompactString();
  ASSERT_NO_FATAL_FAILURE(RoundTrip("loss_01_replying", kSecondToneHz));
  Voice(R"({"cmd": "loss", "direction": "both", "percent": 0})");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// The microphone switched off: the status says so and the voice service
// hears nothing of a tone.
TEST_F(CallRoadTest, MuteHearsNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitGreetingPlayed());
  const int64_t pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Mute microphone"));
  ASSERT_GE(WaitState(
                "CallMicViewModel", "state",
                [](const JsonValue& v) { return v.AsInteger() == 0; }, pressed),
            0);
  ASSERT_GE(WaitStatus(kMicrophoneOff, pressed), 0);
  std::string error;
  ASSERT_TRUE(shared->sound->PlayTone(kToneHz, kToneMs, kToneAmplitude, &error))
      << error;
  const auto [hz, rms] = HeardByService();
  EXPECT_LT(rms, kSilentRms) << "heard " << hz << " Hz";
  Shot("mute_01_microphone_off");
  // The switch, which now says it unmutes, turns it on again.
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Button(t, "Unmute microphone", true) &&
               !Button(t, "Mute microphone", false);
      },
      10s))
      << "the microphone's switch does not say what a press does";
  ASSERT_NO_FATAL_FAILURE(Press("Unmute microphone"));
  EXPECT_GE(WaitStatus(kListening, pressed), 0);
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// Hang-up: the voice service gets "endCall", the layer goes and the chat
// shows the same conversation as before the call.
TEST_F(CallRoadTest, HangUpReturnsToTheConversation) {
  const std::string question =
      "Call road question " + std::to_string(WallMs() % 100000);
  std::optional<AccessibleNode> tree = Shown(
      Run(),
      [](const AccessibleNode& t) {
        return FindNode(t, [](const AccessibleNode& n) {
                 return n.role == "entry" && n.Has("enabled");
               }) != nullptr;
      },
      30s);
  ASSERT_TRUE(tree);
  const AccessibleNode* box = FindNode(
      *tree, [](const AccessibleNode& n) { return n.role == "entry"; });
  ASSERT_TRUE(box && Run().Click(*box));
  ASSERT_TRUE(Run().Type(question, 5));
  ASSERT_TRUE(Run().Key("Return"));
  ASSERT_TRUE(Shown(
      Run(),
      [&](const AccessibleNode& t) {
        return chat_window::ShowsPart(t, question) && CallButton(t);
      },
      60s));
  ASSERT_NO_FATAL_FAILURE(Connect());
  Shot("hang_up_01_in_call");
  ASSERT_NO_FATAL_FAILURE(HangUp());
  EXPECT_FALSE(WaitRecord("endCall", [](const JsonValue& e) {
                 return VoiceIntent(e, "in", "endCall");
               }).IsNull());
  tree = Shown(
      Run(),
      [&](const AccessibleNode& t) {
        const AccessibleNode* call = CallButton(t);
        return chat_window::ShowsPart(t, question) && call &&
               call->Has("focused") && !Button(t, "Hang up", false);
      },
      30s);
  ASSERT_TRUE(tree) << "the chat did not come back";
  Shot("hang_up_02_back_in_the_chat");
}

// Interrupt while the assistant speaks (its greeting): the voice service is
// told to stop generating, cuts what it says short, and the call listens
// again.
TEST_F(CallRoadTest, InterruptCutsTheAssistantShort) {
  record_start_ = Record().size();
  ASSERT_NO_FATAL_FAILURE(Press("Call"));
  ASSERT_GE(WaitStatus(kReplying, since_, 40s), 0);
  const int64_t pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Interrupt", nullptr, 10s));
  Shot("interrupt_01_pressed");
  EXPECT_FALSE(WaitRecord("stopGenerate", [](const JsonValue& e) {
                 return VoiceIntent(e, "in", "stopGenerate");
               }).IsNull());
  const JsonValue played =
      WaitRecord("the greeting played",
                 [](const JsonValue& e) { return Played(e, "greeting"); });
  EXPECT_TRUE(!played.IsNull() && played["cut"].AsBoolean())
      << played.ToCompactString();
  EXPECT_GE(WaitStatus(kListening, pressed), 0);
  Shot("interrupt_02_listening");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// Leaving a live call by its way back to the chat or by Escape hangs up
// (the voice service gets "endCall"), takes the layer away and gives the
// chat's call button the keyboard again. The way back says that it hangs
// up, by its name as an assistive tool reads it.
TEST_F(CallRoadTest, BackToTheChatAndEscapeLeaveALiveCall) {
  const struct {
    const char* how;
    bool key;
  } ways[] = {{kLeaveHangsUp, false}, {"Escape", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    since_ = WallMs();
    ASSERT_NO_FATAL_FAILURE(Connect());
    if (way.key) {
      // The layer's own controls have the keyboard while it is open.
      ASSERT_TRUE(Shown(
          Run(),
          [](const AccessibleNode& t) {
            const AccessibleNode* back = Button(t, kLeaveHangsUp, true);
            return back && back->Has("focused") &&
                   !Button(t, "Back to the chat", false);
          },
          10s));
      ASSERT_TRUE(Run().Key("Escape"));
    } else {
      ASSERT_NO_FATAL_FAILURE(Press(way.how));
    }
    ASSERT_GE(WaitPage("view", "left", since_), 0);
    EXPECT_FALSE(WaitRecord("endCall", [](const JsonValue& e) {
                   return VoiceIntent(e, "in", "endCall");
                 }).IsNull());
    EXPECT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          const AccessibleNode* call = CallButton(t);
          return call && call->Has("focused") &&
                 !Button(t, kLeaveHangsUp, false) &&
                 !Button(t, "Back to the chat", false);
        },
        30s))
        << "the chat did not come back";
    Shot(std::string("leave_") + (way.key ? "escape" : "back"));
  }
}

// The voice channel lost and every join held: the call says connecting
// until the client's join time-out, then fails with "Call again" offered;
// with joins let through again the new attempt listens.
TEST_F(CallRoadTest, NoVoiceServiceThenReconnect) {
  // From here on every join of the voice channel waits. A channel that an
  // earlier case joined goes, and its rejoin waits; in a run that made no
  // call yet (this case first) the channel joins with this call, and that
  // first join waits alike.
  bool joined = false;
  {
    const JsonValue sessions = Voice(R"({"cmd": "report"})")["sessions"];
    for (size_t i = 0; i < sessions.Size(); ++i)
      joined = joined || !sessions[i]["ended"].AsBoolean();
  }
  size_t voice_start = VoiceRecord().size();
  if (joined) {
    std::string why;
    ASSERT_TRUE(shared->road->DropVoiceChannel(30s, &why)) << why;
    voice_start = VoiceRecord().size();
  } else {
    Voice(R"({"cmd": "hold_joins", "on": true})");
  }
  since_ = WallMs();
  record_start_ = Record().size();
  const int64_t pressed = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Call"));
  ASSERT_GE(WaitStatus(kConnecting, pressed, 20s), 0);
  if (!joined) {
    EXPECT_FALSE(WaitVoiceEvent("join_held", voice_start, 30s).IsNull())
        << "the first call did not join the channel";
  }
  // While it connects, leaving would hang up, and says so.
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Button(t, kLeaveHangsUp, true) &&
               !Button(t, "Back to the chat", false);
      },
      10s))
      << "the way back does not say that it hangs up";
  Shot("no_voice_01_connecting");
  const int64_t failed = WaitState(
      "CallStatusViewModel", "state",
      [](const JsonValue& v) {
        return v.AsInteger() == kConnectionFailed ||
               v.AsInteger() == kDisconnected;
      },
      pressed, 60s);
  ASSERT_GE(failed, 0);
  // Not before the client's 15 s: nothing else ended it.
  EXPECT_GE(failed - pressed, 14000);
  for (const PageLine& line : States("CallStatusViewModel", "state")) {
    if (line.t > pressed && line.t < failed)
      EXPECT_EQ(line.value["value"].AsInteger(), kConnecting)
          << line.value.ToCompactString();
  }
  // A failed call has nothing to hang up: the way back only leads back.
  EXPECT_TRUE(Shown(
      Run(),
      [](const AccessibleNode& t) {
        return Button(t, "Back to the chat", true) &&
               !Button(t, kLeaveHangsUp, false);
      },
      10s))
      << "a failed call's way back still says it hangs up";
  Shot("no_voice_02_failed");
  // Offered again while the service is still away, the call waits for the
  // channel once more and listens as soon as joins go through.
  const int64_t again = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Call again"));
  Voice(R"({"cmd": "hold_joins", "on": false})");
  EXPECT_GE(WaitStatus(kListening, again, 40s), 0);
  Shot("no_voice_03_reconnected");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// A call configuration with the security code: the server's text as the
// toast, the call ended 2 s later and the layer gone.
TEST_F(CallRoadTest, SecurityStopShowsTheServerText) {
  std::ofstream(Run().standin_dir() + "/call_road.json")
      << R"({"replies": {")" << kCallConfigPath
      << R"(": {"status": 200, "body": {"code": 0, "message": "ok",
           "conversation": {"id": "call-conv-chat"},
           "ttsConfig": {"autoplay": false, "toneId": "101",
                         "toneName": "Aiden", "source": 1},
           "voiceCall": {"voice_call_id": "security-call",
                         "toneId": "101", "toneName": "Aiden",
                         "source": 1, "errorCode": 21005,
                         "errorMessage": ")"
      << kSecurityText << R"("},
           "inputControl": {"phone": {"enable": true}}}}}})";
  record_start_ = Record().size();
  // The toast as the layer shows it, as text. It shows for the 2 s until
  // the layer goes, and on a busy machine reading the page's log and then
  // the tree can take longer than that: the tree is watched from the press
  // on, and the page's line of the toast is looked up afterwards (its time
  // is the page's own). A click is taken when the toast showed or the
  // layer opened.
  bool shown = false;
  const auto opened = PressLineOf("Call");
  ASSERT_NO_FATAL_FAILURE(PressTaken(
      [](const AccessibleNode& t) { return CallButton(t); }, "Call",
      [&](int64_t first) {
        shown = Shown(
                    Run(),
                    [](const AccessibleNode& t) {
                      return chat_window::ShowsPart(t, kSecurityText);
                    },
                    30s)
                    .has_value();
        log_->Refresh();
        return shown || !log_->All(opened, first - 50).empty();
      }));
  if (shown)
    Shot("security_01_toast");
  EXPECT_TRUE(shown) << "the layer never showed the toast";
  const int64_t toast = WaitState(
      "CallMainViewModel", "toast_content",
      [](const JsonValue& v) { return v.AsString() == kSecurityText; }, since_);
  ASSERT_GE(toast, 0);
  const int64_t left = WaitPage("view", "left", since_, 20s);
  ASSERT_GE(left, 0);
  // Ended by the 2 s timer: not before it, and not by some later time-out.
  // A busy machine adds to the time between the two page lines (the
  // delayed task, the disconnect, the page's leaving), never takes from it.
  EXPECT_GE(left - toast, 2000 - 700);
  EXPECT_LT(left - toast, 2000 + 8000);
  std::error_code ignored;
  fs::remove(Run().standin_dir() + "/call_road.json", ignored);
}

// A second call in the same shell: after a call greeted and hung up (the
// voice service saw "endCall"), pressing Call again listens again.
TEST_F(CallRoadTest, ASecondCallAfterAHangUpListens) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitGreetingPlayed());
  ASSERT_NO_FATAL_FAILURE(HangUp());
  ASSERT_FALSE(WaitRecord("endCall", [](const JsonValue& e) {
                 return VoiceIntent(e, "in", "endCall");
               }).IsNull());
  const int64_t again = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Call"));
  EXPECT_GE(WaitStatus(kListening, again, 40s), 0);
  Shot("second_call_01_listening");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

#ifdef TAVELIN_CALL_FAULT_SWITCH  // the sanitizer test builds only
// A hang-up whose disconnect fails (the test build's switch makes the next
// one fail as a call model without its call controller does): the layer
// goes all the same once the hang-up has not been answered, the chat says
// why, and the call left behind is ended with its layer (the voice service
// gets "endCall"), so the next call listens. In the usual window and in
// the smallest one the shell allows.
TEST_F(CallRoadTest, AFailedHangUpClosesTheLayerAndTheNextCallListens) {
  const struct {
    const char* name;
    int width;
    int height;
  } sizes[] = {{"usual", 1200, 800}, {"small", 800, 600}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.name);
    since_ = WallMs();
    ASSERT_TRUE(Run().Resize(size.width, size.height));
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(WaitGreetingPlayed());
    const std::string fault = DisconnectFault(*shared->road);
    std::ofstream(fault) << "next\n";
    ASSERT_TRUE(fs::exists(fault));
    record_start_ = Record().size();
    const int64_t pressed = WallMs();
    ASSERT_NO_FATAL_FAILURE(Press("Hang up"));
    const int64_t unanswered = WaitPage("hang_up", "unanswered", since_, 30s);
    ASSERT_GE(unanswered, 0);
    EXPECT_GE(unanswered - pressed, kHangUpWaitMs - 500)
        << "the layer did not wait for the hang-up's answer";
    // The disconnect took the switch and failed: nothing else ended the
    // call before the layer went.
    EXPECT_FALSE(fs::exists(fault)) << "the hang-up never disconnected";
    ASSERT_GE(WaitPage("view", "left", since_), 0);
    EXPECT_GE(WaitPage("note", "shown", since_), 0);
    std::optional<AccessibleNode> tree = Shown(
        Run(),
        [](const AccessibleNode& t) {
          return chat_window::ShowsPart(t, kHangUpFailedText) &&
                 !Button(t, "Hang up", false);
        },
        30s);
    EXPECT_TRUE(tree) << "the chat does not say the call was not ended";
    Shot(std::string("failed_hang_up_01_note_") + size.name);
    // The call the failed hang-up left is ended with its layer.
    EXPECT_FALSE(WaitRecord("endCall", [](const JsonValue& e) {
                   return VoiceIntent(e, "in", "endCall");
                 }).IsNull());
    // And the next call is a call of its own, pressed while the note
    // still shows (for 10 s): the note leaves the chat's call button in
    // reach, in the small window too.
    since_ = WallMs();
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_FALSE(WaitRecord("startCall", [](const JsonValue& e) {
                   return VoiceIntent(e, "in", "startCall");
                 }).IsNull());
    Shot(std::string("failed_hang_up_02_next_call_") + size.name);
    ASSERT_NO_FATAL_FAILURE(HangUp());
  }
  ASSERT_TRUE(Run().Resize(1200, 800));
}
#endif  // TAVELIN_CALL_FAULT_SWITCH

// The voice service ends the session: the call fails at the service's end
// with "Call again" offered, and the call made again listens, as does the
// one after it.
TEST_F(CallRoadTest, AfterTheServiceSaysByeTheCallConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WaitGreetingPlayed());
  const int64_t bye = WallMs();
  Voice(R"({"cmd": "bye", "code": 0, "reason": "done"})");
  ASSERT_GE(WaitState(
                "CallStatusViewModel", "state",
                [](const JsonValue& v) {
                  return v.AsInteger() == kConnectionFailed ||
                         v.AsInteger() == kDisconnected;
                },
                bye, 30s),
            0);
  Shot("bye_01_ended");
  const int64_t again = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Call again"));
  EXPECT_GE(WaitStatus(kListening, again, 40s), 0);
  Shot("bye_02_listening_again");
  ASSERT_NO_FATAL_FAILURE(HangUp());
  const int64_t next = WallMs();
  ASSERT_NO_FATAL_FAILURE(Press("Call"));
  EXPECT_GE(WaitStatus(kListening, next, 40s), 0);
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

}  // namespace
}  // namespace call_road_test
}  // namespace call_road
