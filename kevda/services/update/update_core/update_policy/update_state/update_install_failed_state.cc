#include "kevda/services/update/update_core/update_policy/update_state/update_install_failed_state.h"

#include <utility>

#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_policy/update_state_ids.h"
#include "kevda/services/update/update_log.h"
#include "util/file/file_util.h"

namespace UPDATE_CORE {

void UpdateInstallFailedState::OnInit() {
  UpdateStateBase::OnInit();
  // The package that failed is no longer one to reuse; its file stays, so a
  // retry can still install it.
  for (const char* key : {zkv_keys::kPackageVersion, zkv_keys::kPackagePath,
                          zkv_keys::kPackageMd5, zkv_keys::kPackageSize}) {
    WriteZkvValue(key, base::variant::Variant(""));
  }
}

void UpdateInstallFailedState::OnCleanUp(bool force) {
  UpdateStateBase::OnCleanUp(force);
  promise_.reset();
}

void UpdateInstallFailedState::StartWork(std::shared_ptr<void>&& data) {
  InitUserConfirmationType(
      std::static_pointer_cast<base::variant::Variant>(data));
  info_ = PayloadInfo(data);
  NotifyStateStatus();
  promise_ = MakeOutcomePromise(
      [this, record = info_](bool accepted) { OnAnswer(record, accepted); });
}

void UpdateInstallFailedState::NotifyStateStatus() {
  UpdateEventManager* events = UpdateEventManager::GetInstance();
  if (!events)
    return;
  const int32_t policy = info_.GetUpgradePolicy();
  if (policy != kPolicyTypeBase) {
    events->NotifyUpdateComplete(static_cast<Update::UpdatePolicy>(policy),
                                 Update::kResultInstallFailed,
                                 /*need_confirmation=*/true);
  }
  events->NotifyUpdateProgress(Update::kProgressSilentInstall, -1,
                               Update::kProgressStatusFailed);
}

void UpdateInstallFailedState::OnUpdateConfirmation(bool accepted) {
  UDC_LOG(6) << "OnUpdateConfirmation:" << accepted;
  UpdateStateBase::OnUpdateConfirmation(accepted);
  // The promise refuses every value after the first: later answers are only
  // recorded.
  if (promise_)
    promise_->SetValue(accepted);
}

void UpdateInstallFailedState::OnAnswer(UpdateInfo record, bool accepted) {
  if (!util::file::IsFileExist(record.GetPackagePath())) {
    UDC_LOG(3) << "update package not exist, redownload";
    FinishUpdateWork(kResultDownloadAgain,
                     std::make_shared<base::variant::Variant>(record));
    return;
  }
  if (accepted && record.GetPackageType() == 1) {
    FinishUpdateWork(kResultFullPackage,
                     std::make_shared<base::variant::Variant>(record));
    return;
  }
  // A silent retry runs synchronously: nobody waits on an installer window.
  if (accepted && record.GetUpgradePolicy() == kPolicyTypeSilent)
    record.Set("install_sync", base::variant::Variant(true));
  FinishUpdateWork(accepted ? kResultRetry : kResultGiveUp,
                   std::make_shared<base::variant::Variant>(record));
}

}  // namespace UPDATE_CORE
