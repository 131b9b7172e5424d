#include "kevda/services/update/update_core/update_policy/update_state/update_install_state.h"

#include <atomic>
#include <utility>

#include "base/json/json_convert.h"
#include "base/location.h"
#include "base/threading/looper.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

namespace {

using base::threading::LooperThread;
using base::variant::Variant;

constexpr int32_t kSilentPolicy = 4;

constexpr int32_t kInstalling = 1;
constexpr int32_t kInstallFailed = 2;
constexpr int32_t kInstallSucceeded = 3;

Update::ProgressStatus ProgressStatusOf(int32_t status) {
  switch (status) {
    case kInstalling:
      return Update::kProgressStatusRunning;
    case kInstallFailed:
      return Update::kProgressStatusFailed;
    case kInstallSucceeded:
      return Update::kProgressStatusFinished;
    default:
      return Update::kProgressStatusUnknown;
  }
}

void NotifyProgress(Update::ProgressType type,
                    int progress,
                    Update::ProgressStatus status) {
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance())
    manager->NotifyUpdateProgress(type, progress, status);
}

// The text the next start reports as the last install's outcome.
std::string LastInstallResultText(const InstallResult& result,
                                  const UpdateInfo& info) {
  Variant record(base::variant::kVariantTypeMap);
  record.Set("result",
             Variant(std::string(result.success ? "success" : "failed")));
  record.Set("error_description", Variant(result.description));
  record.Set("update_version", Variant(info.GetVersion()));
  record.Set("policy", Variant(std::to_string(info.GetUpgradePolicy())));
  return base::json::VariantToJsonStr(record);
}

}  // namespace

std::atomic<uint64_t>& UpdateInstallState::StartDelayMs() {
  static std::atomic<uint64_t> delay_ms{kInstallStartDelayMs};
  return delay_ms;
}

UpdateInstallState::UpdateInstallState(unsigned id, const std::string& name)
    : UpdateStateBase(id, name) {}

// A machine destroyed mid-install cleans this state up first (forced); the
// operation, if still held, stops its timers as it goes.
UpdateInstallState::~UpdateInstallState() = default;

void UpdateInstallState::OnInit() {
  UDC_LOG(6) << "OnInit";
  UpdateStateBase::OnInit();
}

void UpdateInstallState::StartWork(std::shared_ptr<void>&& payload) {
  install_progress_info_ = std::make_unique<InstallProgressInfo>();
  auto data = std::static_pointer_cast<Variant>(payload);
  InitUserConfirmationType(data);
  UDC_LOG(6) << "StartWork";
  info_ = data && data->IsMap() ? UpdateInfo(*data) : UpdateInfo();
  ++entry_;
  NotifyStateStatus();

  promise_ = std::make_shared<base::threading::Promise<InstallResult>>();
  promise_->GetFuture().Then(
      LooperThread::CurrentLooper(),
      ForThisEntry(this, &UpdateInstallState::entry_,
                   [](UpdateInstallState& self, const InstallResult& result) {
                     if (self.promise_)
                       self.OnInstallResult(result);
                   }));

  UPDATE_REPORT::ReportInstall(info_);
  WriteZkvValue(zkv_keys::kLastUpgradeVersionForReport,
                Variant(info_.GetVersion()));
  UPDATE_REPORT::ReportUpdateTimeInfo(info_);

  if (auto main = LooperThread::MainLooper()) {
    // Left (the run stopped) before the pause ended: no install.
    main->PostTask(
        FROM_HERE,
        ForThisEntry(this, &UpdateInstallState::entry_,
                     [](UpdateInstallState& self) { self.StartToInstall(); }),
        StartDelayMs().load());
  }
}

void UpdateInstallState::StartToInstall() {
  Update* entry = Update::GetInstance();
  install_operation_ = CreateUpgradeInstallOperation(
      entry ? entry->GetUpdateConfig().install : InstallSettings());
  InstallRequest request;
  request.info = info_;
  request.info.Set("user_confirmation", Variant(user_confirmation_));
  UDC_LOG(6) << "Start to install package, path:" << info_.GetPackagePath()
             << "user_confirmation" << user_confirmation_;
  // Held here as well: an early failure calls back inside Install, and the
  // callback lets go of the operation while Install still runs.
  std::shared_ptr<IUpgradeInstallOperation> operation = install_operation_;
  operation->Install(
      request,
      ForThisEntry(this, &UpdateInstallState::entry_,
                   [](UpdateInstallState& self, uint32_t progress) {
                     self.HandleInstallProgress(progress);
                   }),
      ForThisEntry(this, &UpdateInstallState::entry_,
                   [](UpdateInstallState& self, const InstallResult& result) {
                     self.HandleInstallResult(result);
                   }));
}

void UpdateInstallState::HandleInstallProgress(unsigned progress) {
  UDC_LOG(6) << "HandleInstallProgress:" << progress;
  if (install_progress_info_)
    install_progress_info_->progress = static_cast<int32_t>(progress);
  if (!install_operation_)
    return;
  const int32_t type = install_operation_->GetProcessType();
  UDC_LOG(6) << "HandleInstallProgress:" << progress
             << " process type:" << type;
  NotifyProgress(static_cast<Update::ProgressType>(type),
                 static_cast<int>(progress), Update::kProgressStatusRunning);
}

void UpdateInstallState::HandleInstallResult(const InstallResult& result) {
  if (install_progress_info_) {
    install_progress_info_->status =
        result.success ? kInstallSucceeded : kInstallFailed;
  }
  if (promise_)
    promise_->SetValue(result);
  install_operation_.reset();
}

void UpdateInstallState::OnInstallResult(const InstallResult& result) {
  promise_.reset();
  const int32_t policy = info_.GetUpgradePolicy();
  UDC_LOG(6) << "install result:" << (result.success ? "1" : "0")
             << " description:" << result.description;
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance()) {
    manager->NotifyUpdateComplete(static_cast<Update::UpdatePolicy>(policy),
                                  result.success ? Update::kResultInstalled
                                                 : Update::kResultInstallFailed,
                                  /*need_confirmation=*/true);
  }
  NotifyStateStatus();
  WriteZkvValue(zkv_keys::kDeltaApplyAbility,
                Variant(static_cast<int64_t>(result.success ? 1 : 0)));
  // A silent install is not announced at the next start.
  if (policy != kSilentPolicy) {
    WriteZkvValue(zkv_keys::kLastInstallResult,
                  Variant(LastInstallResultText(result, info_)));
  }
  UPDATE_REPORT::ReportAppInstallResult(result.success, result.description,
                                        info_);
  FinishUpdateWork(result.success ? 0 : 1, std::make_shared<Variant>(info_));
}

void UpdateInstallState::NotifyStateStatus() {
  if (!install_progress_info_) {
    UDC_LOG(3) << "install_progress_info_ not exist";
    return;
  }
  const Update::ProgressType type = info_.GetUpgradePolicy() == kSilentPolicy
                                        ? Update::kProgressSilentInstall
                                        : Update::kProgressInstall;
  NotifyProgress(type, install_progress_info_->progress,
                 ProgressStatusOf(install_progress_info_->status));
}

void UpdateInstallState::OnCleanUp(bool force) {
  UDC_LOG(6) << "OnCleanUp";
  UpdateStateBase::OnCleanUp(force);
  ++entry_;
  promise_.reset();
  if (force && install_operation_) {
    install_operation_->Stop();
    install_operation_->Uninit();
  }
  install_operation_.reset();
  install_progress_info_.reset();
}

}  // namespace UPDATE_CORE
