/*
 * Chooses, checks and drops installed resources using three kinds of record: the latest and the
 * locked one per resource id, and one per task id. A load goes through localResWithId, which picks
 * a record by scene, validates it under the package lock, pins it in the lock scene and tells the
 * refresh listeners. Broken files lead to removeRes, which clears the records of that version
 * together with their files. New items enter through saveConfig, and the path methods only ask the
 * storage mediator.
 */
#include "pallox/core/local/pallox_local_res_manager.h"

#include "kestrand/core/util/multi_process_file_lock.h"
#include "pallox/core/cache/pallox_config_cache.h"
#include "pallox/core/local/pallox_local_res_validator.h"
#include "pallox/core/local/pallox_path_guard.h"
#include "pallox/core/local/pallox_res_cleaner.h"
#include "pallox/core/local/pallox_res_refresh_manager.h"
#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/util/pallox_file_helper.h"

namespace pallox_local_res_manager_internal {
namespace {
constexpr char kSource[] = "pallox/core/local/pallox_local_res_manager";
}  // namespace
}  // namespace pallox_local_res_manager_internal

// Needs a non-null param with a mediatorCenter, as both are dereferenced here. The caches are
// declared before cleaner_, so they exist when it receives them. Cleaning waits for the body, when
// all members are set.
PalloxLocalResManager::PalloxLocalResManager(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info,
    PalloxPackageLockTiming lock_timing)
    : configCache_(std::make_shared<PalloxConfigCache>(
          app_info,
          param->mediatorCenter->kvStorageFactoryMediator)),
      param_(param),
      appInfo_(app_info),
      taskConfigCache_(std::make_shared<PalloxTaskConfigCache>(
          app_info,
          param->mediatorCenter->kvStorageFactoryMediator)),
      cleaner_(std::make_shared<PalloxResCleaner>(param,
                                                  app_info,
                                                  configCache_,
                                                  taskConfigCache_)),
      validator_(std::make_shared<PalloxLocalResValidator>(param, app_info)),
      refreshManager_(std::make_shared<PalloxResRefreshManager>()),
      lockTiming_(lock_timing) {
  cleaner_->clean();
}

void PalloxLocalResManager::addResRefreshListener(
    std::shared_ptr<PalloxResRefreshListener> listener) {
  refreshManager_->addListener(std::move(listener));
}

// With version 3 locked and version 5 latest, the lock scene answers 3 and the update scene 5.
// Without a lock, both answer 5.
std::shared_ptr<PalloxConfigItem> PalloxLocalResManager::configWithScene(
    std::string res_id,
    std::string task_id,
    int32_t scene) {
  // The task scene looks only at the task id and does not fall back to the latest record.
  if (scene == kPalloxSceneTask) {
    return taskConfigCache_->configForTaskId(task_id);
  }
  if (scene == kPalloxSceneLock) {
    if (auto locked = configCache_->lockedConfigForId(res_id)) {
      return locked;
    }
  }
  return configCache_->latestConfigForId(res_id);
}

std::shared_ptr<PalloxConfigItem> PalloxLocalResManager::validLocalResWithId(
    std::string res_id,
    std::string task_id,
    int32_t scene,
    bool check_md5) {
  auto item = configWithScene(res_id, task_id, scene);
  if (!item) {
    return nullptr;
  }
  // The lock object lives until the method returns, so validation and any removal both happen
  // within its scope. The default timing passes 20 tries with a pause of 1000 ms, so the calling
  // thread can be held up for a while.
  MultiProcessFileOperateSynchronizer lock(
      res_id, item->sourceLocalPath(), param_->enableMultiProcess,
      lockTiming_.tries, lockTiming_.pause);
  // Another process works on the package: judging (and maybe deleting) it
  // now could take its files away mid-install.
  if (!lock.lockFileOperate()) {
    PALLOX_LOG(pallox::kLogWarn, pallox_local_res_manager_internal::kSource,
               "PalloxLocalResManager::validLocalResWithId",
               "package lock not taken, nothing used for this load:" +
                   item->briefDescription());
    return nullptr;
  }
  auto error = validator_->validate(item, check_md5);
  if (!error) {
    return item;
  }
  // Only missing or damaged files cost the resource its place on disk. A closed item or one
  // outside the version limits is refused but kept, since a later change of those limits can make
  // it usable again.
  if (error->code == kPalloxValidateFile) {
    removeRes(item);
    // removeRes clears the lock record only when its version matches; this call drops it whatever
    // its version.
    unLockWithId(res_id);
  }
  return nullptr;
}

// Adds two side effects to validLocalResWithId: the lock and the notification. Call that method
// instead when only the check is wanted.
std::shared_ptr<PalloxConfigItem> PalloxLocalResManager::localResWithId(
    std::string res_id,
    std::string task_id,
    int32_t scene,
    bool check_md5) {
  auto item = validLocalResWithId(res_id, task_id, scene, check_md5);
  if (!item) {
    return nullptr;
  }
  if (scene == kPalloxSceneLock) {
    // Runs after validation, so a broken package is not pinned. On the first lock-scene load the
    // latest item becomes the locked one; later loads find that record and change nothing.
    lockWithId(res_id);
  }
  refreshManager_->notifyWithConfig(item);
  return item;
}

// Checks only the application range and the minimum version. The close switch and the files on
// disk are not looked at, so true does not mean the resource is installed.
bool PalloxLocalResManager::isResValid(std::shared_ptr<PalloxConfigItem> item) {
  return item && validator_->checkResVersionWithConfig(item) == nullptr;
}

// Does not touch the locked record: saving version 5 while 3 is locked leaves lock-scene loads on
// 3 until it is unlocked.
void PalloxLocalResManager::saveConfig(std::shared_ptr<PalloxConfigItem> item,
                                       std::string task_id,
                                       int32_t scene) {
  if (scene == kPalloxSceneTask) {
    taskConfigCache_->saveConfig(item, task_id);
  } else {
    configCache_->saveLatestConfig(item);
  }
  refreshManager_->notifyWithConfig(item);
}

// An existing lock wins, so repeated calls do not move it to a newer version. Without a latest
// record there is nothing to lock.
void PalloxLocalResManager::lockWithId(std::string res_id) {
  if (configCache_->lockedConfigForId(res_id)) {
    return;
  }
  auto item = configCache_->latestConfigForId(res_id);
  if (!item) {
    return;
  }
  configCache_->setLockedConfig(item);
  PALLOX_LOG(pallox::kLogInfo, pallox_local_res_manager_internal::kSource,
             "PalloxLocalResManager::lockWithId",
             "资源已锁定, " + appInfo_->description() + ":" +
                 item->briefDescription());
}

// Removes the record only; the files stay. The item is fetched first because the log line still
// needs its description.
void PalloxLocalResManager::unLockWithId(std::string res_id) {
  auto item = configCache_->lockedConfigForId(res_id);
  if (!item) {
    return;
  }
  configCache_->removeLockedConfigForId(res_id);
  PALLOX_LOG(pallox::kLogInfo, pallox_local_res_manager_internal::kSource,
             "PalloxLocalResManager::unLockWithId",
             "资源已解锁, " + appInfo_->description() + ":" +
                 item->briefDescription());
}

// Handles both the resource's own path and that of its source package, each judged separately: one
// being empty or outside the folder does not stop the other from being removed.
void PalloxLocalResManager::removeFilesOf(const PalloxConfigItem& item) {
  auto storage = param_->mediatorCenter
                     ? param_->mediatorCenter->downloadStorageMediator
                     : nullptr;
  const std::string folder =
      storage ? storage->applicationFolderPath(appInfo_) : std::string();
  for (const std::string& path : {item.localPath(), item.sourceLocalPath()}) {
    if (path.empty()) {
      continue;
    }
    if (!pallox::isPathInsideFolder(path, folder)) {
      PALLOX_LOG(pallox::kLogWarn, pallox_local_res_manager_internal::kSource,
                 "PalloxLocalResManager::removeRes",
                 "left a path outside the resource folder:" + path);
      continue;
    }
    PalloxFileHelper::removeFileAtPath(path);
  }
}

// Works by id and version, so other versions survive. Removing version 4 while 3 is locked and 4
// is latest clears the latest record and any task records on 4, but leaves the record and files of
// 3.
void PalloxLocalResManager::removeRes(std::shared_ptr<PalloxConfigItem> item) {
  if (!item) {
    return;
  }
  const std::string id = item->id;
  const int32_t version = item->version;
  if (auto locked = configCache_->lockedConfigForId(id);
      locked && locked->version == version) {
    // In each of these steps the record goes before its files, so an interruption between the two
    // leaves stray files, not a record pointing at deleted ones.
    configCache_->removeLockedConfigForId(id);
    removeFilesOf(*locked);
  }
  if (auto latest = configCache_->latestConfigForId(id);
      latest && latest->version == version) {
    configCache_->removeLatestConfigForId(id);
    removeFilesOf(*latest);
  }
  // Several tasks can share one version, and each has its own record to clear.
  for (const auto& task_id : taskConfigCache_->taskIdsForResId(id, version)) {
    auto task_item = taskConfigCache_->configForTaskId(task_id);
    if (!task_item) {
      continue;
    }
    taskConfigCache_->removeConfigForTaskId(task_id);
    removeFilesOf(*task_item);
  }
  // Covers an item that no cache holds, or whose paths differ from those in the records.
  removeFilesOf(*item);
}

namespace pallox_local_res_manager_internal {
namespace {

// Null without a mediator center. The four path methods then answer an empty string, as they do
// for a null item, so callers must treat an empty path as no path.
std::shared_ptr<PalloxDownloadStorageMediator> StorageOf(
    const std::shared_ptr<PalloxParam>& param) {
  return param->mediatorCenter ? param->mediatorCenter->downloadStorageMediator
                               : nullptr;
}

}  // namespace
}  // namespace pallox_local_res_manager_internal

// Depends on id and version alone, whereas the three paths below also take the download URL.
std::string PalloxLocalResManager::compressedFilePath(
    std::shared_ptr<PalloxConfigItem> item) {
  auto storage = pallox_local_res_manager_internal::StorageOf(param_);
  return storage && item
             ? storage->compressedFilePath(appInfo_, item->id, item->version)
             : std::string();
}

std::string PalloxLocalResManager::downloadFilePath(
    std::shared_ptr<PalloxConfigItem> item) {
  auto storage = pallox_local_res_manager_internal::StorageOf(param_);
  return storage && item
             ? storage->downloadFilePath(appInfo_, item->id, item->version,
                                         item->downloadUrl)
             : std::string();
}

std::string PalloxLocalResManager::encryptedFilePath(
    std::shared_ptr<PalloxConfigItem> item) {
  auto storage = pallox_local_res_manager_internal::StorageOf(param_);
  return storage && item
             ? storage->encryptedFilePath(appInfo_, item->id, item->version,
                                          item->downloadUrl)
             : std::string();
}

std::string PalloxLocalResManager::unzipFolderPath(
    std::shared_ptr<PalloxConfigItem> item) {
  auto storage = pallox_local_res_manager_internal::StorageOf(param_);
  return storage && item
             ? storage->unzipFolderPath(appInfo_, item->id, item->version,
                                        item->downloadUrl)
             : std::string();
}
