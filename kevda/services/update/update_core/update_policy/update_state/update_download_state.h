// "download_package_state": fetches the offered package into the package
// folder through the package download operation, hands its progress to the
// application, records the package in "update_db" and finishes with 0 (the
// package was downloaded and verified; "package_path" names it) or 1 (the
// answer was unusable, the download service refused the request, or the
// transfer or its verification failed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdateDownloadState : public UpdateStateBase {
 public:
  // The result a refused request reports: the download service never took
  // it, so no result of its own follows.
  static constexpr int32_t kDownloadRefused = -1;

  using UpdateStateBase::UpdateStateBase;

  void OnCleanUp(bool force) override;
  void StartWork(std::shared_ptr<void>&& payload) override;
  void NotifyStateStatus() override;

 protected:
  // Whether the download service took the request.
  bool DownloadPackage(const UpdateInfo& info);
  void HandleDownloadProgress(DownloadProgress progress);
  void HandleDownloadResult(int32_t result);

 private:
  std::shared_ptr<IUpdateDownloadOperation> download_operation_;
  std::shared_ptr<base::threading::Promise<bool>> promise_;
  std::string package_path_;
  std::string report_id_;
  uint64_t download_start_time_ = 0;
  int64_t package_size_ = 0;
  int32_t upgrade_policy_ = 0;
  int32_t from_where_ = 0;
  int32_t package_type_ = -1;
  std::string version_;
  std::unique_ptr<DownloadProgress> download_progress_info_;
  // Counts entries and clean-ups, so that a continuation of an entry already
  // left is told from the current one's.
  uint64_t entry_count_ = 0;
};

}  // namespace UPDATE_CORE
