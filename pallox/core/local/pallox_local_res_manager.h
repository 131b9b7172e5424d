// The hub's authority on what is installed: chooses the item a load should
// use, checks it on disk, drops broken resources, locks and unlocks, records
// new items and hands out the package paths of an item.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pallox/core/local/pallox_res_refresh_listener.h"
#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_param.h"

class PalloxConfigCache;
class PalloxTaskConfigCache;
class PalloxResCleaner;
class PalloxLocalResValidator;
class PalloxResRefreshManager;

// The load scenes.
enum PalloxLoadScene : int32_t {
  kPalloxSceneLock = 0,
  kPalloxSceneUpdate = 1,
  kPalloxSceneRealTimeUpdate = 2,
  kPalloxSceneFetchConfig = 3,
  kPalloxSceneTask = 4,
  kPalloxScenePreload = 5,
};

// How long validation waits for a package lock another process holds.
struct PalloxPackageLockTiming {
  int32_t tries = 20;
  std::chrono::milliseconds pause{1000};
};

class PalloxLocalResManager : public PalloxResRefreshListener {
 public:
  // Cleans the hub's folder (cold launch) on this thread.
  PalloxLocalResManager(std::shared_ptr<PalloxParam> param,
                        std::shared_ptr<PalloxAppInfo> app_info,
                        PalloxPackageLockTiming lock_timing = {});

  void addResRefreshListener(std::shared_ptr<PalloxResRefreshListener> l);
  std::shared_ptr<PalloxConfigItem> configWithScene(std::string res_id,
                                                    std::string task_id,
                                                    int32_t scene);
  // The chosen item when it passes the validator. Broken files remove the
  // resource; a package lock that cannot be taken answers nothing and
  // touches nothing.
  std::shared_ptr<PalloxConfigItem> validLocalResWithId(std::string res_id,
                                                        std::string task_id,
                                                        int32_t scene,
                                                        bool check_md5);
  std::shared_ptr<PalloxConfigItem> localResWithId(std::string res_id,
                                                   std::string task_id,
                                                   int32_t scene,
                                                   bool check_md5);
  bool isResValid(std::shared_ptr<PalloxConfigItem> item);
  void saveConfig(std::shared_ptr<PalloxConfigItem> item,
                  std::string task_id,
                  int32_t scene);
  void lockWithId(std::string res_id);
  void unLockWithId(std::string res_id);
  // Deletes only below the hub's folder; other paths are logged and left.
  void removeRes(std::shared_ptr<PalloxConfigItem> item);

  std::string compressedFilePath(std::shared_ptr<PalloxConfigItem> item);
  std::string downloadFilePath(std::shared_ptr<PalloxConfigItem> item);
  std::string encryptedFilePath(std::shared_ptr<PalloxConfigItem> item);
  std::string unzipFolderPath(std::shared_ptr<PalloxConfigItem> item);

  // Tests only.
  std::shared_ptr<PalloxConfigCache> configCache() const {
    return configCache_;
  }
  std::shared_ptr<PalloxTaskConfigCache> taskConfigCache() const {
    return taskConfigCache_;
  }

 private:
  void removeFilesOf(const PalloxConfigItem& item);

  std::shared_ptr<PalloxConfigCache> configCache_;
  std::shared_ptr<PalloxParam> param_;
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::shared_ptr<PalloxTaskConfigCache> taskConfigCache_;
  std::shared_ptr<PalloxResCleaner> cleaner_;
  std::shared_ptr<PalloxLocalResValidator> validator_;
  std::shared_ptr<PalloxResRefreshManager> refreshManager_;
  PalloxPackageLockTiming lockTiming_;
};
