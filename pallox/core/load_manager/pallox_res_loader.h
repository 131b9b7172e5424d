// The hub's entry for loading a resource: checks the id, moves the work
// onto the hub's simple queue, starts or joins the load and answers with
// the resource as it then lies on disk.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_error.h"
#include "pallox/core/pallox_param.h"

class PalloxBatchCoordinator;
class PalloxConfigFetchManager;
class PalloxLocalResManager;
class PalloxRemoteResManager;

inline constexpr int32_t kPalloxErrorInvalidResId = 1009;

using PalloxLoadProgress = std::function<void(float)>;
// Success exactly when the error is empty; the model may be empty.
using PalloxLoadResult =
    std::function<void(bool, PalloxErrorPtr, std::shared_ptr<PalloxModel>)>;

class PalloxResLoader : public std::enable_shared_from_this<PalloxResLoader> {
 public:
  PalloxResLoader(std::shared_ptr<PalloxParam> param,
                  std::shared_ptr<PalloxAppInfo> app_info,
                  std::shared_ptr<PalloxLocalResManager> local,
                  std::shared_ptr<PalloxConfigFetchManager> fetch);

  // Returns at once. An empty id is answered here with 1009; otherwise the
  // callbacks come from the hub's threads, and never once the loader is
  // gone. Must be owned by a shared pointer.
  void loadLatestWithId(const std::string& res_id,
                        const std::string& task_id,
                        std::shared_ptr<PalloxBatchCoordinator> batch,
                        int32_t scene,
                        PalloxLoadProgress progress,
                        PalloxLoadResult completion);

  std::shared_ptr<PalloxRemoteResManager> remoteResManager() const {
    return remoteResManager_;
  }

 private:
  void load(const std::string& res_id,
            const std::string& task_id,
            std::shared_ptr<PalloxBatchCoordinator> batch,
            int32_t scene,
            PalloxLoadProgress progress,
            PalloxLoadResult completion);

  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::shared_ptr<PalloxLocalResManager> localResManager_;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager_;
  std::shared_ptr<PalloxRemoteResManager> remoteResManager_;
};
