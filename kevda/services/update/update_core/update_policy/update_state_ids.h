// The update states and the four policies' machines as data: each state's
// id, name and the code a policy keeps while it is current, and every
// transition (policy, from state, result, to state). A policy builds its
// machine from these rows alone.
#pragma once

#include <cstdint>

namespace UPDATE_CORE {

enum UpdateStateId : unsigned {
  kStatePrepareWork = 101,
  kStateDisplayUpgradeInfo = 102,
  kStateDownloadPackage = 104,
  kStateInstall = 105,
  kStateDownloadPackageFailed = 106,
  kStateInstallFailed = 108,
  kStateWaitingRelaunch = 109,
  kStateRelaunch = 110,
  kStateAlreadyNew = 111,
  kStateCancelUpgrade = 114,
  kStateWaitingConfirmation = 125,
  kStateExit = 126,
};

// What a policy's current_state() says: the code of the state last entered.
enum PolicyStateCode : int32_t {
  kPolicyStateNone = -1,
  kPolicyStateAlreadyNew = 0,
  kPolicyStateDisplayUpgradeInfo = 2,
  kPolicyStateDownloading = 3,
  kPolicyStateDownloadFailed = 5,
  kPolicyStateInstalling = 6,
  kPolicyStateInstallFailed = 7,
  kPolicyStateRelaunching = 8,
  kPolicyStateWaitingRelaunch = 9,
  kPolicyStatePrepareWork = 10,
  kPolicyStateCancelled = 13,
  kPolicyStateWaitingConfirmation = 19,
  kPolicyStateExit = 20,
};

struct UpdateStateRow {
  UpdateStateId id;
  const char* name;
  PolicyStateCode code;
};

inline constexpr UpdateStateRow kUpdateStates[] = {
    {kStatePrepareWork, "prepare_work_state", kPolicyStatePrepareWork},
    {kStateDisplayUpgradeInfo, "display_upgrade_info_state",
     kPolicyStateDisplayUpgradeInfo},
    {kStateDownloadPackage, "download_package_state", kPolicyStateDownloading},
    {kStateInstall, "install_state", kPolicyStateInstalling},
    {kStateDownloadPackageFailed, "download_package_failed_state",
     kPolicyStateDownloadFailed},
    {kStateInstallFailed, "install_failed_state", kPolicyStateInstallFailed},
    {kStateWaitingRelaunch, "upgrade_waiting_relaunch_state",
     kPolicyStateWaitingRelaunch},
    {kStateRelaunch, "relaunch_state", kPolicyStateRelaunching},
    {kStateAlreadyNew, "already_new_state", kPolicyStateAlreadyNew},
    {kStateCancelUpgrade, "upgrade_cancel_upgrade_state",
     kPolicyStateCancelled},
    {kStateWaitingConfirmation, "waiting_confirmation_state",
     kPolicyStateWaitingConfirmation},
    {kStateExit, "exit_state", kPolicyStateExit},
};

// The row of `id`; null for an id that is no update state.
constexpr const UpdateStateRow* FindUpdateState(unsigned id) {
  for (const UpdateStateRow& row : kUpdateStates) {
    if (row.id == id)
      return &row;
  }
  return nullptr;
}

// The "upgrade_policy" values that select a machine; every other value runs
// the already-new machine, which has no transitions.
enum UpdatePolicyType : int32_t {
  kPolicyTypeBase = 0,
  kPolicyTypeMandatory = 1,
  kPolicyTypeOptional = 2,
  kPolicyTypeSilent = 4,
  kPolicyTypeAlreadyNew = 7,
};

struct UpdateTransitionRow {
  UpdatePolicyType policy;
  UpdateStateId from;
  unsigned result;
  UpdateStateId to;
};

// Results: 0 the work succeeded or the user accepted, 1 it failed or the
// user refused; other results of a state have no row and end the run there.
inline constexpr UpdateTransitionRow kUpdateTransitions[] = {
    // silent
    {kPolicyTypeSilent, kStateDisplayUpgradeInfo, 0, kStatePrepareWork},
    {kPolicyTypeSilent, kStatePrepareWork, 0, kStateInstall},
    {kPolicyTypeSilent, kStatePrepareWork, 1, kStateDownloadPackage},
    {kPolicyTypeSilent, kStateDownloadPackage, 0, kStateInstall},
    {kPolicyTypeSilent, kStateDownloadPackage, 1, kStateDownloadPackageFailed},
    {kPolicyTypeSilent, kStateDownloadPackageFailed, 0, kStateDownloadPackage},
    {kPolicyTypeSilent, kStateDownloadPackageFailed, 1, kStateCancelUpgrade},
    {kPolicyTypeSilent, kStateInstall, 0, kStateWaitingRelaunch},
    {kPolicyTypeSilent, kStateInstall, 1, kStateInstallFailed},
    {kPolicyTypeSilent, kStateInstallFailed, 0, kStateInstall},
    {kPolicyTypeSilent, kStateInstallFailed, 1, kStateCancelUpgrade},
    {kPolicyTypeSilent, kStateInstallFailed, 3, kStateDownloadPackage},
    {kPolicyTypeSilent, kStateWaitingRelaunch, 0, kStateRelaunch},
    // optional
    {kPolicyTypeOptional, kStateDisplayUpgradeInfo, 0, kStatePrepareWork},
    {kPolicyTypeOptional, kStatePrepareWork, 0, kStateWaitingConfirmation},
    {kPolicyTypeOptional, kStatePrepareWork, 1, kStateDownloadPackage},
    {kPolicyTypeOptional, kStateDownloadPackage, 0, kStateWaitingConfirmation},
    {kPolicyTypeOptional, kStateDownloadPackage, 1,
     kStateDownloadPackageFailed},
    {kPolicyTypeOptional, kStateDownloadPackageFailed, 0,
     kStateDownloadPackage},
    {kPolicyTypeOptional, kStateDownloadPackageFailed, 1, kStateCancelUpgrade},
    {kPolicyTypeOptional, kStateWaitingConfirmation, 0, kStateInstall},
    {kPolicyTypeOptional, kStateWaitingConfirmation, 1, kStateCancelUpgrade},
    {kPolicyTypeOptional, kStateInstall, 0, kStateRelaunch},
    {kPolicyTypeOptional, kStateInstall, 1, kStateInstallFailed},
    {kPolicyTypeOptional, kStateInstallFailed, 0, kStateInstall},
    {kPolicyTypeOptional, kStateInstallFailed, 1, kStateCancelUpgrade},
    {kPolicyTypeOptional, kStateInstallFailed, 3, kStateDownloadPackage},
    // mandatory
    {kPolicyTypeMandatory, kStateDisplayUpgradeInfo, 0, kStatePrepareWork},
    {kPolicyTypeMandatory, kStatePrepareWork, 0, kStateWaitingConfirmation},
    {kPolicyTypeMandatory, kStatePrepareWork, 1, kStateDownloadPackage},
    {kPolicyTypeMandatory, kStateDownloadPackage, 0, kStateWaitingConfirmation},
    {kPolicyTypeMandatory, kStateDownloadPackage, 1,
     kStateDownloadPackageFailed},
    {kPolicyTypeMandatory, kStateDownloadPackageFailed, 0,
     kStateDownloadPackage},
    {kPolicyTypeMandatory, kStateDownloadPackageFailed, 1, kStateCancelUpgrade},
    {kPolicyTypeMandatory, kStateWaitingConfirmation, 0, kStateInstall},
    {kPolicyTypeMandatory, kStateWaitingConfirmation, 1, kStateExit},
    {kPolicyTypeMandatory, kStateInstall, 0, kStateRelaunch},
    {kPolicyTypeMandatory, kStateInstall, 1, kStateInstallFailed},
    {kPolicyTypeMandatory, kStateInstallFailed, 0, kStateInstall},
    {kPolicyTypeMandatory, kStateInstallFailed, 1, kStateCancelUpgrade},
    {kPolicyTypeMandatory, kStateInstallFailed, 3, kStateDownloadPackage},
};

}  // namespace UPDATE_CORE
