// The call page's hang-up button over a live call: the legacy "kCall" on the
// real media service ends the call, the voice service's commands reach the
// button as voice events, and the typed "kCall" carries the toasts, the
// click's report and the request to leave the call screen.
#include "quenmark/models/call/call_hang_up_view_model_impl.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "quenmark/models/call/call_control_page_for_test.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_hang_up_view_model_impl_test {
namespace {

using std::chrono::milliseconds;
using test::BusinessReport;

struct HangUpProbe : CallHangUpViewModelImpl {
  using kevda::ViewModel::GetTypedState;
};

constexpr char kHangUpClick[] = "end";

class CallHangUpViewModelTest : public test::CallControlPageTest {
 protected:
  bool Enabled(HangUpProbe& vm) {
    return Value<bool>(vm, CallHangUpViewModelStub::kStateHaungUpEnable);
  }
  void HangUp(HangUpProbe& vm, int64_t type) {
    CallHangUpViewModelStub::HangUpArgs args;
    args.type = type;
    Act(vm, CallHangUpViewModelStub::kActionHangUp, std::move(args));
  }
  static std::vector<BusinessReport> HangUpClicks() {
    std::vector<BusinessReport> out;
    for (const BusinessReport& r : ReportsOf("OnPageClick")) {
      if (r.params.count("MV52") && r.params.at("MV52") == kHangUpClick)
        out.push_back(r);
    }
    return out;
  }
  size_t Disconnects() {
    return LogCount("invoke disconnect, disconect result");
  }
  size_t StopGenerates() { return LogCount("invoke stop generate"); }
  // The voice service sends a command of the call `trace` and the button
  // has heard it: the legacy model fires its voice events where it takes
  // the server's message, on the main looper.
  void ServerSaid(const std::string& intent,
                  const std::string& trace,
                  const std::string& extra = "") {
    const size_t before =
        LogCount("server message receive, intent = " + intent);
    ServerSends(intent, trace, extra);
    ASSERT_TRUE(
        LogReaches("server message receive, intent = " + intent, before + 1));
    RunMain();
  }
};

// A hang-up ends the call: the button turns enabled inside that call,
// through the disconnect event, and the click is reported with its type and
// the call's details. Before any call the disconnect is still asked for and
// the report still sent, with the empty details of no agent. Asking for the
// pre-hang-up content first changes none of it.
TEST_F(CallHangUpViewModelTest, AHangUpEndsTheCallAndIsReported) {
  struct Case {
    const char* what;
    bool call;
    bool pre_hang_up;
    int64_t type;
  };
  const Case cases[] = {
      {"before any call", false, false, 1},
      {"during a call", true, false, 2},
      {"after the pre-hang-up content", true, true, 3},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trace = "trace-hang-up-" + std::to_string(++run);
    const int64_t started_ms = util::time::GetTimestampMsec();
    if (c.call) {
      Connected(trace);
      SetAgent("agent-1");
      // Set as the main view model sets it when it connects.
      OnMain([&] {
        CallBizModelStub::SetCurrentCallTraceIdArgs args;
        args.trace_id = trace;
        CallBizModelProxy::Create()->SetCurrentCallTraceId(std::move(args));
      });
    }
    if (c.pre_hang_up) {
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kPlayPreHangupContent));
    }
    auto vm = Create<HangUpProbe>();
    EXPECT_FALSE(Enabled(*vm));
    const size_t disconnects = Disconnects();
    const size_t reports = HangUpClicks().size();
    bool enabled_before_report = false;
    OnMain([&] {
      CallHangUpViewModelStub::HangUpArgs args;
      args.type = c.type;
      vm->Handle(CallHangUpViewModelStub::kActionHangUp, std::move(args));
      enabled_before_report =
          vm->GetTypedState<bool>(CallHangUpViewModelStub::kStateHaungUpEnable)
              ->value();
    });
    EXPECT_TRUE(enabled_before_report);
    EXPECT_EQ(Disconnects(), disconnects + 1);
    EXPECT_TRUE(LegacyStatusReaches(0));
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return HangUpClicks().size() > reports; }, kWaitMs));
    const auto params = HangUpClicks().back().params;
    EXPECT_EQ(params.at("MV59"), std::to_string(c.type));
    EXPECT_EQ(params.at("MV60"), "0");
    EXPECT_EQ(params.at("MV71"), "chain");
    EXPECT_EQ(params.at("MV85"), "voice");
    EXPECT_EQ(params.at("MV86"), "rear");
    EXPECT_EQ(params.at("MV70"), "");
    const int64_t seconds = std::stoll(params.at("MV58"));
    if (c.call) {
      // Counted from the moment the trace id was set.
      EXPECT_GE(seconds, 0);
      EXPECT_LE(seconds, (util::time::GetTimestampMsec() - started_ms) / 1000);
      EXPECT_EQ(params.at("MV20"), "agent-1");
    } else {
      // No trace id yet: counted from 0.
      EXPECT_GE(seconds, started_ms / 1000);
      EXPECT_EQ(params.at("MV20"), "");
    }
    Release(vm);
  }
  EXPECT_EQ(LogCount("[call hang up vm] handle hang up, this = "), 3u);
}

// A service error of the voice service shows toast 15 at once and ends the
// call 2000 ms later, once per error; a button released before then ends
// nothing.
TEST_F(CallHangUpViewModelTest, AServiceErrorEndsTheCallTwoSecondsLater) {
  struct Case {
    const char* what;
    const char* intent;
    int errors;
    bool released;
  };
  const Case cases[] = {
      {"system busy", "net_response_system_busy_retry", 1, false},
      {"service unavailable", "serviceUnavailable", 1, false},
      {"two errors", "serviceUnavailable", 2, false},
      {"released before the disconnect", "net_response_system_busy_retry", 1,
       true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trace = "trace-service-error-" + std::to_string(++run);
    Connected(trace);
    auto vm = Create<HangUpProbe>();
    const size_t toasts = Toasts().size();
    const size_t disconnects = Disconnects();
    const size_t handled = LogCount("[call hang up vm] handle service error");
    {
      // The call's own timers stand still too; the steps stay short.
      base::threading::test::ManualClock clock;
      for (int i = 0; i < c.errors; ++i) {
        ServerSaid(c.intent, trace);
        clock.Advance(milliseconds(500));
      }
      ASSERT_EQ(LogCount("[call hang up vm] handle service error"),
                handled + c.errors);
      std::vector<int32_t> raised = Toasts();
      raised.erase(raised.begin(), raised.begin() + toasts);
      EXPECT_EQ(raised, std::vector<int32_t>(c.errors, 15));
      if (c.released)
        Release(vm);
      // The first error's disconnect is due 2000 ms after it.
      clock.Advance(milliseconds(2000 - 500 * c.errors - 1));
      RunMain();
      EXPECT_EQ(Disconnects(), disconnects);
      clock.Advance(milliseconds(1));
      RunMain();
      EXPECT_EQ(Disconnects(), disconnects + (c.released ? 0 : 1));
      clock.Advance(milliseconds(500 * c.errors));
      RunMain();
      EXPECT_EQ(Disconnects(), disconnects + (c.released ? 0 : c.errors));
    }
    if (c.released) {
      // The released button ended nothing: the call is still up (or, its
      // stream having been set back meanwhile, connecting again).
      EXPECT_NE(LegacyStatus(), 0) << log_.Text();
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kDisconnect));
    } else {
      EXPECT_TRUE(Enabled(*vm));
      Release(vm);
    }
    ASSERT_TRUE(LegacyStatusReaches(0));
  }
}

// A sensitive-content prompt stops the assistant's answer; about video it
// ends the call as well. Other voice events leave the call alone.
TEST_F(CallHangUpViewModelTest, APromptStopsTheAnswerAndVideoEndsTheCall) {
  struct Case {
    const char* what;
    const char* intent;
    std::string extra;
    bool stops;
    bool ends;
  };
  const Case cases[] = {
      {"voice activity", "vadStart", "", false, false},
      {"prompt without reason", "sensitvePrompt", "", true, false},
      {"prompt about text", "sensitvePrompt", R"(,"reason":"text")", true,
       false},
      {"prompt about video", "sensitvePrompt", R"(,"reason":"video")", true,
       true},
  };
  auto vm = Create<HangUpProbe>();
  const std::string trace = "trace-prompt";
  Connected(trace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t stops = StopGenerates();
    const size_t disconnects = Disconnects();
    ServerSaid(c.intent, trace, c.extra);
    EXPECT_EQ(StopGenerates(), stops + (c.stops ? 1 : 0));
    EXPECT_EQ(Disconnects(), disconnects + (c.ends ? 1 : 0));
    EXPECT_EQ(Enabled(*vm), c.ends);
  }
  EXPECT_TRUE(Toasts().empty());
  EXPECT_TRUE(LegacyStatusReaches(0));
  Release(vm);
}

// The typed "kCall" asking to leave the call screen enables the button at
// once, with the call still up; after release it no longer reaches it.
TEST_F(CallHangUpViewModelTest, LeavingTheCallScreenEnablesTheButton) {
  auto vm = Create<HangUpProbe>();
  auto other = Create<HangUpProbe>();
  Release(other);
  const size_t disconnects = Disconnects();
  OnMain([] { CallBizModelProxy::Create()->ExitCallUI({}); });
  EXPECT_TRUE(Enabled(*vm));
  EXPECT_EQ(Disconnects(), disconnects);
  EXPECT_EQ(LogCount("[call hang up vm] on exit call ui event, this = "), 1u);
  Release(vm);
}

}  // namespace
}  // namespace call_hang_up_view_model_impl_test
}  // namespace tv::Call
