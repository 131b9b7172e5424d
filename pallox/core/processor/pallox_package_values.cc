#include "pallox/core/processor/pallox_package_values.h"

#include <filesystem>
#include <system_error>

#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/local/pallox_path_guard.h"
#include "pallox/core/pallox_log.h"
#include "pallox/core/util/pallox_file_helper.h"

namespace pallox {

namespace {
constexpr char kSource[] = "pallox/core/processor/pallox_package_values";
}  // namespace

int32_t packageDownloadOrder(const PalloxProcessorParam& param) {
  if (param.scene == kPalloxScenePreload) {
    return -1;
  }
  return param.configItem ? param.configItem->downloadOrder : 0;
}

std::string packageDownloadPath(const PalloxProcessorParam& param) {
  const auto& item = param.configItem;
  const auto& local = param.localResManager;
  if (!item || !local) {
    return std::string();
  }
  if (!item->compOrigFileDownUrl.empty()) {
    return local->compressedFilePath(item);
  }
  if (item->isEncrypted != 0) {
    return local->encryptedFilePath(item);
  }
  return local->downloadFilePath(item);
}

std::string packageExpectedMD5(const PalloxConfigItem& item) {
  return item.isEncrypted != 0 ? item.secretMd5 : item.md5;
}

uint64_t packageExpectedSize(const PalloxConfigItem& item) {
  if (item.size <= 0 || item.isEncrypted != 0 ||
      !item.compOrigFileDownUrl.empty()) {
    return 0;
  }
  return static_cast<uint64_t>(item.size);
}

std::unique_ptr<MultiProcessFileOperateSynchronizer> makePackageLock(
    const PalloxProcessorParam& param,
    const std::string& path) {
  const bool enabled = param.hubParam && param.hubParam->enableMultiProcess;
  return std::make_unique<MultiProcessFileOperateSynchronizer>(
      param.resId, path, enabled, param.packageLockTries,
      param.packageLockPause);
}

PalloxErrorPtr packageLockedError() {
  return MakePalloxError(
      kPalloxErrorDownloadOther,
      std::string(kPalloxDownloadOtherError) + "package locked");
}

bool removeHubPath(const PalloxProcessorParam& param, const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return !ec;
  }
  if (!param.hubParam ||
      !isPathInsideFolder(path, param.hubParam->downloadDir)) {
    PALLOX_LOG(kLogWarn, kSource, "pallox::removeHubPath",
               "not removed, outside the hub's folder: " + path);
    return false;
  }
  return PalloxFileHelper::removeFileAtPath(path);
}

}  // namespace pallox
