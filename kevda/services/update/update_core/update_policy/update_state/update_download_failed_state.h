// "download_package_failed_state": tells the application that the package
// download failed and waits, without a time limit, for the user's answer:
// 0 download again, 1 give up.
#pragma once

#include <cstdint>
#include <memory>

#include "base/threading/future.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateDownloadFailedState : public UpdateStateBase {
 public:
  using UpdateStateBase::UpdateStateBase;

  void OnCleanUp(bool force) override;
  void StartWork(std::shared_ptr<void>&& payload) override;
  void OnUpdateConfirmation(bool accepted) override;
  void NotifyStateStatus() override;

 protected:
  void HandleNeedRetry(bool need_retry);

 private:
  std::shared_ptr<base::threading::Promise<bool>> promise_;
  uint64_t entry_count_ = 0;
};

}  // namespace UPDATE_CORE
