/*
 * Reads a regular file chunk by chunk through an EVP digest context and returns the digest as hex
 * text. The factories wrap that blocking loop in jobs: each hands its job the request, the
 * callback and a worker function, and the worker turns the errno result into a response. The
 * cancel flag a worker receives goes straight down to the read loop, so raising it ends the work
 * between two chunks.
 */
#include "base/file/file_checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file/job_thread.h"
#include "util/crypto/crypto.h"

namespace base::file {
namespace {

// Mask of the accepted bits. With the mask at 1, a request for 3 leaves 3 & ~1 = 2 and is refused
// as a whole, not answered in part.
constexpr int kKnownTypes = kChecksumMd5;
constexpr size_t kReadChunk = 1 << 20;

class ChecksumJob final
    : public internal::OneShotJob<FileChecksumGenerator,
                                  FileChecksumGenerator::Request,
                                  FileChecksumGenerator::Response> {
 public:
  using OneShotJob::OneShotJob;
  bool Start() override { return StartJob(); }
  void Stop() override { StopJob(false); }
};

class DigestJob final : public internal::OneShotJob<FileDigest,
                                                    FileDigest::Request,
                                                    FileDigest::Response> {
 public:
  using OneShotJob::OneShotJob;
  bool Start() override { return StartJob(); }
  void Stop() override { StopJob(false); }
};

// Owns the context so that each return path frees it; copying is deleted because two owners would
// free it twice. `ctx` is null when the allocation failed, so test it before use.
struct EvpContext {
  EvpContext() : ctx(EVP_MD_CTX_new()) {}
  ~EvpContext() { EVP_MD_CTX_free(ctx); }
  EvpContext(const EvpContext&) = delete;
  EvpContext& operator=(const EvpContext&) = delete;
  EVP_MD_CTX* ctx;
};

FileChecksumGenerator::Response RunChecksums(
    const FileChecksumGenerator::Request& request,
    const std::atomic<bool>* cancel) {
  FileChecksumGenerator::Response response;
  response.status = ComputeFileChecksums(request.path, request.types,
                                         response.results, cancel);
  if (response.status != 0)
    response.results.clear();
  return response;
}

FileDigest::Response RunDigest(const FileDigest::Request& request,
                               const std::atomic<bool>* cancel) {
  FileDigest::Response response;
  std::map<int, std::string> results;
  // One kind only: a set of several is not a digest kind.
  const bool single =
      request.type > 0 && (request.type & (request.type - 1)) == 0;
  // For 3, 3 & 2 is 2, so the set is refused here. A lone unknown bit such as 2 passes this test
  // and gets its EINVAL from ComputeFileChecksums.
  response.result =
      single ? ComputeFileChecksums(request.path, request.type, results, cancel)
             : EINVAL;
  if (response.result == 0)
    response.digest = results[request.type];
  return response;
}

}  // namespace

int ComputeFileChecksums(const std::string& path,
                         int types,
                         std::map<int, std::string>& results,
                         const std::atomic<bool>* cancel) {
  if (types == 0 || (types & ~kKnownTypes) != 0)
    return EINVAL;
  if (path.empty())
    return ENOENT;
  // O_NONBLOCK keeps open() from hanging on a FIFO that has no writer; the file type test below
  // then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return errno;
  struct stat st;
  int error = 0;
  // From here on an error is stored, not returned, so that it still passes the one close() below.
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  EvpContext md5;
  if (error == 0 &&
      (!md5.ctx || EVP_DigestInit_ex(md5.ctx, EVP_md5(), nullptr) != 1)) {
    error = ENOMEM;
  }
  std::vector<unsigned char> buffer;
  if (error == 0)
    buffer.resize(kReadChunk);
  while (error == 0) {
    if (cancel && cancel->load()) {
      error = ECANCELED;
      break;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read leaves `error` at 0, so the loop goes round again, with another look
      // at `cancel`. Any other failure ends it.
      if (errno != EINTR)
        error = errno;
      continue;
    }
    if (n == 0)
      break;
    if (EVP_DigestUpdate(md5.ctx, buffer.data(), static_cast<size_t>(n)) != 1) {
      error = EIO;
    }
  }
  ::close(fd);
  if (error != 0)
    return error;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(md5.ctx, digest, &size) != 1)
    return EIO;
  // The map is first written here, so a failed call leaves the caller's entries as they were.
  results[kChecksumMd5] = util::crypto::EncodeHex(
      std::string_view(reinterpret_cast<const char*>(digest), size));
  return 0;
}

std::unique_ptr<FileChecksumGenerator> CreateFileChecksumGenerator(
    std::unique_ptr<FileChecksumGenerator::Request> request,
    FileChecksumGenerator::Callback callback) {
  if (!request)
    return nullptr;
  return std::make_unique<ChecksumJob>(std::move(request), std::move(callback),
                                       &RunChecksums);
}

std::unique_ptr<FileDigest> CreateFileDigest(
    std::unique_ptr<FileDigest::Request> request,
    FileDigest::Callback callback) {
  if (!request)
    return nullptr;
  return std::make_unique<DigestJob>(std::move(request), std::move(callback),
                                     &RunDigest);
}

}  // namespace base::file
