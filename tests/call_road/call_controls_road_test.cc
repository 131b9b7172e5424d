// The call page's controls that need the call in a state of the
// stand-in's choosing, pressed through the real shell, library and stand-in
// as call_road_test.cc presses the others: tavelin with the real
// libquenmark.so and its built-in content package under an X server of the
// test's own, the stand-in with its voice service, a sound server of the
// test's own. What the page learns is read from its "call-state" lines in
// the application's log. Screenshots go to <build>/artifacts/call_controls/.
//
// The background-music switch shows only while the call speaks in a voice
// of its own presentation (an on-call voice whose "onCallUiType" is not 0):
// the stand-in's call configuration is told to answer with one.
//
// The cases share one run of the shell (one sign-in, one sound server):
// each starts its own call from the chat and ends it, so that they pass in
// any order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
namespace call_controls_road_test {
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
// tones.json) with a presentation of its own, and one without.
constexpr char kOwnLookVoice[] = R"({"toneId": "204", "source": 2})";
constexpr char kPlainVoice[] = R"({"toneId": "101", "source": 1})";

// The ball's listening look (the ball view model's `state`).
constexpr int64_t kBallListening = 5;

RoadSuite* shared = nullptr;

class CallControlsRoadTest : public CallRoadCase {
 protected:
  static void SetUpTestSuite() {
    shared = new RoadSuite;
    WindowRun::Options options;
    options.artifacts = "call_controls";
    shared->Start(
        "call-controls", options, nullptr,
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
    std::error_code ignored;
    fs::remove(ControlPath(), ignored);
  }

  void TearDown() override {
    if (!begun())
      return;
    if (HasFailure()) {
      ADD_FAILURE() << "the page's lines of the case:\n"
                    << chat_window::TailOf(CaseLines(), 8000)
                    << "\nthe library's lines of the music:\n"
                    << chat_window::TailOf(Run().LogLines("bgm"), 6000);
    }
    std::error_code ignored;
    fs::remove(ControlPath(), ignored);
    LeaveOpenCall();
  }

  std::string ControlPath() const {
    return Run().standin_dir() + "/" + kCallRoadControl;
  }

  // The stand-in's call configuration answers with `voice` ({"toneId",
  // "source"}) as the agent's, as the service does for an agent whose
  // voice was chosen elsewhere.
  void AnswerWithVoice(const std::string& voice) {
    const JsonValue tone = Json(voice);
    const std::string id = tone["toneId"].AsString();
    const std::string source = std::to_string(tone["source"].AsInteger());
    const std::string tts = R"({"autoplay": false, "toneId": ")" + id +
                            R"(", "source": )" + source + "}";
    const std::string body =
        R"({"code": 0, "message": "ok",
            "conversation": {"id": "call-conv-controls"},
            "ttsConfig": )" +
        tts + R"(,
            "voiceCall": {"voice_call_id": "call-controls", "toneId": ")" +
        id + R"(", "source": )" + source +
        R"(, "errorCode": 0, "errorMessage": ""},
            "inputControl": {"phone": {"enable": true, "autoOpen": false,
                                       "outerDisplay": true}}})";
    ASSERT_FALSE(Json(body).IsNull()) << body;
    std::ofstream(ControlPath()) << R"({"replies": {")" << kCallConfigPath
                                 << R"(": {"body": )" << body << "}}}";
  }

  // A screenshot's bytes: two shots of the same pixels are the same file.
  std::string ShotBytes(const std::string& name, std::string* at = nullptr) {
    const std::string path = Run().Screenshot(name);
    EXPECT_FALSE(path.empty()) << "no screenshot " << name;
    if (at)
      *at = path;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
  }
};

// In a voice with its own presentation the music's switch is drawn; each
// press turns the call's background music over, the library's state
// following it and the switch's name saying what the next press does; in
// a voice without, no switch is drawn at all.
TEST_F(CallControlsRoadTest, MusicShowsInItsVoiceAndTurnsTheMusicOver) {
  ASSERT_NO_FATAL_FAILURE(AnswerWithVoice(kOwnLookVoice));
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto music = [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
      return n.role == "push button" && n.name.rfind("Turn music o", 0) == 0 &&
             n.Has("enabled");
    });
  };
  std::optional<AccessibleNode> tree = Shown(Run(), music, 30s);
  ASSERT_TRUE(tree) << "no music switch in a voice of its own look\n"
                    << chat_window::Describe(
                           Run().ReadTree().value_or(AccessibleNode()));
  // The page never pauses the call, so it draws no Resume.
  EXPECT_FALSE(Button(*tree, "Resume", false)) << "a Resume in the call";
  // Whatever a call before left it at, two presses go round once.
  const bool on_before = music(*tree)->name == "Turn music off";
  Shot(std::string("music_01_") + (on_before ? "on" : "off"));
  int shot = 1;
  for (const bool on : {!on_before, on_before}) {
    SCOPED_TRACE(on ? "turned on" : "turned off");
    int64_t pressed = 0;
    ASSERT_NO_FATAL_FAILURE(
        Press(on ? "Turn music on" : "Turn music off", &pressed));
    EXPECT_GE(WaitState(
                  "CallBgmViewModel", "is_music_on",
                  [on](const JsonValue& v) { return v.AsBoolean() == on; },
                  pressed - 50),
              0);
    const std::string label = on ? "Turn music off" : "Turn music on";
    EXPECT_TRUE(Shown(
        Run(),
        [&](const AccessibleNode& t) {
          const AccessibleNode* node = music(t);
          return node && node->name == label;
        },
        10s))
        << "the switch does not say " << label;
    Shot("music_0" + std::to_string(++shot) + (on ? "_on" : "_off"));
  }
  ASSERT_NO_FATAL_FAILURE(HangUp());

  // The next call speaks in a plain voice: no switch.
  since_ = WallMs();
  ASSERT_NO_FATAL_FAILURE(AnswerWithVoice(kPlainVoice));
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_GE(WaitState(
                "CallBgmViewModel", "is_visible",
                [](const JsonValue& v) { return v.IsBoolean(); }, since_),
            0);
  tree = Run().ReadTree();
  ASSERT_TRUE(tree);
  EXPECT_FALSE(FindNode(*tree, [](const AccessibleNode& n) {
    return n.name.rfind("Turn music o", 0) == 0 && n.width > 0;
  })) << "a music switch in a plain voice";
  Shot("music_04_plain_voice");
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

// A connected call that nobody speaks in paints nothing: once its ball has
// settled, screenshot after screenshot of the window is the same picture
// (an endless animation of the ball would repaint the layer every frame).
// The ball's look still tells the state: the call shows listening.
TEST_F(CallControlsRoadTest, AnIdleCallPaintsTheSamePicture) {
  const size_t record_from = shared->road->Record().size();
  ASSERT_NO_FATAL_FAILURE(Connect());
  int64_t played = 0;
  ASSERT_NO_FATAL_FAILURE(AwaitGreetingPlayed(record_from, &played));
  // The ball takes its listening look after the greeting and swells once;
  // on a busy machine that swell outlasts its length, and a renderer that
  // has not painted for a while gives two alike shots in its middle. The
  // page says when the ball has come to rest.
  const int64_t listening = WaitState(
      "CallFloatBallAnimationViewModel", "state",
      [](const JsonValue& v) { return v.AsInteger() == kBallListening; },
      played - 50);
  ASSERT_GE(listening, 0);
  ASSERT_GE(WaitState(
                "CallPage", "ball_motion",
                [](const JsonValue& v) { return v.AsString() == "still"; },
                listening),
            0)
      << "the idle call's ball never came to rest";
  // Settled: two shots in a row alike (what the rest of the card does on
  // the listening onset is over, and the last frame is on the screen).
  std::string settled;
  int shots = 0;
  const bool still = base::threading::test::WaitUntil(
      [&] {
        std::string shot = ShotBytes("idle_01_settling");
        ++shots;
        const bool same = !shot.empty() && shot == settled;
        settled = std::move(shot);
        return same;
      },
      20s);
  ASSERT_TRUE(still) << "the idle call's window never stood still in " << shots
                     << " screenshots";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::string path;
    const std::string shot = ShotBytes("idle_02_still", &path);
    if (shot == settled)
      continue;
    // Both pictures stay for a look at what moved.
    const fs::path folder = fs::path(path).parent_path();
    std::ofstream(folder / "idle_03_settled.png", std::ios::binary) << settled;
    std::ofstream(folder / "idle_03_changed.png", std::ios::binary) << shot;
    ADD_FAILURE() << "the idle call's window changed (idle_03_settled.png, "
                     "idle_03_changed.png)";
    break;
  }
  std::optional<AccessibleNode> tree = Run().ReadTree();
  ASSERT_TRUE(tree);
  EXPECT_TRUE(FindNode(*tree, [](const AccessibleNode& n) {
    return n.name == "Listening" || chat_window::TextOf(n) == "Listening";
  })) << "the idle call does not say it listens";
  ASSERT_NO_FATAL_FAILURE(HangUp());
}

}  // namespace
}  // namespace call_controls_road_test
}  // namespace call_road
