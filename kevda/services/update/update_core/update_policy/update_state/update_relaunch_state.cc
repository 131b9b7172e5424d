#include "kevda/services/update/update_core/update_policy/update_state/update_relaunch_state.h"

#include "kevda/services/update/update_log.h"
#include "kevda/services/update/update_util.h"

namespace UPDATE_CORE {

void UpdateRelaunchState::OnInit() {
  UDC_LOG(6) << "";
  UpdateStateBase::OnInit();
}

void UpdateRelaunchState::StartWork(std::shared_ptr<void>&& /*data*/) {
  // Everything the next start needs was stored by the states before; the
  // payload is not read. RelaunchApp ends the process through the runtime's
  // terminate slot once the installed version has started, and returns
  // only when it could not start it: then the run rests here and nothing is
  // retried, so a failing start cannot loop.
  RelaunchApp();
}

}  // namespace UPDATE_CORE
