// Reports as the reporter receives them, the event manager's delegate calls
// and fan-outs, and the state base's confirmation carried between states of
// a real state machine.
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/statemachine/state_machine.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager_peer_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"
#include "kevda/services/update/update_test_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace update_events_test {
namespace {

namespace keys = UPDATE_CORE::zkv_keys;
using base::variant::Variant;
using UPDATE_CORE::Update;
using UPDATE_CORE::UpdateEventManager;
using UPDATE_CORE::UpdateInfo;
using Params = std::unordered_map<std::string, std::string>;

UpdateInfo Info(bool with_from) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("version", Variant("2.1"));
  payload.Set("upgrade_policy", Variant(4));
  payload.Set("package_type", Variant(3));
  payload.Set("report_id", Variant("rid"));
  if (with_from)
    payload.Set("from_where", Variant(1u));
  return UpdateInfo(payload);
}

class RecordingDelegate;
class Observer;

// The reporter, the event manager and the state machines live on the main
// looper, which runs on a thread of its own as in production: the cases act
// there, in one task where nothing posted may run between two steps, and
// read what was heard there.
class UpdateEventsTest : public UpdateTest {
 protected:
  UpdateEventsTest() : UpdateTest() {}

  void SetUp() override {
    UpdateTest::SetUp();
    ASSERT_TRUE(UPDATE_CORE::UpdateZkvHelper::GetInstance()->Init(
        DataPath() + "/update_db"));
  }
  Params Only(const std::string& code) {
    RunMain();
    std::vector<ReportedEvent> events = EventsOf(code);
    EXPECT_EQ(events.size(), 1u) << code;
    return events.empty() ? Params() : events[0].params;
  }
  // The first part of EventsGoToTheCurrentDelegateAndAnswersToObservers, on
  // the main looper; leaves the observers still held in `a`, `c` and `d`.
  void DelegatesAndObservers(UPDATE_CORE::UpdateEventManager* manager,
                             RecordingDelegate& first,
                             RecordingDelegate& second,
                             std::vector<std::string>& heard,
                             std::shared_ptr<Observer>& a,
                             std::shared_ptr<Observer>& c,
                             std::shared_ptr<Observer>& d);

  size_t observers_before_ = 0;
};

TEST_F(UpdateEventsTest, EachReportCarriesItsParameters) {
  using namespace UPDATE_REPORT;
  const UpdateInfo info = Info(true);
  const UpdateInfo no_from = Info(false);
  struct Case {
    std::function<void()> send;
    const char* code;
    Params params;
  } cases[] = {
      {[] { ReportCheckUpdate(Update::kCheckFromPage); },
       "e#upgrade_check_update",
       {{"MV501", "1"}}},
      {[] { ReportCheckUpdateResult(Update::kCheckFromMenu, 0, false); },
       "e#upgrade_check_update_result",
       {{"MV501", "3"}, {"MV502", "failed"}, {"MV503", "0"}}},
      {[&] { ReportCreatePolicy(info); },
       "e#upgrade_create_policy",
       {{"MV501", "2.1"}, {"MV502", "4"}}},
      {[&] { ReportCheckCanUseDownloadedPackage(no_from, true); },
       "e#upgrade_check_can_use_downloaded_package_in_pre_work",
       {{"MV501", "3"},
        {"MV502", "4"},
        {"MV503", "-1"},
        {"MV504", "1"},
        {"MV505", "2.1"},
        {"MV506", "rid"}}},
      {[&] { ReportDownloadStart(18446744073709551615u, 3, info); },
       "e#upgrade_download_start",
       {{"MV501", "1"},
        {"MV502", "2.1"},
        {"MV503", "rid"},
        {"MV504", "4"},
        {"MV505", "3"},
        {"MV506", "18446744073709551615"}}},
      {[] { ReportDownloadStop(1, 2, 4, "rid"); },
       "e#upgrade_download_stop",
       {{"MV501", "1"}, {"MV502", "4"}, {"MV503", "2"}, {"MV504", "rid"}}},
      {[] {
         ReportDownloadPackageResult(true, 0, 10, 1500, 3, "2.1", 1, 4, "rid");
       },
       "e#upgrade_download_package_result",
       {{"MV501", "success"},
        {"MV502", "0"},
        {"MV503", "3"},
        {"MV504", "1500"},
        {"MV505", "10"},
        {"MV506", "4"},
        {"MV507", "1"},
        {"MV508", "rid"},
        {"MV509", "2.1"}}},
      {[] { ReportInstallPackage(true, 9, 4, false, -5, "rid"); },
       "e#package_upgrade_install_package",
       {{"MV501", "0"},
        {"MV502", "1"},
        {"MV503", "0"},
        {"MV504", "4"},
        {"MV505", "rid"},
        {"MV506", "-5"}}},
      {[&] { ReportInstall(info); },
       "e#upgrade_install",
       {{"MV501", "3"},
        {"MV502", "4"},
        {"MV503", "1"},
        {"MV504", "2.1"},
        {"MV505", "rid"}}},
      {[&] { ReportAppInstallResult(false, "why", info); },
       "e#upgrade_app_install_result",
       {{"MV501", "failed"},
        {"MV502", "2.1"},
        {"MV503", "1"},
        {"MV504", "4"},
        {"MV505", "3"},
        {"MV506", "rid"},
        {"MV507", "why"}}},
      {[] { ReportStartAutoRelaunchCheck(); },
       "e#upgrade_start_auto_relaunch_check",
       {}},
      {[] { ReportRelaunchUserOperation(false); },
       "e#upgrade_relaunch_user_operation",
       {{"MV501", "0"}}},
      {[] { ReportSilentWndRestartAlertWait("2.1"); },
       "e#upgrade_silent_wnd_restart_alert_wait",
       {{"MV501", "2.1"}}},
      {[] { ReportSilentUpgradeAutoRelaunch(); },
       "e#upgrade_silent_upgrade_auto_relaunch",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    bool sent_at_once = true;
    // One task: the posted report cannot run before the check.
    OnMain([&] {
      c.send();
      sent_at_once = !EventsOf(c.code).empty();
    });
    EXPECT_FALSE(sent_at_once) << "sent before the main looper ran";
    Params got = Only(c.code);
    // Common parameters the reporter adds are not the report's own.
    for (auto it = got.begin(); it != got.end();)
      it = it->first.rfind("MV", 0) == 0 ? std::next(it) : got.erase(it);
    EXPECT_EQ(got, c.params);
  }
}

TEST_F(UpdateEventsTest, TimeUsingReportMeasuresFromTheRecordedAnswer) {
  using namespace UPDATE_REPORT;
  const UpdateInfo info = Info(true);
  // Nothing recorded: reset, one error line, no report.
  OnMain([&] { ReportUpdateTimeInfo(info); });
  RunMain();
  EXPECT_TRUE(EventsOf("e#package_upgrade_time_using_info").empty());
  EXPECT_EQ(log_.Count("report update time error, old ver:"), 1u);

  // Another version's download does not mark this one.
  OnMain([] {
    RecordUpdateInfoTime("2.1");
    RecordDownloadTime("2.0");
  });
  EXPECT_EQ(UPDATE_CORE::ReadZkvInt64(keys::kDownloadTime), 0);

  // Times from earlier seconds, as a real run has them.
  const int64_t now = util::time::GetTimestamp();
  OnMain([&] {
    UPDATE_CORE::WriteZkvValue(keys::kInfoTime, Variant(now - 100));
    UPDATE_CORE::WriteZkvValue(keys::kDownloadTime, Variant(now - 40));
    ReportUpdateTimeInfo(info);
  });
  const Params got = Only("e#package_upgrade_time_using_info");
  EXPECT_NEAR(std::stoll(got.at("MV501")), 40, 2);
  EXPECT_NEAR(std::stoll(got.at("MV502")), 100, 2);
  EXPECT_EQ(got.at("MV503"), "4");
  EXPECT_EQ(got.at("MV504"), "rid");
  EXPECT_EQ(got.at("MV505"), "1");
  EXPECT_EQ(UPDATE_CORE::ReadZkvString(keys::kInfoVersion, "x"), "");

  // No download mark: reset and no report.
  OnMain([&] {
    RecordUpdateInfoTime("2.1");
    ReportUpdateTimeInfo(info);
  });
  RunMain();
  EXPECT_EQ(EventsOf("e#package_upgrade_time_using_info").size(), 1u);
  EXPECT_EQ(log_.Count("report update time error, ver:"), 1u);

  // An empty version touches nothing.
  OnMain([] {
    RecordUpdateInfoTime("2.1");
    ReportUpdateTimeInfo(UpdateInfo(Variant(base::variant::kVariantTypeMap)));
  });
  EXPECT_EQ(UPDATE_CORE::ReadZkvString(keys::kInfoVersion), "2.1");
}

class RecordingDelegate : public Update::IUpdateDelegate {
 public:
  void OnCheckComplete(const Update::UpdateInfo& info,
                       std::function<void(bool)>&& callback) override {
    calls.push_back("check " + info.version);
    answer = std::move(callback);
  }
  void OnUpdateProgress(Update::ProgressType type,
                        int progress,
                        Update::ProgressStatus status) override {
    calls.push_back("progress " + std::to_string(type) + " " +
                    std::to_string(progress) + " " + std::to_string(status));
  }
  void OnDownloadComplete(int result, const std::string& path) override {
    calls.push_back("download " + std::to_string(result) + " " + path);
  }
  void OnUpdateComplete(const Update::UpdatePolicy& policy,
                        const Update::UpdateResult& result,
                        std::function<void(bool)>&& callback) override {
    calls.push_back("complete " + std::to_string(policy) + " " +
                    std::to_string(result));
    answer = std::move(callback);
  }
  void OnBeforeAutoRestart(int seconds,
                           std::function<void(bool)>&& callback) override {
    calls.push_back("restart " + std::to_string(seconds));
    answer = std::move(callback);
  }
  void OnNewVersionFeature(const Update::NewVersionFeature& f) override {
    calls.push_back("feature " + f.version);
  }
  std::vector<std::string> calls;
  std::function<void(bool)> answer;
};

// An observer that records what it hears into a shared log and may act on
// the manager while it is told.
class Observer final : public UPDATE_CORE::IUpdateConfirmationObserver {
 public:
  Observer(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  void OnUpdateConfirmation(bool accepted) override {
    log_->push_back(name_ + (accepted ? " yes" : " no"));
    if (on_answer)
      on_answer();
  }
  void NotifyStateStatus() override { log_->push_back(name_ + " status"); }
  std::function<void()> on_answer;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST_F(UpdateEventsTest, EventsGoToTheCurrentDelegateAndAnswersToObservers) {
  UpdateEventManager* manager = UpdateEventManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  // Told and answered on the main looper; the steps up to the answer from
  // another thread are one task, where each call is heard at once.
  RecordingDelegate first, second;
  std::vector<std::string> heard;
  std::shared_ptr<Observer> a, c, d;
  // The manager is the process's one: an earlier run of this case leaves
  // its expired observer in it.
  observers_before_ = FromMain([&] {
    return UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(*manager);
  });
  OnMain(
      [&] { DelegatesAndObservers(manager, first, second, heard, a, c, d); });
  ASSERT_TRUE(a && c && d);

  // An answer given on another thread reaches the observers on the main
  // looper: not before the main looper runs again.
  bool heard_at_once = true;
  OnMain([&] {
    heard.clear();
    std::thread([&] { second.answer(true); }).join();
    heard_at_once = !heard.empty();
  });
  EXPECT_FALSE(heard_at_once);
  RunMain();
  EXPECT_EQ(FromMain([&] { return heard; }),
            (std::vector<std::string>{"a yes", "c yes", "d yes"}));
  EXPECT_EQ(FromMain([&] {
              for (const auto& o : {a, c, d})
                manager->RemoveConfirmationObserver(o);
              return UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(
                  *manager);
            }),
            observers_before_ + 1u);  // the expired one stays
  // Let go where they were heard.
  OnMain([&] {
    a.reset();
    c.reset();
    d.reset();
  });
}

void UpdateEventsTest::DelegatesAndObservers(UpdateEventManager* manager,
                                             RecordingDelegate& first,
                                             RecordingDelegate& second,
                                             std::vector<std::string>& heard,
                                             std::shared_ptr<Observer>& a,
                                             std::shared_ptr<Observer>& c,
                                             std::shared_ptr<Observer>& d) {
  // No delegate: each event is dropped with its line.
  manager->NotifyUpdateProgress(Update::kProgressDownload, 5,
                                Update::kProgressStatusRunning);
  manager->NotifyCheckComplete({}, true);
  EXPECT_EQ(log_.Count("update_delegate_ is null"), 2u);

  Entry()->Init(Config(&first));
  Entry()->Init(Config(&second));
  Update::UpdateInfo record;
  record.version = "2.1";
  manager->NotifyCheckComplete(record, false);
  EXPECT_FALSE(second.answer) << "no question, no answer function";
  manager->NotifyUpdateProgress(Update::kProgressDownload, 40,
                                Update::kProgressStatusRunning);
  manager->NotifyDownloadComplete(false, "/p/x.zip");
  manager->NotifyNewVersionFeature({2, "2.1", "w", "b", "d"});
  manager->NotifyBeforeAutoRestart(5, true);
  manager->NotifyUpdateComplete(Update::kPolicySilent, Update::kResultInstalled,
                                true);
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(second.calls,
            (std::vector<std::string>{"check 2.1", "progress 1 40 3",
                                      "download 0 /p/x.zip", "feature 2.1",
                                      "restart 5", "complete 4 1"}));
  ASSERT_TRUE(second.answer);

  a = std::make_shared<Observer>("a", &heard);
  auto b = std::make_shared<Observer>("b", &heard);
  c = std::make_shared<Observer>("c", &heard);
  auto gone = std::make_shared<Observer>("gone", &heard);
  manager->AddConfirmationObserver(a);
  manager->AddConfirmationObserver(a);
  manager->AddConfirmationObserver(gone);
  manager->AddConfirmationObserver(b);
  manager->AddConfirmationObserver(c);
  manager->AddConfirmationObserver(std::weak_ptr<Observer>());
  manager->RemoveConfirmationObserver(std::make_shared<Observer>("x", &heard));
  EXPECT_EQ(UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(*manager),
            observers_before_ + 4u);
  gone.reset();
  // b leaves inside the fan-out and a new state comes: the fan-out goes on
  // over the list it started with.
  d = std::make_shared<Observer>("d", &heard);
  b->on_answer = [&] {
    manager->RemoveConfirmationObserver(b);
    manager->AddConfirmationObserver(d);
  };
  second.answer(true);
  EXPECT_EQ(heard, (std::vector<std::string>{"a yes", "b yes", "c yes"}));
  heard.clear();
  b->on_answer = nullptr;
  // The answer function may be called again.
  second.answer(false);
  manager->NotifyStateStatus();
  EXPECT_EQ(heard, (std::vector<std::string>{"a no", "c no", "d no", "a status",
                                             "c status", "d status"}));
}

// A state of a test machine: finishes with result 0 when told, after
// taking the answer carried in its payload.
class TestState : public UPDATE_CORE::UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;
  void StartWork(std::shared_ptr<void>&& data) override {
    payload_ = std::static_pointer_cast<Variant>(data);
    InitUserConfirmationType(payload_);
    started_with.push_back(user_confirmation_);
  }
  void Finish() { FinishUpdateWork(0, payload_); }
  void FinishWith(std::shared_ptr<Variant> data) {
    FinishUpdateWork(0, std::move(data));
  }
  std::vector<int32_t> started_with;

 private:
  std::shared_ptr<Variant> payload_;
};

TEST_F(UpdateEventsTest, ConfirmationIsCarriedFromStateToState) {
  using base::statemachine::StateMachine;
  // The manager is the process's one; earlier tests may leave expired
  // observers in it, which only its next fan-out drops.
  const size_t observers_before = FromMain([] {
    return UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(
        *UpdateEventManager::GetInstance());
  });
  // The machines are made on the main looper, whose tasks carry their
  // transitions; the states are read there.
  std::unique_ptr<StateMachine> machine;
  auto download = std::make_shared<TestState>(1, "download_package_state");
  auto confirm = std::make_shared<TestState>(2, "waiting_confirmation_state");
  auto install = std::make_shared<TestState>(3, "install_state");
  auto payload = std::make_shared<Variant>(base::variant::kVariantTypeMap);
  bool started = false;
  OnMain([&] {
    machine =
        base::statemachine::CreateStateMachine("test_update", nullptr, true);
    machine->AddTransition(download, 0, confirm);
    machine->AddTransition(confirm, 0, install);
    machine->AddTransition(install, 0, download);
    machine->SetInitialState(download);
    started = machine->Start(payload);
  });
  ASSERT_TRUE(started);
  RunMain();
  EXPECT_EQ(FromMain([&] { return download->started_with; }),
            std::vector<int32_t>{0});
  // The user accepts while the download runs; the next state gets it.
  OnMain([&] {
    UpdateEventManager::GetInstance()->OnUpdateConfirmation(true);
    download->Finish();
  });
  RunMain();
  EXPECT_EQ(FromMain([&] { return confirm->started_with; }),
            std::vector<int32_t>{1});
  EXPECT_EQ(FromMain([&] { return download->user_confirmation(); }), 0)
      << "cleaned up";
  EXPECT_EQ(FromMain([&] {
              UpdateEventManager::GetInstance()->OnUpdateConfirmation(false);
              return confirm->user_confirmation();
            }),
            2);
  EXPECT_EQ(FromMain([&] {
              UpdateEventManager::GetInstance()->OnUpdateConfirmation(true);
              return confirm->user_confirmation();
            }),
            1);
  OnMain([&] { confirm->Finish(); });
  RunMain();
  EXPECT_EQ(FromMain([&] { return install->started_with; }),
            std::vector<int32_t>{1});

  OnMain([&] { machine->Stop(nullptr); });
  RunMain();

  // Invalid carried values are logged and ignored.
  auto fresh = std::make_shared<TestState>(4, "prepare_state");
  std::unique_ptr<StateMachine> machine2;
  OnMain([&] {
    machine2 = base::statemachine::CreateStateMachine("t2", nullptr, true);
    machine2->SetInitialState(fresh);
  });
  for (int32_t bad : {3, -1}) {
    auto carried = std::make_shared<Variant>(base::variant::kVariantTypeMap);
    carried->Set("user_confirmation", Variant(bad));
    ASSERT_TRUE(FromMain([&] { return machine2->Start(carried); }));
    RunMain();
    OnMain([&] { machine2->Stop(nullptr); });
    RunMain();
  }
  EXPECT_EQ(FromMain([&] { return fresh->started_with; }),
            (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(
      log_.Count("InitUserConfirmationType: invalid confirmation value: "), 2u);
  // A payload that is not a map is left alone.
  ASSERT_TRUE(FromMain(
      [&] { return machine2->Start(std::make_shared<Variant>("text")); }));
  RunMain();
  EXPECT_EQ(log_.Count("InitUserConfirmationType: result is not a Variant map"),
            1u);
  OnMain([&] { machine2->Stop(nullptr); });
  RunMain();
  EXPECT_EQ(FromMain([] {
              return UPDATE_CORE::UpdateEventManagerTestPeer::observer_count(
                  *UpdateEventManager::GetInstance());
            }),
            observers_before);
  // Let go where they ran.
  OnMain([&] {
    machine.reset();
    machine2.reset();
  });
}

}  // namespace
}  // namespace update_events_test
}  // namespace kevda::test
