// The sequential uploader: a small file in one PUT, a larger one as a
// multipart upload whose parts go strictly one after the other, each read
// only once the previous part is answered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/file/file_reader.h"
#include "base/net/http_client.h"
#include "base/state_holder.h"
#include "kevda/kelvo/kelvo_auth_provider.h"
#include "kevda/kelvo/kelvo_upload_broken_point_provider.h"
#include "kevda/kelvo/kelvo_uploader_interface.h"

namespace base::threading {
class Looper;
}  // namespace base::threading
namespace base::xml {
class XmlStanza;
}  // namespace base::xml

namespace kevda::kelvo {

enum KelvoUploadState : int32_t {
  kIdle = 0,
  kStarted = 1,
  kSmallFileAuth = 2,
  kQueryBrokenPoint = 3,
  kMultiUploadInitAuth = 4,
  kUploadPartAuth = 5,
  kMultiUploadCompleteAuth = 6,
  kMultiUploadAbortAuth = 7,
  kSmallFileUpload = 8,
  kMultiUploadInit = 9,
  kUploadPart = 10,
  kMultiUploadComplete = 11,
  kMultiUploadAbort = 12,
  kCancelled = 13,
  kFinished = 14,
};

class KelvoUploaderImpl;

// What the user holds. Destroying it cancels the upload.
class KelvoUploaderWrapper : public KelvoUploader {
 public:
  // `task_looper` is where the upload works (the file looper in
  // production), `callback_looper` where the callbacks run.
  KelvoUploaderWrapper(std::shared_ptr<base::threading::Looper> task_looper,
                       std::shared_ptr<base::threading::Looper> callback_looper,
                       std::shared_ptr<KelvoAuthProvider> auth_provider,
                       CompleteCallback complete_callback,
                       ProgressCallback progress_callback);
  ~KelvoUploaderWrapper() override;

  bool Execute(std::unique_ptr<Request> request) override;
  void Cancel() override;

 private:
  std::shared_ptr<KelvoUploaderImpl> impl_;
};

class KelvoUploaderImpl
    : public std::enable_shared_from_this<KelvoUploaderImpl>,
      public KelvoAuthProvider::Delegate,
      public base::StateHolder<KelvoUploadState, std::mutex>,
      public base::net::HttpClient::Delegate,
      public base::file::FileReader::DelegateEx,
      public KelvoUploadBrokenPointProvider::Delegate {
 public:
  KelvoUploaderImpl(std::shared_ptr<base::threading::Looper> task_looper,
                    std::shared_ptr<base::threading::Looper> callback_looper,
                    std::shared_ptr<KelvoAuthProvider> auth_provider,
                    KelvoUploader::CompleteCallback complete_callback,
                    KelvoUploader::ProgressCallback progress_callback,
                    KelvoUploader* owner);
  ~KelvoUploaderImpl() override;

  bool Execute(std::unique_ptr<KelvoUploader::Request> request);
  void Cancel();

  void OnRequestAuthResponse(
      const KelvoAuthProvider::AuthResponse& response) override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnReadStart(base::file::FileReader* reader, int64_t file_size) override;
  void OnReadComplete(base::file::FileReader* reader, int result) override;
  using base::file::FileReader::DelegateEx::OnReadData;
  void OnReadData(base::file::FileReader* reader, const Buffer& data) override;
  void OnQueryUploadBrokenPointResponse(
      const KelvoUploadPointInfo& info) override;

 private:
  // Moves from `from` to aborting `upload_id` (an upload an earlier run
  // left under `key`) before a new one starts; false when there is none or
  // the upload is no longer in `from`.
  bool AbortStaleUpload(KelvoUploadState from,
                        const std::string& key,
                        const std::string& upload_id,
                        const char* why);
  // AbortStaleUpload for the upload this object's resume record names, at
  // most once per upload.
  bool AbortRecordedUpload(KelvoUploadState from, const char* why);
  void ProcessQueryUploadBrokenPoint();
  void HandOverListingAuth(const KelvoAuthProvider::AuthResponse& answer);
  void DropBrokenPointProvider();
  void Start(std::unique_ptr<KelvoUploader::Request> request);
  void AskAuth(KelvoAuthType auth_type);
  uint64_t ChunkSize() const;
  uint64_t Threshold() const;
  // Moves to `to` from any state but the two final ones.
  bool MoveUnlessEnded(KelvoUploadState to);
  bool CreateClient();
  void SendRequest(std::unique_ptr<base::net::HttpRequest> request,
                   const std::string& url);

  void ProcessSmallFileUploadRequest(Buffer body);
  void ProcessMultiUploadInitRequest(const std::string& token);
  void ProcessMultiUploadInitResponse(base::net::HttpResponse* response);
  void ProcessUploadPartRequest(const Buffer& chunk);
  void ProcessUploadPartResponse(base::net::HttpResponse* response);
  void ProcessSmallFileUploadResponse(base::net::HttpResponse* response);
  void ProcessMultiUploadCompleteRequest(const std::string& token);
  void ProcessMultiUploadCompleteResponse();
  void ProcessAbortRequest(const std::string& token);
  // The answer 200 to the abort after a read failure: the upload's ending.
  void ProcessAbortResponse();
  // The answer to an abort that is not the read-failure one: whatever it
  // says, the flow goes on as `abort_purpose_` says.
  void ProcessSideAbortResponse(int32_t status);
  // A failed multipart upload that no later run can resume is aborted
  // before the failure is told; true when that abort has begun.
  bool AbortUnresumable(KelvoUploader::Result result,
                        const std::string& message,
                        int32_t code);
  void ReadNext();

  // This object's local resume record (see kelvo_resume_record.h); empty
  // before the credential named the object.
  std::string ResumeRecordPath() const;

  void StopTransfer();
  void HandleError(KelvoUploader::Result result,
                   const std::string& message,
                   int32_t code);
  void NotifyComplete(KelvoUploader::Result result,
                      const std::string& message,
                      int32_t code);
  void NotifyProgress(int64_t total, int64_t done);
  // The whole file as sent, once the store holds every byte of it.
  void NotifyAllSent();
  void DoCancel();

  int32_t part_number_ = 0;
  std::string upload_key_;
  std::string upload_id_;
  std::string part_auth_;
  std::string small_file_auth_;
  Buffer file_buffer_;
  Buffer whole_file_chunk_;
  std::shared_ptr<base::xml::XmlStanza> complete_xml_;
  uint64_t file_total_size_ = 0;
  uint64_t read_offset_ = 0;
  KelvoUploader::CompleteCallback complete_callback_;
  KelvoUploader::ProgressCallback progress_callback_;
  std::recursive_mutex callback_mutex_;
  std::unique_ptr<KelvoUploader::Request> request_;
  std::shared_ptr<base::threading::Looper> task_looper_;
  std::shared_ptr<base::threading::Looper> callback_looper_;
  std::shared_ptr<KelvoAuthProvider> auth_provider_;
  std::unique_ptr<base::net::HttpClient> http_client_;
  std::unique_ptr<base::file::FileReader> file_reader_;
  KelvoUploader* owner_;
  bool size_reported_ = false;
  bool read_complete_ = false;
  bool part_done_ = false;
  std::string bucket_uri_;
  std::string object_path_;
  std::string resource_url_;
  int64_t auth_cost_ = 0;
  uint64_t auth_time_ms_ = 0;
  bool already_uploaded_ = false;
  bool broken_point_enabled_ = false;
  uint64_t broken_point_pos_ = 0;
  std::shared_ptr<KelvoUploadBrokenPointProviderImpl> broken_point_provider_;

  // Why the abort request of the current step is sent.
  enum class AbortPurpose {
    // The file could not be read to its end: the abort is the ending.
    kReadFailure,
    // The resume query found an unfinished upload of the object that it
    // could not continue; the new upload replaces it, then starts.
    kReplaceStale,
    // The upload failed and the store cannot list it for a later resume;
    // the failure is told once the abort is answered.
    kUnresumableFailure,
  };
  AbortPurpose abort_purpose_ = AbortPurpose::kReadFailure;
  // The upload that a side abort removes (key and id).
  std::string abort_key_;
  std::string abort_upload_id_;
  // Separate from `http_client_`, which may still be the failed one or be
  // wanted empty by the initiate step.
  std::unique_ptr<base::net::HttpClient> abort_client_;
  // The store answered 501 to the uploads listing.
  bool listing_unavailable_ = false;
  // The resume record was read, or the store's listing stood in for it.
  bool record_consulted_ = false;
  KelvoUploader::Result pending_result_ = KelvoUploader::kSuccess;
  std::string pending_message_;
  int32_t pending_code_ = 0;
};

}  // namespace kevda::kelvo
