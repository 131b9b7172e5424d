#include "kevda/services/upload_log/log_collector.h"

#include <algorithm>
#include <utility>

#include "base/file/file_zipper.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/kelvo/upload_log_kelvo_auth_provider.h"
#include "kevda/services/kelvo/kelvo_upload_request.h"
#include "util/file/file_util.h"

namespace kevda {

LogCollector::Result MapUploaderResult(int32_t uploader_result) {
  switch (uploader_result) {
    case kelvo::KelvoUploader::kSuccess:
      return LogCollector::kResultSuccess;
    case kelvo::KelvoUploader::kAborted:
      return LogCollector::kResultAborted;
    case kelvo::KelvoUploader::kReadFileFailed:
      return LogCollector::kResultReadFileFailed;
    case kelvo::KelvoUploader::kHttpFailed:
      return LogCollector::kResultHttpFailed;
    case kelvo::KelvoUploader::kInvalidAnswer:
      return LogCollector::kResultInvalidAnswer;
    case kelvo::KelvoUploader::kAuthMissing:
      return LogCollector::kResultAuthMissing;
    default:
      // A failed or incomplete credential answer, or a refusal: the bundle
      // did not get the credentials it needed.
      return LogCollector::kResultAuthMissing;
  }
}

// ---- LogCollectorImpl

LogCollectorImpl::~LogCollectorImpl() = default;

int LogCollectorImpl::Execute(std::unique_ptr<LogCollector::Request> request,
                              LogCollector::CompleteCallback completion,
                              LogCollector::ProgressCallback progress) {
  if (!request)
    return -1;
  TaskEntry entry;
  entry.id = ++last_task_id_;
  entry.task =
      std::make_shared<LogCollectorTask>(std::move(request), weak_from_this());
  entry.completion = std::move(completion);
  entry.progress = std::move(progress);
  KLOG(6) << "Task Posted";
  const int id = entry.id;
  waiting_.push_back(std::move(entry));
  ScheduleTasks();
  return id;
}

void LogCollectorImpl::ScheduleTasks() {
  if (paused_)
    return;
  while (!waiting_.empty() && running_.size() < 2) {
    TaskEntry entry = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    std::shared_ptr<LogCollectorTask> task = entry.task;
    running_.push_back(std::move(entry));
    // Listed as running first: a zip that fails at once completes the task
    // from inside DoZip.
    task->DoZip(task->request().local_path, task->request().file_paths);
  }
}

void LogCollectorImpl::Pause() {
  paused_ = true;
}

void LogCollectorImpl::Resume() {
  if (!paused_)
    return;
  paused_ = false;
  ScheduleTasks();
}

void LogCollectorImpl::Cancel(int task_id) {
  auto same = [task_id](const TaskEntry& e) { return e.id == task_id; };
  auto running = std::find_if(running_.begin(), running_.end(), same);
  if (running != running_.end()) {
    std::shared_ptr<LogCollectorTask> task = running->task;
    running_.erase(running);
    task->Cancel();
  }
  auto waiting = std::find_if(waiting_.begin(), waiting_.end(), same);
  if (waiting != waiting_.end())
    waiting_.erase(waiting);
}

void LogCollectorImpl::OnTaskProgress(LogCollectorTask* task,
                                      LogCollector::ProgressType type,
                                      int64_t total,
                                      int64_t done) {
  if (destroyed_)
    return;
  for (const TaskEntry& entry : running_) {
    if (entry.task.get() != task)
      continue;
    if (entry.progress)
      entry.progress(entry.id, type, total, done);
    return;
  }
}

void LogCollectorImpl::OnTaskComplete(LogCollectorTask* task,
                                      const std::string& object_key,
                                      LogCollector::Result result) {
  if (destroyed_)
    return;
  auto found =
      std::find_if(running_.begin(), running_.end(),
                   [task](const TaskEntry& e) { return e.task.get() == task; });
  if (found == running_.end())
    return;
  // The entry holds the only strong reference to the task: keep it until
  // this call has returned to the task.
  TaskEntry entry = std::move(*found);
  running_.erase(found);
  std::shared_ptr<LogCollectorImpl> keep = shared_from_this();
  if (entry.completion)
    entry.completion(entry.id, object_key, result);
  ScheduleTasks();
  base::threading::LooperThread::MainLooper()->PostTask(
      FROM_HERE, [task = std::move(entry.task)] {});
}

// ---- LogCollectorTask

LogCollectorTask::LogCollectorTask(
    std::unique_ptr<LogCollector::Request> request,
    std::weak_ptr<LogCollectorImpl> delegate)
    : request_(std::move(request)), delegate_(std::move(delegate)) {}

LogCollectorTask::~LogCollectorTask() {
  uploader_.reset();
  zipper_.reset();
  delegate_.reset();
  request_.reset();
}

void LogCollectorTask::DoZip(const std::string& zip_path,
                             const std::vector<std::string>& files) {
  KLOG(6) << zip_path << ": file count = " << files.size();
  auto request = std::make_unique<base::file::FileZipper::Request>();
  request->store_only = false;
  request->overwrite = true;
  request->zip_path = zip_path;
  request->files = files;
  NotifyProgress(LogCollector::kProgressZip, 100, 0);
  std::weak_ptr<LogCollectorTask> weak = weak_from_this();
  // The zipper answers on the file looper; the task lives on the main one.
  zipper_ = base::file::CreateFileZipper(
      std::move(request),
      [weak](base::file::FileZipper*,
             const base::file::FileZipper::Response* response) {
        const int result = response ? response->result : 1;
        std::string path = response ? response->zip_path : std::string();
        base::threading::LooperThread::MainLooper()->PostTask(
            FROM_HERE, [weak, result, path = std::move(path)] {
              if (auto self = weak.lock())
                self->OnZipped(result, path);
            });
      });
  if (!zipper_ || !zipper_->Start()) {
    KLOG(3) << "DoZip: zipper not started";
    zipper_.reset();
    HandleComplete(LogCollector::kResultZipFailed);
  }
}

void LogCollectorTask::OnZipped(int result, const std::string& zip_path) {
  KLOG(6) << "DoZip: " << result;
  zipper_.reset();
  if (result != 0) {
    HandleComplete(LogCollector::kResultZipFailed);
    return;
  }
  NotifyProgress(LogCollector::kProgressZip, 100, 100);
  DoUpload(zip_path);
}

void LogCollectorTask::DoUpload(const std::string& local_path) {
  KLOG(6) << local_path;
  auto config = std::make_unique<KelvoAuthConfig>();
  config->app_id = request_->app_id;
  config->app_uid = request_->app_uid;
  config->crop_id = request_->crop_id;
  config->user_type = request_->user_type;
  config->file = request_->object_key;
  auto provider = std::make_shared<kelvo::UploadLogKelvoAuthProviderImpl>(
      std::move(config));
  std::weak_ptr<LogCollectorTask> weak = weak_from_this();
  uploader_ = kelvo::CreateKelvoUploader(
      base::threading::LooperThread::MainLooper(), provider,
      [weak](kelvo::KelvoUploader*,
             const kelvo::KelvoUploader::Response* response) {
        const int32_t result =
            response ? response->result : kelvo::KelvoUploader::kHttpFailed;
        KLOG(6) << "DoUpload: " << result;
        if (auto self = weak.lock())
          self->HandleComplete(MapUploaderResult(result));
      },
      [weak](kelvo::KelvoUploader* uploader, int64_t total, int64_t done) {
        if (auto self = weak.lock())
          self->OnUploadProgress(uploader, total, done);
      },
      1);
  auto request = std::make_unique<kelvo::KelvoUploader::Request>();
  request->file_path = local_path;
  request->use_standard_storage_class = false;
  KLOG(6) << "local_path = " << local_path;
  if (!uploader_ || !uploader_->Execute(std::move(request))) {
    KLOG(3) << "DoUpload: uploader refused the bundle";
    HandleComplete(LogCollector::kResultReadFileFailed);
  }
}

void LogCollectorTask::OnUploadProgress(kelvo::KelvoUploader* uploader,
                                        int64_t total,
                                        int64_t done) {
  (void)uploader;
  NotifyProgress(LogCollector::kProgressUpload, total, done);
}

void LogCollectorTask::NotifyProgress(LogCollector::ProgressType type,
                                      int64_t total,
                                      int64_t done) {
  if (auto delegate = delegate_.lock())
    delegate->OnTaskProgress(this, type, total, done);
}

void LogCollectorTask::HandleComplete(int result) {
  result_ = result;
  if (request_->remove_local_file)
    util::file::RemoveFile(request_->local_path);
  KLOG(6) << "LogCollectorTask::HandleComplete result_ is " << result_;
  if (auto delegate = delegate_.lock())
    delegate->OnTaskComplete(this, request_->object_key,
                             static_cast<LogCollector::Result>(result_));
}

void LogCollectorTask::Cancel() {
  if (zipper_) {
    zipper_->Stop(false);
    zipper_.reset();
  }
  if (uploader_) {
    uploader_->Cancel();
    uploader_.reset();
  }
}

// ---- LogCollectorWrapper

LogCollectorWrapper::LogCollectorWrapper(
    std::shared_ptr<base::threading::Looper> looper)
    : impl_(std::make_shared<LogCollectorImpl>()) {
  looper.reset();
}

LogCollectorWrapper::~LogCollectorWrapper() {
  std::shared_ptr<LogCollectorImpl> impl;
  while (lock_.test_and_set(std::memory_order_acquire)) {
  }
  impl.swap(impl_);
  lock_.clear(std::memory_order_release);
  if (impl)
    impl->SetDestroyed();
}

std::shared_ptr<LogCollectorImpl> LogCollectorWrapper::Impl() {
  while (lock_.test_and_set(std::memory_order_acquire)) {
  }
  std::shared_ptr<LogCollectorImpl> impl = impl_;
  lock_.clear(std::memory_order_release);
  return impl;
}

void LogCollectorWrapper::Pause() {
  if (auto impl = Impl())
    impl->Pause();
}

void LogCollectorWrapper::Resume() {
  if (auto impl = Impl())
    impl->Resume();
}

void LogCollectorWrapper::Cancel(int task_id) {
  if (auto impl = Impl())
    impl->Cancel(task_id);
}

int LogCollectorWrapper::Execute(std::unique_ptr<Request> request,
                                 CompleteCallback completion,
                                 ProgressCallback progress) {
  std::shared_ptr<LogCollectorImpl> impl = Impl();
  if (!impl)
    return -1;
  return impl->Execute(std::move(request), std::move(completion),
                       std::move(progress));
}

}  // namespace kevda
