#include "pallox/core/cache/pallox_config_cache.h"

#include "pallox/core/mediator/pallox_kv_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/pallox_log.h"

namespace pallox_config_cache_internal {
namespace {
constexpr char kSource[] = "pallox/core/cache/pallox_config_cache";
constexpr char kTaskSource[] = "pallox/core/cache/pallox_task_config_cache";
}  // namespace
}  // namespace pallox_config_cache_internal

PalloxConfigCache::PalloxConfigCache(
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxKVStorageFactoryMediator> factory)
    : storage_(factory->createStorage(app_info->hubKey())) {
  loadFromStorage();
  // The store may outlive the cache (another holder of it); the callback
  // then finds the token gone and does nothing.
  std::weak_ptr<int> alive = alive_;
  storage_->setUpdateCallback([this, alive] {
    if (alive.lock()) {
      reload();
    }
  });
}

void PalloxConfigCache::loadFromStorage() {
  std::unique_lock<std::shared_mutex> lock(latestLock_);
  for (const auto& key : storage_->allKeys()) {
    latestConfigs_[key] = storage_->configItemForKey(key);
  }
}

void PalloxConfigCache::reload() {
  {
    std::unique_lock<std::shared_mutex> latest(latestLock_);
    std::unique_lock<std::shared_mutex> locked(lockedLock_);
    latestConfigs_.clear();
    lockedConfigs_.clear();
  }
  loadFromStorage();
}

std::shared_ptr<PalloxConfigItem> PalloxConfigCache::latestConfigForId(
    std::string res_id) {
  if (res_id.empty()) {
    return nullptr;
  }
  std::shared_ptr<PalloxConfigItem> item;
  {
    std::shared_lock<std::shared_mutex> lock(latestLock_);
    auto found = latestConfigs_.find(res_id);
    if (found != latestConfigs_.end()) {
      item = found->second;
    }
  }
  if (item) {
    PALLOX_LOG(pallox::kLogInfo, pallox_config_cache_internal::kSource,
               "PalloxConfigCache::latestConfigForId",
               "latestConfigForId:" + item->briefDescription());
  }
  return item;
}

std::shared_ptr<PalloxConfigItem> PalloxConfigCache::lockedConfigForId(
    std::string res_id) {
  if (res_id.empty()) {
    return nullptr;
  }
  std::shared_ptr<PalloxConfigItem> item;
  {
    std::shared_lock<std::shared_mutex> lock(lockedLock_);
    auto found = lockedConfigs_.find(res_id);
    if (found != lockedConfigs_.end()) {
      item = found->second;
    }
  }
  if (item) {
    PALLOX_LOG(pallox::kLogInfo, pallox_config_cache_internal::kSource,
               "PalloxConfigCache::lockedConfigForId",
               "lockedConfigForId:" + item->briefDescription());
  }
  return item;
}

std::vector<std::shared_ptr<PalloxConfigItem>>
PalloxConfigCache::allLatestConfigs() {
  std::shared_lock<std::shared_mutex> lock(latestLock_);
  std::vector<std::shared_ptr<PalloxConfigItem>> items;
  items.reserve(latestConfigs_.size());
  for (const auto& [id, item] : latestConfigs_) {
    items.push_back(item);
  }
  return items;
}

void PalloxConfigCache::saveLatestConfig(
    std::shared_ptr<PalloxConfigItem> item) {
  if (!item || !item->isValid()) {
    return;
  }
  auto current = latestConfigForId(item->id);
  // Only a named delivery task says the two are one delivery: items that
  // carry no task id (the service may leave it out) would otherwise keep
  // every later version from being recorded.
  if (current && !item->task_id.empty() && current->task_id == item->task_id) {
    return;
  }
  std::unique_lock<std::shared_mutex> lock(latestLock_);
  latestConfigs_[item->id] = item;
  storage_->setString(item->toJsonString(), item->id);
  storage_->sync();
}

void PalloxConfigCache::removeLatestConfigForId(std::string res_id) {
  std::unique_lock<std::shared_mutex> lock(latestLock_);
  latestConfigs_.erase(res_id);
  storage_->removeValueForKey(res_id);
  storage_->sync();
}

void PalloxConfigCache::setLockedConfig(
    std::shared_ptr<PalloxConfigItem> item) {
  if (!item || !item->isValid()) {
    return;
  }
  std::unique_lock<std::shared_mutex> lock(lockedLock_);
  lockedConfigs_[item->id] = item;
}

void PalloxConfigCache::removeLockedConfigForId(std::string res_id) {
  std::unique_lock<std::shared_mutex> lock(lockedLock_);
  lockedConfigs_.erase(res_id);
}

PalloxTaskConfigCache::PalloxTaskConfigCache(
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxKVStorageFactoryMediator> factory)
    : appInfo_(std::move(app_info)),
      storage_(factory->createStorage(appInfo_->hubKey() + "_task")) {}

std::shared_ptr<PalloxConfigItem> PalloxTaskConfigCache::configForTaskId(
    std::string task_id) {
  if (task_id.empty()) {
    return nullptr;
  }
  std::shared_ptr<PalloxConfigItem> item;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto found = taskConfigs_.find(task_id);
    if (found != taskConfigs_.end()) {
      item = found->second;
    }
  }
  if (item) {
    PALLOX_LOG(pallox::kLogInfo, pallox_config_cache_internal::kTaskSource,
               "PalloxTaskConfigCache::configForTaskId",
               "configForTaskId:" + item->briefDescription());
  }
  return item;
}

void PalloxTaskConfigCache::saveConfig(std::shared_ptr<PalloxConfigItem> item,
                                       std::string task_id) {
  if (task_id.empty() || !item) {
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  taskConfigs_[task_id] = item;
  storage_->setString(item->toJsonString(), task_id);
  storage_->sync();
}

void PalloxTaskConfigCache::removeConfigForTaskId(std::string task_id) {
  std::lock_guard<std::mutex> lock(lock_);
  taskConfigs_.erase(task_id);
  storage_->removeValueForKey(task_id);
  storage_->sync();
}

std::vector<std::string> PalloxTaskConfigCache::taskIdsForResId(
    std::string res_id,
    int32_t version) {
  std::vector<std::string> ids;
  if (version == -1) {
    return ids;
  }
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [task_id, item] : taskConfigs_) {
    if (item && item->id == res_id && item->version == version) {
      ids.push_back(task_id);
    }
  }
  return ids;
}
