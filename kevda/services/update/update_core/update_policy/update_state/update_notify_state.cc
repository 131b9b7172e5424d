#include "kevda/services/update/update_core/update_policy/update_state/update_notify_state.h"

#include <utility>

#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

void UpdateNotifyState::StartWork(std::shared_ptr<void>&& data) {
  InitUserConfirmationType(
      std::static_pointer_cast<base::variant::Variant>(data));
  info_ = PayloadInfo(data);
  promise_ = MakeOutcomePromise([this](bool value) { OnOutcome(value); });
  NotifyHaveUpdate();
  // Decided at once; the finish still comes as a task of its own, after an
  // answer the delegate may give inside the announcement was recorded.
  promise_->SetValue(true);
}

void UpdateNotifyState::NotifyHaveUpdate() {
  const Update::UpdateInfo record = MakeCheckCompleteRecord(info_);
  UDC_LOG(6) << "NotifyHaveUpdate policy:" << info_.GetUpgradePolicy();
  if (UpdateEventManager* events = UpdateEventManager::GetInstance())
    events->NotifyCheckComplete(record, /*need_confirmation=*/true);
}

void UpdateNotifyState::OnOutcome(bool value) {
  promise_.reset();
  FinishUpdateWork(value ? 0 : 1,
                   std::make_shared<base::variant::Variant>(info_));
}

}  // namespace UPDATE_CORE
