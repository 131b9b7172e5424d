// The status line of the call page over a live call: the legacy "kCall" with
// the media service, the stand-in's call road and the voice peer, the typed
// "kCall" and the real analytics model under it. The voice peer speaks the
// call's control messages; the view model's clock is the test's, so each
// phase lasts exactly what the test lets it last.
#include "quenmark/models/call/call_status_view_model_impl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_voice_script_for_test.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_status_view_model_test {
namespace {

using Status = CallStatusViewModelImpl;

// How long the call takes to connect on the view model's clock.
constexpr int64_t kConnectingMs = 3000;

class StatusProbe : public CallStatusViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;

 protected:
  int64_t NowMs() const override { return test::ScriptClock().load(); }
};

int64_t Number(StateDescType value) {
  return static_cast<int64_t>(value);
}

Status::AudioInterruptArgs Interrupt(bool enable) {
  Status::AudioInterruptArgs args;
  args.enable = enable;
  return args;
}

// A status phase the page reported: its element, duration and code.
struct Phase {
  std::string phase;
  std::string seconds;
  std::string code;
  bool operator==(const Phase&) const = default;
};
void PrintTo(const Phase& p, std::ostream* out) {
  *out << "{" << p.phase << ", \"" << p.seconds << "\", \"" << p.code << "\"}";
}

class CallStatusViewModelTest : public test::CallScriptTest {
 protected:
  void TearDown() override {
    if (vm_)
      Release(vm_);
    CallScriptTest::TearDown();
  }

  // The view model, made as the page makes it, and the test's listeners
  // after it.
  void CreateStatus() {
    vm_ = Create<StatusProbe>();
    ListenToTheCall(kConnectingMs);
  }

  int64_t State() {
    return Number(Value<StateDescType>(*vm_, Status::kStateState));
  }
  bool Clickable() { return Value<bool>(*vm_, Status::kStateClickEnable); }
  bool StateReaches(StateDescType want) {
    return WaitOnMain([&] {
      return vm_->GetTypedState<StateDescType>(Status::kStateState)->value() ==
             want;
    });
  }

  // The status-line phases reported so far, in order.
  static std::vector<Phase> Phases() {
    std::vector<Phase> out;
    for (const test::BusinessReport& r : ReportsOf("OnPageMod")) {
      if (r.params.count("MV50") && r.params.at("MV50") == "VoiceCallPage")
        out.push_back(
            {r.params.at("MV52"), r.params.at("MV58"), r.params.at("MV59")});
    }
    return out;
  }

  // Whether the call controller was last told that the assistant's voice
  // answer runs (the typed "kCall" passes the status line's word on).
  bool ControllerInVoiceCall() const {
    const std::string text = log_.Text();
    const size_t at = text.rfind("set is in voice call, old = ");
    if (at == std::string::npos)
      return false;
    const size_t value = text.find("new = ", at);
    return value != std::string::npos && text[value + 6] == '1';
  }

  std::shared_ptr<StatusProbe> vm_;
};

// The whole road of a call: connecting, then the voice service's greeting,
// the user's speech, the answer and its end, a pause, the microphone switched
// off and on, the service's notices, and the end of the call by the
// service. Each step's status and click flag, the status told to the typed
// "kCall", and one report per phase left, with the time the phase lasted
// since the last evaluation that showed it.
TEST_F(CallStatusViewModelTest, AScriptedCallWalksThroughEveryStatus) {
  PageEntered();
  CreateStatus();
  EXPECT_EQ(State(), Number(Status::kStatusConnecting));
  EXPECT_FALSE(Clickable());

  Connect();
  ASSERT_FALSE(HasFatalFailure());
  // The microphone is still off when the call connects.
  ASSERT_TRUE(StateReaches(Status::kStatusMicOff)) << State();

  struct Step {
    const char* what;
    int64_t advance_ms;
    std::function<void()> act;
    StateDescType status;
  };
  const std::vector<Step> steps = {
      {"microphone on", 0, [&] { MicOn(true); }, Status::kStatusListening},
      {"greeting", 2000, [&] { Voice("backendActiveCallStart"); },
       Status::kStatusReplying},
      {"user speaks", 3000, [&] { Voice("vadStart"); },
       Status::kStatusListening},
      // Listening again: the phase now counts from here.
      {"user speaks on", 1000, [&] { Voice("vadStart"); },
       Status::kStatusListening},
      {"user done", 4000, [&] { Voice("vadEnd"); }, Status::kStatusThinking},
      {"pause", 5000,
       [&] { Act(*vm_, Status::kActionAudioInterrupt, Interrupt(true)); },
       Status::kStatusPaused},
      // Looked at again while paused: no second pause.
      {"microphone reported while paused", 500,
       [&] {
         AudioSays([](kevda::AudioControllerDelegate& audio) {
           audio.OnAudioMicStateUpdate(true);
         });
       },
       Status::kStatusPaused},
      {"resume", 500,
       [&] { Act(*vm_, Status::kActionAudioInterrupt, Interrupt(false)); },
       Status::kStatusThinking},
      {"answer", 6000, [&] { Voice("voiceCallStart"); },
       Status::kStatusReplying},
      {"answer stopped", 7000, [&] { Voice("stopGenerateRsp"); },
       Status::kStatusListening},
      {"microphone off", 1000, [&] { MicOn(false); }, Status::kStatusMicOff},
      {"microphone on again", 0, [&] { MicOn(true); },
       Status::kStatusListening},
      {"second answer", 2000, [&] { Voice("voiceCallStart"); },
       Status::kStatusReplying},
      {"answer end", 3000, [&] { Voice("voiceCallEnd"); },
       Status::kStatusListening},
      {"user done again", 4000, [&] { Voice("vadEnd"); },
       Status::kStatusThinking},
      // A notice the status line does not follow: nothing is re-evaluated.
      {"busy notice", 1000, [&] { Voice("net_response_system_busy_retry"); },
       Status::kStatusThinking},
      // An abnormal service clears what the user and the answer were doing.
      {"service notice", 1000, [&] { Voice("serviceAbnormalNotify"); },
       Status::kStatusListening},
      {"ended by the service", 8000, [&] { ServiceEndsTheCall(); },
       Status::kStatusDisconnected},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Advance(step.advance_ms);
    step.act();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StateReaches(step.status)) << State();
    const int64_t status = Number(step.status);
    EXPECT_EQ(Clickable(), status == 3 || status == 4 || status == 8);
    EXPECT_EQ(ControllerInVoiceCall(), status == 3);
  }

  // The pause's click report marks the end of what was sent.
  Act(*vm_, Status::kActionAudioInterrupt, Interrupt(true));
  ASSERT_TRUE(ReportsReach("OnPageClick", 2));
  EXPECT_EQ(Phases(), (std::vector<Phase>{
                          {"connecting", "3", "0"},
                          {"listening", "2", ""},
                          {"replying", "3", ""},
                          {"listening", "4", ""},
                          {"pause", "", ""},
                          {"thinking", "6", "0"},
                          {"replying", "7", ""},
                          {"listening", "1", ""},
                          {"listening", "2", ""},
                          {"replying", "3", ""},
                          {"listening", "4", ""},
                          {"listening", "8", ""},
                      }));
  // The voice events' own reports: three answers, one speech and one end,
  // each with the page's entry and the call kind.
  const std::vector<test::BusinessReport> chats = ReportsOf("OnAgentChat");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].params.at("MV56"), "preview-1");
  EXPECT_EQ(chats[0].params.at("MV59"), "91");
  EXPECT_EQ(chats[0].params.at("MV50"), "AllAgentPage");
  EXPECT_EQ(ReportsOf("OnAgentSend").size(), 2u);
  EXPECT_EQ(ReportsOf("OnAgentFinish").size(), 1u);
}

// A click stops the answer while the assistant replies, asks for the
// "interrupted" toast while the call is paused, and does nothing otherwise.
TEST_F(CallStatusViewModelTest, AClickStopsTheAnswerOrAsksForTheToast) {
  PageEntered();
  CreateStatus();
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  MicOn(true);
  ASSERT_TRUE(StateReaches(Status::kStatusListening));
  // The toasts the typed "kCall" is asked for.
  std::vector<int32_t> toasts;
  auto scope = std::make_shared<kevda::AsyncScope>();
  OnMain([&] {
    CallBizModelProxy::Create()->SubscribeOnShowToastEvent(
        *scope, [&](const CallBizModelStub::OnShowToastEvent& event) {
          toasts.push_back(event.toast_key);
        });
  });
  // The click's time counts from the call's trace.
  test::ScriptClock() = TraceTime() + 4500;

  struct Case {
    const char* what;
    std::function<void()> into;
    StateDescType status;
    size_t stops;
    std::vector<int32_t> toasts;
    size_t clicks;
  };
  const std::vector<Case> cases = {
      {"listening", [] {}, Status::kStatusListening, 0, {}, 0},
      {"replying",
       [&] { Voice("voiceCallStart"); },
       Status::kStatusReplying,
       1,
       {},
       1},
      {"paused",
       [&] { Act(*vm_, Status::kActionAudioInterrupt, Interrupt(true)); },
       Status::kStatusPaused,
       1,
       {0, 4},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.into();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StateReaches(c.status)) << State();
    OnMain([&] { toasts.clear(); });
    Act(*vm_, Status::kActionClick, Status::ClickArgs());
    EXPECT_EQ(LogCount("invoke stop generate"), c.stops);
    EXPECT_EQ(FromMain([&] { return toasts; }), c.toasts);
    // The pause's own click report counts here as well.
    EXPECT_TRUE(ReportsReach("OnPageClick", c.clicks));
  }
  const std::vector<test::BusinessReport> clicks = ReportsOf("OnPageClick");
  ASSERT_EQ(clicks.size(), 2u);
  const kevda::utils::ReportParams& stop = clicks[0].params;
  EXPECT_EQ(stop.at("MV52"), "interrupt");
  EXPECT_EQ(stop.at("MV58"), "4");
  EXPECT_EQ(stop.at("MV59"), "0");
  EXPECT_EQ(stop.at("MV60"), "3");
  EXPECT_EQ(stop.at("MV71"), "chain");
  EXPECT_EQ(stop.at("MV85"), "voice");
  EXPECT_EQ(stop.at("MV86"), "rear");
  EXPECT_EQ(stop.at("MV87"), "widget-1");
  EXPECT_EQ(stop.at("MV20"), "agent-1");
  OnMain([&] { scope.reset(); });
}

// An interrupt asked for before the call is connected waits for the first
// notification of the connected call; a later request replaces it, and
// only a pause is reported.
struct HeldCase {
  const char* name;
  std::vector<bool> requests;
  bool paused;
  size_t reports;
};

class CallStatusHeldInterruptTest
    : public CallStatusViewModelTest,
      public ::testing::WithParamInterface<HeldCase> {};

TEST_P(CallStatusHeldInterruptTest, WaitsForTheConnectedCall) {
  const HeldCase& c = GetParam();
  CreateStatus();
  for (bool enable : c.requests)
    Act(*vm_, Status::kActionAudioInterrupt, Interrupt(enable));
  EXPECT_FALSE(Legacy(LegacyMethods::Sync::kIsAudioInterrupted));
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  // The request goes within the connected call's first notification.
  ASSERT_TRUE(
      StateReaches(c.paused ? Status::kStatusPaused : Status::kStatusMicOff))
      << State();
  EXPECT_EQ(Legacy(LegacyMethods::Sync::kIsAudioInterrupted), c.paused);
  // A last pause marks the end of what the requests reported.
  Act(*vm_, Status::kActionAudioInterrupt, Interrupt(true));
  ASSERT_TRUE(ReportsReach("OnPageClick", c.reports + 1));
  EXPECT_EQ(ReportsOf("OnPageClick").size(), c.reports + 1);
  // Connecting is left once, for the pause as for listening; a pause that
  // begins within the connected call's first look is not a second phase.
  // The last pause begins one when the call was not paused yet.
  std::vector<Phase> phases = {{"connecting", "3", "0"}};
  if (!c.paused)
    phases.push_back({"pause", "", ""});
  EXPECT_EQ(Phases(), phases);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    CallStatusHeldInterruptTest,
    ::testing::Values(HeldCase{"Pause", {true}, true, 1},
                      HeldCase{"PauseThenResume", {true, false}, false, 1},
                      HeldCase{"Resume", {false}, false, 0},
                      HeldCase{"ResumeThenPause", {false, true}, true, 1}),
    [](const ::testing::TestParamInfo<HeldCase>& info) {
      return std::string(info.param.name);
    });

// The microphone animation starts with a loud sample (5 and more) and
// stops only after more than a second without one, and only while it runs.
TEST_F(CallStatusViewModelTest, TheMicrophoneAnimationFollowsLoudSamples) {
  CreateStatus();
  struct Sample {
    int64_t advance_ms;
    uint32_t volume;
    bool animated;
  };
  const Sample samples[] = {
      {0, 4, false},  {0, 5, true},    {500, 0, true},   {500, 1, true},
      {1, 0, false},  {0, 0, false},   {5000, 3, false}, {0, 9, true},
      {900, 7, true}, {1000, 4, true}, {1, 4, false},
  };
  int i = 0;
  for (const Sample& sample : samples) {
    SCOPED_TRACE(i++);
    Advance(sample.advance_ms);
    AudioSays([&](kevda::AudioControllerDelegate& audio) {
      audio.OnMicVolumeUpdate(sample.volume);
    });
    EXPECT_EQ(Value<bool>(*vm_, Status::kStateMicAniEnable), sample.animated);
  }
}

// The video flag follows the legacy model's video state: on exactly in
// state 2. Once the view model is released the events find nobody.
TEST_F(CallStatusViewModelTest, TheVideoFlagFollowsTheVideoState) {
  CreateStatus();
  EXPECT_FALSE(Value<bool>(*vm_, Status::kStateVideoEnable));
  for (const auto& [state, on] : std::vector<std::pair<int32_t, bool>>{
           {2, true}, {1, false}, {2, true}, {0, false}, {3, false}}) {
    VideoSays(state);
    EXPECT_EQ(Value<bool>(*vm_, Status::kStateVideoEnable), on) << state;
  }
  Release(vm_);
  VideoSays(2);
  AudioSays([](kevda::AudioControllerDelegate& audio) {
    audio.OnMicVolumeUpdate(40);
  });
}

class CallStatusStyledTest : public CallStatusViewModelTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindTypeModel(RegisterTypeModel<test::FirstStyleTonesModel>());
  }
  void ChangeStyle(int64_t style) {
    OnMain([style] {
      auto tones = TypeModelOf<test::FirstStyleTonesModel>("kTones");
      ASSERT_TRUE(tones.present);
      tones.model->ChangeStyle(style);
    });
  }
};

// Made while no call runs: the status stays "connecting", nothing is
// reported as a phase, and the line takes the tones model's style and its
// changes.
TEST_F(CallStatusStyledTest, MadeWithoutACallTakesTheStyle) {
  CreateStatus();
  EXPECT_EQ(State(), Number(Status::kStatusConnecting));
  EXPECT_FALSE(Clickable());
  EXPECT_EQ(
      static_cast<int64_t>(Value<StatusUIStyle>(*vm_, Status::kStateUiStyle)),
      test::FirstStyleTonesModel::kFirstStyle);
  ChangeStyle(5);
  EXPECT_EQ(
      static_cast<int64_t>(Value<StatusUIStyle>(*vm_, Status::kStateUiStyle)),
      5);
  // A pause while no call runs is held and reported; no phase before it.
  Act(*vm_, Status::kActionAudioInterrupt, Interrupt(true));
  ASSERT_TRUE(ReportsReach("OnPageClick", 1));
  EXPECT_TRUE(Phases().empty());
  EXPECT_EQ(State(), Number(Status::kStatusConnecting));
}

}  // namespace
}  // namespace call_status_view_model_test
}  // namespace tv::Call
