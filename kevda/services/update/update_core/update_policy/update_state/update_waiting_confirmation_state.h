// Between the ready package and the installation of an optional or
// mandatory run: finishes with 0 once the user has accepted, whether the
// acceptance came while an earlier state was current (carried in the
// payload) or while this one waits. A refusal leaves it waiting.
#pragma once

#include <memory>
#include <string>

#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateWaitingConfirmationState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void StartWork(std::shared_ptr<void>&& data) override;
  void OnUpdateConfirmation(bool accepted) override;

 private:
  void OnOutcome(bool value);

  std::shared_ptr<base::threading::Promise<bool>> promise_;
  UpdateInfo info_;
};

}  // namespace UPDATE_CORE
