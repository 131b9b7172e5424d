// The record one load hands from step to step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_param.h"

class PalloxBatchCoordinator;
class PalloxLocalResManager;
class PalloxConfigFetchManager;
class PalloxResLoadTask;

class PalloxProcessorParam
    : public std::enable_shared_from_this<PalloxProcessorParam> {
 public:
  std::shared_ptr<PalloxParam> hubParam;
  std::shared_ptr<PalloxAppInfo> appInfo;
  std::shared_ptr<PalloxLocalResManager> localResManager;
  std::shared_ptr<PalloxConfigFetchManager> configFetchManager;
  int32_t scene = 0;
  std::string resId;
  std::string taskId;
  std::shared_ptr<PalloxResLoadTask> loadTask;
  // The ordered-batch coordinator of the load, when it carries one.
  std::shared_ptr<PalloxBatchCoordinator> batchCoordinator;
  std::shared_ptr<PalloxConfigItem> configItem;
  std::string downloadPath;
  std::string unzipPath;
  // How long a step waits for a package lock another process holds.
  int32_t packageLockTries = 20;
  std::chrono::milliseconds packageLockPause{1000};
};
