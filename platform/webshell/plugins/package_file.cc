/*
 * Keeps a download in an unnamed file and lets it be filled, copied out and checked against a
 * minisign signature. Create picks the folder and opens the file, Append adds bytes at the
 * descriptor's own position and counts them, and CopyTo reads with a separate offset, so copying
 * does not move the place where the next piece goes. The verify functions hand the open descriptor
 * to the crypto library; the Base64 form first decodes the key and the signature, then joins the
 * plain one.
 */
#include "webshell/plugins/package_file.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/crypto/crypto.h"

namespace webshell::plugins {
namespace {

// Pieces CopyTo reads at a time.
constexpr size_t kCopyChunk = 1 << 20;

// The Base64 of a text file to that text, refused as
// util::crypto::VerifyMinisignBase64 refuses it.
std::optional<std::string> DecodeSignatureText(std::string_view base64,
                                               std::string* error) {
  // An empty result is taken as failure, so input that decodes to nothing gets the same error as
  // malformed Base64.
  std::string text = util::crypto::Decode64(base64);
  if (text.empty()) {
    *error = "the signature is not valid Base64";
    return std::nullopt;
  }
  if (std::memchr(text.data(), '\0', text.size()) != nullptr ||
      !g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    *error = "the signature does not decode to text";
    return std::nullopt;
  }
  return text;
}

}  // namespace

PackageFile::~PackageFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

// The source is left with -1 and size 0, so its destructor closes nothing and the descriptor has a
// single owner.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::optional<PackageFile> PackageFile::Create(
    const std::vector<std::string>& folders,
    std::string* error) {
  // Gives the error message a reason when `folders` is empty and no open was tried.
  int last_errno = ENOENT;
  for (const std::string& folder : folders) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors can mean that O_TMPFILE is not supported here, so a named file is tried in the
    // same folder. Others, such as a missing folder, lead on to the next one.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, unlinked before
      // anything is written to it.
      std::string path = folder + "/.download-XXXXXX";
      // mkostemp replaces the X's inside `path` itself, and the unlink below relies on that final
      // name.
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0 && ::unlink(path.c_str()) != 0) {
        // Saved first, because the close and unlink that follow may overwrite errno.
        last_errno = errno;
        ::close(fd);
        ::unlink(path.c_str());
        continue;
      }
    }
    if (fd >= 0)
      return PackageFile(fd);
    last_errno = errno;
  }
  *error = std::string("cannot make a file for the download: ") +
           std::strerror(last_errno);
  return std::nullopt;
}

bool PackageFile::Append(std::string_view piece, std::string* error) {
  while (!piece.empty()) {
    // A write may take only part of the piece: if 4 of 10 bytes go through, `size_` grows by 4 and
    // the loop goes on with the other 6. After a failure, the bytes already written stay in the
    // file and in the count.
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = std::string("cannot write the download: ") +
               std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    piece.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool PackageFile::CopyTo(int out) const {
  std::string buffer(kCopyChunk, '\0');
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    offset += got;
    for (size_t done = 0; done < static_cast<size_t>(got);) {
      const ssize_t n =
          ::write(out, buffer.data() + done, static_cast<size_t>(got) - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        // A write of zero bytes sets no errno, so one is supplied for the caller to read.
        if (n == 0)
          errno = EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
  }
}

std::vector<std::string> DownloadFolders(std::vector<std::string> preferred) {
  std::erase_if(preferred, [](const std::string& f) { return f.empty(); });
  // With an error code the lookup does not throw; it fails, for example, when TMPDIR names
  // something that is not a directory, and "/tmp" is used then.
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  preferred.push_back(ec ? std::string("/tmp") : temp.string());
  return preferred;
}

bool VerifyMinisignPackage(const PackageFile& package,
                           std::string_view signature_file,
                           const util::crypto::MinisignPublicKey& key,
                           std::string* error,
                           std::string* trusted_comment) {
  return util::crypto::VerifyMinisignFd(package.fd(), signature_file, key,
                                        error, trusted_comment);
}

bool VerifyMinisignPackageBase64(const PackageFile& package,
                                 std::string_view signature_base64,
                                 std::string_view public_key_base64,
                                 std::string* error,
                                 std::string* trusted_comment) {
  // The key is decoded before the signature, so when both are bad the error speaks of the key.
  std::optional<util::crypto::MinisignPublicKey> key =
      util::crypto::DecodeMinisignPublicKey(public_key_base64, error);
  if (!key)
    return false;
  std::optional<std::string> signature =
      DecodeSignatureText(signature_base64, error);
  if (!signature)
    return false;
  return VerifyMinisignPackage(package, *signature, *key, error,
                               trusted_comment);
}

}  // namespace webshell::plugins
