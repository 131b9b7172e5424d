// The eight mediators of one initialisation, shared by every hub.
#pragma once

#include <memory>
#include <string>

#include "pallox/core/pallox_param.h"

class PalloxFileMediator;
class PalloxKVStorageFactoryMediator;
class PalloxDownloadMediator;
class PalloxLogMediator;
class PalloxThreadMediator;
class PalloxVersionControlMediator;
class PalloxDownloadStorageMediator;
class PalloxAutoUnzipMediator;

class PalloxMediatorCenter {
 public:
  // Throws what a mediator throws (a missing storage factory).
  PalloxMediatorCenter(PalloxProtocols protocols,
                       std::string download_dir,
                       std::string storage_dir,
                       bool enable_multi_process);
  ~PalloxMediatorCenter();
  PalloxMediatorCenter(const PalloxMediatorCenter&) = delete;
  PalloxMediatorCenter& operator=(const PalloxMediatorCenter&) = delete;

  std::shared_ptr<PalloxFileMediator> fileMediator;
  std::shared_ptr<PalloxKVStorageFactoryMediator> kvStorageFactoryMediator;
  std::shared_ptr<PalloxDownloadMediator> downloadMediator;
  std::shared_ptr<PalloxLogMediator> logMediator;
  std::shared_ptr<PalloxThreadMediator> threadMediator;
  std::shared_ptr<PalloxVersionControlMediator> versionControlMediator;
  std::shared_ptr<PalloxDownloadStorageMediator> downloadStorageMediator;
  std::shared_ptr<PalloxAutoUnzipMediator> autoUnzipMediator;
};
