#include "kevda/services/update/update_core/update_policy/update_state/update_waiting_confirmation_state.h"

#include <utility>

#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

void UpdateWaitingConfirmationState::StartWork(std::shared_ptr<void>&& data) {
  InitUserConfirmationType(
      std::static_pointer_cast<base::variant::Variant>(data));
  info_ = PayloadInfo(data);
  promise_ = MakeOutcomePromise([this](bool value) { OnOutcome(value); });
  // No announcement of its own: the listeners heard of the update from the
  // notify state (or from a policy that announced it again).
  if (info_.GetUserConfirmation() == kUserConfirmationAccepted)
    promise_->SetValue(true);
}

void UpdateWaitingConfirmationState::OnUpdateConfirmation(bool accepted) {
  UDC_LOG(6) << "OnUpdateConfirmation: " << accepted;
  UpdateStateBase::OnUpdateConfirmation(accepted);
  // A second acceptance finds the promise set already and changes nothing.
  if (accepted && promise_)
    promise_->SetValue(true);
}

void UpdateWaitingConfirmationState::OnOutcome(bool value) {
  promise_.reset();
  FinishUpdateWork(value ? 0 : 1,
                   std::make_shared<base::variant::Variant>(info_));
}

}  // namespace UPDATE_CORE
