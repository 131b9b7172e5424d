/*
 * Answers a load from disk where the scene allows it and otherwise, or in addition, through the
 * remote manager. loadLatestWithId moves the request onto the simple queue, where load first tries
 * the local resource for the lock and task scenes. A task hit ends there, while a lock hit still
 * starts a remote load with the callbacks removed. Queued work and callbacks hold the loader
 * weakly, so they do nothing once it is gone.
 */
#include "pallox/core/load_manager/pallox_res_loader.h"

#include <utility>

#include "pallox/core/load_manager/pallox_batch_coordinator.h"
#include "pallox/core/load_manager/pallox_remote_res_manager.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"

// remoteResManager_ is declared last and is built from the members, since the parameters have
// already been moved from.
PalloxResLoader::PalloxResLoader(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxLocalResManager> local,
    std::shared_ptr<PalloxConfigFetchManager> fetch)
    : param_(std::move(param)),
      appInfo_(std::move(app_info)),
      localResManager_(std::move(local)),
      configFetchManager_(std::move(fetch)),
      remoteResManager_(
          std::make_shared<PalloxRemoteResManager>(param_,
                                                   appInfo_,
                                                   localResManager_,
                                                   configFetchManager_)) {}

void PalloxResLoader::loadLatestWithId(
    const std::string& res_id,
    const std::string& task_id,
    std::shared_ptr<PalloxBatchCoordinator> batch,
    int32_t scene,
    PalloxLoadProgress progress,
    PalloxLoadResult completion) {
  if (res_id.empty()) {
    if (completion) {
      completion(false,
                 MakePalloxError(kPalloxErrorInvalidResId, "Invalid res id"),
                 nullptr);
    }
    return;
  }
  auto threads = param_ && param_->mediatorCenter
                     ? param_->mediatorCenter->threadMediator
                     : nullptr;
  if (!threads) {
    return;
  }
  // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the loader.
  std::weak_ptr<PalloxResLoader> weak = shared_from_this();
  // mutable lets the body move its captured copies on into load; the captures would otherwise be
  // const.
  threads->runInSimpleQueue(
      [weak, res_id, task_id, batch, scene, progress, completion]() mutable {
        if (auto self = weak.lock()) {
          self->load(res_id, task_id, std::move(batch), scene,
                     std::move(progress), std::move(completion));
        }
      });
}

void PalloxResLoader::load(const std::string& res_id,
                           const std::string& task_id,
                           std::shared_ptr<PalloxBatchCoordinator> batch,
                           int32_t scene,
                           PalloxLoadProgress progress,
                           PalloxLoadResult completion) {
  if (scene == kPalloxSceneLock || scene == kPalloxSceneTask) {
    // Other scenes skip this step and wait for the remote manager, even when a usable package is
    // on disk.
    if (auto item =
            localResManager_->localResWithId(res_id, task_id, scene, true)) {
      if (progress) {
        progress(1.0f);
      }
      if (completion) {
        completion(true, nullptr, item);
      }
      // The remote manager is not reached on this path, so the batch has to be told here that the
      // resource is finished.
      if (scene == kPalloxSceneTask) {
        if (batch) {
          batch->finishResource(res_id);
        }
        return;
      }
      // Refresh behind the answer; nobody is told.
      progress = nullptr;
      // Without this the caller would be answered a second time when the remote load ends.
      completion = nullptr;
    }
  }
  std::weak_ptr<PalloxResLoader> weak = weak_from_this();
  auto forward_progress = [weak, progress](float value) {
    if (weak.lock() && progress) {
      progress(value);
    }
  };
  // The item handed over is ignored. The resource is chosen and validated again from disk, so a
  // failed load can still deliver an older valid package: success false, an error and a model
  // together.
  auto forward_completion = [weak, completion, res_id, task_id, scene](
                                std::shared_ptr<PalloxConfigItem>,
                                PalloxErrorPtr error) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    auto model =
        self->localResManager_->localResWithId(res_id, task_id, scene, true);
    if (completion) {
      // Taken before the call because the error is moved in the same argument list, whose
      // evaluation order is not fixed.
      const bool success = !error;
      completion(success, std::move(error), std::move(model));
    }
  };
  remoteResManager_->loadRes(res_id, task_id, std::move(batch), scene,
                             std::move(forward_progress),
                             std::move(forward_completion));
}
