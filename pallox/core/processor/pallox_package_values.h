// What the download, check and unpack steps agree on about one package:
// its order, where it lies, the digest it must have and its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrand/core/util/multi_process_file_lock.h"
#include "pallox/core/pallox_error.h"
#include "pallox/core/processor/core/pallox_processor_param.h"

namespace pallox {

// -1 for a preload, else the item's order.
int32_t packageDownloadOrder(const PalloxProcessorParam& param);
// Where the package file of the parameter's item is stored.
std::string packageDownloadPath(const PalloxProcessorParam& param);
// The digest the stored package must have: that of the encrypted bytes for
// an encrypted item.
std::string packageExpectedMD5(const PalloxConfigItem& item);
// The size in bytes the downloaded package must have; 0 when the item does
// not say. The item's size describes the plain package, so an encrypted or
// compressed one is left to the downloader's ceiling.
uint64_t packageExpectedSize(const PalloxConfigItem& item);

std::unique_ptr<MultiProcessFileOperateSynchronizer> makePackageLock(
    const PalloxProcessorParam& param,
    const std::string& path);
// 2002 "…, package locked": what a step ends with when another process
// keeps the package.
PalloxErrorPtr packageLockedError();

// Removes a file or folder (true when gone or never there) only below the hub's
// download folder; a path elsewhere (from an injected storage policy) is logged
// and left.
bool removeHubPath(const PalloxProcessorParam& param, const std::string& path);

}  // namespace pallox
