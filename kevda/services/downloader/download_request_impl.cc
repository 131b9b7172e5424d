#include "kevda/services/downloader/download_request_impl.h"

#include <atomic>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/message_handler.h"
#include "kevda/services/downloader/download_service_impl.h"
#include "util/time/time_util.h"

namespace kevda {

// No looper check: its attempt state is guarded by its mutex; callbacks come on
// the file looper.
namespace {

// Tags are unique in the process, so that a late message never matches a
// later attempt, nor another request made at the same address.
std::atomic<uint64_t> g_last_attempt{0};

template <typename Payload>
void Send(const std::weak_ptr<base::threading::MessageHandler>& weak,
          int what,
          std::unique_ptr<Payload> payload) {
  if (auto handler = weak.lock())
    handler->SendMessage(base::threading::Message(what, std::move(payload)));
}

}  // namespace

std::string UrlWithoutQuery(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

DownloadRequestImpl::DownloadRequestImpl(
    std::weak_ptr<base::threading::MessageHandler> handler,
    std::weak_ptr<DownloadServiceImpl> service)
    : check_(std::make_shared<CheckState>()),
      request_(std::make_unique<base::net::HttpDownloader::Request>()),
      handler_(std::move(handler)),
      service_(std::move(service)) {
  check_->request = this;
}

DownloadRequestImpl::~DownloadRequestImpl() {
  // Out of every queue and the retry map before the pointers there dangle.
  if (auto service = service_.lock())
    service->Cancel(this, false);
  CancelDownloader(false);
  downloader_.reset();
  std::lock_guard<std::mutex> lock(check_->mutex);
  check_->handler = nullptr;
  check_->request = nullptr;
}

void DownloadRequestImpl::SetUrl(const char* url) {
  request_->url = url ? url : "";
}

void DownloadRequestImpl::SetFilePath(const char* path) {
  request_->file_path = path ? path : "";
}

void DownloadRequestImpl::SetMode(int32_t mode) {
  request_->mode = mode;
}

void DownloadRequestImpl::SetCheckHandler(DownloadCheckHandler* handler) {
  std::lock_guard<std::mutex> lock(check_->mutex);
  check_->handler = handler;
}

void DownloadRequestImpl::SetFileSize(uint64_t size) {
  request_->file_size = size;
}

void DownloadRequestImpl::SetMaxSize(uint64_t size) {
  request_->max_size = size;
}

void DownloadRequestImpl::SetUserData(uint64_t data) {
  request_->user_data = data;
}

void DownloadRequestImpl::SetMd5(const char* md5) {
  request_->md5 = md5 ? md5 : "";
}

void DownloadRequestImpl::SetRetryNum(int32_t n) {
  max_retry_num_ = n;
  left_retry_num_ = n > 0 ? n : -1;
}

void DownloadRequestImpl::SetStartImmediately(bool start_immediately) {
  start_immediately_ = start_immediately;
}

bool DownloadRequestImpl::IsStartImmediately() {
  return start_immediately_;
}

void DownloadRequestImpl::AddHeader(const char* name, const char* value) {
  request_->headers.emplace_back(name ? name : "", value ? value : "");
}

const base::net::HttpDownloader::Request& DownloadRequestImpl::GetRequest() {
  return *request_;
}

std::string DownloadRequestImpl::GetFilePath() {
  return request_->file_path;
}

uint64_t DownloadRequestImpl::GetUserData() {
  return request_->user_data;
}

bool DownloadRequestImpl::IsRetrying() {
  return cur_retry_num_ > 0;
}

void DownloadRequestImpl::Start() {
  request_->start_time = util::time::GetServerTimestampMsec(1);
  auto request = std::make_unique<base::net::HttpDownloader::Request>(
      request_->url, request_->file_path, request_->mode);
  request->md5 = request_->md5;
  request->file_size = request_->file_size;
  request->max_size = request_->max_size;
  request->headers = request_->headers;
  // The caller's user data stays here; the downloader's copy carries the
  // attempt's tag, which its callbacks read back.
  attempt_ = ++g_last_attempt;
  request->user_data = attempt_;
  request->check_callback = [check = check_](const std::string& path,
                                             bool md5_checked) {
    std::lock_guard<std::mutex> lock(check->mutex);
    if (!check->handler)
      return true;
    return check->handler->CheckDownloadedFile(check->request, path.c_str(),
                                               md5_checked);
  };
  std::shared_ptr<base::net::HttpDownloader> downloader =
      base::net::CreateHttpDownloader(
          std::move(request), base::threading::LooperThread::FileLooper(),
          this);
  // The previous attempt's downloader says nothing more once it is gone.
  downloader_ = std::move(downloader);
  if (!downloader_) {
    KLOG(1) << "no downloader, id: " << static_cast<const void*>(this);
    return;
  }
  downloader_->Start();
}

void DownloadRequestImpl::CancelDownloader(bool flag) {
  if (downloader_)
    downloader_->Cancel(flag);
}

void DownloadRequestImpl::ResetRetryNum() {
  if (left_retry_num_ < 0 || left_retry_num_ == max_retry_num_)
    return;
  left_retry_num_ = max_retry_num_;
  KLOG(6) << "id: " << static_cast<const void*>(this);
}

uint64_t DownloadRequestImpl::AttemptOf(base::net::HttpDownloader* downloader) {
  return downloader ? downloader->GetRequest().user_data : 0;
}

void DownloadRequestImpl::OnDownloadStart(
    base::net::HttpDownloader* downloader) {
  auto payload = std::make_unique<DownloadStartedMessage>();
  payload->request = this;
  payload->attempt = AttemptOf(downloader);
  Send(handler_, kDownloadMessageStarted, std::move(payload));
}

void DownloadRequestImpl::OnDownloadProcess(
    base::net::HttpDownloader* downloader,
    int64_t total,
    int64_t downloaded) {
  auto payload = std::make_unique<DownloadProgressMessage>();
  payload->total = total;
  payload->downloaded = downloaded;
  payload->request = this;
  payload->attempt = AttemptOf(downloader);
  Send(handler_, kDownloadMessageProgress, std::move(payload));
}

void DownloadRequestImpl::OnDownloadComplete(
    base::net::HttpDownloader* downloader,
    const base::net::HttpDownloader::Result& result) {
  auto payload = std::make_unique<DownloadFinishedMessage>();
  payload->message = result.message;
  payload->http_status = result.http_status;
  payload->detail_error_code = result.detail_error_code;
  payload->connect_error_code = result.connect_error_code;
  payload->result = result.code;
  payload->request = this;
  payload->attempt = AttemptOf(downloader);
  Send(handler_, kDownloadMessageFinished, std::move(payload));
}

void DownloadRequestImpl::OnBadConnectionHint(
    base::net::HttpDownloader* downloader,
    const std::string& host,
    const std::string& ip,
    int32_t code) {
  auto payload = std::make_unique<DownloadBadConnectionMessage>();
  payload->code = code;
  payload->ip = ip;
  payload->host = host;
  payload->request = this;
  payload->attempt = AttemptOf(downloader);
  Send(handler_, kDownloadMessageBadConnection, std::move(payload));
}

}  // namespace kevda
