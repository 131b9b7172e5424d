// Turns a request to bring a resource up to date into a load task and its
// chain, and lets further requests for the same resource join the load
// under way instead of starting a second one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pallox/core/load_manager/pallox_res_load_task.h"
#include "pallox/core/pallox_param.h"

class PalloxBatchCoordinator;
class PalloxConfigFetchManager;
class PalloxLocalResManager;
class PalloxProcessorChain;

class PalloxRemoteResManager
    : public std::enable_shared_from_this<PalloxRemoteResManager> {
 public:
  PalloxRemoteResManager(std::shared_ptr<PalloxParam> param,
                         std::shared_ptr<PalloxAppInfo> app_info,
                         std::shared_ptr<PalloxLocalResManager> local,
                         std::shared_ptr<PalloxConfigFetchManager> fetch);

  // "load_res_<id>", or "Task_<id>_<task id>" for a task load.
  static std::string taskIdFor(const std::string& res_id,
                               const std::string& task_id,
                               int32_t scene);

  // Must be owned by a shared pointer. A joining request hears the current
  // progress at once and the same end as the load it joined.
  std::shared_ptr<PalloxResLoadTask> loadRes(
      const std::string& res_id,
      const std::string& task_id,
      std::shared_ptr<PalloxBatchCoordinator> batch,
      int32_t scene,
      std::function<void(float)> progress,
      PalloxLoadCompletion completion);

  size_t runningLoads() const;

 private:
  static std::shared_ptr<PalloxProcessorChain> makeFetchConfigChain();
  static std::shared_ptr<PalloxProcessorChain> makeUpdateChain();
  void endLoad(const std::string& key,
               const std::shared_ptr<PalloxResLoadTask>& task,
               std::shared_ptr<PalloxConfigItem> item,
               PalloxErrorPtr error);

  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::shared_ptr<PalloxLocalResManager> localResManager_;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager_;
  mutable std::mutex loadTasksMutex_;
  std::map<std::string, std::shared_ptr<PalloxResLoadTask>> loadTasks_;
  std::mutex chainsMutex_;
  std::map<std::string, std::shared_ptr<PalloxProcessorChain>> chains_;
  std::mutex completionMutex_;
};
