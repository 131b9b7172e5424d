// The install state in running policies (scripted states in the other
// rows), installing real signed packages into temporary updatable
// installations with the real installer operation: what the delegate
// hears, what "update_db" keeps, the reports, and where the run goes.
#include "kevda/services/update/update_core/update_policy/update_state/update_install_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/services/update/recording_update_delegate_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_install_fixture_for_test.h"
#include "kevda/services/update/update_core/update_policy/scripted_update_state_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_install_state_peer_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_state_rows_peer_for_test.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace {

namespace keys = UPDATE_CORE::zkv_keys;
using base::variant::Variant;
using UPDATE_CORE::UpdateInfo;
using UPDATE_CORE::UpdatePolicy;

// Scripts that carry a run into the install state.
const std::map<unsigned, unsigned> kAskedToInstall = {{102, 0},
                                                      {101, 0},
                                                      {125, 0}};
const std::map<unsigned, unsigned> kSilentToInstall = {{102, 0}, {101, 0}};

class UpdateInstallStateTest : public UpdateInstallTest {
 protected:
  UpdateInstallStateTest() { update_delegate_ = &delegate_; }

  void SetUp() override {
    UpdateInstallTest::SetUp();
    UPDATE_CORE::UpdateInstallStateTestPeer::SetStartDelayMs(20);
    OnMain([&] {
      states_ = std::make_unique<ScopedScriptedUpdateStates>();
      // The install row keeps its real state.
      UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(UPDATE_CORE::kStateInstall,
                                                     nullptr);
    });
  }
  void TearDown() override {
    OnMain([&] {
      policy_.reset();
      states_.reset();
    });
    UPDATE_CORE::UpdateInstallStateTestPeer::SetStartDelayMs(0);
    UpdateInstallTest::TearDown();
  }

  // Starts a policy for `info`, its other states finishing as `script`
  // says, and runs until the install state is current. An install that
  // fails at its start leaves that state after the start delay alone, which
  // a loaded machine's polls can miss: with `or_failed`, the failed state it
  // leads to counts too.
  void Run(const UpdateInfo& info,
           const std::map<unsigned, unsigned>& script,
           bool or_failed = false) {
    bool started = false;
    OnMain([&] {
      delegate_.calls.clear();
      states_->script = script;
      policy_ = UpdatePolicy::Create(info);
      started = policy_->Start();
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(RunUntil([&] {
      const int32_t state = policy_->current_state();
      return state == UPDATE_CORE::kPolicyStateInstalling ||
             (or_failed && state == UPDATE_CORE::kPolicyStateInstallFailed);
    }));
  }

  // The progress lines the delegate heard; read on the main looper (at
  // once inside RunUntil), as the rest below.
  std::vector<std::string> Progress() {
    return FromMain([&] {
      std::vector<std::string> lines;
      for (const std::string& call : delegate_.calls) {
        if (call.rfind("progress ", 0) == 0)
          lines.push_back(call);
      }
      return lines;
    });
  }
  size_t Heard(const std::string& call) {
    return FromMain([&] {
      return static_cast<size_t>(
          std::count(delegate_.calls.begin(), delegate_.calls.end(), call));
    });
  }
  std::vector<std::string> AllHeard() {
    return FromMain([&] { return delegate_.calls; });
  }
  int32_t PolicyState() {
    return FromMain([&] { return policy_->current_state(); });
  }
  bool PolicyRunning() {
    return FromMain([&] { return policy_->IsRunning(); });
  }
  void FreePolicy() {
    OnMain([&] { policy_.reset(); });
  }
  static std::string StoredString(const char* key) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvString(key); });
  }
  static int64_t StoredInt(const char* key, int64_t absent) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvInt64(key, absent); });
  }
  static bool Has(const char* key) {
    return FromMain(
        [&] { return UPDATE_CORE::UpdateZkvHelper::GetInstance()->Has(key); });
  }

  RecordingUpdateDelegate delegate_;
  std::unique_ptr<ScopedScriptedUpdateStates> states_;
  std::unique_ptr<UpdatePolicy> policy_;
};

TEST_F(UpdateInstallStateTest, AcceptedInstallRelaunchesAndEndsWithZero) {
  struct Case {
    const char* name;
    int policy;
  } cases[] = {{"optional", 2}, {"mandatory", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation();
    OnMain([] {
      UPDATE_CORE::UpdateZkvHelper::GetInstance()->Remove(
          keys::kDeltaApplyAbility);
      // The answer arrived and the package was downloaded earlier.
      UPDATE_REPORT::RecordUpdateInfoTime(kInstallTestVersion);
      const int64_t now = util::time::GetTimestamp();
      UPDATE_CORE::WriteZkvValue(keys::kInfoTime, Variant(now - 100));
      UPDATE_CORE::WriteZkvValue(keys::kDownloadTime, Variant(now - 40));
    });
    const size_t timed = EventsOf("e#package_upgrade_time_using_info").size();
    UpdateInfo info = Package();
    info.Set("upgrade_policy", Variant(c.policy));
    Run(info, kAskedToInstall);
    // Entered: the install is announced at 0 and its version kept.
    ASSERT_FALSE(Progress().empty());
    EXPECT_EQ(Progress().front(), "progress 4 0 3");
    EXPECT_EQ(StoredString(keys::kLastUpgradeVersionForReport),
              kInstallTestVersion);
    ASSERT_TRUE(RunUntil([&] { return TerminateCalls() > 0; }));
    RunFor(100);
    EXPECT_EQ(Terminated().load(), 0);
    EXPECT_EQ(TerminateCalls().load(), 1);
    EXPECT_EQ(Current(), "versions/2.1.0");
    EXPECT_TRUE(std::filesystem::exists(marker_)) << "not relaunched";
    // The relaunch ends the process: no result reaches the state, which
    // stays current and keeps no outcome.
    EXPECT_EQ(PolicyState(), UPDATE_CORE::kPolicyStateInstalling);
    for (const std::string& call : AllHeard())
      EXPECT_EQ(call.rfind("complete", 0), std::string::npos) << call;
    EXPECT_FALSE(Has(keys::kDeltaApplyAbility));
    const auto installs = EventsOf("e#upgrade_install");
    ASSERT_FALSE(installs.empty());
    EXPECT_EQ(installs.back().params.at("MV502"), std::to_string(c.policy));
    EXPECT_EQ(installs.back().params.at("MV504"), kInstallTestVersion);
    EXPECT_EQ(EventsOf("e#package_upgrade_time_using_info").size(), timed + 1);
    FreePolicy();
    RunMain();
  }
}

TEST_F(UpdateInstallStateTest, FailedInstallKeepsTheOutcomeAndGoesOn) {
  struct Case {
    const char* name;
    int policy;
    std::function<void(UpdateInfo&, UpdateInstallStateTest*)> change;
    // The description the outcome carries.
    std::string description;
  };
  const Case cases[] = {
      {"package missing", 2,
       [](UpdateInfo& info, auto*) {
         info.Set("package_path", Variant(std::string("/nope.zip")));
       },
       UPDATE_CORE::kInstallerMissingText},
      {"installation not writable", 2,
       [](UpdateInfo&, UpdateInstallStateTest* t) {
         t->MakeInstallationNotWritable();
       },
       UPDATE_CORE::kNotWritableText},
      {"not writable, mandatory", 1,
       [](UpdateInfo&, UpdateInstallStateTest* t) {
         t->MakeInstallationNotWritable();
       },
       UPDATE_CORE::kNotWritableText},
      {"signed for another version", 2,
       [](UpdateInfo& info, UpdateInstallStateTest* t) {
         info.Set("signature", t->Package("2.0.9").GetString("signature"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation();
    UpdateInfo info = Package();
    info.Set("upgrade_policy", Variant(c.policy));
    c.change(info, this);
    Run(info, kAskedToInstall, /*or_failed=*/true);
    // The install-failed state rests in the script.
    ASSERT_TRUE(RunUntil([&] {
      return policy_->current_state() == UPDATE_CORE::kPolicyStateInstallFailed;
    }));
    const std::string complete = "complete " + std::to_string(c.policy) + " 3";
    EXPECT_EQ(Heard(complete), 1u);
    ASSERT_FALSE(Progress().empty());
    // The last word on progress is the failure, at the value reached.
    const std::string last = Progress().back();
    EXPECT_EQ(last.rfind("progress 4 ", 0), 0u) << last;
    EXPECT_EQ(last.substr(last.size() - 2), " 2") << last;
    EXPECT_EQ(StoredInt(keys::kDeltaApplyAbility, -1), 0);
    const std::string stored = StoredString(keys::kLastInstallResult);
    Variant record = base::json::JsonStrToVariant(stored);
    ASSERT_TRUE(record.IsMap()) << stored;
    EXPECT_EQ(record.GetString("result"), "failed");
    EXPECT_EQ(record.GetString("update_version"), kInstallTestVersion);
    EXPECT_EQ(record.GetString("policy"), std::to_string(c.policy));
    const std::string description = record.GetString("error_description");
    if (c.description.empty()) {
      EXPECT_NE(description.find("2.0.9"), std::string::npos) << description;
    } else {
      EXPECT_EQ(description, c.description);
    }
    RunMain();
    const auto results = EventsOf("e#upgrade_app_install_result");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().params.at("MV501"), "failed");
    EXPECT_EQ(results.back().params.at("MV507"), description);
    // The application runs on, as it was.
    EXPECT_EQ(TerminateCalls().load(), 0);
    EXPECT_TRUE(PolicyRunning());
    FreePolicy();
    RunMain();
  }
  EXPECT_EQ(Current(), "versions/2.0.0");
}

TEST_F(UpdateInstallStateTest, SilentInstallIsNotAnnouncedAtTheNextStart) {
  struct Case {
    const char* name;
    std::string signed_version;
    bool success;
    int32_t next_state;
  } cases[] = {
      {"success", kInstallTestVersion, true,
       UPDATE_CORE::kPolicyStateWaitingRelaunch},
      {"failure", "2.0.9", false, UPDATE_CORE::kPolicyStateInstallFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation();
    UPDATE_CORE::UpgradeHelperLock::Keep(-1);
    OnMain([] {
      UPDATE_CORE::WriteZkvValue(keys::kLastInstallResult,
                                 Variant(std::string("earlier")));
    });
    UpdateInfo info = Package(c.signed_version);
    info.Set("upgrade_policy", Variant(4));
    Run(info, kSilentToInstall);
    ASSERT_TRUE(
        RunUntil([&] { return policy_->current_state() == c.next_state; }));
    EXPECT_EQ(Heard(c.success ? "complete 4 1" : "complete 4 3"), 1u);
    const std::vector<std::string> progress = Progress();
    ASSERT_GE(progress.size(), 2u);
    for (const std::string& line : progress)
      EXPECT_EQ(line.rfind("progress 2 ", 0), 0u) << line;
    EXPECT_EQ(progress.back().substr(progress.back().size() - 2),
              c.success ? " 1" : " 2");
    EXPECT_EQ(StoredInt(keys::kDeltaApplyAbility, -1), c.success ? 1 : 0);
    EXPECT_EQ(StoredString(keys::kLastInstallResult), "earlier");
    EXPECT_EQ(Current(), c.success ? "versions/2.1.0" : "versions/2.0.0");
    EXPECT_EQ(TerminateCalls().load(), 0);
    FreePolicy();
    RunMain();
  }
}

TEST_F(UpdateInstallStateTest, ProgressReachesTheDelegateAndIsRepeatedOnAsk) {
  // Package type 1: installed, the application runs on, no result comes.
  UpdateInfo info = Package();
  info.Set("package_type", Variant(1));
  Run(info, kAskedToInstall);
  ASSERT_TRUE(RunUntil([&] { return Heard("progress 4 99 3") > 0; }));
  // The progress is timed and rests at 99 until the install ends, which
  // on a loaded machine can come later.
  ASSERT_TRUE(RunUntil([&] { return Current() == "versions/2.1.0"; }));
  int before = 0;
  for (const std::string& line : Progress()) {
    const int value = std::stoi(line.substr(line.find(' ', 9) + 1));
    EXPECT_EQ(line.rfind("progress 4 ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " 3") << line;
    EXPECT_GE(value, before) << line;
    before = value;
  }
  // Asked again, the state repeats the value it last had.
  // One task: the status and its read, with nothing of the main looper's in
  // between.
  const std::string last = FromMain([&] {
    UPDATE_CORE::UpdateEventManager::GetInstance()->NotifyStateStatus();
    return delegate_.calls.back();
  });
  EXPECT_EQ(last, "progress 4 99 3");
  EXPECT_EQ(TerminateCalls().load(), 0);
}

TEST_F(UpdateInstallStateTest, AStoppedRunInstallsAndStoresNothing) {
  // Stopped during the pause before the start, the state kept alive: the
  // installer never runs.
  std::shared_ptr<UPDATE_CORE::UpdateInstallState> kept;
  OnMain([&] {
    UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(
        UPDATE_CORE::kStateInstall,
        [&kept](unsigned id, const std::string& name) {
          kept = std::make_shared<UPDATE_CORE::UpdateInstallState>(id, name);
          return kept;
        });
  });
  UPDATE_CORE::UpdateInstallStateTestPeer::SetStartDelayMs(300);
  Run(Package(), kAskedToInstall);
  // The cancel and the read in one task.
  const bool running = FromMain([&] {
    kept->Cancel();
    return policy_->IsRunning();
  });
  EXPECT_FALSE(running);
  RunFor(500);
  EXPECT_EQ(log_.Count("Start to install package, path:"), 0u);
  EXPECT_EQ(Current(), "versions/2.0.0");
  OnMain([&] {
    UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(UPDATE_CORE::kStateInstall,
                                                   nullptr);
    // The state goes with the policy that holds it, on the main looper.
    kept.reset();
  });

  // Stopped while the worker unpacks: the progress stops at once, the
  // install finishes unheard, nothing relaunches and no outcome is kept.
  UPDATE_CORE::UpdateInstallStateTestPeer::SetStartDelayMs(20);
  // Each unpacked entry waits (at most 5 s) until the case opens the gate;
  // once open it stays open.
  std::binary_semaphore release{0};
  UPDATE_CORE::InstallSettings env = env_;
  env.on_entry_unpacked = [&release](size_t) {
    if (release.try_acquire_for(std::chrono::seconds(5)))
      release.release();
  };
  UseInstallSettings(env);
  Run(Package(), kAskedToInstall);
  ASSERT_TRUE(RunUntil([&] { return Progress().size() >= 3; }));
  OnMain([&] { policy_->Abort(); });
  RunMain();
  const size_t heard = AllHeard().size();
  release.release();
  RunFor(500);
  EXPECT_EQ(AllHeard().size(), heard);
  EXPECT_EQ(TerminateCalls().load(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_FALSE(Has(keys::kDeltaApplyAbility));
  EXPECT_EQ(StoredString(keys::kLastInstallResult), "");
}

}  // namespace
}  // namespace kevda::test
