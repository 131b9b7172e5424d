// The state that installs the verified package: a second after it is
// entered it hands the update record to an installer operation, passes the
// operation's progress on to the application layer, and once the result is
// in, tells the listeners (installed or failed), keeps the outcome in
// "update_db", reports it and finishes with 0 (installed) or 1 (failed).
// In the modes where a successful install relaunches the application, no
// result comes: the state stays current until the process ends.
//
// Runs on the looper of its machine; the installer's start waits on the
// main looper, which is the same one in the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_install_operation.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

// The pause between entering the state and starting the installer: the
// listeners see the install begin before the worker is busy with it.
inline constexpr uint64_t kInstallStartDelayMs = 1000;

class UpdateInstallState : public UpdateStateBase {
 public:
  UpdateInstallState(unsigned id, const std::string& name);
  ~UpdateInstallState() override;

  void OnInit() override;
  void OnCleanUp(bool force) override;
  void StartWork(std::shared_ptr<void>&& payload) override;
  void NotifyStateStatus() override;

 protected:
  void StartToInstall();
  void HandleInstallProgress(unsigned progress);
  void HandleInstallResult(const InstallResult& result);

 private:
  friend class UpdateInstallStateTestPeer;
  // The pause before the installer starts: kInstallStartDelayMs.
  static std::atomic<uint64_t>& StartDelayMs();

  struct InstallProgressInfo {
    // 1 installing, 2 failed, 3 succeeded.
    int32_t status = 1;
    int32_t progress = 0;
  };

  void OnInstallResult(const InstallResult& result);

  std::shared_ptr<base::threading::Promise<InstallResult>> promise_;
  UpdateInfo info_;
  std::shared_ptr<IUpgradeInstallOperation> install_operation_;
  std::unique_ptr<InstallProgressInfo> install_progress_info_;
  // Counts entries and clean-ups: the delayed start and the operation's
  // callbacks belong to the entry they were made in and do nothing in
  // another one.
  uint64_t entry_ = 0;
};

}  // namespace UPDATE_CORE
