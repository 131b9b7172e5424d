// Where downloads and unpacked packages lie: an injected policy, or
// <root>/pallox/<app folder>/<id>_<version>[.<suffix>].
#pragma once

#include <memory>
#include <string>

#include "pallox/core/pallox_protocols.h"

class PalloxDownloadStorageMediator : public PalloxDownloadStorageProtocol {
 public:
  // An empty root means the home folder. Without either no path is given:
  // every path operation answers empty.
  PalloxDownloadStorageMediator(
      std::shared_ptr<PalloxDownloadStorageProtocol> delegate,
      std::string root_folder);

  // The four answer empty for an id that is not a safe file name. The
  // defaults make the resource's folder (the unpack target) as well.
  std::string downloadFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                               const std::string& res_id,
                               int32_t version,
                               const std::string& url) override;
  std::string encryptedFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                                const std::string& res_id,
                                int32_t version,
                                const std::string& url) override;
  std::string unzipFolderPath(std::shared_ptr<PalloxAppInfo> app_info,
                              const std::string& res_id,
                              int32_t version,
                              const std::string& url) override;
  std::string diffFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                           const std::string& res_id,
                           int32_t version,
                           const std::string& url) override;

  // Never asks the delegate.
  std::string compressedFilePath(std::shared_ptr<PalloxAppInfo> app_info,
                                 const std::string& res_id,
                                 int32_t version);
  // Made on disk when missing; never asks the delegate.
  std::string applicationFolderPath(std::shared_ptr<PalloxAppInfo> app_info);
  bool hasDelegate() const { return delegate_ != nullptr; }
  const std::string& rootFolder() const { return rootFolder_; }

 private:
  std::string basePath(const PalloxAppInfo& app_info,
                       const std::string& res_id,
                       int32_t version) const;
  std::string defaultPathWithSuffix(const std::shared_ptr<PalloxAppInfo>& app,
                                    const std::string& res_id,
                                    int32_t version,
                                    const std::string& suffix);

  std::string rootFolder_;
  std::shared_ptr<PalloxDownloadStorageProtocol> delegate_;
};
