// Reads an update package: a zip archive (stored or deflate entries) with
// one top folder. Every entry is checked before anything is unpacked, and a
// package that breaks a rule is refused whole:
//   - names are relative, "/"-separated, without "." or ".." segments,
//     backslashes or empty segments, and all under one top folder;
//   - entries are regular files or folders made on a Unix system, with
//     modes 0755 or 0644 (no symbolic links, devices, set-id bits);
//   - no name twice, and no file where another entry needs a folder;
//   - at most kMaxPackageEntries entries and kMaxUnpackedBytes unpacked, and
//     no compression ratio above kMaxCompressionRatio, so that a small
//     download cannot fill the disk;
//   - no encryption; unpacked bytes must match their CRC and the size the
//     central directory gives;
//   - each local header names the entry as the central directory does and
//     packs it the same way, and no entry's data overlaps another's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zip_source;
struct zip_error;

namespace app_update {

inline constexpr size_t kMaxPackageEntries = 20000;
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{2} << 30;
inline constexpr uint64_t kMaxCompressionRatio = 200;
// Entries smaller than this are not held to the ratio on their own (a short
// text compresses well); the package as a whole still is.
inline constexpr uint64_t kRatioFreeEntryBytes = uint64_t{1} << 20;

struct PackageEntry {
  // The name below the top folder ("bin/tavelin"); empty for the top folder.
  std::string path;
  bool directory = false;
  uint32_t mode = 0;  // 0755 or 0644
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint64_t index = 0;  // in the archive
};

class PackageReader {
 public:
  // Reads the archive in `bytes`, which must outlive the reader. nullptr,
  // with `error` set, when it is no zip archive or breaks a rule above.
  static std::unique_ptr<PackageReader> Open(std::string_view bytes,
                                             std::string* error);
  // The same for the archive in the open file `fd`, read in pieces as
  // entries are listed and unpacked, never held whole: the reader keeps a
  // descriptor of its own, and `fd` stays the caller's.
  static std::unique_ptr<PackageReader> OpenFd(int fd, std::string* error);
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  const std::string& top_folder() const { return top_folder_; }
  // Folders before the files in them, in archive order otherwise.
  const std::vector<PackageEntry>& entries() const { return entries_; }

  // Unpacks the file `entry` into `sink`, piece by piece; false, with
  // `error` set, when it cannot be inflated, is longer or shorter than
  // it said or fails its CRC, or when `sink` answers false.
  bool Extract(const PackageEntry& entry,
               const std::function<bool(const char*, size_t)>& sink,
               std::string* error) const;

 private:
  PackageReader() = default;
  // Takes `source` (may be null: then `zip_error` says why).
  // `read` reads the archive's bytes at an offset, for the checks of the
  // local headers against the central directory.
  static std::unique_ptr<PackageReader> OpenSource(
      zip_source* source,
      uint64_t archive_size,
      const std::function<bool(uint64_t, char*, size_t)>& read,
      zip_error* zip_error,
      std::string* error);

  struct Archive;
  std::unique_ptr<Archive> archive_;
  std::string top_folder_;
  std::vector<PackageEntry> entries_;
};

// Whether `bytes` begin like a zip archive.
bool LooksLikeZip(std::string_view bytes);
// Whether they begin like a Windows program or a Windows Installer package.
bool LooksLikeWindowsInstaller(std::string_view bytes);

}  // namespace app_update
