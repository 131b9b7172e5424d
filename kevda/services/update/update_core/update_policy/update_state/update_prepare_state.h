// "prepare_work_state": decides what becomes of the package an earlier run
// left on disk. Results: 0 the stored package passed the verification
// against the current answer (the record carries it in "package_path"),
// 1 a download is needed, 2 the offered version is not newer than the
// running one (or cannot be compared), 3 the answer's "upgrade_policy" is 6.
// A stored package that fails any check is removed with its record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/async_task_scope.h"
#include "base/threading/future.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"

namespace UPDATE_CORE {

class UpdatePrepareState : public UpdateStateBase {
 public:
  enum PrepareResult : int32_t {
    kPackageReady = 0,
    kNeedDownload = 1,
  };

  using UpdateStateBase::UpdateStateBase;

  void OnCleanUp(bool force) override;
  void StartWork(std::shared_ptr<void>&& payload) override;

 protected:
  void CheckPackageIsReady(const UpdateInfo& info);
  void Doverify(const UpdateInfo& info);
  void DoCleanPackageAndDb(const std::string& path);

 private:
  void Deliver(PrepareResult result);

  base::AsyncTaskScope async_task_scope_;
  std::shared_ptr<IUpdatePackageVerifyOperation> verify_operation_;
  VerifyParam verify_param_;
  std::shared_ptr<base::threading::Promise<PrepareResult>> promise_;
  // Counts entries and clean-ups, so that an answer of an entry already
  // left is told from the current one's.
  uint64_t entry_count_ = 0;
};

}  // namespace UPDATE_CORE
