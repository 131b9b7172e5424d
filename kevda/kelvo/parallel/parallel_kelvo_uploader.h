// The parallel uploader: asks once for credentials, learns the file size
// without reading the file, then hands the upload to one controller (one PUT
// below the threshold, else a multipart upload with several parts in
// flight). Callbacks run on the main looper; exactly one completion.
//
// Lock order: this uploader's `mutex_` comes before the part-file
// controller's mutex, which comes before the controller's state mutex; the
// controller's notifications never take `mutex_`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/file/file_reader.h"
#include "kevda/kelvo/kelvo_auth_provider.h"
#include "kevda/kelvo/kelvo_uploader_interface.h"
#include "kevda/kelvo/parallel/upload_controllers.h"

namespace kevda::kelvo {

class ParallelKelvoUploaderImpl
    : public std::enable_shared_from_this<ParallelKelvoUploaderImpl>,
      public KelvoUploader,
      public KelvoAuthProvider::Delegate,
      public base::file::FileReader::DelegateEx,
      public IControllerDelegate {
 public:
  ParallelKelvoUploaderImpl(std::shared_ptr<KelvoAuthProvider> auth_provider,
                            CompleteCallback complete_callback,
                            ProgressCallback progress_callback,
                            int32_t parallel_count);
  ~ParallelKelvoUploaderImpl() override;

  bool Execute(std::unique_ptr<Request> request) override;
  void Cancel() override;

  void OnRequestAuthResponse(
      const KelvoAuthProvider::AuthResponse& response) override;
  void OnReadStart(base::file::FileReader* reader, int64_t file_size) override;
  using base::file::FileReader::DelegateEx::OnReadData;
  void OnReadData(base::file::FileReader* reader, const Buffer& data) override;
  void OnReadComplete(base::file::FileReader* reader, int result) override;

  void OnFileUploadProgress(int64_t total_size, int64_t uploaded_size) override;
  void OnFileUploadError(const KelvoUploader::Result& result,
                         int http_status) override;
  void OnFileUploadSuccess() override;

 private:
  bool UsableAnswer() const;
  void HandleScheduleUpload();
  // The one completion of the upload; later endings are only logged.
  void Finish(KelvoUploader::Result result, int32_t code);
  void ReportUploadQuality(KelvoUploader::Result result, int32_t code);
  uint64_t PartFileSize() const;

  CompleteCallback complete_callback_;
  ProgressCallback progress_callback_;
  // The innermost lock: the callbacks, `finished_` and what the completion
  // and the report read (the answer, its time, the file size).
  std::mutex callback_mutex_;
  std::shared_ptr<KelvoAuthProvider> auth_provider_;
  std::recursive_mutex mutex_;
  std::shared_ptr<KelvoAuthProvider::AuthResponse> auth_response_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<base::file::FileReader> file_reader_;
  bool size_known_ = false;
  bool scheduled_ = false;
  bool finished_ = false;
  uint64_t file_total_size_ = 0;
  uint64_t auth_time_ms_ = 0;
  std::shared_ptr<AbsUploadController> controller_;
  int32_t parallel_count_;
};

class ParallelKelvoUploaderWrapper : public KelvoUploader {
 public:
  ParallelKelvoUploaderWrapper(std::shared_ptr<KelvoAuthProvider> auth_provider,
                               CompleteCallback complete_callback,
                               ProgressCallback progress_callback,
                               int32_t parallel_count);
  ~ParallelKelvoUploaderWrapper() override;

  bool Execute(std::unique_ptr<Request> request) override;
  void Cancel() override;

 private:
  std::shared_ptr<ParallelKelvoUploaderImpl> impl_;
};

}  // namespace kevda::kelvo
