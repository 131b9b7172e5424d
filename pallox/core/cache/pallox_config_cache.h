// What the hub remembers per identity: the installed item of each resource
// (kept in the store named after the hub key, so it survives a restart),
// the item a caller locked (memory only), and the items of delivery tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox_param.h"

class PalloxKVStorageMediator;
class PalloxKVStorageFactoryMediator;

class PalloxConfigCache {
 public:
  // Loads the store at once and again whenever the store reports a change
  // (which forgets the locked items).
  PalloxConfigCache(std::shared_ptr<PalloxAppInfo> app_info,
                    std::shared_ptr<PalloxKVStorageFactoryMediator> factory);

  std::shared_ptr<PalloxConfigItem> latestConfigForId(std::string res_id);
  std::shared_ptr<PalloxConfigItem> lockedConfigForId(std::string res_id);
  // In ascending id order.
  std::vector<std::shared_ptr<PalloxConfigItem>> allLatestConfigs();
  // Ignores an invalid item and one of the delivery task already recorded.
  void saveLatestConfig(std::shared_ptr<PalloxConfigItem> item);
  // Asks the store to remove and sync even when the id is not known here.
  void removeLatestConfigForId(std::string res_id);
  void setLockedConfig(std::shared_ptr<PalloxConfigItem> item);
  void removeLockedConfigForId(std::string res_id);

 private:
  void loadFromStorage();
  void reload();

  std::shared_ptr<PalloxKVStorageMediator> storage_;
  std::map<std::string, std::shared_ptr<PalloxConfigItem>> latestConfigs_;
  std::map<std::string, std::shared_ptr<PalloxConfigItem>> lockedConfigs_;
  std::shared_mutex latestLock_;
  std::shared_mutex lockedLock_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class PalloxTaskConfigCache {
 public:
  // What earlier processes stored is not read back.
  PalloxTaskConfigCache(
      std::shared_ptr<PalloxAppInfo> app_info,
      std::shared_ptr<PalloxKVStorageFactoryMediator> factory);

  std::shared_ptr<PalloxConfigItem> configForTaskId(std::string task_id);
  void saveConfig(std::shared_ptr<PalloxConfigItem> item, std::string task_id);
  void removeConfigForTaskId(std::string task_id);
  // Task ids (ascending) whose item has this id and version; none for -1.
  std::vector<std::string> taskIdsForResId(std::string res_id, int32_t version);

 private:
  std::shared_ptr<PalloxAppInfo> appInfo_;
  std::map<std::string, std::shared_ptr<PalloxConfigItem>> taskConfigs_;
  std::shared_ptr<PalloxKVStorageMediator> storage_;
  std::mutex lock_;
};
