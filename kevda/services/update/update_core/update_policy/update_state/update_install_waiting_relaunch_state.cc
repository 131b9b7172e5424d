#include "kevda/services/update/update_core/update_policy/update_state/update_install_waiting_relaunch_state.h"

#include <cstdint>
#include <utility>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_operation/upgrade_check_auto_relaunch_operation.h"
#include "kevda/services/update/update_core/update_policy/update_state_ids.h"
#include "kevda/services/update/update_log.h"
#include "util/time/time_util.h"

namespace UPDATE_CORE {

namespace {

using base::variant::Variant;

constexpr char kRestartReportCode[] =
    "e#package_silent_upgrade_restart_alert#restart#click";
constexpr int64_t kDefaultCountDownSeconds = 5;

// Read at every use: the remote configuration may change while the state
// waits. Without a configuration service nothing relaunches on its own.
bool IsAutoRelaunchSwitchOn() {
  kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
  return config && config->GetBool(config_keys::kAutoRelaunchSwitch, false);
}

std::string AutoTimeConfigText() {
  kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
  return config ? config->GetString(config_keys::kAutoTimeConfigMap, "")
                : std::string();
}

int64_t CountDownSeconds() {
  kevda::NetworkConfigService* config = kevda::QueryNetworkConfigService();
  return config ? config->GetInt64(config_keys::kAutoRelaunchDuration,
                                   kDefaultCountDownSeconds)
                : kDefaultCountDownSeconds;
}

// Missing members read 0, so a text without a window (or no JSON at all)
// gives equal hours, which never open the window.
UpgradeAutoRelaunchCheckParam ParseAutoTimeConfig(const std::string& text) {
  const Variant config = base::json::JsonStrToVariant(text);
  UpgradeAutoRelaunchCheckParam param;
  param.duration = config.GetInt32("duration", 0);
  param.start_hour = config.GetInt32("start_time", 0);
  param.end_hour = config.GetInt32("end_time", 0);
  return param;
}

void SaveAutoRelaunchFlag() {
  WriteZkvValue(zkv_keys::kAutoRelaunchFlag, Variant(true));
}

Update::UpdatePolicy PolicyOf(const UpdateInfo& info) {
  return static_cast<Update::UpdatePolicy>(info.GetUpgradePolicy());
}

}  // namespace

UpdateInstallWaitingRelaunchState::UpdateInstallWaitingRelaunchState(
    unsigned id,
    const std::string& name)
    : UpdateStateBase(id, name) {}

UpdateInstallWaitingRelaunchState::~UpdateInstallWaitingRelaunchState() =
    default;

void UpdateInstallWaitingRelaunchState::OnInit() {
  // A feature text left by an earlier visit must not be shown after a
  // restart that this visit did not agree to.
  WriteZkvValue(zkv_keys::kNewVersionFeatureInfo, Variant(""));
  // The status sent from the base reads no information of an earlier visit.
  info_ = UpdateInfo();
  UpdateStateBase::OnInit();
  in_auto_relaunch_count_down_ = false;
}

void UpdateInstallWaitingRelaunchState::StartWork(
    std::shared_ptr<void>&& data) {
  auto payload = std::static_pointer_cast<Variant>(data);
  InitUserConfirmationType(payload);
  info_ = payload ? UpdateInfo(*payload) : UpdateInfo();
  NotifyStateStatus();
  version_ = info_.GetVersion();

  waiting_relaunch_promise_ =
      std::make_shared<base::threading::Promise<bool>>();
  std::weak_ptr<State> weak = weak_from_this();
  std::weak_ptr<base::future::FutureClient<bool>> client =
      waiting_relaunch_promise_->client();
  waiting_relaunch_promise_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [weak, client, info = info_](bool value) {
        auto self = std::static_pointer_cast<UpdateInstallWaitingRelaunchState>(
            weak.lock());
        // A value set before the state was left belongs to that visit.
        if (!self || !self->waiting_relaunch_promise_ ||
            self->waiting_relaunch_promise_->client() != client.lock())
          return;
        UDC_LOG(6) << "result:" << value;
        self->FinishUpdateWork(
            value ? 0 : 1,
            std::make_shared<Variant>(static_cast<const Variant&>(info)));
        self->waiting_relaunch_promise_.reset();
      });

  IfNeedAutoRelaunch();
}

void UpdateInstallWaitingRelaunchState::NotifyStateStatus() {
  UDC_LOG(6) << "UpdateInstallWaitingRelaunchState NotifyStateStatus enter";
  if (auto_relaunch_operation_) {
    UDC_LOG(6) << "in check can auto relaunch process";
  }
  UpdateEventManager* events = UpdateEventManager::GetInstance();
  if (!events)
    return;
  // The restart prompt; before StartWork there is no update to name.
  if (info_.GetUpgradePolicy() != kPolicyTypeBase)
    events->NotifyUpdateComplete(PolicyOf(info_), Update::kResultInstalled,
                                 true);
  events->NotifyUpdateProgress(Update::kProgressWaitingRelaunch, 100,
                               Update::kProgressStatusFinished);
}

void UpdateInstallWaitingRelaunchState::IfNeedAutoRelaunch() {
  if (info_.GetUpgradePolicy() != kPolicyTypeSilent) {
    UDC_LOG(6) << "not silent policy, no need check auto relaunch";
    return;
  }
  const bool on = IsAutoRelaunchSwitchOn();
  UDC_LOG(6) << "auto relaunch ability is:" << on;
  if (on)
    DoAutoRelaunchCheck();
}

void UpdateInstallWaitingRelaunchState::DoAutoRelaunchCheck() {
  UPDATE_REPORT::ReportStartAutoRelaunchCheck();
  // The check it replaces stops as it is released.
  auto_relaunch_operation_ =
      std::make_shared<UpgradeCheckAutoRelaunchOperation>();
  const std::string text = AutoTimeConfigText();
  const UpgradeAutoRelaunchCheckParam param = ParseAutoTimeConfig(text);
  UDC_LOG(6) << "auto relaunch config:" << text;

  std::weak_ptr<State> weak = weak_from_this();
  auto_relaunch_operation_->Start(param, [weak](bool ok) {
    auto self = std::static_pointer_cast<UpdateInstallWaitingRelaunchState>(
        weak.lock());
    // A window that closed first: the prompt stays, the finished check is
    // kept until a refusal or the clean-up replaces it.
    if (!self || !ok)
      return;
    UDC_LOG(6) << "in allow auto relaunch status, do auto relaunch";
    self->auto_relaunch_operation_.reset();
    self->ReachAutoRestartStandard();
  });
}

void UpdateInstallWaitingRelaunchState::ReachAutoRestartStandard() {
  UDC_LOG(6) << "can do auto relaunch count down";
  in_auto_relaunch_count_down_ = true;
  const int32_t seconds = static_cast<int32_t>(CountDownSeconds());
  if (UpdateEventManager* events = UpdateEventManager::GetInstance())
    events->NotifyBeforeAutoRestart(seconds, true);
}

void UpdateInstallWaitingRelaunchState::OnUpdateConfirmation(bool accepted) {
  UDC_LOG(6) << "relaunch status, user operation:" << accepted;
  UPDATE_REPORT::ReportRelaunchUserOperation(accepted);
  if (accepted && in_auto_relaunch_count_down_) {
    SaveAutoRelaunchFlag();
    SaveNewVersionFeatureForAutoRelaunch();
  }
  UpdateStateBase::OnUpdateConfirmation(accepted);
  HandleIfRelaunchApp(accepted);
}

void UpdateInstallWaitingRelaunchState::HandleIfRelaunchApp(bool accepted) {
  UDC_LOG(6) << "HandleIfRelaunchApp:" << accepted;
  if (accepted)
    HandlePositiveMessage();
  else
    HandleNegativeMessage();
}

void UpdateInstallWaitingRelaunchState::HandlePositiveMessage() {
  WriteZkvValue(zkv_keys::kRestartReportCache, Variant(kRestartReportCode));
  if (!waiting_relaunch_promise_) {
    UDC_LOG(3) << "waiting_relaunch_promise_ not exist";
    return;
  }
  waiting_relaunch_promise_->SetValue(true);
}

void UpdateInstallWaitingRelaunchState::HandleNegativeMessage() {
  UDC_LOG(6) << "receive negative message";
  UpgradeDbWhenCancelRelaunch();
  UPDATE_REPORT::ReportSilentWndRestartAlertWait(version_);
  IfNeedAutoRelaunch();
}

void UpdateInstallWaitingRelaunchState::UpgradeDbWhenCancelRelaunch() {
  // The age the check flow stored from the last answer; the check flow holds
  // its timed check back until this time while the relaunch waits.
  const int32_t age =
      static_cast<int32_t>(ReadZkvInt64(zkv_keys::kTryLaterAge, 0));
  const int64_t try_time = util::time::GetTimestamp() + age;
  WriteZkvValue(zkv_keys::kTryLaterTime, Variant(try_time));
  UDC_LOG(6) << "user choose upgrade later. so update the try time in db"
             << try_time;
}

void UpdateInstallWaitingRelaunchState::SaveNewVersionFeatureForAutoRelaunch() {
  if (!info_.GetShowRestartTips()) {
    UDC_LOG(6)
        << "auto relaunch show tips is false, no need save new version feature";
    return;
  }
  Variant feature(base::variant::kVariantTypeMap);
  feature.Set("policy", Variant(info_.GetUpgradePolicy()));
  feature.Set("version", Variant(info_.GetVersion()));
  feature.Set("whole_version", Variant(info_.GetWholeVersion()));
  feature.Set("brief_description", Variant(info_.GetBriefDescription()));
  feature.Set("description", Variant(info_.GetDescription()));
  const std::string text = base::json::VariantToJsonStr(feature);
  UDC_LOG(6) << "cache update info" << text;
  WriteZkvValue(zkv_keys::kNewVersionFeatureInfo, Variant(text));
}

void UpdateInstallWaitingRelaunchState::OnCleanUp(bool force) {
  if (auto_relaunch_operation_) {
    auto_relaunch_operation_->Stop();
    auto_relaunch_operation_.reset();
  }
  if (force && info_.GetUpgradePolicy() != kPolicyTypeBase) {
    UDC_LOG(6) << "policy force terminate, withdraw update event";
    if (UpdateEventManager* events = UpdateEventManager::GetInstance())
      events->NotifyUpdateComplete(PolicyOf(info_), Update::kResultWithdrawn,
                                   true);
  }
  waiting_relaunch_promise_.reset();
  UpdateStateBase::OnCleanUp(force);
}

}  // namespace UPDATE_CORE
