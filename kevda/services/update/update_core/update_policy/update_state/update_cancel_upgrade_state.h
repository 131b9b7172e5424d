// Where a run rests after the user gave up a failed download or
// installation: it does no work and never finishes, and its policy code
// makes the next check answer replace the policy.
#pragma once

#include <memory>

#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateCancelUpgradeState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void StartWork(std::shared_ptr<void>&& data) override;
};

}  // namespace UPDATE_CORE
