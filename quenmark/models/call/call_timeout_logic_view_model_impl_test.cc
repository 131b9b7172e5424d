// The call page's idle watch (view-model type 34), made and driven on
// kevda's main looper as the page does it, its one-second ticks moved on by
// the loopers' manual clock.
//
// Over a live call (the legacy "kCall" on the real media service, the
// stand-in's call road, the voice service on 127.0.0.1): a quiet connected
// call ends at the 600th tick without event 11 and raises the alert, and
// the voice service's dialogue intents move the count. Over the legacy
// "kCall" with scripted answers: every trigger of the count, step by step,
// and a time-out whose disconnect changes nothing.
#include "quenmark/models/call/call_timeout_logic_view_model_impl.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/models/call/call_voice_events.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_timeout_logic_view_model_impl_test {
namespace {

using base::threading::test::ManualClock;
using base::variant::Variant;
using std::chrono::milliseconds;
using test::RecordingCallBizModel;
using LegacyCall = biz_methods::Call;

constexpr int64_t kLimit =
    static_cast<int64_t>(CallTimeoutLogicViewModelImpl::kEmptyDialogueLimit);
constexpr uint64_t kTestToken = 0x7e57;
constexpr char kStopLine[] = "[call timeout logic vm] stop timeout timer(";

// The view model with its state getter in reach.
class TimeoutProbe : public CallTimeoutLogicViewModelImpl {
 public:
  using kevda::ViewModel::GetTypedState;
};

// What the page sees of the view model and the models it drives; main
// looper only.
struct Seen {
  std::vector<int64_t> alerts;  // every value of state 0, the first at once
  int disconnected_events = 0;  // legacy event 11
  std::vector<int32_t> voice_events;
  int reconnects = 0;  // typed OnReconnectEvent
  int exits = 0;       // typed OnExitCallUIEvent
};

// `n` time-outs as the alert state shows them after its first value.
std::vector<int64_t> AlertsAfter(int n) {
  std::vector<int64_t> out = {0};
  for (int i = 0; i < n; ++i) {
    out.push_back(0);
    out.push_back(1);
  }
  return out;
}

class TimeoutTest : public test::CallPageTest {
 protected:
  void TearDown() override {
    Release(vm_);
    OnMain([&] {
      scope_.reset();
      if (kevda::BaseModel* legacy = BizModelOf("kCall"))
        legacy->UnsubscribeAll(kTestToken);
    });
    CallPageTest::TearDown();
  }

  // The view model as the page makes it, watched as the page watches it.
  void MakeViewModel() {
    vm_ = Create<TimeoutProbe>();
    OnMain([&] {
      vm_->GetTypedState<ShowTimeoutAlertInfo>(
             CallTimeoutLogicViewModelImpl::kStateShowTimeoutAlertInfo)
          ->mutable_impl()
          ->Observe(kTestToken, [this](const ShowTimeoutAlertInfo& info) {
            seen_.alerts.push_back(info.type);
          });
      if (kevda::BaseModel* legacy = BizModelOf("kCall")) {
        legacy->Subscribe(
            LegacyCall::Event::kCallDisconnected, kTestToken,
            [this](const Variant*) { ++seen_.disconnected_events; });
        legacy->Subscribe(LegacyCall::Event::kVoiceEvent, kTestToken,
                          [this](const Variant* payload) {
                            seen_.voice_events.push_back(
                                payload ? payload->GetInt32("type") : -1);
                          });
      }
      scope_ = std::make_unique<kevda::AsyncScope>();
      if (auto call = CallBizModelProxy::Create()) {
        call->SubscribeOnReconnectEvent(
            *scope_, [this](const auto&) { ++seen_.reconnects; });
        call->SubscribeOnExitCallUIEvent(
            *scope_, [this](const auto&) { ++seen_.exits; });
      }
    });
  }

  Seen Saw() {
    return FromMain([&] { return seen_; });
  }

  // After one time-out the page answers the alert both ways: each answer
  // reaches the typed "kCall" once, and neither changes the alert.
  void ContinueAndExitLeaveTheAlert() {
    Act(*vm_, CallTimeoutLogicViewModelImpl::kActionContinueCall,
        CallTimeoutLogicViewModelImpl::ContinueCallArgs());
    Act(*vm_, CallTimeoutLogicViewModelImpl::kActionExitCall,
        CallTimeoutLogicViewModelImpl::ExitCallArgs());
    const Seen seen = Saw();
    EXPECT_EQ(seen.reconnects, 1);
    EXPECT_EQ(seen.exits, 1);
    EXPECT_EQ(seen.alerts, AlertsAfter(1));
    EXPECT_EQ(
        Value<ShowTimeoutAlertInfo>(
            *vm_, CallTimeoutLogicViewModelImpl::kStateShowTimeoutAlertInfo)
            .type,
        CallTimeoutLogicViewModelImpl::kAlertTimeout);
  }

  // Moves the loopers' clock on by `ticks` seconds; the main looper has run
  // every tick that fell due when it returns.
  void Advance(int64_t ticks) { clock_->Advance(milliseconds(ticks * 1000)); }

  std::shared_ptr<TimeoutProbe> vm_;
  // Installed by each case once it is ready to count.
  std::optional<ManualClock> clock_;

 private:
  // Main looper.
  Seen seen_;
  std::unique_ptr<kevda::AsyncScope> scope_;
};

// --- A live call ---

class LiveTimeoutTest : public TimeoutTest {
 protected:
  // Signed in, joined and connected as the page does it (InitContext, then
  // Connect with the connect map); the view model is made first, so that
  // it hears the call come up. The manual clock comes after the sign-in and
  // before the connect, so that the count starts on it.
  void ConnectedWithViewModel() {
    // The first call of the legacy model through the export makes it, and
    // its Init hands the media service its settings: before that no
    // channel joins.
    LegacyStatus();
    MakeViewModel();
    Joined();
    if (HasFatalFailure())
      return;
    clock_.emplace();
    Connected(trace_);
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(WaitOnMain([&] {
      return vm_->main_state() == kCallMainStateConnected;
    })) << log_.Text();
    // The legacy model hears the connection beside the main view model,
    // not before it.
    ASSERT_TRUE(LegacyStatusReaches(2)) << LegacyStatus();
  }

  // The voice service sends `intent` in the call; returns once "kCall" has
  // fired its voice event for it.
  void Says(const std::string& intent) {
    const size_t before = Saw().voice_events.size();
    ServerSends(intent, trace_);
    ASSERT_TRUE(WaitOnMain([&] { return Saw().voice_events.size() > before; }))
        << intent;
  }

 private:
  static inline int runs_ = 0;

 protected:
  const std::string trace_ = "trace-timeout-" + std::to_string(++runs_);
};

// 599 quiet ticks leave the call up; the 600th ends it without event 11 and
// shows the alert (0, then 1). The timer stops there: later ticks neither
// disconnect nor alert again. Continue and exit reach the typed "kCall" and
// leave the alert as it is.
TEST_F(LiveTimeoutTest, AQuietCallEndsAtThe600thTickWithTheAlert) {
  ConnectedWithViewModel();
  if (HasFatalFailure())
    return;
  Advance(kLimit - 1);
  EXPECT_EQ(LegacyStatus(), 2);
  EXPECT_EQ(Saw().alerts, AlertsAfter(0));

  Advance(1);
  EXPECT_TRUE(LegacyStatusReaches(0)) << log_.Text();
  ASSERT_TRUE(
      WaitOnMain([&] { return vm_->main_state() == kCallMainStateIdle; }));
  EXPECT_EQ(Saw().alerts, AlertsAfter(1));
  EXPECT_EQ(Saw().disconnected_events, 0);
  EXPECT_EQ(LogCount("[call timeout logic vm] long time empty dialogue, "
                     "count = 600, this = "),
            1u);
  EXPECT_GE(LogCount(kStopLine), 1u);

  Advance(3 * kLimit);
  EXPECT_EQ(Saw().alerts, AlertsAfter(1));
  EXPECT_EQ(LogCount("long time empty dialogue"), 1u);

  ContinueAndExitLeaveTheAlert();
}

// The voice service's intents in a connected call: what each does to the
// count, seen at the tick that ends the call.
struct LiveCase {
  const char* what;
  int64_t before;      // quiet ticks before the intent
  const char* intent;  // then this
  const char* second;  // and this, when not null
  int64_t until;       // ticks after them that the call stays up
};

void PrintTo(const LiveCase& c, std::ostream* os) {
  *os << c.what;
}

class LiveDialogueTest : public LiveTimeoutTest,
                         public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveDialogueTest, TheCountFollowsTheDialogue) {
  const LiveCase& c = GetParam();
  ConnectedWithViewModel();
  if (HasFatalFailure())
    return;
  Advance(c.before);
  Says(c.intent);
  if (c.second)
    Says(c.second);
  if (HasFatalFailure())
    return;
  Advance(c.until);
  EXPECT_EQ(LegacyStatus(), 2);
  EXPECT_EQ(Saw().alerts, AlertsAfter(0));
  Advance(1);
  EXPECT_TRUE(LegacyStatusReaches(0)) << log_.Text();
  EXPECT_TRUE(WaitOnMain([&] { return Saw().alerts == AlertsAfter(1); }));
  EXPECT_EQ(Saw().disconnected_events, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Intents,
    LiveDialogueTest,
    ::testing::Values(
        // The user's speech ending counts the silence from there; the timer
        // runs on.
        LiveCase{"vad end", 500, "vadEnd", nullptr, kLimit - 1},
        // Speech starting does not stop a running count.
        LiveCase{"vad start", 500, "vadStart", nullptr, kLimit - 500 - 1},
        // The assistant's answer stops the count; its end starts a new one.
        LiveCase{"answer", 500, "voiceCallStart", "voiceCallEnd", kLimit - 1}),
    [](const ::testing::TestParamInfo<LiveCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (ch == ' ')
          ch = '_';
      }
      return name;
    });

// --- The legacy "kCall" with scripted answers ---

// One step of a script: the clock, an event of the legacy model, or what
// must hold by then.
struct Step {
  enum Kind {
    kTicks,        // `value` seconds
    kStatus,       // the call status becomes `value`, event 2
    kNotified,     // event 16, the status unchanged
    kVoice,        // event 12 of type `value`
    kMic,          // event 3: "on" true (1), false (0) or absent (-1)
    kInterrupt,    // event 13, method 16 answering `value`
    kDisconnects,  // `value` disconnects so far, and their alerts
  };
  Kind kind;
  int64_t value;
};

Step Ticks(int64_t n) {
  return {Step::kTicks, n};
}
Step Status(int64_t s) {
  return {Step::kStatus, s};
}
Step Notified() {
  return {Step::kNotified, 0};
}
Step Voice(CallVoiceEventType type) {
  return {Step::kVoice, static_cast<int64_t>(type)};
}
Step Mic(int64_t on) {
  return {Step::kMic, on};
}
Step Interrupt(bool on) {
  return {Step::kInterrupt, on ? 1 : 0};
}
Step Disconnects(int64_t n) {
  return {Step::kDisconnects, n};
}

struct ScriptCase {
  std::string what;
  std::vector<Step> steps;
};

class RecordedTimeoutTest : public TimeoutTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    ASSERT_TRUE(bindings.BindBizModel(
        tv::test::StandInBizModel<RecordingCallBizModel>("kCall")));
  }

  void SetUp() override {
    CallPageTest::SetUp();
    if (HasFatalFailure())
      return;
    // No call yet: the model answers status 0. A disconnect is only
    // recorded, so that it changes nothing.
    OnMain([] {
      RecordingCallBizModel* legacy = RecordingCallBizModel::Current();
      ASSERT_NE(legacy, nullptr);
      legacy->Script(LegacyCall::Sync::kDisconnect, true);
    });
    if (HasFatalFailure())
      return;
    clock_.emplace();
  }

  void On(const std::function<void(RecordingCallBizModel&)>& act) {
    OnMain([&] { act(*RecordingCallBizModel::Current()); });
  }
  // Each disconnect's "need_fire_event", which the model reads as true
  // when absent.
  std::vector<bool> DisconnectsSoFar() {
    return FromMain([] {
      std::vector<bool> out;
      for (const Variant& args : RecordingCallBizModel::Current()->ArgsOf(
               LegacyCall::Sync::kDisconnect)) {
        out.push_back(!args.IsMap() ||
                      args.GetBoolean("need_fire_event", true));
      }
      return out;
    });
  }

  void Run(const std::vector<Step>& steps) {
    int index = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      switch (step.kind) {
        case Step::kTicks:
          Advance(step.value);
          break;
        case Step::kStatus:
          On([&](RecordingCallBizModel& m) {
            m.ChangeStatus(static_cast<int32_t>(step.value));
          });
          break;
        case Step::kNotified:
          On([](RecordingCallBizModel& m) {
            m.Fire(LegacyCall::Event::kConnectStatusNotified);
          });
          break;
        case Step::kVoice:
          On([&](RecordingCallBizModel& m) {
            Variant payload(base::variant::kVariantTypeMap);
            payload.Set("type", Variant(static_cast<int32_t>(step.value)));
            m.Fire(LegacyCall::Event::kVoiceEvent, &payload);
          });
          break;
        case Step::kMic:
          On([&](RecordingCallBizModel& m) {
            Variant payload(base::variant::kVariantTypeMap);
            if (step.value >= 0)
              payload.Set("on", Variant(step.value == 1));
            m.Fire(LegacyCall::Event::kMicStateChanged, &payload);
          });
          break;
        case Step::kInterrupt:
          On([&](RecordingCallBizModel& m) {
            m.Script(LegacyCall::Sync::kIsAudioInterrupted, step.value == 1);
            m.Fire(LegacyCall::Event::kAudioInterruptionChanged);
          });
          break;
        case Step::kDisconnects: {
          const std::vector<bool> seen = DisconnectsSoFar();
          EXPECT_EQ(seen, std::vector<bool>(step.value, false))
              << "(each without event 11)";
          EXPECT_EQ(Saw().alerts, AlertsAfter(static_cast<int>(step.value)));
          break;
        }
      }
    }
  }
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.what;
}

class ScriptedTimeoutTest : public RecordedTimeoutTest,
                            public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptedTimeoutTest, TheCountFollowsTheScript) {
  MakeViewModel();
  Run(GetParam().steps);
}

std::vector<ScriptCase> Scripts() {
  using V = CallVoiceEventType;
  std::vector<ScriptCase> cases = {
      // The disconnect changes nothing here (it is only recorded, and the
      // scripted status stays): one time-out is one disconnect and one
      // alert, however long the clock runs on.
      {"connected: the 600th tick ends the call once",
       {Status(2), Ticks(kLimit - 1), Disconnects(0), Ticks(1), Disconnects(1),
        Ticks(5 * kLimit), Disconnects(1)}},
      // ... until the next connected state, which counts from 0 again.
      {"after a time-out the next connected state starts a new count",
       {Status(2), Ticks(kLimit), Disconnects(1), Notified(), Ticks(kLimit - 1),
        Disconnects(1), Ticks(1), Disconnects(2)}},
      {"not connected: no count",
       {Status(1), Ticks(2 * kLimit), Status(0), Ticks(2 * kLimit),
        Disconnects(0)}},
      {"connected again while counting keeps the count",
       {Status(2), Ticks(300), Notified(), Status(2), Ticks(kLimit - 300 - 1),
        Disconnects(0), Ticks(1), Disconnects(1)}},
      {"connecting stops the count; connected again counts from 0",
       {Status(2), Ticks(300), Status(1), Ticks(2 * kLimit), Disconnects(0),
        Status(2), Ticks(kLimit - 1), Disconnects(0), Ticks(1),
        Disconnects(1)}},
      {"disconnected stops the count",
       {Status(2), Ticks(300), Status(0), Ticks(2 * kLimit), Disconnects(0)}},
      {"the user's speech ending sets the count back, the timer runs on",
       {Status(2), Ticks(300), Voice(V::kVadEnd), Ticks(kLimit - 1),
        Disconnects(0), Ticks(1), Disconnects(1)}},
      {"a speech end while no count runs starts none",
       {Voice(V::kVadEnd), Ticks(2 * kLimit), Disconnects(0)}},
      {"the microphone coming on sets the count back; off or absent does not",
       {Status(2), Ticks(300), Mic(1), Ticks(300), Mic(0), Mic(-1),
        Ticks(kLimit - 300 - 1), Disconnects(0), Ticks(1), Disconnects(1)}},
      {"the assistant's answer stops the count; a start counts from 0",
       {Status(2), Ticks(300), Voice(V::kVoiceCallStart), Ticks(2 * kLimit),
        Disconnects(0), Voice(V::kBackendActiveCallStart), Ticks(kLimit - 1),
        Disconnects(0), Ticks(1), Disconnects(1)}},
      {"audio interrupted stops the count; resumed counts from 0",
       {Status(2), Ticks(300), Interrupt(true), Ticks(2 * kLimit),
        Disconnects(0), Interrupt(false), Ticks(kLimit - 1), Disconnects(0),
        Ticks(1), Disconnects(1)}},
      {"voice events of other types change nothing",
       {Voice(V::kUnknown), Voice(V::kNetResponseSystemBusyRetry),
        Voice(V::kServiceUnavailable), Voice(V::kSensitivePrompt),
        Ticks(2 * kLimit), Disconnects(0), Status(2), Ticks(300),
        Voice(V::kNetResponseSystemBusyRetry), Ticks(kLimit - 300 - 1),
        Disconnects(0), Ticks(1), Disconnects(1)}},
  };
  // Each event that starts a count: from 0 when none runs, and without
  // touching a running one.
  for (V type : {V::kBackendActiveCallStart, V::kVadStart, V::kVoiceCallEnd,
                 V::kStopGenerateRsp, V::kServiceAbnormalNotify}) {
    const std::string name = std::to_string(static_cast<int>(type));
    cases.push_back({"voice event " + name + " while idle starts from 0",
                     {Voice(type), Ticks(kLimit - 1), Disconnects(0), Ticks(1),
                      Disconnects(1)}});
    cases.push_back(
        {"voice event " + name + " keeps a running count",
         {Status(2), Ticks(300), Voice(type), Ticks(kLimit - 300 - 1),
          Disconnects(0), Ticks(1), Disconnects(1)}});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Triggers,
                         ScriptedTimeoutTest,
                         ::testing::ValuesIn(Scripts()),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                           std::string name;
                           for (char ch : info.param.what) {
                             if (std::isalnum(static_cast<unsigned char>(ch)))
                               name += ch;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           return name;
                         });

// Dispose stops a running count (the count is kept); a stop with no timer
// writes no line. A call-state change between dispose and release may start
// a count again, which the release ends.
TEST_F(RecordedTimeoutTest, DisposeStopsTheCountAndReleaseEndsIt) {
  MakeViewModel();
  Run({Status(2), Ticks(300)});
  const size_t stops = LogCount(kStopLine);
  OnMain([&] { kevda::ViewModelInternalApi::PerformDispose(*vm_); });
  EXPECT_EQ(LogCount(kStopLine), stops + 1);
  Run({Ticks(2 * kLimit), Disconnects(0)});
  // No timer: the second stop writes nothing.
  Run({Status(0)});
  EXPECT_EQ(LogCount(kStopLine), stops + 1);

  Run({Status(2), Ticks(kLimit - 1)});
  OnMain([&] { vm_.reset(); });
  Run({Ticks(2 * kLimit), Disconnects(0)});
}

// After a time-out the page's answers reach the typed "kCall"; neither
// changes the alert, and continuing starts no count of its own.
TEST_F(RecordedTimeoutTest, ContinueAndExitLeaveTheAlertAlone) {
  MakeViewModel();
  Run({Status(2), Ticks(kLimit), Disconnects(1)});
  ContinueAndExitLeaveTheAlert();
  Run({Ticks(2 * kLimit), Disconnects(1)});
}

}  // namespace
}  // namespace call_timeout_logic_view_model_impl_test
}  // namespace tv::Call
