/*
 * Forwards calls to the injected services and settles what happens when one is absent. Logging a
 * line and building the storage factory fail with an exception; the download, unzip, version and
 * auto-unzip calls answer with a fallback value instead. Each wrapper shares ownership of its
 * service, so the service lives at least as long as the wrapper.
 */
#include "pallox/core/mediator/pallox_mediators.h"

#include <stdexcept>

#include "pallox/core/mediator/pallox_kv_storage_mediator.h"
#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/util/pallox_util.h"

PalloxLogMediator::PalloxLogMediator(std::shared_ptr<MORVLogProtocol> logger)
    : logger_(std::move(logger)) {}

void PalloxLogMediator::log(int32_t level,
                            const std::string& file,
                            int32_t line,
                            const std::string& function,
                            const std::string& message) {
  if (message.empty()) {
    return;
  }
  // Checked after the empty message, so an empty line without a logger returns quietly instead of
  // throwing.
  if (!logger_) {
    throw std::runtime_error("注入类未实现MORVLogProtocol必要方法");
  }
  logger_->log(level, "[Pallox]", file.c_str(), function.c_str(), line,
               message);
}

PalloxKVStorageFactoryMediator::PalloxKVStorageFactoryMediator(
    std::shared_ptr<MORVKVStorageFactoryProtocol> factory,
    std::string root_folder,
    bool shared)
    : factory_(std::move(factory)),
      root_folder_(std::move(root_folder)),
      shared_(shared) {
  if (!factory_) {
    throw std::runtime_error(
        "注入类未实现MORVKVStorageFactoryProtocol必要方法");
  }
  // Uses the member, because the root_folder parameter has already been moved from. It runs in the
  // constructor, so the root is set before this object can create a storage.
  factory_->setRootPath(root_folder_);
}

std::shared_ptr<PalloxKVStorageMediator>
PalloxKVStorageFactoryMediator::createStorage(std::string name) {
  if (!factory_) {
    throw std::runtime_error(
        "注入类未实现MORVKVStorageFactoryProtocol必要方法");
  }
  // Every storage gets the same shared_ flag. Whatever the factory returns is wrapped, so the
  // caller always gets a mediator object, never an empty pointer.
  return std::make_shared<PalloxKVStorageMediator>(
      factory_->createStorage(name, shared_));
}

PalloxDownloadMediator::PalloxDownloadMediator(
    std::shared_ptr<MORVDownloadProtocol> downloader)
    : downloader_(std::move(downloader)) {}

int32_t PalloxDownloadMediator::downloadLimit() {
  return downloader_ ? downloader_->downloadLimit() : 10;
}

std::shared_ptr<MORVDownloadTaskProtocol> PalloxDownloadMediator::download(
    const std::string& url,
    const std::string& file_path,
    int32_t order,
    PalloxDownloadProgress progress,
    PalloxDownloadCompletion completion,
    uint64_t expected_size) {
  if (!downloader_) {
    return nullptr;
  }
  // The argument order differs from this method's own: expected_size goes fourth, ahead of the two
  // callbacks.
  return downloader_->downloadWithSize(url, file_path, order, expected_size,
                                       std::move(progress),
                                       std::move(completion));
}

PalloxFileMediator::PalloxFileMediator(std::shared_ptr<MORVFileProtocol> file)
    : file_(std::move(file)) {}

PalloxErrorPtr PalloxFileMediator::unzip(const std::string& zip_path,
                                         const std::string& destination) {
  // The absence is reported through the returned error, not thrown, so a caller has to look at the
  // result.
  if (!file_) {
    return MakePalloxError(-1, "注入类未实现KSFileProtocol必要方法");
  }
  return file_->unzipFile(zip_path, destination, true, std::string());
}

PalloxVersionControlMediator::PalloxVersionControlMediator(
    std::shared_ptr<PalloxVersionControlProtocol> policy)
    : policy_(std::move(policy)) {}

int32_t PalloxVersionControlMediator::minResVersion(
    std::shared_ptr<PalloxAppInfo> app_info,
    const std::string& res_id) {
  return policy_ ? policy_->minResVersion(std::move(app_info), res_id) : -1;
}

PalloxAutoUnzipMediator::PalloxAutoUnzipMediator(
    std::shared_ptr<PalloxAutoUnzipProtocol> policy)
    : policy_(std::move(policy)) {}

bool PalloxAutoUnzipMediator::shouldAutoUnzip(
    std::shared_ptr<PalloxAppInfo> app_info,
    std::shared_ptr<PalloxConfigItem> item) {
  // Comes before the policy is asked, so a policy cannot force unpacking of an item that forbids
  // it. It also guards the item->downloadUrl access below.
  if (!item || item->noNeedUnZip != 0) {
    return false;
  }
  bool answer = false;
  if (policy_) {
    answer = policy_->shouldAutoUnzip(app_info, item);
  }
  // Lower-casing lets a "ZIP" suffix match "zip". The suffix can only turn a false answer into
  // true: for a zip package a policy's false is overruled, while for another suffix the policy's
  // answer stands, or false without a policy.
  const std::string suffix =
      PalloxUtil::toLower(PalloxUtil::urlSuffix(item->downloadUrl));
  if (suffix == "zip" || suffix == "7z") {
    return true;
  }
  return answer;
}
