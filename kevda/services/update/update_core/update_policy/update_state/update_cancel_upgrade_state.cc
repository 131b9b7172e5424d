#include "kevda/services/update/update_core/update_policy/update_state/update_cancel_upgrade_state.h"

namespace UPDATE_CORE {

void UpdateCancelUpgradeState::StartWork(std::shared_ptr<void>&& /*data*/) {}

}  // namespace UPDATE_CORE
