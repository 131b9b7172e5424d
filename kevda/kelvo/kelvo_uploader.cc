#include "kevda/kelvo/kelvo_uploader.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/xml/xml_stanza.h"
#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_requests.h"
#include "kevda/kelvo/kelvo_resume_record.h"
#include "kevda/kelvo/kelvo_upload_quality.h"
#include "kevda/util/number_string.h"
#include "kevda/util/report_util.h"
#include "util/crypto/digest.h"
#include "util/time/time_util.h"

namespace kevda::kelvo {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(util::time::GetTimestampMsec());
}

}  // namespace

KelvoUploaderWrapper::KelvoUploaderWrapper(
    std::shared_ptr<base::threading::Looper> task_looper,
    std::shared_ptr<base::threading::Looper> callback_looper,
    std::shared_ptr<KelvoAuthProvider> auth_provider,
    CompleteCallback complete_callback,
    ProgressCallback progress_callback)
    : impl_(std::make_shared<KelvoUploaderImpl>(std::move(task_looper),
                                                std::move(callback_looper),
                                                std::move(auth_provider),
                                                std::move(complete_callback),
                                                std::move(progress_callback),
                                                this)) {}

KelvoUploaderWrapper::~KelvoUploaderWrapper() {
  Cancel();
}

bool KelvoUploaderWrapper::Execute(std::unique_ptr<Request> request) {
  if (!impl_)
    return false;
  return impl_->Execute(std::move(request));
}

void KelvoUploaderWrapper::Cancel() {
  std::shared_ptr<KelvoUploaderImpl> impl = std::move(impl_);
  impl_.reset();
  if (impl)
    impl->Cancel();
}

KelvoUploaderImpl::KelvoUploaderImpl(
    std::shared_ptr<base::threading::Looper> task_looper,
    std::shared_ptr<base::threading::Looper> callback_looper,
    std::shared_ptr<KelvoAuthProvider> auth_provider,
    KelvoUploader::CompleteCallback complete_callback,
    KelvoUploader::ProgressCallback progress_callback,
    KelvoUploader* owner)
    : StateHolder(kIdle),
      file_buffer_(std::make_shared<std::vector<uint8_t>>()),
      complete_callback_(std::move(complete_callback)),
      progress_callback_(std::move(progress_callback)),
      task_looper_(std::move(task_looper)),
      callback_looper_(std::move(callback_looper)),
      auth_provider_(std::move(auth_provider)),
      owner_(owner) {
  if (auth_provider_)
    auth_provider_->SetDelegate(task_looper_, this);
}

KelvoUploaderImpl::~KelvoUploaderImpl() {
  if (auth_provider_)
    auth_provider_->ClearDelegate();
  StopTransfer();
}

bool KelvoUploaderImpl::Execute(
    std::unique_ptr<KelvoUploader::Request> request) {
  if (!request || !task_looper_)
    return false;
  std::weak_ptr<KelvoUploaderImpl> weak = weak_from_this();
  task_looper_->PostTask(
      FROM_HERE, [weak, request = std::shared_ptr<KelvoUploader::Request>(
                            std::move(request))]() mutable {
        if (auto self = weak.lock())
          self->Start(std::make_unique<KelvoUploader::Request>(*request));
      });
  return true;
}

uint64_t KelvoUploaderImpl::ChunkSize() const {
  return std::max<uint64_t>(request_->part_file_size, kMinPartSize);
}

uint64_t KelvoUploaderImpl::Threshold() const {
  return std::max<uint64_t>(request_->single_file_limit_size, kMinPartSize);
}

bool KelvoUploaderImpl::MoveUnlessEnded(KelvoUploadState to) {
  for (;;) {
    const KelvoUploadState now = GetState();
    if (now == kCancelled || now == kFinished)
      return false;
    if (CompareAndSetState(now, to))
      return true;
  }
}

void KelvoUploaderImpl::Start(std::unique_ptr<KelvoUploader::Request> request) {
  if (!CompareAndSetState(kIdle, kStarted))
    return;
  request_ = std::move(request);
  auto reader_request = std::make_unique<base::file::FileReader::Request>();
  reader_request->path = request_->file_path;
  reader_request->block_size = static_cast<int64_t>(ChunkSize());
  file_reader_ = base::file::CreateFileReader(std::move(reader_request), this);
  if (!file_reader_ || !file_reader_->Start()) {
    KLOG(3) << "file reader not started, file_path: " << request_->file_path;
    HandleError(KelvoUploader::kReadFileFailed, "", -1);
  }
}

void KelvoUploaderImpl::AskAuth(KelvoAuthType auth_type) {
  if (!auth_provider_) {
    KLOG(1) << "auth_provider_ is nullptr";
    HandleError(KelvoUploader::kAuthIncomplete, "", -1);
    return;
  }
  auth_provider_->RequestAuth(auth_type);
}

void KelvoUploaderImpl::OnReadStart(base::file::FileReader*,
                                    int64_t file_size) {
  file_total_size_ = static_cast<uint64_t>(std::max<int64_t>(file_size, 0));
  size_reported_ = true;
  if (file_total_size_ < Threshold()) {
    if (file_total_size_ > ChunkSize() &&
        file_total_size_ > file_buffer_->capacity()) {
      file_buffer_->reserve(file_total_size_);
    }
    if (CompareAndSetState(kStarted, kSmallFileAuth))
      AskAuth(kAuthPutObject);
    return;
  }
  broken_point_enabled_ = request_->broken_point_enable;
  if (broken_point_enabled_ &&
      CompareAndSetState(kStarted, kQueryBrokenPoint)) {
    ProcessQueryUploadBrokenPoint();
    return;
  }
  if (CompareAndSetState(kStarted, kMultiUploadInitAuth))
    AskAuth(kAuthInitiateMultipartUpload);
}

void KelvoUploaderImpl::OnRequestAuthResponse(
    const KelvoAuthProvider::AuthResponse& answer) {
  KLOG(6) << " type: " << static_cast<int32_t>(answer.auth_type)
          << " error_code: " << answer.code
          << " bucket_uri: " << answer.bucket_uri;
  auth_time_ms_ = NowMs();
  if (!answer.bucket_uri.empty())
    bucket_uri_ = answer.bucket_uri;
  if (!answer.object_path.empty())
    object_path_ = answer.object_path;
  if (!answer.resource_url.empty())
    resource_url_ = answer.resource_url;
  if (answer.cost != 0)
    auth_cost_ = answer.cost;
  if (answer.is_uploaded) {
    already_uploaded_ = true;
    KLOG(6) << "file already uploaded, skip upload";
    StopTransfer();
    NotifyComplete(KelvoUploader::kSuccess, "", 0);
    return;
  }
  if (bucket_uri_.empty() || object_path_.empty()) {
    KLOG(3) << "empty bucket_uri or object_path, bucket_uri: " << bucket_uri_
            << ", object_path: " << object_path_;
    HandleError(KelvoUploader::kInvalidAnswer, answer.msg, answer.code);
    return;
  }
  // The authorization goes to this address: never over plain HTTP.
  if (!IsHttpsBucket(bucket_uri_)) {
    KLOG(3) << "bucket_uri is not https, bucket_uri: " << bucket_uri_;
    HandleError(KelvoUploader::kInvalidAnswer, answer.msg, answer.code);
    return;
  }
  if (answer.token.empty() && answer.auth_type == kAuthAbortMultipartUpload &&
      abort_purpose_ == AbortPurpose::kReplaceStale &&
      CompareAndSetState(kMultiUploadAbortAuth, kMultiUploadInitAuth)) {
    // What an earlier run left stays to the store's expiry; the new upload
    // does not fail for it.
    KLOG(3) << "no credential to abort upload id " << abort_upload_id_
            << ", start multi upload init auth";
    AskAuth(kAuthInitiateMultipartUpload);
    return;
  }
  if (answer.token.empty()) {
    KLOG(1) << "empty auth for object_path: " << answer.object_path;
    HandleError(KelvoUploader::kAuthMissing, answer.msg, answer.code);
    return;
  }
  switch (answer.auth_type) {
    case kAuthListMultipartUploads:
    case kAuthListParts:
      if (IsState(kQueryBrokenPoint)) {
        HandOverListingAuth(answer);
        return;
      }
      break;
    case kAuthPutObject:
      if (CompareAndSetState(kSmallFileAuth, kSmallFileUpload)) {
        small_file_auth_ = answer.token;
        // An empty file has been read to its end already.
        if (read_complete_)
          ProcessSmallFileUploadRequest(file_buffer_);
        else
          ReadNext();
        return;
      }
      break;
    case kAuthInitiateMultipartUpload:
      if (CompareAndSetState(kMultiUploadInitAuth, kMultiUploadInit)) {
        // Without the resume query nothing else finds what a killed run of
        // this object left; the new upload starts once that one is gone.
        if (AbortRecordedUpload(kMultiUploadInit,
                                "abort the upload id an earlier run left:")) {
          return;
        }
        ProcessMultiUploadInitRequest(answer.token);
        return;
      }
      break;
    case kAuthUploadPart:
      if (CompareAndSetState(kUploadPartAuth, kUploadPart)) {
        part_auth_ = answer.token;
        ReadNext();
        return;
      }
      break;
    case kAuthCompleteMultipartUpload:
      if (CompareAndSetState(kMultiUploadCompleteAuth, kMultiUploadComplete)) {
        ProcessMultiUploadCompleteRequest(answer.token);
        return;
      }
      break;
    case kAuthAbortMultipartUpload:
      if (CompareAndSetState(kMultiUploadAbortAuth, kMultiUploadAbort)) {
        ProcessAbortRequest(answer.token);
        return;
      }
      break;
    default:
      break;
  }
  KLOG(3) << "auth answer for no waiting step, type: "
          << static_cast<int32_t>(answer.auth_type)
          << ", state: " << static_cast<int32_t>(GetState());
  HandleError(KelvoUploader::kAuthMissing, answer.msg, answer.code);
}

void KelvoUploaderImpl::ProcessQueryUploadBrokenPoint() {
  broken_point_provider_ = std::make_shared<KelvoUploadBrokenPointProviderImpl>(
      std::make_unique<KelvoUploadBrokenPointRequest>());
  broken_point_provider_->Init(task_looper_, this);
  broken_point_provider_->SetAuthProvider(auth_provider_);
  broken_point_provider_->QueryUploadBrokenPoint();
}

void KelvoUploaderImpl::HandOverListingAuth(
    const KelvoAuthProvider::AuthResponse& answer) {
  if (!broken_point_provider_)
    return;
  auto request = std::make_unique<KelvoUploadBrokenPointRequest>();
  request->bucket_uri = answer.bucket_uri;
  request->object_path = answer.object_path;
  if (answer.auth_type == kAuthListMultipartUploads)
    request->list_uploads_authorization = answer.token;
  else
    request->list_parts_authorization = answer.token;
  request->file_path = request_->file_path;
  request->part_size = ChunkSize();
  request->file_size = file_total_size_;
  broken_point_provider_->UpdateRequest(std::move(request));
  if (answer.auth_type == kAuthListMultipartUploads)
    broken_point_provider_->QueryListMultipartUploads();
  else
    broken_point_provider_->QueryListParts();
}

bool KelvoUploaderImpl::AbortStaleUpload(KelvoUploadState from,
                                         const std::string& key,
                                         const std::string& upload_id,
                                         const char* why) {
  if (upload_id.empty() || !CompareAndSetState(from, kMultiUploadAbortAuth))
    return false;
  KLOG(6) << why << upload_id;
  abort_purpose_ = AbortPurpose::kReplaceStale;
  abort_key_ = key;
  abort_upload_id_ = upload_id;
  AskAuth(kAuthAbortMultipartUpload);
  return true;
}

bool KelvoUploaderImpl::AbortRecordedUpload(KelvoUploadState from,
                                            const char* why) {
  // Once per upload: an abort the store refused leaves the record, and the
  // new upload goes ahead all the same.
  if (record_consulted_)
    return false;
  record_consulted_ = true;
  const ResumeRecord left = ReadResumeRecord(ResumeRecordPath());
  return AbortStaleUpload(from, left.key, left.upload_id, why);
}

void KelvoUploaderImpl::OnQueryUploadBrokenPointResponse(
    const KelvoUploadPointInfo& info) {
  // Released at the end, on this looper; the provider keeps itself alive
  // until its delivery returns.
  std::shared_ptr<KelvoUploadBrokenPointProviderImpl> provider =
      std::move(broken_point_provider_);
  if (!IsState(kQueryBrokenPoint))
    return;
  listing_unavailable_ = info.listing_unavailable;
  // A store that lists its uploads named what an earlier run left (resumed
  // or replaced below); only one that cannot leaves the record to tell.
  if (!listing_unavailable_)
    record_consulted_ = true;
  if (info.code != 0) {
    if (info.stale_upload_id.empty() && listing_unavailable_ &&
        AbortRecordedUpload(
            kQueryBrokenPoint,
            "store cannot list uploads, abort the recorded upload id:")) {
      return;
    }
    if (AbortStaleUpload(kQueryBrokenPoint, info.key, info.stale_upload_id,
                         "broken point not usable, abort upload id:")) {
      return;
    }
    if (CompareAndSetState(kQueryBrokenPoint, kMultiUploadInitAuth)) {
      KLOG(6) << "not found broken point, start multi upload init auth";
      AskAuth(kAuthInitiateMultipartUpload);
    }
    return;
  }
  if (!complete_xml_)
    complete_xml_ = NewCompleteDocument();
  for (const KelvoUploadPartInfo& part : info.parts)
    AddCompletePart(*complete_xml_, part.part_number, part.etag);
  upload_key_ = info.key;
  upload_id_ = info.upload_id;
  broken_point_pos_ = read_offset_ = info.point_pos;
  file_total_size_ = info.total_size;
  KLOG(6) << "found broken point, upload id:" << upload_id_;
  KLOG(6) << "point pos:" << broken_point_pos_ << " total size"
          << file_total_size_;
  if (broken_point_pos_ == file_total_size_ &&
      CompareAndSetState(kQueryBrokenPoint, kMultiUploadCompleteAuth)) {
    KLOG(6) << "file upload complete, start multi upload complete";
    NotifyAllSent();
    AskAuth(kAuthCompleteMultipartUpload);
    return;
  }
  if (CompareAndSetState(kQueryBrokenPoint, kUploadPartAuth)) {
    if (file_reader_)
      file_reader_->Seek(static_cast<int64_t>(broken_point_pos_));
    part_number_ = static_cast<int32_t>(info.parts.size());
    KLOG(6) << "file upload not complete, start upload part, offset:"
            << broken_point_pos_ << "start upload_part_num:" << part_number_;
    AskAuth(kAuthUploadPart);
  }
}

void KelvoUploaderImpl::ReadNext() {
  if (file_reader_)
    file_reader_->ReadNext();
}

void KelvoUploaderImpl::OnReadData(base::file::FileReader*,
                                   const Buffer& chunk) {
  if (!chunk)
    return;
  bool has_progress = false;
  {
    std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
    has_progress = static_cast<bool>(progress_callback_);
  }
  if (has_progress && file_total_size_ != 0) {
    NotifyProgress(static_cast<int64_t>(file_total_size_),
                   static_cast<int64_t>(read_offset_));
  }
  read_offset_ += chunk->size();
  const KelvoUploadState state = GetState();
  if (state == kSmallFileUpload) {
    if (chunk->size() == file_total_size_)
      whole_file_chunk_ = chunk;
    else
      file_buffer_->insert(file_buffer_->end(), chunk->begin(), chunk->end());
    ReadNext();
  } else if (state == kUploadPart) {
    ProcessUploadPartRequest(chunk);
  }
}

void KelvoUploaderImpl::OnReadComplete(base::file::FileReader*, int result) {
  KLOG(6) << "read complete, result: " << result
          << ", file_total_size_: " << file_total_size_
          << ", file_path: " << (request_ ? request_->file_path : "");
  if (!size_reported_) {
    // The file could not be opened: there is nothing to send.
    HandleError(KelvoUploader::kReadFileFailed, "", -1);
    return;
  }
  if (result == 0 || file_total_size_ == 0) {
    if (IsState(kSmallFileUpload)) {
      Buffer body =
          whole_file_chunk_ ? std::move(whole_file_chunk_) : file_buffer_;
      whole_file_chunk_.reset();
      ProcessSmallFileUploadRequest(std::move(body));
      return;
    }
    read_complete_ = true;
    if (part_done_ && CompareAndSetState(kUploadPart, kMultiUploadCompleteAuth))
      AskAuth(kAuthCompleteMultipartUpload);
    return;
  }
  if (CompareAndSetState(kUploadPart, kMultiUploadAbortAuth)) {
    AskAuth(kAuthAbortMultipartUpload);
    return;
  }
  // The single PUT's body cannot be gathered.
  KLOG(3) << "read failed, result: " << result;
  HandleError(KelvoUploader::kReadFileFailed, "", -1);
}

bool KelvoUploaderImpl::CreateClient() {
  http_client_ = base::net::CreateHttpClient(task_looper_, this, nullptr);
  return static_cast<bool>(http_client_);
}

void KelvoUploaderImpl::SendRequest(
    std::unique_ptr<base::net::HttpRequest> request,
    const std::string& url) {
  if (!request) {
    KLOG(1) << "http_request is nullptr, request_uri = " << url;
    HandleError(KelvoUploader::kAuthIncomplete, "", -1);
    return;
  }
  if (!http_client_ || !http_client_->Execute(std::move(request))) {
    KLOG(1) << "http request not started, request_uri = " << url;
    HandleError(KelvoUploader::kAuthIncomplete, "", -1);
  }
}

void KelvoUploaderImpl::ProcessSmallFileUploadRequest(Buffer body) {
  if (http_client_) {
    KLOG(1) << "http_client_ is not nullptr";
    HandleError(KelvoUploader::kAuthIncomplete, "", -1);
    return;
  }
  CreateClient();
  ObjectRequestHeaders headers;
  headers.authorization = small_file_auth_;
  headers.use_standard_storage_class = request_->use_standard_storage_class;
  headers.content_type = request_->content_type;
  headers.traffic_limit = static_cast<uint64_t>(request_->traffic_limit);
  const std::string url = SingleFileUrl(bucket_uri_, object_path_);
  SendRequest(MakeSingleFileRequest(url, headers, std::move(body)), url);
}

void KelvoUploaderImpl::ProcessMultiUploadInitRequest(
    const std::string& token) {
  if (http_client_) {
    KLOG(1) << "http_client_ is not nullptr";
    HandleError(KelvoUploader::kAuthIncomplete, "", -1);
    return;
  }
  CreateClient();
  ObjectRequestHeaders headers;
  headers.authorization = token;
  headers.use_standard_storage_class = request_->use_standard_storage_class;
  const std::string url = InitiateUrl(bucket_uri_, object_path_);
  SendRequest(MakeInitiateRequest(url, headers), url);
}

void KelvoUploaderImpl::ProcessMultiUploadInitResponse(
    base::net::HttpResponse* response) {
  const std::string body = BodyText(response->TakeBody());
  std::shared_ptr<base::xml::XmlStanza> root = ParseStoreXml(body);
  if (!root) {
    KLOG(3) << body;
    HandleError(KelvoUploader::kInvalidAnswer, "", -1);
    return;
  }
  const InitiateAnswer answer = ReadInitiateAnswer(*root);
  // Parts go to an address made of these two: an empty or unusable one
  // would send them elsewhere.
  if (!IsUsableInitiateAnswer(answer)) {
    KLOG(3) << "initiate answer without a usable Key or UploadId";
    HandleError(KelvoUploader::kInvalidAnswer, "", -1);
    return;
  }
  if (!CompareAndSetState(kMultiUploadInit, kUploadPartAuth))
    return;
  upload_key_ = answer.key;
  upload_id_ = answer.upload_id;
  // Before any part is sent: a run killed from here on leaves an upload
  // that the next run must be able to find, resumed or not.
  WriteResumeRecord(ResumeRecordPath(), {upload_key_, upload_id_});
  AskAuth(kAuthUploadPart);
}

void KelvoUploaderImpl::ProcessUploadPartRequest(const Buffer& chunk) {
  part_done_ = false;
  ++part_number_;
  const std::string url =
      PartUrl(bucket_uri_, upload_key_, part_number_, upload_id_);
  ObjectRequestHeaders headers;
  headers.authorization = part_auth_;
  headers.use_standard_storage_class = request_->use_standard_storage_class;
  headers.content_type = request_->content_type;
  headers.traffic_limit = static_cast<uint64_t>(request_->traffic_limit);
  std::unique_ptr<base::net::HttpRequest> request =
      MakePartRequest(url, headers, chunk);
  if (!request) {
    SendRequest(nullptr, url);
    return;
  }
  const std::string etag = util::crypto::Md5(chunk->data(), chunk->size());
  CreateClient();
  SendRequest(std::move(request), url);
  if (!complete_xml_)
    complete_xml_ = NewCompleteDocument();
  AddCompletePart(*complete_xml_, part_number_, etag);
}

void KelvoUploaderImpl::ProcessUploadPartResponse(
    base::net::HttpResponse* response) {
  const std::string etag = response->GetHeader("Etag");
  if (auth_provider_ && auth_provider_->UseResponseETag() && !etag.empty() &&
      complete_xml_) {
    std::shared_ptr<base::xml::XmlStanza> rebuilt = NewCompleteDocument();
    for (const auto& part : complete_xml_->children()) {
      const std::string number = part->FindChildCData("PartNumber");
      const bool current = number == std::to_string(part_number_);
      AddCompletePart(*rebuilt, StringToInt64(number),
                      current ? etag : part->FindChildCData("ETag"));
    }
    complete_xml_ = std::move(rebuilt);
  }
  part_done_ = true;
  // Progress is reported as each part is read, before it is sent; the
  // answer to the last one is what makes the whole file sent.
  if (read_offset_ == file_total_size_)
    NotifyAllSent();
  if (read_complete_ &&
      CompareAndSetState(kUploadPart, kMultiUploadCompleteAuth)) {
    AskAuth(kAuthCompleteMultipartUpload);
  }
  ReadNext();
}

void KelvoUploaderImpl::ProcessMultiUploadCompleteRequest(
    const std::string& token) {
  CreateClient();
  ObjectRequestHeaders headers;
  headers.authorization = token;
  headers.use_standard_storage_class = request_->use_standard_storage_class;
  const std::string url = UploadIdUrl(bucket_uri_, upload_key_, upload_id_);
  const std::string document =
      (complete_xml_ ? complete_xml_ : NewCompleteDocument())->ToXml();
  SendRequest(MakeCompleteRequest(url, headers, document), url);
}

void KelvoUploaderImpl::ProcessAbortRequest(const std::string& token) {
  ObjectRequestHeaders headers;
  headers.authorization = token;
  headers.use_standard_storage_class = request_->use_standard_storage_class;
  if (abort_purpose_ == AbortPurpose::kReadFailure) {
    const std::string url = UploadIdUrl(bucket_uri_, upload_key_, upload_id_);
    if (!http_client_)
      CreateClient();
    SendRequest(MakeAbortRequest(url, headers), url);
    return;
  }
  const std::string url =
      UploadIdUrl(bucket_uri_, abort_key_, abort_upload_id_);
  abort_client_ = base::net::CreateHttpClient(task_looper_, this, nullptr);
  std::unique_ptr<base::net::HttpRequest> request =
      MakeAbortRequest(url, headers);
  if (!request || !abort_client_ ||
      !abort_client_->Execute(std::move(request))) {
    KLOG(1) << "abort request not started, request_uri = " << url;
    ProcessSideAbortResponse(-1);
  }
}

void KelvoUploaderImpl::ProcessSideAbortResponse(int32_t status) {
  if (status != 200 && status != 204 && status != 404) {
    // The parts stay stored; the store's own expiry is all that is left.
    KLOG(3) << "abort of upload id " << abort_upload_id_
            << " not answered with success, status: " << status;
  } else {
    // Gone (404: the store ended it already): nothing is left to abort.
    DropResumeRecord(ResumeRecordPath(), abort_upload_id_);
  }
  if (abort_purpose_ == AbortPurpose::kUnresumableFailure) {
    NotifyComplete(pending_result_, pending_message_, pending_code_);
    return;
  }
  if (CompareAndSetState(kMultiUploadAbort, kMultiUploadInitAuth)) {
    KLOG(6) << "stale upload given up, start multi upload init auth";
    AskAuth(kAuthInitiateMultipartUpload);
  }
}

bool KelvoUploaderImpl::AbortUnresumable(KelvoUploader::Result result,
                                         const std::string& message,
                                         int32_t code) {
  if (!listing_unavailable_ || upload_id_.empty() ||
      abort_purpose_ != AbortPurpose::kReadFailure) {
    return false;
  }
  const KelvoUploadState state = GetState();
  if (state != kUploadPartAuth && state != kUploadPart &&
      state != kMultiUploadCompleteAuth && state != kMultiUploadComplete) {
    return false;
  }
  if (!CompareAndSetState(state, kMultiUploadAbortAuth))
    return false;
  KLOG(6) << "store cannot resume upload id " << upload_id_
          << ", abort it before telling the failure";
  abort_purpose_ = AbortPurpose::kUnresumableFailure;
  abort_key_ = upload_key_;
  abort_upload_id_ = upload_id_;
  pending_result_ = result;
  pending_message_ = message;
  pending_code_ = code;
  AskAuth(kAuthAbortMultipartUpload);
  return true;
}

void KelvoUploaderImpl::OnComplete(base::net::HttpClient* client,
                                   base::net::HttpResponse* response) {
  const KelvoUploadState state = GetState();
  if (state == kCancelled || state == kFinished)
    return;
  const int32_t status = response->GetStatusCode();
  if (client != nullptr && client == abort_client_.get()) {
    if (state == kMultiUploadAbort)
      ProcessSideAbortResponse(status);
    return;
  }
  if (status != 200) {
    const std::string body = BodyText(response->TakeBody());
    KLOG(3) << "upload error(" << status << "):";
    KLOG(3) << body;
    utils::ReportQualityEvent(kHttpErrorEvent,
                              {{"MV501", std::to_string(status)}});
    HandleError(KelvoUploader::kHttpFailed, "", status);
    return;
  }
  switch (state) {
    case kSmallFileUpload:
      ProcessSmallFileUploadResponse(response);
      break;
    case kMultiUploadInit:
      ProcessMultiUploadInitResponse(response);
      break;
    case kUploadPart:
      ProcessUploadPartResponse(response);
      break;
    case kMultiUploadComplete:
      ProcessMultiUploadCompleteResponse();
      break;
    case kMultiUploadAbort:
      ProcessAbortResponse();
      break;
    default:
      break;
  }
}

void KelvoUploaderImpl::ProcessSmallFileUploadResponse(
    base::net::HttpResponse* response) {
  KLOG(6) << "small file upload response url: " << response->GetUrl()
          << ", status code: " << response->GetStatusCode()
          << ", etag: " << response->GetHeader("Etag");
  NotifyAllSent();
  NotifyComplete(KelvoUploader::kSuccess, "", 0);
}

void KelvoUploaderImpl::ProcessMultiUploadCompleteResponse() {
  DropResumeRecord(ResumeRecordPath(), upload_id_);
  NotifyComplete(KelvoUploader::kSuccess, "", 0);
}

void KelvoUploaderImpl::ProcessAbortResponse() {
  DropResumeRecord(ResumeRecordPath(), upload_id_);
  NotifyComplete(KelvoUploader::kAborted, "", -1);
}

std::string KelvoUploaderImpl::ResumeRecordPath() const {
  return ResumeRecordPathFor(bucket_uri_, object_path_);
}

void KelvoUploaderImpl::StopTransfer() {
  if (file_reader_)
    file_reader_->Stop();
  if (http_client_)
    http_client_->Cancel();
  if (abort_client_)
    abort_client_->Cancel();
}

void KelvoUploaderImpl::HandleError(KelvoUploader::Result result,
                                    const std::string& message,
                                    int32_t code) {
  if (IsState(kCancelled))
    return;
  StopTransfer();
  DropBrokenPointProvider();
  KLOG(6) << "HandleError msg:" << message;
  if (AbortUnresumable(result, message, code))
    return;
  if (abort_purpose_ == AbortPurpose::kUnresumableFailure) {
    // The abort itself could not be made: the upload's own failure is
    // what the caller is told.
    NotifyComplete(pending_result_, pending_message_, pending_code_);
    return;
  }
  NotifyComplete(result, message, code);
}

void KelvoUploaderImpl::NotifyComplete(KelvoUploader::Result result,
                                       const std::string& message,
                                       int32_t code) {
  if (!MoveUnlessEnded(kFinished))
    return;
  UploadQualityFacts facts;
  facts.result = result;
  facts.message = message;
  facts.code = code;
  if (request_) {
    facts.content_type = request_->content_type;
    facts.start_time_ms = request_->start_time_ms;
    facts.file_path = request_->file_path;
    facts.part_file_size = request_->part_file_size;
  }
  facts.file_size = file_total_size_;
  facts.auth_time_ms = auth_time_ms_;
  facts.resource_url = resource_url_;
  facts.auth_cost = auth_cost_;
  facts.already_uploaded = already_uploaded_;
  facts.parallel_count = 1;
  ReportUploadQuality(facts);

  KelvoUploader::Response response;
  response.result = result;
  response.remote_url = bucket_uri_ + object_path_;
  response.resource_url = resource_url_;
  response.message = message;
  response.code = code;
  if (!callback_looper_)
    return;
  std::weak_ptr<KelvoUploaderImpl> weak = weak_from_this();
  callback_looper_->PostTask(FROM_HERE, [weak, response] {
    auto self = weak.lock();
    if (!self)
      return;
    std::lock_guard<std::recursive_mutex> lock(self->callback_mutex_);
    if (self->complete_callback_)
      self->complete_callback_(self->owner_, &response);
  });
}

void KelvoUploaderImpl::NotifyProgress(int64_t total, int64_t done) {
  if (!callback_looper_)
    return;
  std::weak_ptr<KelvoUploaderImpl> weak = weak_from_this();
  callback_looper_->PostTask(FROM_HERE, [weak, total, done] {
    auto self = weak.lock();
    if (!self)
      return;
    std::lock_guard<std::recursive_mutex> lock(self->callback_mutex_);
    if (self->progress_callback_)
      self->progress_callback_(self->owner_, total, done);
  });
}

void KelvoUploaderImpl::NotifyAllSent() {
  // An empty file has no progress to tell.
  if (file_total_size_ != 0) {
    NotifyProgress(static_cast<int64_t>(file_total_size_),
                   static_cast<int64_t>(file_total_size_));
  }
}

void KelvoUploaderImpl::Cancel() {
  {
    std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
    complete_callback_ = nullptr;
    progress_callback_ = nullptr;
  }
  if (auth_provider_)
    auth_provider_->ClearDelegate();
  if (!MoveUnlessEnded(kCancelled))
    return;
  std::shared_ptr<KelvoUploaderImpl> self = shared_from_this();
  if (!task_looper_)
    return;
  task_looper_->PostTask(FROM_HERE, [self]() mutable {
    self->DoCancel();
    // The last reference goes on the main looper, away from the work.
    if (auto main = base::threading::LooperThread::MainLooper())
      main->PostTask(FROM_HERE,
                     [self = std::move(self)]() mutable { self.reset(); });
  });
}

void KelvoUploaderImpl::DoCancel() {
  if (!CompareAndSetState(kCancelled, kFinished))
    return;
  StopTransfer();
  if (broken_point_provider_) {
    broken_point_provider_->Cancel();
    KLOG(6) << "cancel upload broken point query";
    DropBrokenPointProvider();
  }
}

void KelvoUploaderImpl::DropBrokenPointProvider() {
  // On the task looper, where the provider's own callbacks run: it cannot
  // be inside one of them while it goes.
  if (!broken_point_provider_)
    return;
  broken_point_provider_->Cancel();
  broken_point_provider_->RemoveDelegate();
  broken_point_provider_.reset();
}

}  // namespace kevda::kelvo
