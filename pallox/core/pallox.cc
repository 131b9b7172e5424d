/*
 * Builds the parts of one hub and forwards a few operations to them. The constructor wires the
 * parts in dependency order, and later calls copy the shared pointers they need under partsMutex_
 * and use them after the lock is released. A part fetched before tearDown therefore stays valid
 * for its caller, while calls that start afterwards find empty pointers and return.
 */
#include "pallox/core/pallox.h"

#include "pallox/core/cache/pallox_config_cache.h"
#include "pallox/core/load_manager/pallox_res_holders.h"
#include "pallox/core/local/pallox_local_res_manager.h"

Pallox::Pallox(std::shared_ptr<PalloxParam> param,
               std::shared_ptr<PalloxAppInfo> app_info,
               PalloxSettingCompleter complete_setting)
    : param_(std::move(param)), appInfo_(std::move(app_info)) {
  // The arguments were moved from in the initialiser list, so only the members are usable here. No
  // lock is taken, since no other thread can have the hub yet.
  configFetchManager_ = std::make_shared<PalloxConfigFetchManager>(
      param_, appInfo_, std::move(complete_setting));
  localResManager_ = std::make_shared<PalloxLocalResManager>(param_, appInfo_);
  // Task loads find their item in the local manager's task cache; held
  // weakly, so the fetch manager keeps no part of the hub alive.
  std::weak_ptr<PalloxLocalResManager> weak_local = localResManager_;
  configFetchManager_->setTaskItemSource(
      [weak_local](
          const std::string& task_id) -> std::shared_ptr<PalloxConfigItem> {
        auto local = weak_local.lock();
        if (!local) {
          return nullptr;
        }
        return local->taskConfigCache()->configForTaskId(task_id);
      });
  configFetchManager_->registerListeners();
  // Order matters from here: each constructor copies pointers made above it, so building
  // batchLoader_ before resLoader_, for instance, would hand it an empty loader.
  resLoader_ = std::make_shared<PalloxResLoader>(
      param_, appInfo_, localResManager_, configFetchManager_);
  batchLoader_ = std::make_shared<PalloxResBatchLoader>(param_, resLoader_);
  sceneLoader_ = std::make_shared<PalloxSceneResLoader>(
      param_, configFetchManager_, batchLoader_);
  localResStatusChecker_ = std::make_shared<PalloxLocalResStatusChecker>(
      param_, appInfo_, localResManager_, configFetchManager_);
  configFetchManager_->addResRefreshListener(localResManager_);
}

void Pallox::addResRefreshListener(
    std::shared_ptr<PalloxResRefreshListener> listener) {
  std::shared_ptr<PalloxLocalResManager> local;
  std::shared_ptr<PalloxConfigFetchManager> fetch;
  {
    // Both pointers are read under one lock, so a concurrent tearDown leaves either both or
    // neither.
    std::lock_guard<std::mutex> lock(partsMutex_);
    local = localResManager_;
    fetch = configFetchManager_;
  }
  if (!local || !fetch) {
    return;
  }
  // The first call gets a copy and the second takes the original; moving it first would leave
  // nothing to register here.
  local->addResRefreshListener(listener);
  fetch->addResRefreshListener(std::move(listener));
}

void Pallox::loadLatestWithId(std::string res_id,
                              PalloxLoadProgress progress,
                              PalloxLoadResult completion) {
  auto loader = resLoader();
  // After tearDown, neither progress nor completion is called.
  if (!loader) {
    return;
  }
  loader->loadLatestWithId(res_id, std::string(), nullptr, kPalloxSceneUpdate,
                           std::move(progress), std::move(completion));
}

void Pallox::setCustomProperty(std::string value, std::string key) {
  if (auto fetch = configFetchManager()) {
    fetch->setCustomProperty(std::move(value), std::move(key));
  }
}

void Pallox::refreshAll(std::function<void(PalloxModelMap)> completion) {
  if (auto fetch = configFetchManager()) {
    fetch->refreshAll(std::move(completion));
  }
}

void Pallox::tearDown() {
  // Taken out under the lock and released outside it: the fetch manager's
  // release joins its client's threads, which may be calling into the hub.
  std::shared_ptr<void> parts[8];
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    // Moving empties the members, so a second tearDown releases nothing. A new part needs its own
    // slot here and a larger array.
    parts[0] = std::move(param_);
    parts[1] = std::move(appInfo_);
    parts[2] = std::move(configFetchManager_);
    parts[3] = std::move(localResManager_);
    parts[4] = std::move(resLoader_);
    parts[5] = std::move(batchLoader_);
    parts[6] = std::move(sceneLoader_);
    parts[7] = std::move(localResStatusChecker_);
  }
  for (auto& part : parts) {
    // This drops only the hub's reference; a caller still holding a part keeps it alive.
    part.reset();
  }
}

std::shared_ptr<PalloxAppInfo> Pallox::appInfo() const {
  // Without the lock, copying the pointer would race with the moves in tearDown.
  std::lock_guard<std::mutex> lock(partsMutex_);
  return appInfo_;
}

std::shared_ptr<PalloxConfigFetchManager> Pallox::configFetchManager() const {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return configFetchManager_;
}

std::shared_ptr<PalloxLocalResManager> Pallox::localResManager() const {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return localResManager_;
}

std::shared_ptr<PalloxResLoader> Pallox::resLoader() const {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return resLoader_;
}
