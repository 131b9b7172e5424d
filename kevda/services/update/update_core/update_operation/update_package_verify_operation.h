// Whether a package file on disk is the one an update answer offers: the
// path is set, the length is the expected size, the MD5 is the expected
// text (when one is expected) and the package's minisign signature verifies
// against the update public key of the network settings, its trusted comment
// binding the offered version, the package's file name and this platform.
// The MD5 alone comes from the same answer as the address, so it only tells
// a broken download from a whole one; the signature is what says who made
// the package. Digest and signature come from one read of one open file on
// the file looper; the answer comes once, on the looper that asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/future.h"

namespace UPDATE_CORE {

struct VerifyParam {
  std::string path;
  // Expected MD5 as lower-case hex (compared byte for byte); empty: no MD5
  // is expected and only the signature decides.
  std::string md5;
  int64_t size = 0;
  // The Base64 of the package's minisign signature file ("signature").
  std::string signature;
  // The offered version and the package's address ("version",
  // "package_url"); the signature must name both.
  std::string version;
  std::string package_url;
};

class IUpdatePackageVerifyOperation
    : public std::enable_shared_from_this<IUpdatePackageVerifyOperation> {
 public:
  virtual ~IUpdatePackageVerifyOperation() = default;
  // No answer follows once this returns.
  virtual void Cancel() = 0;
  // Answers exactly once unless cancelled or released first: false before
  // returning when no reading is needed to refuse (empty path, wrong
  // length, no signature, no key), otherwise later on the calling looper.
  virtual void StartCheck(const VerifyParam& param,
                          std::function<void(bool)>&& on_result) = 0;
};

// Always made with std::make_shared (the answer holds it weakly).
class UpdatePackageVerifyOperation : public IUpdatePackageVerifyOperation {
 public:
  UpdatePackageVerifyOperation() = default;
  ~UpdatePackageVerifyOperation() override;
  UpdatePackageVerifyOperation(const UpdatePackageVerifyOperation&) = delete;
  UpdatePackageVerifyOperation& operator=(const UpdatePackageVerifyOperation&) =
      delete;

  void Cancel() override;
  void StartCheck(const VerifyParam& param,
                  std::function<void(bool)>&& on_result) override;

  // Reads the file once on the file looper and resolves
  // `check_result_promise_`; used by StartCheck once the cheap checks pass.
  void CheckPackageFile(const VerifyParam& param,
                        const std::string& public_key);

  // "linux-<arch>" of this build, as the signature's "target" names it.
  static std::string PlatformTarget();
  // The unescaped last path segment of `url`; empty when it has none.
  static std::string PackageFileName(const std::string& url);

 private:
  struct Job;

  // Ends the running read and forgets the pending answer.
  void Drop();

  std::shared_ptr<Job> file_job_;
  std::shared_ptr<base::threading::Promise<bool>> check_result_promise_;
  // Tells a continuation of an earlier check (cancelled, or replaced) from
  // the current one's.
  uint64_t check_id_ = 0;
};

}  // namespace UPDATE_CORE
