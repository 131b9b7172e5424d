// The last state of every run that installs: it starts the installed
// version and ends this process. When the start fails the application runs
// on with the old version (the new one is used from the next start) and the
// state stays current, doing nothing, until the run is stopped.
#pragma once

#include <memory>
#include <string>

#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateRelaunchState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void OnInit() override;
  void StartWork(std::shared_ptr<void>&& data) override;
};

}  // namespace UPDATE_CORE
