#include "kevda/cgi/cgi_request_impl.h"

#include <strings.h>

#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "base/threading/message_handler.h"
#include "base/threading/timer.h"
#include "kevda/cgi/cgi_mocker.h"
#include "kevda/cgi/cgi_service_impl.h"
#include "kevda/framework/runtime/runtime.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {

namespace cgi {

std::string MakeRequestNonce() {
  static const std::string device_id = util::deviceinfo::GetUniqueDeviceId();
  return util::crypto::Md5(util::crypto::Random() + "1" + device_id);
}

}  // namespace cgi

namespace {

using base::threading::LooperThread;

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 0 ? ms : 0;
}

base::net::HttpMethod ToBaseHttpMethod(cgi::Method method) {
  switch (method) {
    case cgi::Method::kPost:
      return base::net::HttpMethod::kPost;
    case cgi::Method::kGet:
      break;
  }
  return base::net::HttpMethod::kGet;
}

bool IsReleaseBuild() {
  return Runtime::StartupConfig().is_release_version;
}

CGIServiceImpl* GetServiceImpl() {
  return GetCGIServiceImpl();
}

}  // namespace

CGIRequestImpl::CGIRequestImpl(
    std::weak_ptr<base::threading::MessageHandler> handler,
    std::shared_ptr<mock::ICgiMocker> mocker)
    : trace_id_(cgi::MakeRequestNonce()),
      handler_(std::move(handler)),
      execute_start_(Clock::now()),
      admitted_at_(execute_start_) {
  if (!IsReleaseBuild())
    mocker_ = std::move(mocker);
}

CGIRequestImpl::~CGIRequestImpl() {
  // First, because it waits for a callback running on the IO looper: none
  // may touch the timer or the notifications once they go.
  Release();
  CancelNotification(kNotifyAccountChanged);
  CancelNotification(kNotifyNotExecuted);
  StopTotalTimeout();
  total_timer_.reset();
  if (CGIServiceImpl* service = GetServiceImpl())
    service->CancelRequest(this);
}

CGIRequestImpl* CGIRequestImpl::SetUrl(const char* url) {
  url_ = url ? url : "";
  auto parsed = base::net::URL::From(url_);
  host_ = parsed ? parsed->host() : std::string();
  return this;
}

CGIRequestImpl* CGIRequestImpl::SetUserData(void* data) {
  user_data_ = data;
  return this;
}

CGIRequestImpl* CGIRequestImpl::SetMethod(cgi::Method method) {
  method_ = method;
  return this;
}

CGIRequestImpl* CGIRequestImpl::AddHeader(const char* name, const char* value) {
  if (!name)
    return this;
  // HTTP names ignore case: a name goes out once, as last spelled and with
  // the last value, whoever added it before (a caller's "connection" and the
  // request's own "Connection" are one field).
  const std::string text = value ? value : "";
  for (auto& [held, held_value] : headers_) {
    if (strcasecmp(held.c_str(), name) == 0) {
      held = name;
      held_value = text;
      return this;
    }
  }
  headers_.emplace_back(name, text);
  return this;
}

CGIRequestImpl* CGIRequestImpl::SetBody(const char* data, size_t length) {
  body_ = data ? std::string(data, length) : std::string();
  return this;
}

CGIRequestImpl* CGIRequestImpl::SetTimeout(uint64_t ms) {
  if (ms < kMinTimeoutMs) {
    KLOG(1) << "Timeout not allow < " << kMinTimeoutMs;
  }
  timeout_ms_ = ms;
  return this;
}

CGIRequestImpl* CGIRequestImpl::SetTotalTimeout(uint64_t ms) {
  if (ms == 0) {
    KLOG(1) << "invalid total timeout";
    return this;
  }
  if (ms < timeout_ms_) {
    KLOG(3) << "call timeout less than execute timeout, total timeout is:" << ms
            << "execute timeout is:" << timeout_ms_;
  }
  total_timeout_ms_ = ms;
  return this;
}

CGIRequestImpl* CGIRequestImpl::SetHighPriority() {
  high_priority_ = true;
  return this;
}

bool CGIRequestImpl::Cancel() {
  CGIServiceImpl* service = GetServiceImpl();
  return service && service->CancelRequest(this);
}

void CGIRequestImpl::SetRequestId(const std::string& request_id) {
  request_id_ = request_id;
}

void CGIRequestImpl::SetCancelWhenAccountChanged(int32_t flag) {
  cancel_when_account_changed_ = flag;
}

bool CGIRequestImpl::GetCancelWhenAccountChanged() {
  return cancel_when_account_changed_ != 0;
}

void CGIRequestImpl::SetAdmission(ICGIResponseDelegate* delegate) {
  admitted_at_ = Clock::now();
  delegate_ = delegate;
}

void CGIRequestImpl::LogStart() const {
  KLOG(6) << "request url:" << url_;
  KLOG(6) << "request trace_id = " << trace_id_ << ", url:" << url_;
}

void CGIRequestImpl::Start() {
  // Refused here, before the mock layer too: an http address never gets the
  // request's headers (the login token among them) in clear.
  auto parsed = base::net::URL::From(url_);
  auto request =
      parsed && parsed->scheme() == "https"
          ? base::net::CreateHttpRequest(url_, ToBaseHttpMethod(method_), true)
          : nullptr;
  if (!request) {
    KLOG(6) << "request url:" << url_;
    // Without a request there is nothing to wait for: holding the host's
    // running place until the total time-out would stall the host.
    KLOG(1) << "url[" << url_ << "] execute failed!";
    NotifyCustomError(kNotifyNotExecuted, kNotExecutedCode, false);
    return;
  }
  AddHeader("Connection", "keep-alive");
  // Last: the trace id is the request's own, whatever a caller set.
  AddHeader("X-Traceid", trace_id_.c_str());
  for (const auto& [name, value] : headers_)
    request->AddHeader(name, value);
  if (!body_.empty())
    request->SetBody(body_);
  request->SetConnectTimeout(timeout_ms_);
  request->SetReadTimeout(timeout_ms_);
  // Every API request: HTTPS only (most carry the login token; an http
  // address is refused before a byte goes out), and no redirect followed (the
  // servers never answer an API request with one, so a redirect is someone
  // else's answer, and it must not take the request's headers elsewhere).
  // The one plain-HTTP exchange, the HTTP DNS query, is not an API request
  // and never comes here.
  request->SetHttpsOnly(true);
  request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  body_buffer_ = std::make_shared<std::vector<uint8_t>>();
  client_ =
      base::net::CreateHttpClient(LooperThread::IOLooper(), this, nullptr);

  if (!IsReleaseBuild() && mocker_) {
    std::map<std::string, std::string> headers(headers_.begin(),
                                               headers_.end());
    headers["X-Traceid"] = trace_id_;
    const mock::MockerRequestData described = mocker_->PrepareRequest(
        headers, body_, url_, static_cast<int32_t>(method_));
    LogStart();
    mocker_->InterceptRequest(described,
                              [this](const mock::MockerResponseData& reply) {
                                DeliverMockResponse(reply);
                              });
    return;
  }

  const bool accepted = client_ && client_->Execute(std::move(request));
  execute_start_ = Clock::now();
  // Written once the exchange is under way: formatting the lines first
  // would add their cost to every request's latency.
  LogStart();
  if (accepted) {
    state_ = kCGIRequestExecuting;
    return;
  }
  KLOG(1) << "url[" << url_ << "] execute failed!";
  NotifyCustomError(kNotifyNotExecuted, kNotExecutedCode, false);
}

void CGIRequestImpl::StartTotalTimeoutTimer() {
  if (total_timeout_ms_ == 0)
    return;
  total_timer_ = base::threading::CreateTimer(
      LooperThread::MainLooper(),
      [this] {
        KLOG(6) << "[custom response] after total timeout, this:"
                << static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this))
                << " url:" << url_;
        NotifyCustomError(kNotifyTotalTimeout, kTotalTimeoutCode, false);
      },
      FROM_HERE);
  total_timer_->Start(total_timeout_ms_, false);
}

void CGIRequestImpl::StopTotalTimeout() {
  // Only stopped here: this runs on the IO looper too, and the timer is
  // destroyed on the main looper alone.
  if (total_timer_)
    total_timer_->Stop();
  CancelNotification(kNotifyTotalTimeout);
}

void CGIRequestImpl::NotifyCancelledByAccountChange() {
  NotifyCustomError(kNotifyAccountChanged, kAccountChangedCode, true);
}

void CGIRequestImpl::NotifyCustomError(int32_t type,
                                       int32_t code,
                                       bool skip_service_cancel) {
  auto main = LooperThread::MainLooper();
  if (!main)
    return;
  std::lock_guard lock(notifications_mutex_);
  // Posted under the lock, so that a concurrent CancelNotification sees the
  // id as soon as the task exists.
  notifications_[type] =
      main->PostTask(FROM_HERE, [this, type, code, skip_service_cancel] {
        RunCustomError(type, code, skip_service_cancel);
      });
}

void CGIRequestImpl::RunCustomError(int32_t type,
                                    int32_t code,
                                    bool skip_service_cancel) {
  {
    std::lock_guard lock(notifications_mutex_);
    notifications_[type] = 0;
  }
  // Once the service is shut down nobody is told: the delegate may be a
  // service being torn down.
  CGIServiceImpl* service = GetServiceImpl();
  if (!service || service->uninitialised())
    return;
  if (!skip_service_cancel && !service->CancelRequest(this))
    return;
  KLOG(6) << "[custom response] custom error notify delegate this:"
          << static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this))
          << " type:" << type << " url:" << url_;
  ReportCustomError(code);
  // Last: the delegate may destroy this request.
  if (delegate_)
    delegate_->OnResponse(this, code, nullptr, 0);
}

void CGIRequestImpl::CancelNotification(int32_t type) {
  std::lock_guard lock(notifications_mutex_);
  auto it = notifications_.find(type);
  if (it == notifications_.end() || it->second == 0)
    return;
  if (auto main = LooperThread::MainLooper())
    main->CancelTask(it->second);
  it->second = 0;
}

void CGIRequestImpl::ReportCustomError(int32_t code) {
  auto handler = handler_.lock();
  if (!handler)
    return;
  KLOG(6) << "report custom error, trace_id:" << trace_id_
          << " status_code:" << code << " url:" << url_;
  auto payload = std::make_unique<CGIReportOnlyMsg>();
  payload->url = url_;
  CGIResponseMsg& record = payload->record;
  record.request_id = request_id_;
  record.status_code = code;
  record.host = host_;
  record.response_host = host_;
  record.execute_ms = MillisecondsSince(execute_start_);
  record.total_ms = MillisecondsSince(admitted_at_);
  handler->SendMessage(
      base::threading::Message(kMsgReportOnly, std::move(payload)));
}

void CGIRequestImpl::OnResponseHeaders(base::net::HttpClient* client,
                                       base::net::HttpResponse* response) {
  (void)client;
  if (!IsReleaseBuild() && mocker_)
    return;
  auto handler = handler_.lock();
  if (!handler)
    return;
  auto payload = std::make_unique<CGIResponseHeaderMsg>();
  payload->headers = response->GetHeaders();
  payload->status_code = response->GetStatusCode();
  payload->request_id = request_id_;
  handler->SendMessage(
      base::threading::Message(kMsgResponseHeader, std::move(payload)));
}

void CGIRequestImpl::OnResponse(base::net::HttpClient* client,
                                base::net::HttpResponse* response) {
  (void)client;
  if (auto bytes = response->TakeBody())
    body_buffer_->insert(body_buffer_->end(), bytes->begin(), bytes->end());
}

void CGIRequestImpl::OnComplete(base::net::HttpClient* client,
                                base::net::HttpResponse* response) {
  (void)client;
  StopTotalTimeout();
  auto handler = handler_.lock();
  if (!handler)
    return;
  auto record = std::make_unique<CGIResponseMsg>();
  record->status_code = response->GetStatusCode();
  record->connect_error_code = response->GetConnectErrorCode();
  record->detail_error_code = response->GetDetailErrorCode();
  if (auto bytes = response->TakeBody())
    body_buffer_->insert(body_buffer_->end(), bytes->begin(), bytes->end());
  record->body = std::move(body_buffer_);
  body_buffer_ = std::make_shared<std::vector<uint8_t>>();
  record->request_id = request_id_;
  record->host = host_;
  record->response_host = response->GetHost();
  const base::net::Connection::Statistics& stats = response->GetStatistics();
  record->ip = stats.ip;
  record->response_flag_1 = response->GetRedirectCount() > 0;
  record->response_flag_2 = stats.retries > 0;
  record->response_flag_3 = false;
  record->uses_http3 = response->IsUseHttp3();
  record->dns_cost_ms = stats.dns_cost_ms;
  record->connect_cost_ms = stats.connect_cost_ms;
  record->connection_retries = stats.retries;
  record->connection_flag = stats.reused;
  record->execute_ms = MillisecondsSince(execute_start_);
  record->total_ms = MillisecondsSince(admitted_at_);
  record->waiting_queue_length = waiting_queue_length_;
  record->response_trace_id = response->GetHeader("X-Traceid");
  const bool log_traces = base::log::GetLogLevel() >= 6;
  std::string response_trace_id;
  if (log_traces)
    response_trace_id = record->response_trace_id;
  // Every answer is posted from this one line: the API path tells a slow or
  // failing answer's task apart.
  auto parsed = base::net::URL::From(url_);
  handler->SendMessage(
      base::threading::Message(kMsgResponse, std::move(record)),
      FROM_HERE.WithDescription("cgi path:" +
                                (parsed ? parsed->path() : "unknown")));
  // After the hand-over, so that the main looper is not kept waiting for
  // it. This request outlives the call: its destructor waits for it.
  if (log_traces) {
    KLOG(6) << "request trace id:" << trace_id_
            << ",response trace id:" << response_trace_id << ",url:" << url_;
  }
}

void CGIRequestImpl::OnBadConnectionHint(const std::string& host,
                                         const std::string& ip,
                                         int32_t code,
                                         int32_t detail_err) {
  KLOG(6) << "host:" << host << ", ip:" << ip << ", code = " << code
          << ", detail_err = " << detail_err;
  auto handler = handler_.lock();
  if (!handler)
    return;
  auto payload = std::make_unique<CGIBadConnectionHintMsg>();
  payload->detail_err = detail_err;
  payload->code = code;
  payload->ip = ip;
  payload->host = host;
  payload->request_id = request_id_;
  handler->SendMessage(
      base::threading::Message(kMsgBadConnectionHint, std::move(payload)));
}

bool CGIRequestImpl::OnRedirects(base::net::HttpClient* /*client*/,
                                 base::net::HttpResponse* response) {
  // The redirect policy already ends the request here; refusing as well keeps
  // that so should a client consult the delegate first.
  KLOG(3) << "redirect refused, status " << response->GetStatusCode()
          << ", url:" << url_;
  return false;
}

void CGIRequestImpl::DeliverMockResponse(
    const mock::MockerResponseData& reply) {
  auto handler = handler_.lock();
  if (!handler)
    return;
  auto header = std::make_unique<CGIResponseHeaderMsg>();
  header->headers = reply.headers;
  header->status_code = reply.status_code;
  header->request_id = request_id_;
  handler->SendMessage(
      base::threading::Message(kMsgResponseHeader, std::move(header)));
  auto record = std::make_unique<CGIResponseMsg>();
  record->request_id = request_id_;
  record->status_code = reply.status_code;
  record->connect_error_code = reply.error_code;
  record->body = reply.body;
  record->host = host_;
  record->response_host = reply.host;
  record->ip = reply.ip;
  record->response_flag_1 = reply.flag_1;
  record->response_flag_2 = reply.flag_2;
  record->execute_ms = MillisecondsSince(execute_start_);
  record->total_ms = MillisecondsSince(admitted_at_);
  record->mocked = true;
  handler->SendMessage(
      base::threading::Message(kMsgResponse, std::move(record)));
}

void CGIRequestImpl::ReleaseClient() {
  if (!client_)
    return;
  client_->Cancel();
  client_.reset();
}

void CGIRequestImpl::Release() {
  ReleaseClient();
  if (!IsReleaseBuild() && mocker_)
    mocker_->Cancel();
}

}  // namespace kevda
