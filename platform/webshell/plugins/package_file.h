// A downloaded update package kept in an open file without a name, so that
// a package of hundreds of megabytes passes through the updater (download,
// signature check, install) without being held in memory, and nothing of it
// is left on disk once its owner lets go, even when the process is killed.
// Internal to webshell/plugins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/crypto/minisign.h"

namespace webshell::plugins {

class PackageFile {
 public:
  PackageFile() = default;
  ~PackageFile();
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // A new, empty file in the first of `folders` that takes one: without a
  // name where the file system allows it (O_TMPFILE), else created and
  // unlinked at once. nullopt, with `error` set, when none does.
  static std::optional<PackageFile> Create(
      const std::vector<std::string>& folders,
      std::string* error);

  // The descriptor, for readers that read from the start with pread and so
  // leave the write position alone. Owned by this object.
  int fd() const { return fd_; }
  // The bytes appended so far.
  uint64_t size() const { return size_; }

  // Appends `piece`; false, with `error` naming the reason, when the disk
  // does not take it.
  bool Append(std::string_view piece, std::string* error);
  // Writes the whole content to `out`, from the start; false, with errno
  // set, when reading or writing fails.
  bool CopyTo(int out) const;

 private:
  explicit PackageFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  uint64_t size_ = 0;
};

// Where downloads go: the non-empty `preferred` folders in order, then the
// system's temporary folder ($TMPDIR or /tmp).
std::vector<std::string> DownloadFolders(std::vector<std::string> preferred);

// Whether `signature_file` is a good minisign signature of the whole content
// of `package` by `key`, with the same answers as
// util::crypto::VerifyMinisignSignature, checked while reading the file in
// pieces (only digest signatures are taken, on every road).
bool VerifyMinisignPackage(const PackageFile& package,
                           std::string_view signature_file,
                           const util::crypto::MinisignPublicKey& key,
                           std::string* error,
                           std::string* trusted_comment = nullptr);

// The same with the signature file and the public-key file given as Base64,
// with util::crypto::VerifyMinisignBase64's answers.
bool VerifyMinisignPackageBase64(const PackageFile& package,
                                 std::string_view signature_base64,
                                 std::string_view public_key_base64,
                                 std::string* error,
                                 std::string* trusted_comment = nullptr);

}  // namespace webshell::plugins
