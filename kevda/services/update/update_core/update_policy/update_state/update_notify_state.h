// The first state of a silent, optional or mandatory run: announces the
// offered update to the delegate with the confirmation callback, so that the
// user may answer from now on, and finishes with 0 as soon as its
// continuation runs.
#pragma once

#include <memory>
#include <string>

#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateNotifyState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void StartWork(std::shared_ptr<void>&& data) override;

 private:
  void NotifyHaveUpdate();
  void OnOutcome(bool value);

  std::shared_ptr<base::threading::Promise<bool>> promise_;
  UpdateInfo info_;
};

}  // namespace UPDATE_CORE
