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
// Entries written before a failure stay.
#pragma once

#include <memory>
#include <string>

#include "pallox/core/pallox_protocols.h"

class PalloxFileImpl : public MORVFileProtocol {
 public:
  static std::shared_ptr<PalloxFileImpl> GetInstance();

  // Codes: 1 cannot open, 2 no entry count or no room, 3 bad entry, 4 file
  // exists (with `keep_existing` false), 5 entry unreadable, 6 cannot write
  // the output, 7 next entry. `extra` is not read.
  PalloxErrorPtr unzipFile(const std::string& zip_path,
                           const std::string& destination,
                           bool keep_existing,
                           const std::string& extra) override;
};
