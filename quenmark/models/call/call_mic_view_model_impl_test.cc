// The call page's microphone button over a live call: the legacy "kCall" on
// the real media service switches the call's microphone, and the button
// shows what that model reports.
#include "quenmark/models/call/call_mic_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/call/call_control_page_for_test.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_mic_view_model_impl_test {
namespace {

using test::BusinessReport;

struct MicProbe : CallMicViewModelImpl {
  using kevda::ViewModel::GetTypedState;
};

constexpr char kMicClick[] = "mic";

class CallMicViewModelTest : public test::CallControlPageTest {
 protected:
  MicState State(MicProbe& vm) {
    return Value<MicState>(vm, CallMicViewModelStub::kStateState);
  }
  bool StateReaches(MicProbe& vm, MicState state) {
    return WaitOnMain([&] {
      return vm.GetTypedState<MicState>(CallMicViewModelStub::kStateState)
                 ->value() == state;
    });
  }
  static bool MicOn() { return Legacy(LegacyMethods::Sync::kAudioMicOn); }
  void Click(MicProbe& vm, bool audio_interruption) {
    CallMicViewModelStub::ClickMicButtonArgs args;
    args.audio_interruption = audio_interruption;
    Act(vm, CallMicViewModelStub::kActionClickMicButton, std::move(args));
  }
  // The microphone clicks reported so far: their "MV58".
  static std::vector<std::string> MicClicks() {
    std::vector<std::string> out;
    for (const BusinessReport& r : ReportsOf("OnPageClick")) {
      if (r.params.count("MV52") && r.params.at("MV52") == kMicClick)
        out.push_back(r.params.at("MV58"));
    }
    return out;
  }
};

// Created before any call, the button shows the microphone off; the first
// connecting call switches it on, which the button shows once the model
// reports it; a button made now starts on. Letting the button go switches
// the microphone off, and the model's events no longer reach it.
TEST_F(CallMicViewModelTest, TheStateFollowsTheCallsMicrophone) {
  auto vm = Create<MicProbe>();
  EXPECT_EQ(State(*vm), CallMicViewModelImpl::kMicOff);
  EXPECT_FALSE(MicOn());

  Connected("trace-mic-follow");
  ASSERT_TRUE(StateReaches(*vm, CallMicViewModelImpl::kMicOn)) << log_.Text();
  EXPECT_TRUE(MicOn());
  EXPECT_EQ(LogCount("[call mic vm] handle will connect event"), 1u);

  auto second = Create<MicProbe>();
  EXPECT_EQ(State(*second), CallMicViewModelImpl::kMicOn);
  Release(second);
  EXPECT_FALSE(MicOn());
  EXPECT_EQ(LogCount("[call mic vm] on dispose, this = "), 1u);

  // The first button is still there and hears the model: the page switches
  // the microphone on again itself.
  ASSERT_TRUE(Legacy(LegacyMethods::Sync::kSetAudioMicOn, "true"));
  ASSERT_TRUE(StateReaches(*vm, CallMicViewModelImpl::kMicOn));
  Release(vm);
  EXPECT_FALSE(MicOn());
  // The switch-off's own report arrives while the button goes.
  RunMain();
  const size_t heard =
      LogCount("[call mic vm] audio mic state changed event, params = ");
  ASSERT_TRUE(Legacy(LegacyMethods::Sync::kSetAudioMicOn, "true"));
  ASSERT_TRUE(base::threading::test::WaitUntil([] { return MicOn(); }, 5000));
  RunMain();
  EXPECT_EQ(LogCount("[call mic vm] audio mic state changed event, params = "),
            heard);
}

// Clicks during a connected call whose microphone is on, in order: offline
// and while interrupting they only toast; otherwise the microphone flips,
// the click is reported with the new state, and the button changes only
// when the model reports the change.
TEST_F(CallMicViewModelTest, AClickSwitchesTheMicrophoneUnlessRefused) {
  auto vm = Create<MicProbe>();
  Connected("trace-mic-click");
  ASSERT_TRUE(StateReaches(*vm, CallMicViewModelImpl::kMicOn));

  struct Case {
    const char* what;
    bool offline;
    bool audio_interruption;
    std::optional<int32_t> toast;
    bool mic_after;
  };
  const Case cases[] = {
      {"offline", true, false, 14, true},
      {"offline, interrupting", true, true, 14, true},
      {"interrupting", false, true, 4, true},
      {"mute", false, false, std::nullopt, false},
      {"unmute", false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t toasts = Toasts().size();
    const size_t interrupts = LogCount("invoke audio interrupt, interrupting");
    if (c.offline) {
      CallMicViewModelStub::ClickMicButtonArgs args;
      args.audio_interruption = c.audio_interruption;
      const bool ran = OfflineOnMain([&] {
        vm->Handle(CallMicViewModelStub::kActionClickMicButton,
                   std::move(args));
      });
      if (!ran) {
        GTEST_SKIP() << "no network namespaces here";
      }
      // Refused before the model is asked anything.
      EXPECT_EQ(LogCount("invoke audio interrupt, interrupting"), interrupts);
      EXPECT_EQ(LogCount("current network is unavailable, show toast then "
                         "return, this = "),
                1u + (c.audio_interruption ? 1u : 0u));
    } else {
      Click(*vm, c.audio_interruption);
      EXPECT_EQ(LogCount("invoke audio interrupt, interrupting"),
                interrupts + 1);
    }
    std::vector<int32_t> raised = Toasts();
    raised.erase(raised.begin(), raised.begin() + toasts);
    EXPECT_EQ(raised, c.toast ? std::vector<int32_t>{*c.toast}
                              : std::vector<int32_t>{});
    EXPECT_EQ(MicOn(), c.mic_after);
    ASSERT_TRUE(StateReaches(*vm, c.mic_after ? CallMicViewModelImpl::kMicOn
                                              : CallMicViewModelImpl::kMicOff));
    // The interruption is the page's to end.
    if (c.audio_interruption && !c.offline) {
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kAudioInterrupt, "false"));
    }
  }
  // Only the two switches were reported, each with the state it asked for.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] { return MicClicks().size() >= 2; }, kWaitMs));
  RunMain();
  EXPECT_EQ(MicClicks(), (std::vector<std::string>{"mute", "unmute"}));
  const std::vector<BusinessReport> reports = ReportsOf("OnPageClick");
  ASSERT_FALSE(reports.empty());
  const auto& params = reports.back().params;
  EXPECT_EQ(params.at("MV51"), "main_mod");
  EXPECT_EQ(params.at("MV59"), "0");
  EXPECT_EQ(params.at("MV71"), "chain");
  EXPECT_EQ(params.at("MV86"), "rear");
  Release(vm);
}

// The microphone is switched on for the first connecting call only: a user
// who muted keeps the microphone off through a reconnect.
TEST_F(CallMicViewModelTest, OnlyTheFirstConnectSwitchesTheMicrophoneOn) {
  auto vm = Create<MicProbe>();
  Connected("trace-mic-first");
  ASSERT_TRUE(StateReaches(*vm, CallMicViewModelImpl::kMicOn));
  Click(*vm, false);
  ASSERT_TRUE(StateReaches(*vm, CallMicViewModelImpl::kMicOff));

  ASSERT_TRUE(Legacy(LegacyMethods::Sync::kDisconnect));
  ASSERT_TRUE(LegacyStatusReaches(0));
  Connected("trace-mic-second");
  EXPECT_EQ(LogCount("[call mic vm] handle will connect event"), 1u);
  EXPECT_FALSE(MicOn());
  EXPECT_EQ(State(*vm), CallMicViewModelImpl::kMicOff);
  Release(vm);
}

}  // namespace
}  // namespace call_mic_view_model_impl_test
}  // namespace tv::Call
