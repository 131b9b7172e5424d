// The end of a mandatory run the user refused: ends the process with
// status 0 on the machine's looper. It never finishes.
#pragma once

#include <memory>

#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateExitState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void StartWork(std::shared_ptr<void>&& data) override;

 private:
  UpdateInfo info_;
};

}  // namespace UPDATE_CORE
