#include "pallox/core/mediator/pallox_mediator_center.h"

#include "pallox/core/mediator/pallox_download_storage_mediator.h"
#include "pallox/core/mediator/pallox_mediators.h"
#include "pallox/core/mediator/thread/pallox_thread_mediator.h"

PalloxMediatorCenter::PalloxMediatorCenter(PalloxProtocols protocols,
                                           std::string download_dir,
                                           std::string storage_dir,
                                           bool enable_multi_process) {
  // The log mediator first: the others may log while they are made.
  logMediator = std::make_shared<PalloxLogMediator>(protocols.log);
  fileMediator = std::make_shared<PalloxFileMediator>(protocols.file);
  kvStorageFactoryMediator = std::make_shared<PalloxKVStorageFactoryMediator>(
      protocols.kvStorageFactory, std::move(storage_dir), enable_multi_process);
  downloadMediator =
      std::make_shared<PalloxDownloadMediator>(protocols.download);
  threadMediator = std::make_shared<PalloxThreadMediator>(protocols.threadPool);
  versionControlMediator =
      std::make_shared<PalloxVersionControlMediator>(protocols.versionControl);
  downloadStorageMediator = std::make_shared<PalloxDownloadStorageMediator>(
      protocols.downloadStorage, std::move(download_dir));
  autoUnzipMediator =
      std::make_shared<PalloxAutoUnzipMediator>(protocols.autoUnzip);
}

PalloxMediatorCenter::~PalloxMediatorCenter() {
  logMediator.reset();
  fileMediator.reset();
  kvStorageFactoryMediator.reset();
  downloadMediator.reset();
  threadMediator.reset();
  versionControlMediator.reset();
  downloadStorageMediator.reset();
  autoUnzipMediator.reset();
}
