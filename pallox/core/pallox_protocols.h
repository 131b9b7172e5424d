// The services the host injects into the hub. Every hub component reaches
// them through the mediators (mediator/), never directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pallox/core/pallox_error.h"

struct PalloxAppInfo;
class PalloxConfigItem;

// Unpacking of packages.
class MORVFileProtocol {
 public:
  virtual ~MORVFileProtocol() = default;
  // Unpacks `zip_path` into `destination`; empty on success. `extra` is free
  // for the implementation.
  virtual PalloxErrorPtr unzipFile(const std::string& zip_path,
                                   const std::string& destination,
                                   bool keep_existing,
                                   const std::string& extra) = 0;
};

// The hub's log sink.
class MORVLogProtocol {
 public:
  virtual ~MORVLogProtocol() = default;
  virtual void log(int32_t level,
                   std::string tag,
                   const char* file,
                   const char* function,
                   int32_t line,
                   std::string message) = 0;
  virtual void setLevel(int32_t level) = 0;
  virtual void flush() {}
};

class MORVDownloadTaskProtocol {
 public:
  virtual ~MORVDownloadTaskProtocol() = default;
  virtual bool cancel() = 0;
};

using PalloxDownloadProgress = std::function<void(int32_t, int32_t)>;
using PalloxDownloadCompletion =
    std::function<void(int32_t, std::shared_ptr<PalloxError>)>;

class MORVDownloadProtocol {
 public:
  virtual ~MORVDownloadProtocol() = default;
  virtual int32_t downloadLimit() = 0;
  virtual std::shared_ptr<MORVDownloadTaskProtocol> download(
      const std::string& url,
      const std::string& file_path,
      int32_t order,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion) = 0;
  // The same for a package whose description gives its size in bytes
  // (`expected_size`, 0 when it gives none): a transfer whose body passes
  // that size fails there. A downloader that cannot check it ignores it.
  virtual std::shared_ptr<MORVDownloadTaskProtocol> downloadWithSize(
      const std::string& url,
      const std::string& file_path,
      int32_t order,
      uint64_t expected_size,
      PalloxDownloadProgress progress,
      PalloxDownloadCompletion completion) {
    (void)expected_size;
    return download(url, file_path, order, std::move(progress),
                    std::move(completion));
  }
};

using PalloxTask = std::function<void()>;

class MORVThreadPoolProtocol {
 public:
  virtual ~MORVThreadPoolProtocol() = default;
  virtual void runInSimpleQueue(PalloxTask task) = 0;
  virtual void runInUtilityQueue(PalloxTask task) = 0;
  virtual void runInIOQueue(PalloxTask task) = 0;
};

class PalloxVersionControlProtocol {
 public:
  virtual ~PalloxVersionControlProtocol() = default;
  virtual int32_t minResVersion(std::shared_ptr<PalloxAppInfo> app_info,
                                const std::string& res_id) = 0;
};

class PalloxDownloadStorageProtocol {
 public:
  virtual ~PalloxDownloadStorageProtocol() = default;
  virtual std::string downloadFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                                       const std::string& res_id,
                                       int32_t version,
                                       const std::string& url) = 0;
  virtual std::string encryptedFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                                        const std::string& res_id,
                                        int32_t version,
                                        const std::string& url) = 0;
  virtual std::string unzipFolderPath(std::shared_ptr<PalloxAppInfo> app_info,
                                      const std::string& res_id,
                                      int32_t version,
                                      const std::string& url) = 0;
  virtual std::string diffFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                                   const std::string& res_id,
                                   int32_t version,
                                   const std::string& url) = 0;
};

class PalloxAutoUnzipProtocol {
 public:
  virtual ~PalloxAutoUnzipProtocol() = default;
  virtual bool shouldAutoUnzip(std::shared_ptr<PalloxAppInfo> app_info,
                               std::shared_ptr<PalloxConfigItem> item) = 0;
};
