#include "pallox/core/mediator/pallox_download_storage_mediator.h"

#include "pallox/core/pallox_param.h"
#include "pallox/core/util/pallox_file_helper.h"
#include "pallox/core/util/pallox_util.h"

PalloxDownloadStorageMediator::PalloxDownloadStorageMediator(
    std::shared_ptr<PalloxDownloadStorageProtocol> delegate,
    std::string root_folder)
    : rootFolder_(root_folder.empty() ? PalloxFileHelper::homeDirectory()
                                      : std::move(root_folder)),
      delegate_(std::move(delegate)) {}

std::string PalloxDownloadStorageMediator::applicationFolderPath(
    std::shared_ptr<PalloxAppInfo> app_info) {
  if (rootFolder_.empty() || !app_info) {
    return std::string();
  }
  std::string folder = rootFolder_ + "/pallox/" + app_info->relativeFolder();
  PalloxFileHelper::createFolder(folder);
  return folder;
}

std::string PalloxDownloadStorageMediator::basePath(
    const PalloxAppInfo& app_info,
    const std::string& res_id,
    int32_t version) const {
  return rootFolder_ + "/pallox/" + app_info.relativeFolder() + "/" + res_id +
         "_" + std::to_string(version);
}

std::string PalloxDownloadStorageMediator::defaultPathWithSuffix(
    const std::shared_ptr<PalloxAppInfo>& app,
    const std::string& res_id,
    int32_t version,
    const std::string& suffix) {
  if (rootFolder_.empty() || !app || !PalloxUtil::isSafeFileName(res_id)) {
    return std::string();
  }
  applicationFolderPath(app);
  const std::string base = basePath(*app, res_id, version);
  PalloxFileHelper::createFolder(base);
  return base + "." + suffix;
}

std::string PalloxDownloadStorageMediator::downloadFilePath(
    std::shared_ptr<PalloxAppInfo> app_info,
    const std::string& res_id,
    int32_t version,
    const std::string& url) {
  if (delegate_) {
    return delegate_->downloadFilePath(app_info, res_id, version, url);
  }
  return defaultPathWithSuffix(app_info, res_id, version,
                               PalloxUtil::urlSuffix(url));
}

std::string PalloxDownloadStorageMediator::encryptedFilePath(
    std::shared_ptr<PalloxAppInfo> app_info,
    const std::string& res_id,
    int32_t version,
    const std::string& url) {
  if (delegate_) {
    return delegate_->encryptedFilePath(app_info, res_id, version, url);
  }
  return defaultPathWithSuffix(app_info, res_id, version, "resc");
}

std::string PalloxDownloadStorageMediator::unzipFolderPath(
    std::shared_ptr<PalloxAppInfo> app_info,
    const std::string& res_id,
    int32_t version,
    const std::string& url) {
  if (delegate_) {
    return delegate_->unzipFolderPath(app_info, res_id, version, url);
  }
  if (rootFolder_.empty() || !app_info || !PalloxUtil::isSafeFileName(res_id)) {
    return std::string();
  }
  applicationFolderPath(app_info);
  return basePath(*app_info, res_id, version);
}

std::string PalloxDownloadStorageMediator::diffFilePath(
    std::shared_ptr<PalloxAppInfo> app_info,
    const std::string& res_id,
    int32_t version,
    const std::string& url) {
  if (delegate_) {
    return delegate_->diffFilePath(app_info, res_id, version, url);
  }
  return defaultPathWithSuffix(app_info, res_id, version, "diff");
}

std::string PalloxDownloadStorageMediator::compressedFilePath(
    std::shared_ptr<PalloxAppInfo> app_info,
    const std::string& res_id,
    int32_t version) {
  return defaultPathWithSuffix(app_info, res_id, version, "comp");
}
