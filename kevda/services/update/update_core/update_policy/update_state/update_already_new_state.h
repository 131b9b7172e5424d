// The only state of the already-new run: tells the delegate that the
// installed version is current (policy 7, no version) and never finishes;
// any later check answer replaces its policy.
#pragma once

#include <memory>

#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateAlreadyNewState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void StartWork(std::shared_ptr<void>&& data) override;
};

}  // namespace UPDATE_CORE
