#include "kevda/services/update/update_core/update_policy/update_state/update_already_new_state.h"

#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state_ids.h"

namespace UPDATE_CORE {

void UpdateAlreadyNewState::StartWork(std::shared_ptr<void>&& data) {
  Update::UpdateInfo record = MakeCheckCompleteRecord(PayloadInfo(data));
  record.policy = kPolicyTypeAlreadyNew;
  if (UpdateEventManager* events = UpdateEventManager::GetInstance())
    events->NotifyCheckComplete(record, /*need_confirmation=*/true);
}

}  // namespace UPDATE_CORE
