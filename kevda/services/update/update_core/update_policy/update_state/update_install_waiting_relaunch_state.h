// The silent run's state after a successful install: the new version is on
// disk and the application has to restart to use it. It asks the user (the
// restart prompt) and, when the remote switch allows, waits for an idle
// moment inside the configured hour window and then shows a short
// count-down. An agreement records what the next start needs and finishes
// with 0; a refusal stores a try-later time and watches for the next idle
// moment. It never finishes otherwise.
#pragma once

#include <memory>
#include <string>

#include "base/threading/future.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpgradeCheckAutoRelaunchOperation;

class UpdateInstallWaitingRelaunchState : public UpdateStateBase {
 public:
  UpdateInstallWaitingRelaunchState(unsigned id, const std::string& name);
  ~UpdateInstallWaitingRelaunchState() override;

  void OnInit() override;
  void OnCleanUp(bool force) override;
  void StartWork(std::shared_ptr<void>&& data) override;
  void OnUpdateConfirmation(bool accepted) override;
  void NotifyStateStatus() override;

 protected:
  void IfNeedAutoRelaunch();
  void DoAutoRelaunchCheck();
  void ReachAutoRestartStandard();
  void HandleIfRelaunchApp(bool accepted);
  void HandlePositiveMessage();
  void HandleNegativeMessage();
  void UpgradeDbWhenCancelRelaunch();
  void SaveNewVersionFeatureForAutoRelaunch();

 private:
  std::shared_ptr<base::threading::Promise<bool>> waiting_relaunch_promise_;
  // Kept for the wait report.
  std::string version_;
  // The running idle check; null when none runs.
  std::shared_ptr<UpgradeCheckAutoRelaunchOperation> auto_relaunch_operation_;
  UpdateInfo info_;
  // The count-down was shown during this visit; an agreement then counts as
  // one to the automatic relaunch.
  bool in_auto_relaunch_count_down_ = false;
};

}  // namespace UPDATE_CORE
