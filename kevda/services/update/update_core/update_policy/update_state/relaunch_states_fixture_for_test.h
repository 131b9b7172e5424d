// Tests only: the last states of an install run on the started runtime of
// the update tests. "update_db" is open, the delegate records every event,
// the process's end goes to the runtime's terminate slot (recorded, nothing
// exits), the running program lies in an updatable installation of the
// test's whose installed version is a script that writes its process id and
// arguments to a marker file, and the automatic relaunch check reads the
// fake idle source with a 2 ms tick and no random extra.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/statemachine/state_machine.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/update/recording_update_delegate_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager_peer_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_operation/auto_relaunch_timing_peer_for_test.h"
#include "kevda/services/update/update_core/update_operation/fake_user_idle_for_test.h"
#include "kevda/services/update/update_core/update_operation/upgrade_check_auto_relaunch_operation.h"
#include "kevda/services/update/update_core/update_policy/scripted_update_state_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/update_policy/update_state_factory.h"
#include "kevda/services/update/update_core/update_policy/update_state_rows_peer_for_test.h"
#include "kevda/services/update/update_test_fixture_for_test.h"
#include "kevda/services/update/update_util.h"

namespace kevda::test {

// Records what reaches it: how often it was entered and the last payload.
class CapturingUpdateState : public UPDATE_CORE::UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;
  void StartWork(std::shared_ptr<void>&& data) override {
    ++entered;
    payload = *std::static_pointer_cast<base::variant::Variant>(data);
  }
  int entered = 0;
  base::variant::Variant payload;
};

// The main looper runs on a thread of its own, as in production: the
// states, the machine, the policy and the stored values are made, driven,
// read and freed there. The delegate and the capturing state are written
// there (the idle check keeps ticking on it), so the cases read them there
// too.
class RelaunchStatesTest : public UpdateTest {
 protected:
  static constexpr uint64_t kTickMs = 2;

  RelaunchStatesTest() : UpdateTest() {}

  void SetUp() override {
    MutableRuntimeHooks().terminate_process = [](int code) {
      Terminated().push_back(code);
    };
    Terminated().clear();
    UpdateTest::SetUp();
    auto config = Config(&delegate_);
    config.program_path = [this] { return program_path_; };
    ASSERT_TRUE(FromMain([&] { return Entry()->Init(config); }));
    root_ = log_.temp().Path("install");
    marker_ = log_.temp().Path("relaunched");
    PrepareInstallation();
    UPDATE_CORE::fake_idle::ResetFakeUserIdle();
    MutableRuntimeHooks().user_idle_ms = &UPDATE_CORE::fake_idle::FakeIdle;
    UPDATE_CORE::AutoRelaunchTimingTestPeer::Set(
        kTickMs, 0, &UPDATE_CORE::fake_idle::TestHour);
  }

  void TearDown() override {
    OnMain([&] {
      machine_.reset();
      policy_.reset();
      states_.reset();
    });
    RunMain();
    ReapRelaunched();
    UPDATE_CORE::AutoRelaunchTimingTestPeer::Set(
        UPDATE_CORE::kAutoRelaunchTickMs,
        UPDATE_CORE::kAutoRelaunchMaxExtraSeconds, nullptr);
    MutableRuntimeHooks().user_idle_ms = nullptr;
    UpdateTest::TearDown();
    MutableRuntimeHooks().terminate_process = nullptr;
  }

  // The running 2.0.0 and the installed 2.1.0, which has not run yet.
  void PrepareInstallation() {
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/versions/2.0.0/bin");
    fs::create_directories(root_ + "/versions/2.1.0/bin");
    std::ofstream(root_ + "/versions/2.0.0/bin/tavelin") << "old";
    std::ofstream(Installed())
        << "#!/bin/sh\necho \"$$ $@\" > " << marker_ << ".tmp && mv " << marker_
        << ".tmp " << marker_ << "\n";
    fs::permissions(Installed(), fs::perms::owner_all);
    if (!fs::is_symlink(root_ + "/current"))
      fs::create_symlink("versions/2.1.0", root_ + "/current");
    fs::remove(marker_);
    program_path_ = root_ + "/versions/2.0.0/bin/tavelin";
  }

  static std::vector<int>& Terminated() {
    static std::vector<int> codes;
    return codes;
  }

  std::string Installed() const {
    return root_ + "/versions/2.1.0/bin/tavelin";
  }

  // An installed update of 2.1.0 with `policy`; `extra` members added.
  static base::variant::Variant Info(
      int policy,
      const std::map<std::string, base::variant::Variant>& extra = {}) {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["upgrade_policy"] = policy;
    info["version"] = std::string("2.1.0");
    info["whole_version"] = std::string("2.1.0.7");
    info["brief_description"] = std::string("brief");
    info["description"] = std::string("what is new");
    info["report_id"] = std::string("rid");
    for (const auto& [key, value] : extra)
      info.Set(key, value);
    return info;
  }

  // A machine of the waiting-for-relaunch state (from its factory row) that
  // goes on to `next_` on result 0, started with `info`.
  void EnterWaiting(const base::variant::Variant& info) {
    bool made = false;
    OnMain([&] {
      waiting_ =
          UPDATE_CORE::CreateUpdateState(UPDATE_CORE::kStateWaitingRelaunch);
      made = waiting_ != nullptr;
      if (!made)
        return;
      next_ = std::make_shared<CapturingUpdateState>(900, "next");
      machine_ =
          base::statemachine::CreateStateMachine("waiting", nullptr, true);
      machine_->AddTransition(waiting_, 0, next_);
      machine_->SetInitialState(waiting_);
      machine_->Start(std::make_shared<base::variant::Variant>(info));
    });
    ASSERT_TRUE(made);
    RunMain();
  }

  // A silent run whose announce, prepare and install states succeed at once
  // and whose two last states come from their own factory rows.
  void RunSilent(const base::variant::Variant& info) {
    bool started = false;
    OnMain([&] {
      // The rows of a scripted set are restored when it goes: before the
      // new one fills them.
      states_.reset();
      states_ = std::make_unique<ScopedScriptedUpdateStates>();
      states_->script = {{UPDATE_CORE::kStateDisplayUpgradeInfo, 0},
                         {UPDATE_CORE::kStatePrepareWork, 0},
                         {UPDATE_CORE::kStateInstall, 0}};
      UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(
          UPDATE_CORE::kStateWaitingRelaunch, nullptr);
      UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(
          UPDATE_CORE::kStateRelaunch, nullptr);
      policy_ =
          UPDATE_CORE::UpdatePolicy::Create(UPDATE_CORE::UpdateInfo(info));
      started = policy_->Start();
    });
    ASSERT_TRUE(started);
    RunMain();
  }

  // Answers the last question as the user and lets the answer work.
  void Answer(bool accepted) {
    ASSERT_TRUE(FromMain([&] { return delegate_.Answer(accepted); }));
    RunMain();
  }
  // What the delegate heard so far.
  std::vector<std::string> Heard() {
    return FromMain([&] { return delegate_.calls; });
  }
  void ClearHeard() {
    OnMain([&] { delegate_.calls.clear(); });
  }
  int NextEntered() {
    return FromMain([&] { return next_->entered; });
  }
  int PolicyState() {
    return FromMain([&] { return policy_->current_state(); });
  }
  size_t Observers() {
    return FromMain([] {
      return UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(
          *UPDATE_CORE::UpdateEventManager::GetInstance());
    });
  }

  // Runs the loopers through `ms` of their time, 5 ms at a step:
  // every timer due by then runs, with what it posts. With
  // `closes_after_reads`, the fake hour leaves every test window (7) once
  // the idle source has been read that often.
  void RunFor(int ms, int closes_after_reads = 0) {
    {
      base::threading::test::ManualClock clock;
      for (int passed = 0; passed < ms; passed += 5) {
        if (closes_after_reads > 0 &&
            UPDATE_CORE::fake_idle::g_reads >= closes_after_reads)
          UPDATE_CORE::fake_idle::g_hour = 7;
        clock.Advance(std::chrono::milliseconds(std::min(5, ms - passed)));
      }
    }
    RunMain();
  }

  // The arguments the installed version was started with, once it wrote
  // them; empty after five seconds.
  std::string RelaunchedWith() {
    std::string line;
    base::threading::test::WaitUntil(
        [&] {
          std::ifstream in(marker_);
          return static_cast<bool>(std::getline(in, line));
        },
        5000);
    std::istringstream fields(line);
    fields >> relaunched_pid_;
    std::string args;
    std::getline(fields, args);
    return args;
  }

  void ReapRelaunched() {
    if (relaunched_pid_ > 0)
      ::waitpid(relaunched_pid_, nullptr, 0);
    relaunched_pid_ = 0;
  }

  std::string Stored(const char* key) {
    return FromMain(
        [&] { return UPDATE_CORE::ReadZkvString(key, "<absent>"); });
  }
  bool Has(const char* key) {
    return FromMain(
        [&] { return UPDATE_CORE::UpdateZkvHelper::GetInstance()->Has(key); });
  }

  RecordingUpdateDelegate delegate_;
  std::string root_, marker_;
  // The program the update component sees itself run as (empty: this
  // process's own).
  std::string program_path_;
  pid_t relaunched_pid_ = 0;
  std::shared_ptr<UPDATE_CORE::UpdateStateBase> waiting_;
  std::shared_ptr<CapturingUpdateState> next_;
  std::unique_ptr<base::statemachine::StateMachine> machine_;
  std::unique_ptr<ScopedScriptedUpdateStates> states_;
  std::unique_ptr<UPDATE_CORE::UpdatePolicy> policy_;
};

}  // namespace kevda::test
