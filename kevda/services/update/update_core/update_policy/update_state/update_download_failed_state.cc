#include "kevda/services/update/update_core/update_policy/update_state/update_download_failed_state.h"

#include <utility>

#include "base/threading/looper.h"
#include "kevda/services/update/update.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

using base::variant::Variant;

void UpdateDownloadFailedState::StartWork(std::shared_ptr<void>&& payload) {
  NotifyStateStatus();
  auto data = std::static_pointer_cast<Variant>(payload);
  InitUserConfirmationType(data);
  const UpdateInfo info = data ? UpdateInfo(*data) : UpdateInfo();
  ++entry_count_;
  promise_ = std::make_shared<base::threading::Promise<bool>>();
  promise_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      ForThisEntry(this, &UpdateDownloadFailedState::entry_count_,
                   [info](UpdateDownloadFailedState& self, bool need_retry) {
                     self.promise_.reset();
                     self.FinishUpdateWork(need_retry ? 0 : 1,
                                           std::make_shared<Variant>(info));
                   }));
}

void UpdateDownloadFailedState::OnUpdateConfirmation(bool accepted) {
  UpdateStateBase::OnUpdateConfirmation(accepted);
  HandleNeedRetry(accepted);
}

void UpdateDownloadFailedState::HandleNeedRetry(bool need_retry) {
  UDC_LOG(6) << "need redownload:" << need_retry;
  // Only the first answer of an entry counts: the promise is resolved once.
  if (promise_)
    promise_->SetValue(need_retry);
}

void UpdateDownloadFailedState::NotifyStateStatus() {
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance()) {
    manager->NotifyUpdateProgress(Update::kProgressDownload, -1,
                                  Update::kProgressStatusFailed);
  }
}

void UpdateDownloadFailedState::OnCleanUp(bool force) {
  UpdateStateBase::OnCleanUp(force);
  promise_.reset();
  ++entry_count_;
}

}  // namespace UPDATE_CORE
