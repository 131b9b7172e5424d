#include "kevda/kelvo/parallel/upload_controllers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_resume_record.h"
#include "kevda/kelvo/parallel/part_uploaders.h"
#include "kevda/kelvo/parallel/single_file_uploader.h"

namespace kevda::kelvo {
namespace {

using base::threading::LooperThread;

void ReleaseLater(std::vector<std::shared_ptr<AbsUploader>> uploaders) {
  if (uploaders.empty())
    return;
  ReleaseAfterWorkLoopers(
      std::make_shared<std::vector<std::shared_ptr<AbsUploader>>>(
          std::move(uploaders)));
}

}  // namespace

void ReleaseAfterWorkLoopers(std::shared_ptr<void> held) {
  if (!held)
    return;
  auto io = LooperThread::IOLooper();
  auto file = LooperThread::FileLooper();
  if (!io || !file)
    return;  // Shut-down: nothing runs any more; it goes here.
  io->PostTask(FROM_HERE, [held = std::move(held), file]() mutable {
    file->PostTask(FROM_HERE,
                   [held = std::move(held)]() mutable { held.reset(); });
  });
}

// Single file.

SingleFileUploadController::SingleFileUploadController(
    std::shared_ptr<UploadSingleFileRequest> request,
    IControllerDelegate* delegate)
    : request_(std::move(request)), delegate_(delegate) {}

SingleFileUploadController::~SingleFileUploadController() {
  CancelUpload();
}

void SingleFileUploadController::StartUpload() {
  if (uploader_) {
    KLOG(6) << "uploader_ is not null";
    return;
  }
  auto record = std::make_shared<SingleFileUploaderRequest>();
  record->type = 1;
  record->file_path = request_->file_path;
  record->authorization = request_->put_authorization;
  record->bucket_uri = request_->bucket_uri;
  record->object_path = request_->object_path;
  record->content_type = request_->content_type;
  record->traffic_limit =
      static_cast<uint64_t>(std::max<int64_t>(request_->traffic_limit, 0));
  record->use_standard_storage_class = request_->use_standard_storage_class;
  record->block_size = request_->block_size;
  uploader_ = std::make_shared<SingleFileUploader>(record, this);
  uploader_->Execute();
}

void SingleFileUploadController::PauseUpload() {
  if (!uploader_)
    return;
  uploader_->Cancel();
  ReleaseLater({std::move(uploader_)});
  uploader_.reset();
}

void SingleFileUploadController::ResumeUpload() {
  StartUpload();
}

void SingleFileUploadController::CancelUpload() {
  PauseUpload();
}

void SingleFileUploadController::OnPartInitSuccess(
    const std::shared_ptr<UploaderRequest>&,
    const std::string&,
    const std::string&) {}

void SingleFileUploadController::OnPartSliceSuccess(
    const std::shared_ptr<UploaderRequest>&,
    const std::string&) {}

void SingleFileUploadController::OnUploadSuccess(
    const std::shared_ptr<UploaderRequest>&) {
  if (delegate_)
    delegate_->OnFileUploadSuccess();
}

void SingleFileUploadController::OnUploadError(
    const std::shared_ptr<UploaderRequest>&,
    const KelvoUploader::Result& result,
    int32_t http_status) {
  if (delegate_)
    delegate_->OnFileUploadError(result, http_status);
}

// Multipart.

PartFileUploadController::PartFileUploadController(
    std::shared_ptr<UploadPartFileRequest> request,
    IControllerDelegate* delegate)
    : StateHolder(Idle), request_(std::move(request)), delegate_(delegate) {
  const uint64_t part = PartSize();
  total_slice_count_ = (request_->file_size + part - 1) / part;
  for (uint64_t n = 1; n <= total_slice_count_; ++n)
    pending_slice_ids_.insert(static_cast<int64_t>(n));
}

PartFileUploadController::~PartFileUploadController() {
  CancelUpload();
}

uint64_t PartFileUploadController::PartSize() const {
  // A part size of 0 would divide by zero; the store's smallest part is
  // 1 MiB anyway.
  return std::max<uint64_t>(request_->part_file_size, kMinPartSize);
}

std::string PartFileUploadController::LocationSuffix() const {
  return ", file_path:" + request_->file_path +
         ", remote_uri:" + request_->bucket_uri + request_->object_path;
}

template <typename Record>
std::shared_ptr<Record> PartFileUploadController::NewRecord(
    int32_t type,
    const std::string& authorization) const {
  auto record = std::make_shared<Record>();
  record->type = type;
  record->file_path = request_->file_path;
  record->authorization = authorization;
  record->bucket_uri = request_->bucket_uri;
  record->object_path = request_->object_path;
  record->content_type = request_->content_type;
  record->traffic_limit =
      static_cast<uint64_t>(std::max<int64_t>(request_->traffic_limit, 0));
  record->use_standard_storage_class = request_->use_standard_storage_class;
  return record;
}

void PartFileUploadController::Run(
    const std::shared_ptr<UploaderRequest>& record,
    std::shared_ptr<AbsUploader> uploader) {
  running_uploaders_[record] = uploader;
  uploader->Execute();
}

bool PartFileUploadController::TakeRunning(
    const std::shared_ptr<UploaderRequest>& request) {
  auto it = running_uploaders_.find(request);
  if (it == running_uploaders_.end()) {
    KLOG(4) << "report of an uploader no longer running, type"
            << (request ? request->type : -1) << LocationSuffix();
    return false;
  }
  ReleaseLater({std::move(it->second)});
  running_uploaders_.erase(it);
  return true;
}

void PartFileUploadController::StartUpload() {
  const KelvoPartUploadState state = GetState();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state != Idle && state != Paused) {
    KLOG(4) << "part file upload start failed"
            << ", current_state:" << static_cast<int32_t>(state)
            << LocationSuffix();
    return;
  }
  KLOG(6) << "part file upload start success"
          << ", current_state:" << static_cast<int32_t>(state)
          << LocationSuffix();
  if (StartAbortLeft())
    return;
  StartInitiate();
}

void PartFileUploadController::StartInitiate() {
  SetState(Initiating);
  auto record = NewRecord<UploaderRequest>(2, request_->post_authorization);
  Run(record, std::make_shared<PartInitUploader>(record, this));
}

std::string PartFileUploadController::RecordPath() const {
  return ResumeRecordPathFor(request_->bucket_uri, request_->object_path);
}

bool PartFileUploadController::StartAbortLeft() {
  if (left_checked_)
    return false;
  left_checked_ = true;
  const ResumeRecord left = ReadResumeRecord(RecordPath());
  if (left.upload_id.empty())
    return false;
  if (request_->delete_authorization.empty()) {
    KLOG(3) << "no credential to abort upload id " << left.upload_id
            << LocationSuffix();
    return false;
  }
  KLOG(6) << "abort the upload id an earlier run left: " << left.upload_id
          << LocationSuffix();
  SetState(Initiating);
  auto record =
      NewRecord<PartAbortUploaderRequest>(5, request_->delete_authorization);
  record->upload_object = left.key;
  record->upload_id = left.upload_id;
  Run(record, std::make_shared<PartAbortUploader>(record, this));
  return true;
}

void PartFileUploadController::OnAbortLeftEnded(
    const std::shared_ptr<UploaderRequest>& request,
    bool gone) {
  if (!TakeRunning(request))
    return;
  const auto* abort =
      static_cast<const PartAbortUploaderRequest*>(request.get());
  if (gone)
    DropResumeRecord(RecordPath(), abort->upload_id);
  else
    KLOG(3) << "abort of upload id " << abort->upload_id
            << " not answered with success" << LocationSuffix();
  // The parts stay stored when it failed; the new upload goes ahead.
  if (IsState(Initiating))
    StartInitiate();
}

void PartFileUploadController::StartSlice(int64_t part_number) {
  auto record =
      NewRecord<PartSliceUploaderRequest>(3, request_->put_authorization);
  record->upload_object = upload_object_;
  record->upload_id = upload_id_;
  record->part_number = part_number;
  record->part_file_size = PartSize();
  Run(record, std::make_shared<PartSliceUploader>(record, this));
}

void PartFileUploadController::StartComplete() {
  SetState(Completing);
  auto record =
      NewRecord<PartCompleteUploaderRequest>(4, request_->post_authorization);
  record->upload_object = upload_object_;
  record->upload_id = upload_id_;
  record->slice_etags =
      std::make_shared<std::map<int64_t, std::string>>(slice_etags_);
  Run(record, std::make_shared<PartCompleteUploader>(record, this));
}

void PartFileUploadController::HandleScheduleSlicePartUpload() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (IsState(Paused)) {
    KLOG(6) << "pausing";
    return;
  }
  while (static_cast<int32_t>(running_uploaders_.size()) <
         request_->parallel_count) {
    if (pending_slice_ids_.empty()) {
      if (running_uploaders_.empty()) {
        KLOG(6) << "part file upload schedule complete"
                << ", slice_id:" << -1 << LocationSuffix();
        StartComplete();
      }
      return;
    }
    const int64_t part = *pending_slice_ids_.begin();
    pending_slice_ids_.erase(pending_slice_ids_.begin());
    KLOG(6) << "part file upload schedule slice"
            << ", slice_id:" << part << LocationSuffix();
    StartSlice(part);
  }
}

void PartFileUploadController::OnPartInitSuccess(
    const std::shared_ptr<UploaderRequest>& request,
    const std::string& upload_object,
    const std::string& upload_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!TakeRunning(request))
    return;
  upload_object_ = upload_object;
  upload_id_ = upload_id;
  // Before any part is sent: a run killed from here on leaves an upload
  // that the next one must be able to find.
  WriteResumeRecord(RecordPath(), {upload_object_, upload_id_});
  SetState(Uploading);
  HandleScheduleSlicePartUpload();
}

void PartFileUploadController::OnPartSliceSuccess(
    const std::shared_ptr<UploaderRequest>& request,
    const std::string& etag) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!TakeRunning(request))
    return;
  const auto* slice =
      static_cast<const PartSliceUploaderRequest*>(request.get());
  const int64_t n = slice->part_number;
  const uint64_t part = PartSize();
  const uint64_t size =
      static_cast<uint64_t>(n) == total_slice_count_
          ? request_->file_size - part * static_cast<uint64_t>(n - 1)
          : part;
  uploaded_size_ += static_cast<int64_t>(size);
  if (delegate_)
    delegate_->OnFileUploadProgress(static_cast<int64_t>(request_->file_size),
                                    uploaded_size_);
  slice_etags_[n] = etag;
  HandleScheduleSlicePartUpload();
}

void PartFileUploadController::OnUploadSuccess(
    const std::shared_ptr<UploaderRequest>& request) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (request && request->type == 5) {
    OnAbortLeftEnded(request, true);
    return;
  }
  if (!TakeRunning(request))
    return;
  DropResumeRecord(RecordPath(), upload_id_);
  SetState(Idle);
  if (delegate_)
    delegate_->OnFileUploadSuccess();
}

void PartFileUploadController::OnUploadError(
    const std::shared_ptr<UploaderRequest>& request,
    const KelvoUploader::Result& result,
    int32_t http_status) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (running_uploaders_.find(request) == running_uploaders_.end()) {
    KLOG(4) << "error of an uploader no longer running" << LocationSuffix();
    return;
  }
  if (request->type == 5) {
    OnAbortLeftEnded(request, false);
    return;
  }
  PauseUpload();
  if (delegate_)
    delegate_->OnFileUploadError(result, http_status);
}

void PartFileUploadController::PauseUpload() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const KelvoPartUploadState state = GetState();
  if (state == Paused) {
    KLOG(4) << "part file upload pause failed"
            << ", current_state:" << static_cast<int32_t>(state)
            << LocationSuffix();
    return;
  }
  KLOG(6) << "part file upload pause success"
          << ", current_state:" << static_cast<int32_t>(state)
          << LocationSuffix();
  prev_state_ = state;
  SetState(Paused);
  std::vector<std::shared_ptr<AbsUploader>> dropped;
  for (auto& [record, uploader] : running_uploaders_) {
    uploader->Cancel();
    if (record->type == 3) {
      pending_slice_ids_.insert(
          static_cast<const PartSliceUploaderRequest*>(record.get())
              ->part_number);
    }
    dropped.push_back(std::move(uploader));
  }
  running_uploaders_.clear();
  ReleaseLater(std::move(dropped));
}

void PartFileUploadController::ResumeUpload() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const KelvoPartUploadState state = GetState();
  if (state != Paused) {
    KLOG(4) << "part file upload resume failed"
            << ", current_state:" << static_cast<int32_t>(state)
            << ", prev_state:" << static_cast<int32_t>(prev_state_)
            << LocationSuffix();
    return;
  }
  KLOG(6) << "part file upload resume success"
          << ", current_state:" << static_cast<int32_t>(state)
          << ", prev_state:" << static_cast<int32_t>(prev_state_)
          << LocationSuffix();
  switch (prev_state_) {
    case Idle:
    case Initiating:
      prev_state_ = Idle;
      SetState(Idle);
      StartUpload();
      break;
    case Uploading:
      SetState(Uploading);
      prev_state_ = Idle;
      HandleScheduleSlicePartUpload();
      break;
    case Completing:
      SetState(Completing);
      prev_state_ = Idle;
      StartComplete();
      break;
    case Cancelled:
      break;
    default:
      KLOG(1) << "wrong state! " << static_cast<int32_t>(state);
      break;
  }
}

void PartFileUploadController::CancelUpload() {
  const KelvoPartUploadState state = GetState();
  if (state == Cancelled)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KLOG(6) << "part file upload cancel success"
          << ", current_state:" << static_cast<int32_t>(state)
          << LocationSuffix();
  SetState(Cancelled);
  std::vector<std::shared_ptr<AbsUploader>> dropped;
  for (auto& [record, uploader] : running_uploaders_) {
    uploader->Cancel();
    dropped.push_back(std::move(uploader));
  }
  running_uploaders_.clear();
  ReleaseLater(std::move(dropped));
}

}  // namespace kevda::kelvo
