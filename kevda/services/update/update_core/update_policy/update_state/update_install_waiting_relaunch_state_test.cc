// The waiting-for-relaunch state on the started runtime: the restart prompt
// and its answers, the try-later time, the automatic relaunch check driven
// by the remote switch and window text with a fake idle source, the
// count-down and what an agreement stores for the next start, and the
// withdrawal when the run is stopped.
#include "kevda/services/update/update_core/update_policy/update_state/update_install_waiting_relaunch_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager_peer_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_state/relaunch_states_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace {

namespace keys = UPDATE_CORE::zkv_keys;
namespace config = UPDATE_CORE::config_keys;
using base::variant::Variant;

constexpr char kStartCheck[] = "e#upgrade_start_auto_relaunch_check";
constexpr char kUserOperation[] = "e#upgrade_relaunch_user_operation";
constexpr char kAlertWait[] = "e#upgrade_silent_wnd_restart_alert_wait";
constexpr char kReportCode[] =
    "e#package_silent_upgrade_restart_alert#restart#click";
// One minute of idleness inside 1 to 6 o'clock; the fake hour is 3.
constexpr char kWindow[] = R"({"duration":1,"start_time":1,"end_time":6})";

class WaitingRelaunchStateTest : public RelaunchStatesTest {
 protected:
  void SetUp() override {
    RelaunchStatesTest::SetUp();
    // What the check flow stored from the last answer.
    OnMain(
        [] { UPDATE_CORE::WriteZkvValue(keys::kTryLaterAge, Variant(14400)); });
  }
  // The remote configuration of the automatic relaunch; a null value leaves
  // the key without a value.
  void Configure(const Variant& on,
                 const std::string& window,
                 int count_down = 9) {
    if (!on.IsNull())
      adapters_.config->Set(config::kAutoRelaunchSwitch, on);
    adapters_.config->Set(config::kAutoTimeConfigMap, Variant(window));
    adapters_.config->Set(config::kAutoRelaunchDuration, Variant(count_down));
  }
  bool WaitForCountDown(size_t shown = 1) {
    return RunUntil([&] {
      size_t n = 0;
      for (const std::string& call : delegate_.calls)
        n += call.rfind("before ", 0) == 0 ? 1 : 0;
      return n >= shown;
    });
  }
  static size_t Reports(const char* code) { return EventsOf(code).size(); }
  void Write(const char* key, const Variant& value) {
    OnMain([&] { UPDATE_CORE::WriteZkvValue(key, value); });
  }
  void Remove(const char* key) {
    OnMain([&] { UPDATE_CORE::UpdateZkvHelper::GetInstance()->Remove(key); });
  }
  int64_t StoredInt(const char* key) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvInt64(key); });
  }
  bool StoredBool(const char* key) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvBool(key); });
  }
  std::string LastHeard() {
    const std::vector<std::string> heard = Heard();
    return heard.empty() ? std::string() : heard.back();
  }
};

// Without the silent policy and the switch no idle check runs: the prompt
// alone decides. A refusal stores the try-later time and keeps waiting; an
// agreement stores only the report code and hands the information on.
TEST_F(WaitingRelaunchStateTest, WithoutTheAutoRelaunchThePromptAloneDecides) {
  const struct {
    const char* name;
    int policy;
    Variant on;
    const char* why;
  } cases[] = {
      // The switch keeps its value into the later cases.
      {"silent, switch absent", 4, Variant(), "auto relaunch ability is:0"},
      {"silent, switch off", 4, Variant(false), "auto relaunch ability is:0"},
      {"optional", 2, Variant(true),
       "not silent policy, no need check auto relaunch"},
      {"mandatory", 1, Variant(true),
       "not silent policy, no need check auto relaunch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.on, kWindow);
    Write(keys::kNewVersionFeatureInfo, Variant("left over"));
    const size_t why = log_.Count(c.why);
    const size_t reports = Reports(kAlertWait);
    ClearHeard();

    EnterWaiting(Info(c.policy, {{"show_restart_tips", Variant(true)}}));
    const std::string prompt = "complete " + std::to_string(c.policy) + " 1";
    // The status from the entry knows no update yet; then the prompt.
    EXPECT_EQ(Heard(), (std::vector<std::string>{"progress 3 100 1", prompt,
                                                 "progress 3 100 1"}));
    EXPECT_EQ(Stored(keys::kNewVersionFeatureInfo), "");
    EXPECT_EQ(log_.Count(c.why), why + 1);

    // Asked again for its status, the state repeats the prompt.
    // One task: the status and its read, with nothing of the main looper's
    // in between.
    const std::vector<std::string> again = FromMain([&] {
      delegate_.calls.clear();
      UPDATE_CORE::UpdateEventManager::GetInstance()->NotifyStateStatus();
      return delegate_.calls;
    });
    EXPECT_EQ(again, (std::vector<std::string>{prompt, "progress 3 100 1"}));

    const int64_t before = util::time::GetTimestamp();
    Answer(false);
    const int64_t after = util::time::GetTimestamp();
    const int64_t try_time = StoredInt(keys::kTryLaterTime);
    EXPECT_GE(try_time, before + 14400);
    EXPECT_LE(try_time, after + 14400);
    EXPECT_EQ(EventsOf(kUserOperation).back().params.at("MV501"), "0");
    ASSERT_EQ(Reports(kAlertWait), reports + 1);
    EXPECT_EQ(EventsOf(kAlertWait).back().params.at("MV501"), "2.1.0");
    EXPECT_EQ(log_.Count(c.why), why + 2) << "asked again after the refusal";
    EXPECT_EQ(NextEntered(), 0) << "a refusal never finishes the state";

    ClearHeard();
    Answer(true);
    EXPECT_EQ(EventsOf(kUserOperation).back().params.at("MV501"), "1");
    ASSERT_EQ(NextEntered(), 1);
    EXPECT_EQ(Stored(keys::kRestartReportCache), kReportCode);
    EXPECT_FALSE(StoredBool(keys::kAutoRelaunchFlag));
    EXPECT_EQ(Stored(keys::kNewVersionFeatureInfo), "");
    // The information handed on is the one received, with the answer.
    Variant want = Info(c.policy, {{"show_restart_tips", Variant(true)}});
    want.Set("user_confirmation", Variant(1));
    const Variant payload = FromMain([&] { return next_->payload; });
    EXPECT_EQ(payload, want) << payload.ToString();
    // Left through its result: nothing is withdrawn.
    EXPECT_TRUE(Heard().empty());
  }
  EXPECT_EQ(Reports(kStartCheck), 0u);
}

TEST_F(WaitingRelaunchStateTest, AMissingTryLaterAgeMeansNow) {
  Remove(keys::kTryLaterAge);
  EnterWaiting(Info(2));
  const int64_t before = util::time::GetTimestamp();
  Answer(false);
  const int64_t try_time = StoredInt(keys::kTryLaterTime);
  EXPECT_GE(try_time, before);
  EXPECT_LE(try_time, util::time::GetTimestamp());
}

// An idle minute inside the window brings the count-down of the configured
// length; agreeing then marks the automatic relaunch for the next start.
TEST_F(WaitingRelaunchStateTest, AgreeingDuringTheCountDownMarksTheRelaunch) {
  const struct {
    bool tips;
    const char* feature;
  } cases[] = {
      {true, R"({"policy":4,"version":"2.1.0","whole_version":"2.1.0.7",)"
             R"("brief_description":"brief","description":"what is new"})"},
      {false, ""},
  };
  Configure(Variant(true), kWindow, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tips);
    Remove(keys::kAutoRelaunchFlag);
    UPDATE_CORE::fake_idle::ResetFakeUserIdle();
    ClearHeard();
    EnterWaiting(Info(4, {{"show_restart_tips", Variant(c.tips)}}));
    ASSERT_TRUE(WaitForCountDown());
    EXPECT_EQ(LastHeard(), "before 9");
    // The count ran over a minute of reads of the idle source.
    EXPECT_GE(UPDATE_CORE::fake_idle::g_reads.load(), 60);
    Answer(true);
    ASSERT_EQ(NextEntered(), 1);
    EXPECT_TRUE(StoredBool(keys::kAutoRelaunchFlag));
    const std::string feature = Stored(keys::kNewVersionFeatureInfo);
    if (c.tips)
      EXPECT_EQ(base::json::JsonStrToVariant(feature),
                base::json::JsonStrToVariant(c.feature))
          << feature;
    else
      EXPECT_EQ(feature, "");
    EXPECT_EQ(Stored(keys::kRestartReportCache), kReportCode);
  }
  EXPECT_EQ(log_.Count("auto relaunch show tips is false, no need save new "
                       "version feature"),
            1u);
  EXPECT_EQ(Reports(kStartCheck), 2u);
}

// A refusal of the count-down starts a new idle check; the visit stays one
// of the count-down, so a later agreement still marks the relaunch.
TEST_F(WaitingRelaunchStateTest, RefusingTheCountDownWatchesForTheNextIdle) {
  Configure(Variant(true), kWindow, 9);
  EnterWaiting(Info(4));
  ASSERT_TRUE(WaitForCountDown());
  Answer(false);
  EXPECT_GT(StoredInt(keys::kTryLaterTime), 0);
  EXPECT_EQ(Reports(kStartCheck), 2u);
  EXPECT_EQ(NextEntered(), 0);
  // The new check shows the count-down again after another idle minute.
  ASSERT_TRUE(WaitForCountDown(2));

  Answer(false);
  EXPECT_EQ(Reports(kStartCheck), 3u);
  // Agreeing to the plain prompt before the next count-down.
  Answer(true);
  ASSERT_EQ(NextEntered(), 1);
  EXPECT_TRUE(StoredBool(keys::kAutoRelaunchFlag));
  // The check that ran when the state was left is gone with it.
  const int reads = UPDATE_CORE::fake_idle::g_reads;
  RunFor(200);
  EXPECT_EQ(UPDATE_CORE::fake_idle::g_reads.load(), reads);
  EXPECT_EQ(LastHeard(), "before 9");
}

// A window text that never opens, or a window that closes before the idle
// time ran out: no count-down, and the prompt still decides.
TEST_F(WaitingRelaunchStateTest, NoCountDownWithoutAnIdleTimeInTheWindow) {
  const struct {
    const char* name;
    const char* window;
    int closes_after_reads;
  } cases[] = {
      {"empty text", "", 0},
      {"not JSON", "every night", 0},
      {"no hours", R"({"duration":1})", 0},
      {"equal hours", R"({"duration":1,"start_time":5,"end_time":5})", 0},
      {"hour above 23", R"({"duration":1,"start_time":1,"end_time":24})", 0},
      {"outside the window", R"({"duration":1,"start_time":10,"end_time":12})",
       0},
      {"window closes first", R"({"duration":10,"start_time":1,"end_time":6})",
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(Variant(true), c.window);
    UPDATE_CORE::fake_idle::ResetFakeUserIdle();
    Remove(keys::kAutoRelaunchFlag);
    const size_t checks = Reports(kStartCheck);
    ClearHeard();
    EnterWaiting(Info(4));
    EXPECT_EQ(Reports(kStartCheck), checks + 1);
    // Well past the minute the window would need.
    RunFor(400, c.closes_after_reads);
    for (const std::string& call : Heard())
      EXPECT_NE(call.rfind("before ", 0), 0u) << call;
    if (c.closes_after_reads) {
      // The answer false stopped the watching.
      EXPECT_LT(UPDATE_CORE::fake_idle::g_reads.load(),
                c.closes_after_reads + 10);
    }
    Answer(true);
    ASSERT_EQ(NextEntered(), 1);
    EXPECT_FALSE(StoredBool(keys::kAutoRelaunchFlag));
  }
}

TEST_F(WaitingRelaunchStateTest, TwoAgreementsFinishOnce) {
  EnterWaiting(Info(4));
  // Both in one task: the first agreement's work cannot run in between.
  bool first = false, second = false;
  OnMain([&] {
    first = delegate_.Answer(true);
    second = delegate_.Answer(true);
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  RunMain();
  EXPECT_EQ(NextEntered(), 1);
  EXPECT_EQ(EventsOf(kUserOperation).size(), 2u);
}

// Stopping the run withdraws the prompt (unless there was no update), ends
// the idle check, and later answers no longer reach the state.
TEST_F(WaitingRelaunchStateTest, StoppingTheRunWithdrawsThePrompt) {
  const struct {
    int policy;
    std::vector<std::string> heard;
  } cases[] = {{4, {"complete 4 6"}}, {2, {"complete 2 6"}}, {0, {}}};
  Configure(Variant(true), R"({"duration":10,"start_time":1,"end_time":6})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    UPDATE_CORE::fake_idle::ResetFakeUserIdle();
    Remove(keys::kRestartReportCache);
    EnterWaiting(Info(c.policy));
    if (c.policy == 0) {
      // No update to name: only the progress.
      EXPECT_EQ(LastHeard(), "progress 3 100 1");
    }
    RunFor(20);
    // The stop and what it withdrew in one task: the idle check cannot tick
    // in between.
    size_t observers = 0, observers_after = 0;
    const std::vector<std::string> heard = FromMain([&] {
      auto* events = UPDATE_CORE::UpdateEventManager::GetInstance();
      delegate_.calls.clear();
      observers =
          UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(*events);
      machine_->Stop(nullptr);
      observers_after =
          UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(*events);
      return delegate_.calls;
    });
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(observers_after, observers - 1);
    const int reads = UPDATE_CORE::fake_idle::g_reads;
    RunFor(50);
    EXPECT_EQ(UPDATE_CORE::fake_idle::g_reads.load(), reads);
    Answer(true);
    EXPECT_FALSE(Has(keys::kRestartReportCache));
    EXPECT_EQ(NextEntered(), 0);
  }
}

}  // namespace
}  // namespace kevda::test
