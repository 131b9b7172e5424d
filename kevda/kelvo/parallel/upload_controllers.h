// The upload controllers: they drive the request uploaders for one file whose
// size, address and credentials are known. A single-file controller sends
// one PUT; a part-file controller runs a multipart upload with up to
// `parallel_count` parts in flight, and pauses on the first failed request.
// Before its first initiate it aborts the upload an earlier run of the same
// object left (the resume record names it); whatever the abort's answer, the
// new upload then starts.
//
// Lock order of the part-file controller: its recursive `mutex_` is the outer
// lock, the state holder's mutex the inner one (taken alone or inside
// `mutex_`, only to read or set the state). The parallel uploader's mutex
// comes before both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/state_holder.h"
#include "kevda/kelvo/kelvo_uploader_interface.h"
#include "kevda/kelvo/parallel/abs_uploader.h"

namespace kevda::kelvo {

enum KelvoPartUploadState : int32_t {
  Idle = 0,
  Initiating = 1,
  Uploading = 2,
  Paused = 3,
  Completing = 4,
  Cancelled = 5,
};

struct UploadSingleFileRequest {
  std::string file_path;
  std::string bucket_uri;
  std::string object_path;
  std::string content_type;
  std::string put_authorization;
  std::string post_authorization;
  int64_t traffic_limit = 0;
  bool use_standard_storage_class = false;
  uint64_t block_size = 1048576;
};

struct UploadPartFileRequest {
  std::string file_path;
  std::string bucket_uri;
  std::string object_path;
  std::string content_type;
  std::string put_authorization;
  std::string post_authorization;
  // For the abort of an upload an earlier run left; without it that
  // upload stays to the store's expiry.
  std::string delete_authorization;
  int64_t traffic_limit = 0;
  bool use_standard_storage_class = false;
  int32_t parallel_count = 5;
  uint64_t file_size = 0;
  // Raised to 1 MiB by the controller when smaller.
  uint64_t part_file_size = 1048576;
};

// Keeps `held` until the I/O and the file loopers have each finished the
// task they are running: an uploader, a reader or a controller dropped under
// a lock may be inside one of its own callbacks there, waiting for that
// lock.
void ReleaseAfterWorkLoopers(std::shared_ptr<void> held);

class IControllerDelegate {
 public:
  virtual ~IControllerDelegate() = default;
  virtual void OnFileUploadStart() {}
  virtual void OnFileUploadProgress(int64_t total_size,
                                    int64_t uploaded_size) = 0;
  virtual void OnFileUploadError(const KelvoUploader::Result& result,
                                 int http_status) = 0;
  virtual void OnFileUploadSuccess() = 0;
};

class AbsUploadController {
 public:
  virtual ~AbsUploadController() = default;
  virtual void StartUpload() = 0;
  virtual void PauseUpload() = 0;
  virtual void ResumeUpload() = 0;
  virtual void CancelUpload() = 0;
};

class SingleFileUploadController : public AbsUploadController,
                                   public IUploaderDelegate {
 public:
  SingleFileUploadController(std::shared_ptr<UploadSingleFileRequest> request,
                             IControllerDelegate* delegate);
  ~SingleFileUploadController() override;

  void StartUpload() override;
  void PauseUpload() override;
  void ResumeUpload() override;
  void CancelUpload() override;

  void OnPartInitSuccess(const std::shared_ptr<UploaderRequest>& request,
                         const std::string& upload_object,
                         const std::string& upload_id) override;
  void OnPartSliceSuccess(const std::shared_ptr<UploaderRequest>& request,
                          const std::string& etag) override;
  void OnUploadSuccess(
      const std::shared_ptr<UploaderRequest>& request) override;
  void OnUploadError(const std::shared_ptr<UploaderRequest>& request,
                     const KelvoUploader::Result& result,
                     int32_t http_status) override;

 private:
  std::shared_ptr<UploadSingleFileRequest> request_;
  IControllerDelegate* delegate_;
  std::shared_ptr<AbsUploader> uploader_;
};

class PartFileUploadController
    : public base::StateHolder<KelvoPartUploadState, std::mutex>,
      public AbsUploadController,
      public IUploaderDelegate {
 public:
  PartFileUploadController(std::shared_ptr<UploadPartFileRequest> request,
                           IControllerDelegate* delegate);
  ~PartFileUploadController() override;

  void StartUpload() override;
  void PauseUpload() override;
  void ResumeUpload() override;
  void CancelUpload() override;

  void OnPartInitSuccess(const std::shared_ptr<UploaderRequest>& request,
                         const std::string& upload_object,
                         const std::string& upload_id) override;
  void OnPartSliceSuccess(const std::shared_ptr<UploaderRequest>& request,
                          const std::string& etag) override;
  void OnUploadSuccess(
      const std::shared_ptr<UploaderRequest>& request) override;
  void OnUploadError(const std::shared_ptr<UploaderRequest>& request,
                     const KelvoUploader::Result& result,
                     int32_t http_status) override;

  uint64_t total_slice_count() const { return total_slice_count_; }

 private:
  uint64_t PartSize() const;
  std::string LocationSuffix() const;
  void HandleScheduleSlicePartUpload();
  void StartInitiate();
  // Aborts the upload this object's resume record names, once per
  // controller; false when there is none to abort.
  bool StartAbortLeft();
  // The abort's answer came (any answer): the new upload starts.
  void OnAbortLeftEnded(const std::shared_ptr<UploaderRequest>& request,
                        bool gone);
  std::string RecordPath() const;
  void StartSlice(int64_t part_number);
  void StartComplete();
  void Run(const std::shared_ptr<UploaderRequest>& record,
           std::shared_ptr<AbsUploader> uploader);
  // False for a report of an uploader that was cancelled or dropped: it
  // must not count twice.
  bool TakeRunning(const std::shared_ptr<UploaderRequest>& request);
  template <typename Record>
  std::shared_ptr<Record> NewRecord(int32_t type,
                                    const std::string& authorization) const;

  std::shared_ptr<UploadPartFileRequest> request_;
  IControllerDelegate* delegate_;
  std::recursive_mutex mutex_;
  uint64_t total_slice_count_ = 0;
  int64_t uploaded_size_ = 0;
  std::set<int64_t> pending_slice_ids_;
  std::map<int64_t, std::string> slice_etags_;
  std::unordered_map<std::shared_ptr<UploaderRequest>,
                     std::shared_ptr<AbsUploader>>
      running_uploaders_;
  std::string upload_object_;
  std::string upload_id_;
  KelvoPartUploadState prev_state_ = Idle;
  bool left_checked_ = false;
};

}  // namespace kevda::kelvo
