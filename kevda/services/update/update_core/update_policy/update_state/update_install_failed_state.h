// Entered when an installation failed: forgets the stored package record,
// tells the delegate and waits for the user's answer, then retries the
// installation (0), gives up (1), stops the run for a package of type 1 (2)
// or, when the package file is gone, sends the run back to the download (3).
#pragma once

#include <memory>

#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateInstallFailedState : public UpdateStateBase {
 public:
  enum Result : unsigned {
    kResultRetry = 0,
    kResultGiveUp = 1,
    kResultFullPackage = 2,
    kResultDownloadAgain = 3,
  };

  using UpdateStateBase::UpdateStateBase;

  void OnInit() override;
  void OnCleanUp(bool force) override;
  void StartWork(std::shared_ptr<void>&& data) override;
  void OnUpdateConfirmation(bool accepted) override;
  void NotifyStateStatus() override;

 private:
  void OnAnswer(UpdateInfo record, bool accepted);

  std::shared_ptr<base::threading::Promise<bool>> promise_;
  // Kept from one entry to the next: OnInit announces with the previous
  // entry's record before StartWork replaces it.
  UpdateInfo info_;
};

}  // namespace UPDATE_CORE
