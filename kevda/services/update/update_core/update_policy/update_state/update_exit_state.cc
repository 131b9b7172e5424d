#include "kevda/services/update/update_core/update_policy/update_state/update_exit_state.h"

#include "kevda/services/update/update_log.h"
#include "kevda/services/update/update_util.h"

namespace UPDATE_CORE {

void UpdateExitState::StartWork(std::shared_ptr<void>&& data) {
  InitUserConfirmationType(
      std::static_pointer_cast<base::variant::Variant>(data));
  UDC_LOG(6) << "exiting.";
  info_ = PayloadInfo(data);
  // Not the C runtime's exit: its static destructors would run here while
  // the other loopers still use what they destroy. The slot flushes the log
  // and ends the process without them.
  TerminateUpdateProcess(0);
}

}  // namespace UPDATE_CORE
