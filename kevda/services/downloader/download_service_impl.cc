#include "kevda/services/downloader/download_service_impl.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/looper_checker.h"
#include "base/threading/message_handler.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/downloader/download_request_impl.h"
#include "kevda/util/report_util.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr char kDownloadResultEvent[] = "kevda_download_result";

int32_t MapResult(int32_t downloader_result) {
  switch (downloader_result) {
    case base::net::HttpDownloader::kSuccess:
    case base::net::HttpDownloader::kAlreadyDownloaded:
      return kDownloadResultSuccess;
    case base::net::HttpDownloader::kInvalidRequest:
      return kDownloadResultInvalidRequest;
    case base::net::HttpDownloader::kFileError:
      return kDownloadResultFileError;
    case base::net::HttpDownloader::kHttpError:
      return kDownloadResultHttpError;
    case base::net::HttpDownloader::kMd5Mismatch:
      return kDownloadResultMd5Mismatch;
    case base::net::HttpDownloader::kSizeMismatch:
    case base::net::HttpDownloader::kCheckRefused:
      return kDownloadResultCheckFailed;
    case base::net::HttpDownloader::kNetworkError:
      return kDownloadResultNetworkError;
    case base::net::HttpDownloader::kCancelled:
      return kDownloadResultCancelled;
    default:
      return kDownloadResultUnknown;
  }
}

int64_t SteadySeconds() {
  return util::time::GetTickTimestampMsec() / 1000;
}

int64_t SecondsOf(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch())
      .count();
}

const void* Id(const DownloadRequest* request) {
  return static_cast<const void*>(request);
}

std::string LoggedUrl(DownloadRequest* request) {
  return UrlWithoutQuery(request->GetRequest().url);
}

}  // namespace

void RegisterDownloadServices() {
  RegisterService<DownloadService, DownloadServiceImpl>();
}

DownloadService* QueryDownloadService() {
  using Key = ServiceKeyOf<DownloadService>;
  return static_cast<DownloadService*>(
      internal::QueryServiceInterface(Key::kCategory, Key::kId));
}

DownloadServiceImpl::DownloadServiceImpl() = default;

DownloadServiceImpl::~DownloadServiceImpl() = default;

void DownloadServiceImpl::OnInit() {}

void DownloadServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  CancelAll();
}

void DownloadServiceImpl::SetMaxConcurrentCount(int32_t count) {
  CHECK_ON_LOOPER(checker_, "SetMaxConcurrentCount");
  // Compared as an unsigned number: a negative count sets no limit at all.
  max_concurrent_count_ = count;
  KLOG(6) << "Set max download concurrent  count to " << count << ".";
}

std::unique_ptr<DownloadRequest> DownloadServiceImpl::CreateRequest() {
  CHECK_ON_LOOPER(checker_, "CreateRequest");
  return std::make_unique<DownloadRequestImpl>(GetHandler(), weak_from_this());
}

bool DownloadServiceImpl::Download(DownloadRequest* request,
                                   DownloadResponseDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Download");
  if (IsRunning(request)) {
    KLOG(1) << "request is already in running_queue!";
    return false;
  }
  if (IsWaiting(request)) {
    KLOG(1) << "request is already in waiting_queue!";
    return false;
  }
  if (FindRetry(request) != retry_map_.end())
    return false;
  auto* impl = dynamic_cast<DownloadRequestImpl*>(request);
  if (!impl) {
    KLOG(1) << "invalid request";
    return false;
  }
  impl->response_delegate_ = delegate;
  if (running_queue_.size() < static_cast<uint32_t>(max_concurrent_count_) ||
      impl->IsStartImmediately()) {
    running_queue_.push_back(request);
    impl->Start();
  } else {
    waiting_queue_.push_back(request);
  }
  return true;
}

bool DownloadServiceImpl::Prioritize(DownloadRequest* request) {
  CHECK_ON_LOOPER(checker_, "Prioritize");
  auto it = std::find(waiting_queue_.begin(), waiting_queue_.end(), request);
  if (it == waiting_queue_.end())
    return false;
  waiting_queue_.erase(it);
  waiting_queue_.insert(waiting_queue_.begin(), request);
  return true;
}

bool DownloadServiceImpl::Cancel(DownloadRequest* request, bool flag) {
  CHECK_ON_LOOPER(checker_, "Cancel");
  if (!request) {
    KLOG(1) << "request is nullptr";
    return false;
  }
  auto running =
      std::find(running_queue_.begin(), running_queue_.end(), request);
  if (running != running_queue_.end()) {
    if (auto* impl = dynamic_cast<DownloadRequestImpl*>(request))
      impl->CancelDownloader(flag);
    running_queue_.erase(running);
    ScheduleNext();
    return true;
  }
  auto waiting =
      std::find(waiting_queue_.begin(), waiting_queue_.end(), request);
  if (waiting != waiting_queue_.end()) {
    waiting_queue_.erase(waiting);
    return true;
  }
  return RemoveFromRertyMap(FindRetry(request));
}

void DownloadServiceImpl::CancelAll() {
  CHECK_ON_LOOPER(checker_, "CancelAll");
  for (DownloadRequest* request : running_queue_) {
    if (auto* impl = dynamic_cast<DownloadRequestImpl*>(request))
      impl->CancelDownloader(false);
  }
  running_queue_.clear();
  waiting_queue_.clear();
  retry_map_.clear();
  if (retry_timer_)
    retry_timer_->Stop();
  retry_timer_.reset();
}

std::shared_ptr<base::threading::MessageHandler>
DownloadServiceImpl::GetHandler() {
  if (!handler_) {
    std::weak_ptr<DownloadServiceImpl> weak = weak_from_this();
    handler_ = base::threading::MessageHandler::Create(
        [weak](const base::threading::Message& message) {
          if (auto self = weak.lock())
            self->DispatchMsg(message);
          return true;
        },
        FROM_HERE);
  }
  return handler_;
}

void DownloadServiceImpl::DispatchMsg(const base::threading::Message& message) {
  CHECK_ON_LOOPER(checker_, "DispatchMsg");
  switch (message.what()) {
    case kDownloadMessageStarted: {
      auto* started = message.payload<DownloadStartedMessage>();
      HandleStartedDownload(started ? started->request : nullptr,
                            started ? started->attempt : 0);
      break;
    }
    case kDownloadMessageProgress: {
      auto* progress = message.payload<DownloadProgressMessage>();
      if (!progress) {
        HandleDownloadProgress(nullptr, 0, 0, 0);
        break;
      }
      HandleDownloadProgress(progress->request, progress->attempt,
                             progress->downloaded, progress->total);
      break;
    }
    case kDownloadMessageFinished: {
      auto* finished = message.payload<DownloadFinishedMessage>();
      if (!finished) {
        KLOG(1) << "request is nullptr";
        break;
      }
      HandleDownloadFinish(*finished);
      break;
    }
    case kDownloadMessageBadConnection: {
      auto* hint = message.payload<DownloadBadConnectionMessage>();
      if (!hint) {
        HandleBadConnectionHint(nullptr, 0, nullptr, nullptr, 0);
        break;
      }
      HandleBadConnectionHint(hint->request, hint->attempt, hint->host.c_str(),
                              hint->ip.c_str(), hint->code);
      break;
    }
    default:
      KLOG(1) << "un expeted status";
  }
}

void DownloadServiceImpl::HandleStartedDownload(DownloadRequest* request,
                                                uint64_t attempt) {
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  DownloadRequestImpl* impl = RunningAttempt(request, attempt);
  if (impl && !impl->IsRetrying() && impl->response_delegate_)
    impl->response_delegate_->OnDownloadStart(request);
}

void DownloadServiceImpl::HandleDownloadProgress(DownloadRequest* request,
                                                 uint64_t attempt,
                                                 int64_t downloaded,
                                                 int64_t total) {
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  DownloadRequestImpl* impl = RunningAttempt(request, attempt);
  if (!impl || !impl->response_delegate_)
    return;
  impl->ResetRetryNum();
  impl->response_delegate_->OnDownloadProgress(request, downloaded, total);
}

void DownloadServiceImpl::HandleBadConnectionHint(DownloadRequest* request,
                                                  uint64_t attempt,
                                                  const char* first,
                                                  const char* second,
                                                  int32_t code) {
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  DownloadRequestImpl* impl = RunningAttempt(request, attempt);
  // While retries remain the failure may still mend itself.
  if (impl && impl->left_retry_num_ < 1 && impl->response_delegate_)
    impl->response_delegate_->OnBadConnectionHint(request, first, second, code);
}

void DownloadServiceImpl::HandleDownloadFinish(
    const DownloadFinishedMessage& finished) {
  DownloadRequest* request = finished.request;
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  DownloadRequestImpl* impl = RunningAttempt(request, finished.attempt);
  if (!impl)
    return;
  running_queue_.erase(
      std::find(running_queue_.begin(), running_queue_.end(), request));
  KLOG(6) << LoggedUrl(request)
          << ", enable retry: " << (impl->left_retry_num_ > 0)
          << ", cur retry num: " << impl->cur_retry_num_
          << ", time: " << SteadySeconds()
          << ", is retry: " << impl->IsRetrying()
          << ", result: " << finished.result << ",id: " << Id(request);
  if (finished.result == base::net::HttpDownloader::kNetworkError &&
      impl->left_retry_num_ > 0) {
    AddToRetryMap(impl);
  } else if (DownloadResponseDelegate* delegate = impl->response_delegate_) {
    Report(impl, finished);
    delegate->OnDownloadFinish(request, MapResult(finished.result),
                               finished.message.c_str());
  }
  ScheduleNext();
}

void DownloadServiceImpl::Report(DownloadRequestImpl* request,
                                 const DownloadFinishedMessage& finished) {
  const base::net::HttpDownloader::Request& config = request->GetRequest();
  utils::ReportParams params;
  params["MV501"] = UrlWithoutQuery(config.url);
  if (auto url = base::net::URL::From(config.url))
    params["MV502"] = url->host();
  params["MV503"] = std::to_string(finished.result);
  params["MV504"] = util::file::GetFileExtName(config.file_path);
  uint64_t size = config.file_size;
  if (util::file::IsFileExist(config.file_path))
    util::file::GetFileLength(config.file_path, size);
  params["MV505"] = std::to_string(size);
  params["MV506"] =
      std::to_string(util::time::GetServerTimestampMsec(1) - config.start_time);
  params["MV507"] = std::to_string(request->cur_retry_num_);
  params["MV508"] = std::to_string(finished.connect_error_code);
  params["MV509"] = std::to_string(finished.detail_error_code);
  params["MV510"] = std::to_string(finished.http_status);
  utils::ReportQualityEvent(kDownloadResultEvent, std::move(params));
}

void DownloadServiceImpl::ScheduleNext() {
  if (running_queue_.size() >= static_cast<uint32_t>(max_concurrent_count_) ||
      waiting_queue_.empty()) {
    return;
  }
  DownloadRequest* next = waiting_queue_.front();
  waiting_queue_.erase(waiting_queue_.begin());
  auto* impl = dynamic_cast<DownloadRequestImpl*>(next);
  if (!impl)
    return;
  running_queue_.push_back(next);
  impl->Start();
}

void DownloadServiceImpl::AddToRetryMap(DownloadRequestImpl* request) {
  request->CancelDownloader(false);
  --request->left_retry_num_;
  request->cur_retry_num_ = request->max_retry_num_ - request->left_retry_num_;
  const Clock::time_point now = Clock::now();
  const Clock::time_point due =
      now + std::chrono::milliseconds(request->cur_retry_num_ * retry_step_ms_);
  KLOG(6) << LoggedUrl(request) << " time: " << SecondsOf(now)
          << ", will retry on time: " << SecondsOf(due)
          << ", retry num: " << request->cur_retry_num_
          << ",id: " << Id(request);
  if (!retry_map_.empty() && due <= retry_map_.begin()->first) {
    // The new entry comes first: the timer is armed again for it.
    if (retry_timer_)
      retry_timer_->Stop();
    retry_timer_.reset();
  }
  retry_map_.emplace(due, request);
  if (!retry_timer_)
    SetRetryTimer();
}

bool DownloadServiceImpl::RemoveFromRertyMap(RetryMap::iterator entry) {
  if (entry == retry_map_.end())
    return false;
  KLOG(6) << LoggedUrl(entry->second) << " time: " << SteadySeconds()
          << ",id: " << Id(entry->second);
  if (entry == retry_map_.begin()) {
    if (retry_timer_)
      retry_timer_->Stop();
    retry_timer_.reset();
  }
  retry_map_.erase(entry);
  if (!retry_map_.empty() && !retry_timer_)
    SetRetryTimer();
  return true;
}

void DownloadServiceImpl::SetRetryTimer() {
  if (retry_map_.empty())
    return;
  const auto& [due, request] = *retry_map_.begin();
  KLOG(6) << LoggedUrl(request) << " time: " << SteadySeconds() << ", "
          << Id(request);
  std::weak_ptr<DownloadServiceImpl> weak = weak_from_this();
  retry_timer_ = base::threading::CreateTimer(
      // The retry itself runs here, so that its log line names the task;
      // the log writer takes that name from __func__, which the compiler
      // spells "operator()" for this function.
      [weak] {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(self->checker_, "retry timer");
        if (self->retry_map_.empty())
          return;
        DownloadRequest* request = self->retry_map_.begin()->second;
        self->RemoveFromRertyMap(self->retry_map_.begin());
        KLOG(6) << "retry: " << LoggedUrl(request)
                << " time: " << SteadySeconds() << ",id: " << Id(request);
        auto* impl = dynamic_cast<DownloadRequestImpl*>(request);
        self->Download(request, impl ? impl->response_delegate_ : nullptr);
      },
      FROM_HERE);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  retry_timer_->Start(
      left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0, false);
}

DownloadRequestImpl* DownloadServiceImpl::RunningAttempt(
    DownloadRequest* request,
    uint64_t attempt) {
  // Membership first: only a queued request is known to be alive.
  if (!IsRunning(request))
    return nullptr;
  auto* impl = dynamic_cast<DownloadRequestImpl*>(request);
  return impl && impl->attempt_ == attempt ? impl : nullptr;
}

bool DownloadServiceImpl::IsRunning(const DownloadRequest* request) const {
  return std::find(running_queue_.begin(), running_queue_.end(), request) !=
         running_queue_.end();
}

bool DownloadServiceImpl::IsWaiting(const DownloadRequest* request) const {
  return std::find(waiting_queue_.begin(), waiting_queue_.end(), request) !=
         waiting_queue_.end();
}

DownloadServiceImpl::RetryMap::iterator DownloadServiceImpl::FindRetry(
    const DownloadRequest* request) {
  return std::find_if(
      retry_map_.begin(), retry_map_.end(),
      [request](const auto& entry) { return entry.second == request; });
}

}  // namespace kevda
