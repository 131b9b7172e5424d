// The float ball of the call page over a live call: the legacy "kCall" with
// the media service, the stand-in's call road and the voice peer, the typed
// "kCall" and the real analytics model under it. The voice peer speaks the
// call's control messages; the assistant's audio volumes are said as the
// legacy model's own audio controller reports them, and the live call's own
// (its microphone's level) are held back.
#include "quenmark/models/call/call_float_ball_animation_view_model_impl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/call/call_voice_script_for_test.h"
#include "quenmark/models/call/subtitle_model_for_test.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_float_ball_view_model_test {
namespace {

using Ball = CallFloatBallAnimationViewModelImpl;

constexpr char kAudioSource[] = "ai-audio-stream";

class BallProbe : public CallFloatBallAnimationViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;

 protected:
  int64_t NowMs() const override { return test::ScriptClock().load(); }
};

int64_t Number(AnimateionState value) {
  return static_cast<int64_t>(value);
}

class CallFloatBallViewModelTest : public test::CallScriptTest {
 protected:
  void TearDown() override {
    if (vm_)
      Release(vm_);
    OnMain([&] { subtitles_.reset(); });
    CallScriptTest::TearDown();
  }

  void CreateBall() {
    vm_ = Create<BallProbe>();
    ListenToTheCall(0);
    OnlyScriptedVolumes();
  }

  int64_t State() {
    return Number(Value<AnimateionState>(*vm_, Ball::kStateState));
  }
  int32_t Pulse() { return Value<int32_t>(*vm_, Ball::kStatePulseParam); }
  bool StateReaches(AnimateionState want) {
    return WaitOnMain([&] {
      return vm_->GetTypedState<AnimateionState>(Ball::kStateState)->value() ==
             want;
    });
  }
  // The assistant's audio plays at `volume`; returns once the legacy model
  // has fired it, to the ball first (it subscribed before the fixture).
  void Volume(uint32_t volume) {
    StreamVolume(kAudioSource, static_cast<int32_t>(volume));
  }
  void Interrupt(bool on) {
    ASSERT_TRUE(
        Legacy(LegacyMethods::Sync::kAudioInterrupt, on ? "true" : "false"));
  }

  // From now on "kSubtitle" finds a subtitle model answering `state` and
  // `empty`.
  void WithSubtitles(int64_t state, bool empty) {
    OnMain([&] {
      subtitles_ =
          std::make_unique<test::ScopedSubtitleModel>(&runtime_.runtime());
      test::SubtitleStandIn::Current()->Answer(state, empty);
    });
  }
  static void Subtitles(
      const std::function<void(test::SubtitleStandIn&)>& change) {
    OnMain([&] { change(*test::SubtitleStandIn::Current()); });
  }
  bool SubtitleOpened() {
    return Value<bool>(*vm_, Ball::kStateSubtitleOpened);
  }

  std::shared_ptr<BallProbe> vm_;
  std::unique_ptr<test::ScopedSubtitleModel> subtitles_;
};

// The ball through a whole call: "not connected" until the call connects,
// "connected" through the greeting and the user's speech, "speech ended",
// "reply started" and, with the assistant's audio, "reply playing" with the
// volume as its pulse; a call-state notification takes the ball back to
// "reply started", the answer's end to "connected"; the service's notices
// keep what it shows; the end of the call shows "not connected". Volumes
// count only while a reply runs in a connected call. The reply's start and
// end are reported.
TEST_F(CallFloatBallViewModelTest, AScriptedCallPlaysEveryAnimation) {
  PageEntered();
  // The reports count the time since the call's trace was set.
  test::ScriptClock() = TraceTime() + 7200;
  CreateBall();
  EXPECT_EQ(State(), Number(Ball::kAnimationNotConnected));
  EXPECT_TRUE(Value<bool>(*vm_, Ball::kStateVisible));
  EXPECT_FALSE(Value<bool>(*vm_, Ball::kStateSubtitleOpened));
  // A volume before any call is no pulse.
  Volume(40);
  EXPECT_EQ(Pulse(), 0);

  Connect();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StateReaches(Ball::kAnimationConnected)) << State();

  struct Step {
    const char* what;
    std::function<void()> act;
    AnimateionState state;
    int32_t pulse;
  };
  const std::vector<Step> steps = {
      {"greeting", [&] { Voice("backendActiveCallStart"); },
       Ball::kAnimationConnected, 0},
      {"user speaks", [&] { Voice("vadStart"); }, Ball::kAnimationConnected, 0},
      {"volume while the user speaks", [&] { Volume(30); },
       Ball::kAnimationConnected, 0},
      {"user done", [&] { Voice("vadEnd"); }, Ball::kAnimationSpeechEnded, 0},
      {"answer", [&] { Voice("voiceCallStart"); }, Ball::kAnimationReplyStarted,
       0},
      {"answer audio", [&] { Volume(30); }, Ball::kAnimationReplyPlaying, 30},
      {"quieter", [&] { Volume(12); }, Ball::kAnimationReplyPlaying, 12},
      {"paused", [&] { Interrupt(true); }, Ball::kAnimationReplyStarted, 12},
      {"resumed", [&] { Interrupt(false); }, Ball::kAnimationReplyStarted, 12},
      {"answer audio again", [&] { Volume(20); }, Ball::kAnimationReplyPlaying,
       20},
      {"answer end", [&] { Voice("voiceCallEnd"); }, Ball::kAnimationConnected,
       20},
      {"volume after the answer", [&] { Volume(50); },
       Ball::kAnimationConnected, 20},
      {"user done again", [&] { Voice("vadEnd"); }, Ball::kAnimationSpeechEnded,
       20},
      {"busy notice", [&] { Voice("net_response_system_busy_retry"); },
       Ball::kAnimationSpeechEnded, 20},
      // The notice stays the last voice event: a notification keeps the
      // ball as it is.
      {"paused after the notice", [&] { Interrupt(true); },
       Ball::kAnimationSpeechEnded, 20},
      {"ended by the service", [&] { ServiceEndsTheCall(); },
       Ball::kAnimationNotConnected, 20},
      {"volume after the end", [&] { Volume(60); },
       Ball::kAnimationNotConnected, 20},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StateReaches(step.state)) << State();
    EXPECT_EQ(Pulse(), step.pulse);
  }

  ASSERT_TRUE(ReportsReach("OnAgentFinish", 1));
  const std::vector<test::BusinessReport> replies = ReportsOf("OnAgentChat");
  ASSERT_EQ(replies.size(), 1u);
  const kevda::utils::ReportParams& reply = replies[0].params;
  EXPECT_EQ(reply.at("MV50"), "AllAgentPage");
  EXPECT_EQ(reply.at("MV52"), "reply");
  EXPECT_EQ(reply.at("MV58"), "7");
  EXPECT_EQ(reply.at("MV59"), "91");
  EXPECT_EQ(reply.at("MV60"), "3");
  EXPECT_EQ(reply.at("MV70"), "");
  EXPECT_EQ(reply.at("MV71"), "chain");
  EXPECT_EQ(reply.at("MV85"), "voice");
  EXPECT_EQ(reply.at("MV86"), "rear");
  EXPECT_EQ(reply.at("MV87"), "widget-1");
  EXPECT_EQ(reply.at("MV55"), trace_);
  const std::vector<test::BusinessReport> ends = ReportsOf("OnAgentFinish");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].params.at("MV52"), "replydone");
  EXPECT_EQ(ends[0].params.at("MV58"), "7");
}

// With a subtitle model, the ball counts subtitles open while they are on
// and hold text: the model's state says whether they are on at creation and
// on each update, the state-changed event says it by itself.
TEST_F(CallFloatBallViewModelTest, SubtitlesOpenWhileOnAndHoldingText) {
  constexpr int64_t kOn = 1;
  WithSubtitles(kOn, false);
  CreateBall();
  EXPECT_TRUE(SubtitleOpened());

  struct Step {
    const char* what;
    std::function<void(test::SubtitleStandIn&)> act;
    bool opened;
  };
  const std::vector<Step> steps = {
      {"switched off while the model still says on",
       [](test::SubtitleStandIn& s) { s.SwitchedOn(false); }, false},
      {"switched on", [](test::SubtitleStandIn& s) { s.SwitchedOn(true); },
       true},
      {"on but empty",
       [](test::SubtitleStandIn& s) {
         s.Answer(kOn, true);
         s.SwitchedOn(true);
       },
       false},
      {"text arrives",
       [](test::SubtitleStandIn& s) {
         s.Answer(kOn, false);
         s.Updated(0);
       },
       true},
      {"an update while the model says off",
       [](test::SubtitleStandIn& s) {
         s.Answer(0, false);
         s.Updated(0);
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Subtitles(step.act);
    EXPECT_EQ(SubtitleOpened(), step.opened);
  }
  EXPECT_EQ(LogCount("OnEventSubtitleStateChanged, enable: "), 3u);
  EXPECT_EQ(LogCount("OnEventSubtitleStateChanged, enable: 0"), 1u);

  // Released, the ball no longer follows the model.
  Release(vm_);
  Subtitles([](test::SubtitleStandIn& s) { s.SwitchedOn(true); });
  EXPECT_EQ(LogCount("OnEventSubtitleStateChanged, enable: "), 3u);
}

class CallFloatBallStyledTest : public CallFloatBallViewModelTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindTypeModel(RegisterTypeModel<test::FirstStyleTonesModel>());
  }
};

// The ball hides exactly while the call shows video (state 2), takes the
// tones model's style and its changes, and once released hears nothing.
TEST_F(CallFloatBallStyledTest, VisibilityAndStyleFollowTheirModels) {
  CreateBall();
  EXPECT_EQ(
      static_cast<int64_t>(Value<FloatUIStyle>(*vm_, Ball::kStateUiStyle)),
      test::FirstStyleTonesModel::kFirstStyle);
  OnMain([] {
    auto tones = TypeModelOf<test::FirstStyleTonesModel>("kTones");
    ASSERT_TRUE(tones.present);
    tones.model->ChangeStyle(7);
  });
  EXPECT_EQ(
      static_cast<int64_t>(Value<FloatUIStyle>(*vm_, Ball::kStateUiStyle)), 7);
  for (const auto& [state, visible] : std::vector<std::pair<int32_t, bool>>{
           {2, false}, {1, true}, {2, false}, {0, true}, {3, true}}) {
    VideoSays(state);
    EXPECT_EQ(Value<bool>(*vm_, Ball::kStateVisible), visible) << state;
  }
  Release(vm_);
  VideoSays(2);
  Volume(30);
}

}  // namespace
}  // namespace call_float_ball_view_model_test
}  // namespace tv::Call
