/*
 * Finds or makes the load task for a key, runs a processor chain for it and delivers the chain's
 * outcome through the task. loadRes enters the task and the chain in their tables, fills the
 * parameter object that the processors share and starts the chain. The chain's end callback calls
 * endLoad, which clears both entries before it calls the callbacks gathered on the task. Each
 * table has its own mutex, and a third makes loads end one at a time.
 */
#include "pallox/core/load_manager/pallox_remote_res_manager.h"

#include <utility>
#include <vector>

#include "pallox/core/load_manager/pallox_batch_coordinator.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/processor/core/pallox_processor_chain.h"
#include "pallox/core/processor/pallox_config_processors.h"
#include "pallox/core/processor/pallox_download_processors.h"
#include "pallox/core/processor/pallox_res_update_processor.h"

PalloxRemoteResManager::PalloxRemoteResManager(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxLocalResManager> local,
    std::shared_ptr<PalloxConfigFetchManager> fetch)
    : param_(std::move(param)),
      appInfo_(std::move(app_info)),
      localResManager_(std::move(local)),
      configFetchManager_(std::move(fetch)) {}

// The key decides which requests share a load. Outside the task scene the task id is dropped, so
// "abc" with "t1" gives "load_res_abc" for an update and for a preload alike, and the two join.
// For a task load the same pair gives "Task_abc_t1".
std::string PalloxRemoteResManager::taskIdFor(const std::string& res_id,
                                              const std::string& task_id,
                                              int32_t scene) {
  if (scene == kPalloxSceneTask) {
    return "Task_" + res_id + "_" + task_id;
  }
  return "load_res_" + res_id;
}

// Builds new processors on each call, so no two loads share one.
std::shared_ptr<PalloxProcessorChain>
PalloxRemoteResManager::makeFetchConfigChain() {
  return std::make_shared<PalloxProcessorChain>(
      std::vector<std::shared_ptr<PalloxProcessorProtocol>>{
          std::make_shared<PalloxConfigFetchProcessor>(),
          std::make_shared<PalloxReturnFetchedConfigProcessor>()});
}

// Serves the scenes other than kPalloxSceneFetchConfig, task loads included.
std::shared_ptr<PalloxProcessorChain>
PalloxRemoteResManager::makeUpdateChain() {
  return std::make_shared<PalloxProcessorChain>(
      std::vector<std::shared_ptr<PalloxProcessorProtocol>>{
          std::make_shared<PalloxConfigFetchProcessor>(),
          std::make_shared<PalloxConfigAnalyzeProcessor>(),
          std::make_shared<PalloxTryResDownloadProcessor>(),
          std::make_shared<PalloxResUpdateProcessor>()});
}

// A load is removed before its callbacks run, so this can be 0 while a completion is still being
// delivered.
size_t PalloxRemoteResManager::runningLoads() const {
  std::lock_guard<std::mutex> lock(loadTasksMutex_);
  return loadTasks_.size();
}

std::shared_ptr<PalloxResLoadTask> PalloxRemoteResManager::loadRes(
    const std::string& res_id,
    const std::string& task_id,
    std::shared_ptr<PalloxBatchCoordinator> batch,
    int32_t scene,
    std::function<void(float)> progress,
    PalloxLoadCompletion completion) {
  const std::string key = taskIdFor(res_id, task_id, scene);
  std::shared_ptr<PalloxResLoadTask> task;
  bool joined = false;
  {
    // The callbacks join under the table's mutex: a load's end takes the
    // task out of the table before it delivers, so a request that found
    // the task here is sure to be delivered to.
    std::lock_guard<std::mutex> lock(loadTasksMutex_);
    auto it = loadTasks_.find(key);
    if (it != loadTasks_.end()) {
      task = it->second;
      joined = true;
    } else {
      task = std::make_shared<PalloxResLoadTask>(appInfo_, res_id);
      loadTasks_[key] = task;
    }
    // Progress is copied because a joining request needs it again below. The completion is not
    // used again here and can be moved.
    task->addBlocks(progress, std::move(completion));
  }
  // The first request's scene has already picked the chain, so a joining request's own scene plays
  // no further part. The mutex is released by now, which lets the progress callback call loadRes
  // without locking it twice.
  if (joined) {
    if (progress) {
      progress(task->progress());
    }
    if (batch) {
      // A joining request has no chain to carry its batch, so its resource is reported as finished
      // here, without waiting for the load to end.
      batch->finishResource(res_id);
    }
    return task;
  }
  auto chain = scene == kPalloxSceneFetchConfig ? makeFetchConfigChain()
                                                : makeUpdateChain();
  {
    std::lock_guard<std::mutex> lock(chainsMutex_);
    // Stored before the start, since a chain may end quickly: endLoad would then find nothing to
    // erase, and the ended chain would stay in the table.
    chains_[key] = chain;
  }
  auto param = std::make_shared<PalloxProcessorParam>();
  param->hubParam = param_;
  param->appInfo = appInfo_;
  param->localResManager = localResManager_;
  param->configFetchManager = configFetchManager_;
  param->scene = scene;
  param->resId = res_id;
  param->taskId = task_id;
  param->loadTask = task;
  param->batchCoordinator = std::move(batch);
  // The manager owns the chain, so a strong pointer in the chain's end callback could keep the
  // manager alive. The weak one is empty if no shared pointer owns the manager, and the end would
  // then never reach endLoad.
  std::weak_ptr<PalloxRemoteResManager> weak = weak_from_this();
  chain->startWithParam(
      param, 1, [task](float value) { task->setProgress(value); },
      [weak, key, task](bool, PalloxErrorPtr error,
                        std::shared_ptr<PalloxProcessorParam> ended) {
        // With the manager gone, the load ends here without its completions being called.
        auto self = weak.lock();
        if (!self) {
          return;
        }
        // The success flag is ignored: the item and the error alone carry the outcome, and the
        // item may be null.
        self->endLoad(key, task, ended ? ended->configItem : nullptr,
                      std::move(error));
      });
  return task;
}

void PalloxRemoteResManager::endLoad(
    const std::string& key,
    const std::shared_ptr<PalloxResLoadTask>& task,
    std::shared_ptr<PalloxConfigItem> item,
    PalloxErrorPtr error) {
  // Held through the delivery, so completions of different loads do not overlap. It is not
  // recursive: a completion must not make another load end on this same thread before it returns.
  std::lock_guard<std::mutex> ending(completionMutex_);
  // The chain goes first: once the task has left the table a new request
  // may store a new chain under the same key, which must stay.
  std::shared_ptr<PalloxProcessorChain> chain;
  {
    std::lock_guard<std::mutex> lock(chainsMutex_);
    auto it = chains_.find(key);
    if (it != chains_.end()) {
      // Released after the delivery: this end runs inside the chain.
      chain = std::move(it->second);
      chains_.erase(it);
    }
  }
  // Out of the table before the delivery, so that no request joins a task
  // whose callbacks have already been called.
  {
    std::lock_guard<std::mutex> lock(loadTasksMutex_);
    auto it = loadTasks_.find(key);
    // The comparison removes this load's own entry and leaves any other task stored under the key
    // in place.
    if (it != loadTasks_.end() && it->second == task) {
      loadTasks_.erase(it);
    }
  }
  // Neither table's mutex is held here, so a completion may call loadRes, and for the same key it
  // begins a new load.
  task->callCompletedBlocksWithConfig(std::move(item), std::move(error));
}
