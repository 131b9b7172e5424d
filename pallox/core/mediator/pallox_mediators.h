// The mediators of the injected services: each adds the behaviour for a
// service that was not injected and the hub's fixed arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrand/core/internal/data/storage_protocol.h"
#include "pallox/core/pallox_param.h"
#include "pallox/core/pallox_protocols.h"

class PalloxKVStorageMediator;

class PalloxLogMediator {
 public:
  explicit PalloxLogMediator(std::shared_ptr<MORVLogProtocol> logger);
  // Hands the line to the logger with the tag "[Pallox]"; an empty message
  // is dropped. Throws std::runtime_error when no logger was injected.
  void log(int32_t level,
           const std::string& file,
           int32_t line,
           const std::string& function,
           const std::string& message);

 private:
  std::shared_ptr<MORVLogProtocol> logger_;
};

class PalloxKVStorageFactoryMediator {
 public:
  // Sets the factory's root folder; throws std::runtime_error without one.
  PalloxKVStorageFactoryMediator(
      std::shared_ptr<MORVKVStorageFactoryProtocol> factory,
      std::string root_folder,
      bool shared);
  std::shared_ptr<PalloxKVStorageMediator> createStorage(std::string name);

 private:
  std::shared_ptr<MORVKVStorageFactoryProtocol> factory_;
  std::string root_folder_;
  bool shared_;
};

class PalloxDownloadMediator {
 public:
  explicit PalloxDownloadMediator(
      std::shared_ptr<MORVDownloadProtocol> downloader);
  // 10 without a downloader.
  int32_t downloadLimit();
  // Without a downloader: an empty task, and neither callback is called.
  // `expected_size`: the package's size, 0 when not known.
  std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string& file_path,
      int32_t order,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion,
      uint64_t expected_size = 0);

 private:
  std::shared_ptr<MORVDownloadProtocol> downloader_;
};

class PalloxFileMediator {
 public:
  explicit PalloxFileMediator(std::shared_ptr<MORVFileProtocol> file);
  // Keeps existing files; -1 without a file service.
  PalloxErrorPtr unzip(const std::string& zip_path,
                       const std::string& destination);

 private:
  std::shared_ptr<MORVFileProtocol> file_;
};

class PalloxVersionControlMediator : public PalloxVersionControlProtocol {
 public:
  explicit PalloxVersionControlMediator(
      std::shared_ptr<PalloxVersionControlProtocol> policy);
  // -1 (every version passes) without a policy.
  int32_t minResVersion(std::shared_ptr<PalloxAppInfo> app_info,
                        const std::string& res_id) override;

 private:
  std::shared_ptr<PalloxVersionControlProtocol> policy_;
};

class PalloxAutoUnzipMediator : public PalloxAutoUnzipProtocol {
 public:
  explicit PalloxAutoUnzipMediator(
      std::shared_ptr<PalloxAutoUnzipProtocol> policy);
  // zip and 7z packages always, unless the item forbids unpacking; a policy
  // may add others.
  bool shouldAutoUnzip(std::shared_ptr<PalloxAppInfo> app_info,
                       std::shared_ptr<PalloxConfigItem> item) override;

 private:
  std::shared_ptr<PalloxAutoUnzipProtocol> policy_;
};
