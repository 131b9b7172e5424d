// The hub's unpacking of zip packages (libzip).
//
// Archives come from the network, so every entry name is checked before
// anything is written: "\" counts as a separator, and absolute names, drive
// names, ".." parts, empty parts and names that would exceed PATH_MAX refuse
// the whole archive (code 3). Entries under "__MACOSX/" are skipped. An
// archive whose declared sizes exceed the destination's free space is
// refused (code 2). Files are created new (never through a link, never over
// an existing file); no folder below the destination is followed if it is a
// link. A file whose copy fails is removed (code 5, or 6 when writing fails).
// Entries written before such a failure stay.
//
// What one package may unpack is bounded (PalloxUnzipLimits): the number of
// entries, the bytes in all, and how many times larger than the archive, and
// each entry than its compressed data, the unpacked bytes may be. Declared
// sizes past a bound refuse the archive before anything is written; an
// entry is written to its declared size at most, and one byte more stops
// it. A package refused for its bounds (code 8) leaves nothing of what its
// unpacking made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pallox/core/pallox_protocols.h"

struct PalloxUnzipLimits {
  // Entries one archive may hold, folders and skipped ones included.
  uint64_t maxEntries = 20000;
  // Bytes one package may unpack to.
  uint64_t maxTotalBytes = 1ull << 30;
  // Unpacked bytes per byte of the archive, and of each entry's compressed
  // data. Text and images stay far below; a bomb is far above.
  uint64_t maxRatio = 200;
  // So many bytes may be unpacked whatever the ratio: a small file of one
  // repeated byte is no threat.
  uint64_t ratioFreeBytes = 1ull << 20;
};

class PalloxFileImpl : public MORVFileProtocol {
 public:
  // The hub's unpacker, with the default limits.
  static std::shared_ptr<PalloxFileImpl> GetInstance();

  PalloxFileImpl() = default;
  explicit PalloxFileImpl(const PalloxUnzipLimits& limits) : limits_(limits) {}

  // Codes: 1 cannot open, 2 no entry count or no room, 3 bad entry, 4 file
  // exists (with `keep_existing` false), 5 entry unreadable, 6 cannot write
  // the output, 7 next entry, 8 past the limits. `extra` is not read.
  // Files are written 0644, or 0755 when packed executable on Unix; set-id
  // and sticky bits are never kept.
  PalloxErrorPtr unzipFile(const std::string& zip_path,
                           const std::string& destination,
                           bool keep_existing,
                           const std::string& extra) override;

 private:
  const PalloxUnzipLimits limits_;
};
