// The stand-in of a state whose work is not built in this build: it logs
// once it is entered and never finishes, so the run rests in it.
#pragma once

#include <memory>
#include <string>

#include "kevda/services/biz/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateNotBuiltState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;
  void StartWork(std::shared_ptr<void>&& data) override;
};

}  // namespace UPDATE_CORE
