/*
 * Logs the state's name and returns without calling FinishUpdateWork, so no result moves the run
 * on.
 */
#include "kevda/services/biz/update/update_core/update_policy/update_state/update_not_built_state.h"

#include "kevda/services/biz/update/update_log.h"

namespace UPDATE_CORE {

void UpdateNotBuiltState::StartWork(std::shared_ptr<void>&& /*data*/) {
  UDC_LOG(4) << "update state not built yet: " << name();
}

}  // namespace UPDATE_CORE
