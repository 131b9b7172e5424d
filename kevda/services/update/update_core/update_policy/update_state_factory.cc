#include "kevda/services/update/update_core/update_policy/update_state_factory.h"

#include <map>
#include <utility>

#include "kevda/services/update/update_core/update_policy/update_state/update_already_new_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_cancel_upgrade_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_download_failed_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_download_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_exit_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_install_failed_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_install_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_install_waiting_relaunch_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_notify_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_prepare_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_relaunch_state.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_waiting_confirmation_state.h"
#include "kevda/services/update/update_core/update_policy/update_state_ids.h"

namespace UPDATE_CORE {

namespace {

template <typename StateT>
std::shared_ptr<UpdateStateBase> Make(unsigned id, const std::string& name) {
  return std::make_shared<StateT>(id, name);
}

}  // namespace

std::map<unsigned, UpdateStateMaker> UpdateStateRows::Defaults() {
  return {
      {kStatePrepareWork, Make<UpdatePrepareState>},
      {kStateDisplayUpgradeInfo, Make<UpdateNotifyState>},
      {kStateDownloadPackage, Make<UpdateDownloadState>},
      {kStateInstall, Make<UpdateInstallState>},
      {kStateDownloadPackageFailed, Make<UpdateDownloadFailedState>},
      {kStateInstallFailed, Make<UpdateInstallFailedState>},
      {kStateWaitingRelaunch, Make<UpdateInstallWaitingRelaunchState>},
      {kStateRelaunch, Make<UpdateRelaunchState>},
      {kStateAlreadyNew, Make<UpdateAlreadyNewState>},
      {kStateCancelUpgrade, Make<UpdateCancelUpgradeState>},
      {kStateWaitingConfirmation, Make<UpdateWaitingConfirmationState>},
      {kStateExit, Make<UpdateExitState>},
  };
}

std::map<unsigned, UpdateStateMaker>& UpdateStateRows::Rows() {
  static std::map<unsigned, UpdateStateMaker> rows = Defaults();
  return rows;
}

std::shared_ptr<UpdateStateBase> CreateUpdateState(unsigned id) {
  const UpdateStateRow* row = FindUpdateState(id);
  auto& rows = UpdateStateRows::Rows();
  auto maker = rows.find(id);
  if (!row || maker == rows.end() || !maker->second)
    return nullptr;
  return maker->second(id, row->name);
}

}  // namespace UPDATE_CORE
