/*
 * Uploads one file after two independent answers are in: the file size from a reader and the
 * authorization from the provider. They may come in either order, and the later one triggers
 * HandleScheduleUpload, which hands the work to a single-file or a part controller. Success and
 * failure both end in Finish, which lets the first ending through, posts the completion to the
 * main looper and reports quality. mutex_ guards the steps of the upload, callback_mutex_ the
 * callbacks and the facts Finish needs; where both are held, mutex_ is taken first.
 */
#include "kevda/kelvo/parallel/parallel_kelvo_uploader.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_upload_quality.h"
#include "util/time/time_util.h"

namespace kevda::kelvo {

using base::threading::LooperThread;

// The implementation lives in a shared_ptr because its posted tasks and its delayed release depend
// on weak_from_this.
ParallelKelvoUploaderWrapper::ParallelKelvoUploaderWrapper(
    std::shared_ptr<KelvoAuthProvider> auth_provider,
    CompleteCallback complete_callback,
    ProgressCallback progress_callback,
    int32_t parallel_count)
    : impl_(std::make_shared<ParallelKelvoUploaderImpl>(
          std::move(auth_provider),
          std::move(complete_callback),
          std::move(progress_callback),
          parallel_count)) {}

ParallelKelvoUploaderWrapper::~ParallelKelvoUploaderWrapper() {
  // Dropping impl_ alone would not be enough: a queued task or the delayed release can keep the
  // implementation alive for a while, and Cancel makes sure it no longer holds the user's
  // callbacks.
  if (impl_)
    impl_->Cancel();
  impl_.reset();
}

bool ParallelKelvoUploaderWrapper::Execute(std::unique_ptr<Request> request) {
  return impl_ && impl_->Execute(std::move(request));
}

void ParallelKelvoUploaderWrapper::Cancel() {
  if (impl_)
    impl_->Cancel();
}

ParallelKelvoUploaderImpl::ParallelKelvoUploaderImpl(
    std::shared_ptr<KelvoAuthProvider> auth_provider,
    CompleteCallback complete_callback,
    ProgressCallback progress_callback,
    int32_t parallel_count)
    : complete_callback_(std::move(complete_callback)),
      progress_callback_(std::move(progress_callback)),
      auth_provider_(std::move(auth_provider)),
      parallel_count_(parallel_count) {}

ParallelKelvoUploaderImpl::~ParallelKelvoUploaderImpl() {
  // After an earlier Cancel the members have been moved out, and this call finds nothing left to
  // stop.
  Cancel();
}

// A request for 512 KiB parts, or for 0, gets kMinPartSize; one for 5 MiB keeps its size.
uint64_t ParallelKelvoUploaderImpl::PartFileSize() const {
  // The controller divides by it; the store's smallest part is 1 MiB.
  return std::max<uint64_t>(request_->part_file_size, kMinPartSize);
}

bool ParallelKelvoUploaderImpl::Execute(std::unique_ptr<Request> request) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // One object serves one upload: request_ stays set after the end and after Cancel, so a second
  // call returns false. True means the request was accepted; the outcome comes through the
  // completion callback.
  if (!request || controller_ || file_reader_ || request_)
    return false;
  request_ = std::move(request);
  KLOG(6) << "parallel kelvo uploader execute, file_path:"
          << request_->file_path;
  if (auth_provider_) {
    // The delegate is set before the request goes out, so the answer has a receiver. request_ is
    // already filled by now, since OnRequestAuthResponse ignores an answer without it.
    auth_provider_->SetDelegate(LooperThread::MainLooper(), this);
    auth_provider_->RequestAuth(kAuthPutObject);
  }
  // This reader serves to learn the file size and whether the file can be read: OnReadStart stops
  // it, and OnReadData ignores what it delivers.
  auto reader_request = std::make_unique<base::file::FileReader::Request>();
  reader_request->path = request_->file_path;
  reader_request->offset = 0;
  reader_request->block_size = static_cast<int64_t>(PartFileSize());
  file_reader_ = base::file::CreateFileReader(std::move(reader_request), this);
  if (file_reader_)
    file_reader_->Start();
  return true;
}

void ParallelKelvoUploaderImpl::OnReadStart(base::file::FileReader*,
                                            int64_t file_size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Cancel moves the reader out, so null here means the upload was cancelled and the size is of no
  // more use.
  if (!file_reader_)
    return;
  KLOG(6) << "parallel kelvo uploader file read start, file_total_size_="
          << file_size << ", file_path:" << request_->file_path;
  {
    std::lock_guard<std::mutex> facts(callback_mutex_);
    // A negative size counts as 0. Cast directly, -1 would become the largest uint64_t and send
    // the file down the part path.
    file_total_size_ = static_cast<uint64_t>(std::max<int64_t>(file_size, 0));
  }
  // A flag of its own is needed because 0 is also a valid size, that of an empty file.
  size_known_ = true;
  // The request uploaders read the file themselves.
  file_reader_->Stop();
  file_reader_.reset();
  // If the answer has not arrived yet, OnRequestAuthResponse does the scheduling when it does.
  if (UsableAnswer())
    HandleScheduleUpload();
}

void ParallelKelvoUploaderImpl::OnReadData(base::file::FileReader*,
                                           const Buffer&) {}

void ParallelKelvoUploaderImpl::OnReadComplete(base::file::FileReader*,
                                               int result) {
  if (result == 0)
    return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An error counts only while the size is still awaited. Once OnReadStart has run or Cancel has
    // taken the reader, a late result must not end the upload.
    if (!file_reader_ || size_known_)
      return;
  }
  KLOG(3) << "parallel kelvo uploader file read error, result=" << result
          << " file_total_size_=" << file_total_size_
          << ", file_path:" << request_->file_path;
  OnFileUploadError(kReadFileFailed, result);
}

// Repeats the checks of OnRequestAuthResponse for an answer that came before the size. Keep the
// two in step: a condition added only there would still let OnReadStart schedule. A null
// auth_response_ means no answer yet.
bool ParallelKelvoUploaderImpl::UsableAnswer() const {
  return auth_response_ && auth_response_->code == 200 &&
         !auth_response_->is_uploaded && !auth_response_->bucket_uri.empty() &&
         !auth_response_->object_path.empty() &&
         !auth_response_->put_authorization.empty() &&
         !auth_response_->post_authorization.empty();
}

void ParallelKelvoUploaderImpl::OnRequestAuthResponse(
    const KelvoAuthProvider::AuthResponse& answer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!request_)
    return;
  {
    std::lock_guard<std::mutex> facts(callback_mutex_);
    auth_time_ms_ = static_cast<uint64_t>(util::time::GetTimestampMsec());
    // Stored before it is judged, because Finish takes the URLs from it for failed and already
    // uploaded files too.
    auth_response_ = std::make_shared<KelvoAuthProvider::AuthResponse>(answer);
  }
  const std::string& path = request_->file_path;
  if (answer.code != 200) {
    KLOG(3) << "parallel kelvo uploader request auth failed, error_code="
            << answer.code << ", file_path:" << path;
    OnFileUploadError(kAuthRequestFailed, answer.code);
    return;
  }
  // Comes before the path and token checks, so an answer for a file already in the store may leave
  // those fields empty and still succeed.
  if (answer.is_uploaded) {
    KLOG(6) << "parallel kelvo uploader is uploaded, file_path:" << path;
    OnFileUploadSuccess();
    return;
  }
  if (answer.bucket_uri.empty() || answer.object_path.empty()) {
    KLOG(3) << "parallel kelvo uploader request auth path empty, error_code="
            << answer.code << ", file_path:" << path
            << ", remote_uri:" << answer.bucket_uri << answer.object_path;
    // The code is 200 at this point, so the user sees kAuthIncomplete together with code 200.
    OnFileUploadError(kAuthIncomplete, answer.code);
    return;
  }
  // Both tokens are required before the size is looked at, even though a small file will go up in
  // a single request. A missing delete_authorization is let through.
  if (answer.put_authorization.empty() || answer.post_authorization.empty()) {
    KLOG(3) << "parallel kelvo uploader request auth token empty,  file_path:"
            << path << ", remote_uri:" << answer.bucket_uri
            << answer.object_path;
    OnFileUploadError(kAuthIncomplete, answer.code);
    return;
  }
  if (size_known_)
    HandleScheduleUpload();
}

// Both callers hold mutex_, which also covers the write to scheduled_. The test keeps a repeated
// answer from creating a second controller over the running one.
void ParallelKelvoUploaderImpl::HandleScheduleUpload() {
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (scheduled_ || finished_)
      return;
  }
  scheduled_ = true;
  // Gives the user the total with 0 bytes done before the controller can report any progress.
  OnFileUploadProgress(static_cast<int64_t>(file_total_size_), 0);
  const KelvoAuthProvider::AuthResponse& answer = *auth_response_;
  KLOG(6) << "parallel kelvo uploader schedule upload, file_path:"
          << request_->file_path << ", remote_uri:" << answer.bucket_uri
          << answer.object_path;
  // The limit is raised to at least kMinPartSize, so a file sent in parts is never smaller than
  // one smallest part. With a limit of 0, a file of exactly that size goes in parts and one a byte
  // shorter goes as a single file.
  const uint64_t threshold =
      std::max<uint64_t>(request_->single_file_limit_size, kMinPartSize);
  if (file_total_size_ < threshold) {
    auto record = std::make_shared<UploadSingleFileRequest>();
    record->file_path = request_->file_path;
    record->bucket_uri = answer.bucket_uri;
    record->object_path = answer.object_path;
    record->content_type = request_->content_type;
    record->put_authorization = answer.put_authorization;
    record->post_authorization = answer.post_authorization;
    record->traffic_limit = request_->traffic_limit;
    record->use_standard_storage_class = request_->use_standard_storage_class;
    record->block_size = file_total_size_;
    controller_ = std::make_shared<SingleFileUploadController>(record, this);
  } else {
    auto record = std::make_shared<UploadPartFileRequest>();
    record->file_path = request_->file_path;
    record->bucket_uri = answer.bucket_uri;
    record->object_path = answer.object_path;
    record->content_type = request_->content_type;
    record->put_authorization = answer.put_authorization;
    record->post_authorization = answer.post_authorization;
    record->delete_authorization = answer.delete_authorization;
    record->traffic_limit = request_->traffic_limit;
    record->use_standard_storage_class = request_->use_standard_storage_class;
    record->parallel_count = parallel_count_;
    record->file_size = file_total_size_;
    // Takes the raised value, not the raw request field, which may be 0.
    record->part_file_size = PartFileSize();
    controller_ = std::make_shared<PartFileUploadController>(record, this);
  }
  // The controller is stored before it starts, so that Cancel can reach it.
  controller_->StartUpload();
}

void ParallelKelvoUploaderImpl::OnFileUploadProgress(int64_t total_size,
                                                     int64_t uploaded_size) {
  auto main = LooperThread::MainLooper();
  if (!main)
    return;
  // A weak pointer keeps queued progress from prolonging the uploader's life; if it is gone by
  // then, the task does nothing.
  std::weak_ptr<ParallelKelvoUploaderImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, total_size, uploaded_size] {
    auto self = weak.lock();
    if (!self)
      return;
    ProgressCallback callback;
    {
      std::lock_guard<std::mutex> lock(self->callback_mutex_);
      // Copied under the lock and called outside it, because the callback may call Cancel, which
      // takes the same non-recursive mutex. After a Cancel the copy is empty and nothing is
      // called.
      callback = self->progress_callback_;
    }
    if (callback)
      callback(self.get(), total_size, uploaded_size);
  });
}

void ParallelKelvoUploaderImpl::OnFileUploadError(
    const KelvoUploader::Result& result,
    int http_status) {
  Finish(result, http_status);
}

void ParallelKelvoUploaderImpl::OnFileUploadSuccess() {
  Finish(kSuccess, 0);
}

void ParallelKelvoUploaderImpl::Finish(KelvoUploader::Result result,
                                       int32_t code) {
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // Test and set happen under one lock, so of two endings racing on different threads exactly
    // one goes on.
    if (finished_) {
      // Every user relies on one completion: the first ending stands.
      KLOG(4) << "parallel kelvo uploader already finished, later result="
              << static_cast<int32_t>(result) << ", code=" << code;
      return;
    }
    finished_ = true;
  }
  KelvoUploader::Response response;
  response.result = result;
  response.code = code;
  {
    // Not `mutex_`: the controller calls in here holding its own lock, which
    // comes after `mutex_`.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // There is no answer when the file could not be read before it arrived; the URLs are then not
    // filled in.
    if (auth_response_) {
      response.remote_url =
          auth_response_->bucket_uri + auth_response_->object_path;
      response.resource_url = auth_response_->resource_url;
    }
  }
  if (auto main = LooperThread::MainLooper()) {
    std::weak_ptr<ParallelKelvoUploaderImpl> weak = weak_from_this();
    // The response is captured by value, as the local is gone when the task runs. The callback
    // gets a pointer to the task's copy, valid only during the call, so a user who wants to keep
    // it must copy it.
    main->PostTask(FROM_HERE, [weak, response] {
      auto self = weak.lock();
      if (!self)
        return;
      CompleteCallback callback;
      {
        std::lock_guard<std::mutex> lock(self->callback_mutex_);
        callback = self->complete_callback_;
      }
      if (callback)
        callback(self.get(), &response);
    });
  }
  // Runs even when no main looper was there to take the completion.
  ReportUploadQuality(result, code);
}

void ParallelKelvoUploaderImpl::ReportUploadQuality(
    KelvoUploader::Result result,
    int32_t code) {
  UploadQualityFacts facts;
  facts.result = result;
  facts.code = code;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (request_) {
      facts.content_type = request_->content_type;
      facts.start_time_ms = request_->start_time_ms;
      facts.file_path = request_->file_path;
      // This is the size the user asked for, not the one from PartFileSize: a request for 512 KiB
      // is reported as 512 KiB although the parts were larger.
      facts.part_file_size = request_->part_file_size;
    }
    facts.file_size = file_total_size_;
    facts.auth_time_ms = auth_time_ms_;
    if (auth_response_) {
      facts.resource_url = auth_response_->resource_url;
      facts.auth_cost = auth_response_->cost;
      facts.already_uploaded = auth_response_->is_uploaded;
    }
  }
  facts.parallel_count = parallel_count_;
  // The namespace is needed: without it the name would find this member function instead of the
  // free one. The lock is already released here.
  kelvo::ReportUploadQuality(facts);
}

void ParallelKelvoUploaderImpl::Cancel() {
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // Callbacks go first, so that endings caused by the stops below no longer reach the user.
    // Cancel itself reports no completion.
    complete_callback_ = nullptr;
    progress_callback_ = nullptr;
  }
  std::shared_ptr<KelvoAuthProvider> provider;
  std::shared_ptr<AbsUploadController> controller;
  std::unique_ptr<base::file::FileReader> reader;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Moving the members out under the lock lets a repeated Cancel find them null, and makes later
    // reader calls return early.
    provider = std::move(auth_provider_);
    controller = std::move(controller_);
    reader = std::move(file_reader_);
    if (reader)
      reader->Stop();
    if (controller)
      controller->CancelUpload();
  }
  // Done after mutex_ is released, since OnRequestAuthResponse needs that lock to finish an answer
  // it is handling.
  if (provider)
    provider->ClearDelegate();
  // A reader or controller callback may be running on a work looper right
  // now, with this object as its delegate: all three go once those loopers
  // have moved on.
  if (reader || controller) {
    // Gives null when Cancel runs from the destructor, as no shared owner is left then.
    std::shared_ptr<ParallelKelvoUploaderImpl> self = weak_from_this().lock();
    // Members are destroyed in reverse order: reader, then controller, then self. The delegate
    // therefore goes last, after the two that point to it, so keep this order of declaration.
    struct Held {
      std::shared_ptr<ParallelKelvoUploaderImpl> self;
      std::shared_ptr<AbsUploadController> controller;
      std::unique_ptr<base::file::FileReader> reader;
    };
    auto held = std::make_shared<Held>(
        Held{std::move(self), std::move(controller), std::move(reader)});
    ReleaseAfterWorkLoopers(std::move(held));
  }
}

}  // namespace kevda::kelvo
