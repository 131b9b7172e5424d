// Digests of whole files, computed on the file looper.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace base::file {

// Digest kinds. Checksum requests take a set of them as bits.
constexpr int kChecksumMd5 = 1;  // MD5 as 32 lower-case hex digits

// The blocking core of both jobs below. Computes, in one pass over the file
// at `path`, the digest of each kind in the bit set `types` into `results`
// (keyed by kind). 0 on success; else errno: EINVAL for an empty set or an
// unknown kind, ECANCELED once `*cancel` turns true, or the file's error.
int ComputeFileChecksums(const std::string& path,
                         int types,
                         std::map<int, std::string>& results,
                         const std::atomic<bool>* cancel = nullptr);

// Computes a set of digests of one file. After Start the callback runs once,
// on the file looper, unless the generator is stopped or destroyed
// first; the generator may be destroyed from inside the callback.
class FileChecksumGenerator {
 public:
  struct Request {
    std::string path;
    int types = kChecksumMd5;
  };
  struct Response {
    int status = 0;  // 0, or the errno of ComputeFileChecksums
    std::map<int, std::string> results;  // kind -> digest text, on success
  };
  using Callback = std::function<void(FileChecksumGenerator* generator,
                                      const Response* response)>;

  virtual ~FileChecksumGenerator() = default;
  // false when started before or when there is no file looper.
  virtual bool Start() = 0;
  // No callback after Stop returns (unless it was already running).
  virtual void Stop() = 0;
};

// Null without a request.
std::unique_ptr<FileChecksumGenerator> CreateFileChecksumGenerator(
    std::unique_ptr<FileChecksumGenerator::Request> request,
    FileChecksumGenerator::Callback callback);

// One digest of one file; behaves like FileChecksumGenerator.
class FileDigest {
 public:
  struct Request {
    std::string path;
    int type = kChecksumMd5;
  };
  struct Response {
    int result = 0;      // 0, or an errno value
    std::string digest;  // empty on failure
  };
  using Callback =
      std::function<void(FileDigest* digest, const Response* response)>;

  virtual ~FileDigest() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
};

// Null without a request.
std::unique_ptr<FileDigest> CreateFileDigest(
    std::unique_ptr<FileDigest::Request> request,
    FileDigest::Callback callback);

}  // namespace base::file
