// Downloads one update package through the download service, hands its
// progress to the caller on the main looper at most once per 100 ms (for all
// downloads of the process together), verifies the finished file and gives
// exactly one result unless cancelled: 0 downloaded and verified, 1 the
// verification refused the file, anything else the download service's own
// result.
//
// The service writes "<save_path>.tmp"; only a file that passed the
// verification is renamed to `save_path`, so that path never holds bytes
// nobody has checked. A refused file is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "kevda/services/downloader/download_service.h"
#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"

namespace UPDATE_CORE {

struct DownloadProgress {
  int32_t percentage = 0;
  int64_t downloaded = 0;
  int64_t total = 0;
  // 1 while downloading.
  int32_t status = 0;
};

struct DownloadParam {
  // "package_url"; only https is fetched.
  std::string url;
  // Where the verified package ends up (PackageSavePath).
  std::string save_path;
  // "package_md5", may be empty; "package_size", 0 when not given.
  std::string md5;
  int64_t size = 0;
  // Retries of broken transfers (the silent policy).
  bool enable_retry = false;
  // "signature" and "version" of the answer, for the verification.
  std::string signature;
  std::string version;
};

// <temp_path>/UpdatePackages/<MD5 of url>.zip: no text of the server's
// reaches the file name.
std::string PackageSavePath(const std::string& temp_path,
                            const std::string& url);
// Where the download of `save_path` is written until it is verified. A
// stored package path with this form names an unfinished download.
std::string PackageTempPath(const std::string& save_path);

class IUpdateDownloadOperation
    : public std::enable_shared_from_this<IUpdateDownloadOperation> {
 public:
  virtual ~IUpdateDownloadOperation() = default;
  // Whether the download service took the request. `on_progress` runs on
  // the main looper, `on_result` once on the calling looper.
  virtual bool Download(const DownloadParam& param,
                        std::function<void(DownloadProgress)>&& on_progress,
                        std::function<void(int32_t)>&& on_result) = 0;
  // Nothing is reported afterwards.
  virtual void Cancel() = 0;
};

// Always made with std::make_shared; used on one looper.
class UpdateDownloadOperation : public IUpdateDownloadOperation,
                                public kevda::DownloadResponseDelegate {
 public:
  UpdateDownloadOperation() = default;
  ~UpdateDownloadOperation() override;
  UpdateDownloadOperation(const UpdateDownloadOperation&) = delete;
  UpdateDownloadOperation& operator=(const UpdateDownloadOperation&) = delete;

  bool Download(const DownloadParam& param,
                std::function<void(DownloadProgress)>&& on_progress,
                std::function<void(int32_t)>&& on_result) override;
  void Cancel() override;

  // kevda::DownloadResponseDelegate, on the download service's looper.
  void OnDownloadStart(kevda::DownloadRequest* request) override;
  void OnDownloadProgress(kevda::DownloadRequest* request,
                          int64_t downloaded,
                          int64_t total) override;
  void OnDownloadFinish(kevda::DownloadRequest* request,
                        int32_t result,
                        const char* message) override;

 private:
  friend class UpdateDownloadOperationTestPeer;
  static int64_t ClockNowMs();
  // The local-clock time of the last progress report of any download; 0
  // before the first progress callback. Only the download service's looper
  // touches it.
  static int64_t& LastProgressMs();
  // The milliseconds progress reports are spaced by: the local clock's.
  static std::atomic<int64_t (*)()>& ProgressClock();

  void ReleaseRequest();
  void Resolve(int32_t result);

  std::shared_ptr<base::threading::Promise<int32_t>> promise_;
  std::shared_ptr<IUpdatePackageVerifyOperation> verify_operation_;
  VerifyParam verify_param_;
  std::string save_path_;
  std::function<void(DownloadProgress)> progress_callback_;
  std::unique_ptr<kevda::DownloadServiceRequest> request_;
  // Tells the continuation of a replaced download from the current one's.
  uint64_t download_id_ = 0;
};

}  // namespace UPDATE_CORE
