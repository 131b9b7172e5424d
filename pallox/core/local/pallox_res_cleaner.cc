/*
 * Deletes leftovers by set difference: the entries found in the app's folder, minus the paths that
 * the latest configs name, are removed one by one. Both sides are compared as plain text, so a
 * stored path must be spelled as folder, slash and name to protect its file. The config cache must
 * already hold its items when the cleaning runs, since an empty cache protects nothing.
 */
#include "pallox/core/local/pallox_res_cleaner.h"

#include <exception>

#include "pallox/core/cache/pallox_config_cache.h"
#include "pallox/core/local/pallox_path_guard.h"
#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediator_center.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/util/pallox_file_helper.h"

namespace pallox_res_cleaner_internal {
namespace {
constexpr char kSource[] = "pallox/core/local/pallox_res_cleaner";
}  // namespace
}  // namespace pallox_res_cleaner_internal

PalloxResCleaner::PalloxResCleaner(
    std::shared_ptr<PalloxParam> param,
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxConfigCache> config_cache,
    std::shared_ptr<PalloxTaskConfigCache> task_config_cache)
    : param_(std::move(param)),
      appInfo_(std::move(app_info)),
      configCache_(std::move(config_cache)),
      taskConfigCache_(std::move(task_config_cache)) {}

void PalloxResCleaner::clean() {
  if (param_->enableMultiProcess && !param_->cleanWhenMultiProcess) {
    return;
  }
  auto storage = param_->mediatorCenter
                     ? param_->mediatorCenter->downloadStorageMediator
                     : nullptr;
  if (!storage || storage->hasDelegate()) {
    return;
  }
  // Also empty when the listing failed, so an error ends the cleaning here.
  const auto all = allFiles();
  if (all.empty()) {
    return;
  }
  const auto kept = keptPaths();
  const std::string folder = storage->applicationFolderPath(appInfo_);
  for (const auto& path : all) {
    if (kept.count(path)) {
      continue;
    }
    // Checked again just before the deletion, because a link on the way could lead elsewhere.
    if (!pallox::isPathInsideFolder(path, folder)) {
      PALLOX_LOG(pallox::kLogWarn, pallox_res_cleaner_internal::kSource,
                 "PalloxResCleaner::clean",
                 "cold launch left a path outside the resource folder:" + path);
      continue;
    }
    PalloxFileHelper::removeFileAtPath(path);
    PALLOX_LOG(pallox::kLogWarn, pallox_res_cleaner_internal::kSource,
               "PalloxResCleaner::clean",
               "cold launch remove file at paths:" + path);
  }
}

// Lists direct children only; a folder is kept or removed as a whole.
std::unordered_set<std::string> PalloxResCleaner::allFiles() {
  std::unordered_set<std::string> files;
  try {
    auto storage = param_->mediatorCenter
                       ? param_->mediatorCenter->downloadStorageMediator
                       : nullptr;
    if (!storage) {
      return files;
    }
    const std::string folder = storage->applicationFolderPath(appInfo_);
    for (const auto& name : PalloxFileHelper::contentsOfDirectory(folder)) {
      files.insert(folder + "/" + name);
    }
  } catch (const std::exception& e) {
    PALLOX_LOG(pallox::kLogError, pallox_res_cleaner_internal::kSource,
               "PalloxResCleaner::allFiles",
               std::string("get resource files failed") + e.what());
    // Drops a partial listing, so nothing is deleted on the strength of it.
    files.clear();
  }
  return files;
}

// An item unpacked from u_2.zip protects u_2, u_2.zip and u_2.zip.lock. For a plain file both
// paths are equal and the set holds them once.
std::unordered_set<std::string> PalloxResCleaner::keptPaths() {
  std::unordered_set<std::string> kept;
  for (const auto& item : configCache_->allLatestConfigs()) {
    if (!item) {
      continue;
    }
    if (!item->localPath().empty()) {
      kept.insert(item->localPath());
    }
    if (!item->sourceLocalPath().empty()) {
      kept.insert(item->sourceLocalPath());
      kept.insert(item->sourceLocalPath() + ".lock");
    }
  }
  return kept;
}
