#include "base/net/sse/sse_client.h"

#include <strings.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/http_client.h"
#include "base/threading/looper.h"

namespace base::net {

// --- SSERequest --------------------------------------------------------------

SSERequest::SSERequest(std::unique_ptr<HttpRequest> request, SSEMethod method)
    : request_(std::move(request)), method_(method) {}

SSERequest::~SSERequest() = default;

void SSERequest::AddHeader(const std::string& name, const std::string& value) {
  if (::strcasecmp(name.c_str(), "Accept") == 0)
    has_accept_ = true;
  request_->AddHeader(name, value);
}

void SSERequest::SetBody(std::shared_ptr<const std::vector<uint8_t>> body) {
  // The HTTP client only reads a body, so the bytes can be shared as they
  // are instead of copied.
  request_->SetBody(
      std::const_pointer_cast<std::vector<uint8_t>>(std::move(body)));
}

void SSERequest::SetHttpsOnly(bool https_only) {
  request_->SetHttpsOnly(https_only);
}

void SSERequest::SetReadTimeout(int64_t ms) {
  request_->SetReadTimeout(ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

const std::string& SSERequest::GetUrl() const {
  return request_->GetUrl();
}

std::unique_ptr<SSERequest> CreateSSERequest(const std::string& url,
                                             SSEMethod method) {
  if (method != SSEMethod::kGet && method != SSEMethod::kPost)
    return nullptr;
  auto request = CreateHttpRequest(url, static_cast<HttpMethod>(method), true);
  if (!request)
    return nullptr;
  // A stream has no length to bound; the parser bounds what it keeps.
  request->SetMaxBodySize(0);
  return std::unique_ptr<SSERequest>(
      new SSERequest(std::move(request), method));
}

// --- SSEClientDelegate defaults ---------------------------------------------

void SSEClientDelegate::OnResponseHeaders(
    SSEClient* client,
    const std::vector<SSEHeader>& headers,
    std::unique_ptr<SSEResponse> response) {
  (void)response;
  OnResponseHeaders(client, headers);
}

void SSEClientDelegate::OnResponseHeaders(
    SSEClient* client,
    const std::vector<SSEHeader>& headers) {
  (void)client, (void)headers;
}

void SSEClientDelegate::OnComplete(SSEClient* client,
                                   std::unique_ptr<SSEResponse> response) {
  OnComplete(client, response->GetStatusCode(),
             response->GetConnectErrorCode());
}

void SSEClientDelegate::OnComplete(SSEClient* client,
                                   int32_t status_code,
                                   int32_t connect_error_code) {
  (void)client, (void)status_code, (void)connect_error_code;
}

namespace {

class SSEResponseImpl final : public SSEResponse {
 public:
  SSEResponseImpl() = default;
  explicit SSEResponseImpl(const HttpResponse& response)
      : status_code_(response.GetStatusCode()),
        connect_error_code_(response.GetConnectErrorCode()),
        detail_error_code_(response.GetDetailErrorCode()),
        statistics_(response.GetStatistics()),
        use_http3_(response.IsUseHttp3()) {}

  int32_t GetStatusCode() const override { return status_code_; }
  int32_t GetConnectErrorCode() const override { return connect_error_code_; }
  int32_t GetDetailErrorCode() const override { return detail_error_code_; }
  Connection::Statistics GetStatistics() const override { return statistics_; }
  bool IsUseHttp3() const override { return use_http3_; }

  int32_t status_code_ = 0;
  int32_t connect_error_code_ = 0;
  int32_t detail_error_code_ = 0;
  Connection::Statistics statistics_;
  bool use_http3_ = false;
};

// One stream: the HTTP client's delegate on the looper, and the bookkeeping
// that keeps delegate calls in order, complete exactly once and out of reach
// of a destroyed client. Shared, so that the looper's work can outlive the
// SSEClient that made it.
class SSEStream final : public HttpClient::Delegate,
                        public std::enable_shared_from_this<SSEStream> {
 public:
  SSEStream(std::weak_ptr<SSEClientDelegate> delegate,
            std::unique_ptr<SSEParser> parser,
            std::shared_ptr<threading::Looper> looper)
      : delegate_(std::move(delegate)),
        looper_(std::move(looper)),
        parser_(std::move(parser)) {}

  bool Start(SSEClient* owner, std::unique_ptr<HttpRequest> http_request) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_ || cancelled_ || detached_)
        return false;
      started_ = true;
    }
    if (!http_request)
      return false;
    auto http = CreateHttpClient(looper_, this, nullptr);
    if (!http)
      return false;
    HttpClient* raw = http.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      owner_ = owner;
      // A pause asked for before the start holds from the first byte.
      if (reading_paused_)
        http->SetReadingPaused(true);
      http_ = std::move(http);
    }
    KLOG(6) << "SSE stream start, method "
            << static_cast<int32_t>(http_request->GetMethod());
    if (raw->Execute(std::move(http_request)))
      return true;
    KLOG(3) << "SSE stream refused by the HTTP client";
    std::lock_guard<std::mutex> lock(mu_);
    completed_ = true;
    return false;
  }

  void Cancel() {
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_ || detached_)
        return;
      cancelled_ = true;
      if (!started_ || completed_ || !http_)
        return;
      http = http_.get();
    }
    // Waits for a callback running on the looper; none starts afterwards.
    http->Cancel();
    looper_->PostTask(FROM_HERE, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        auto response = std::make_unique<SSEResponseImpl>();
        response->status_code_ = kSSEStatusCancelled;
        self->DeliverCompletion(std::move(response));
      }
    });
  }

  void SetReadingPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mu_);
    reading_paused_ = paused;
    if (http_)
      http_->SetReadingPaused(paused);
  }

  // The SSEClient is going away: no delegate call may start from now on.
  void Detach() {
    std::unique_ptr<HttpClient> http;
    {
      std::unique_lock<std::mutex> lock(mu_);
      detached_ = true;
      const auto me = std::this_thread::get_id();
      cv_.wait(lock, [&] {
        return delivering_ == std::thread::id() || delivering_ == me;
      });
      http = std::move(http_);
    }
    if (!http)
      return;
    http->Cancel();
    // This may run inside one of the HTTP client's own callbacks; it is
    // destroyed once that has returned.
    looper_->PostTask(FROM_HERE,
                      [http = std::move(http)]() mutable { http.reset(); });
  }

  // HttpClient::Delegate, on the looper.
  void OnResponseHeaders(HttpClient* client, HttpResponse* response) override {
    (void)client;
    auto self = weak_from_this().lock();
    if (!self)
      return;
    const int32_t status = response->GetStatusCode();
    // Only a successful response carries the stream; an error page is not
    // parsed as events, its status tells the caller what happened.
    parsing_ = status >= 200 && status < 300;
    std::vector<SSEHeader> headers;
    headers.reserve(response->GetHeaders().size());
    for (const auto& [name, value] : response->GetHeaders())
      headers.push_back({name, value});
    auto delegate = BeginDelivery(Kind::kHeaders);
    if (!delegate)
      return;
    delegate->OnResponseHeaders(owner_, headers,
                                std::make_unique<SSEResponseImpl>(*response));
    EndDelivery();
  }

  void OnResponse(HttpClient* client, HttpResponse* response) override {
    (void)client;
    auto self = weak_from_this().lock();
    if (!self)
      return;
    ParseAndDeliver(*response);
  }

  void OnComplete(HttpClient* client, HttpResponse* response) override {
    (void)client;
    auto self = weak_from_this().lock();
    if (!self)
      return;
    if (!ParseAndDeliver(*response))
      return;
    // An event not closed by a blank line when the stream ends is dropped,
    // as the format demands.
    const int32_t status = response->GetStatusCode();
    KLOG(6) << "SSE stream complete, status " << status << " connect error "
            << response->GetConnectErrorCode() << " detail "
            << response->GetDetailErrorCode();
    DeliverCompletion(std::make_unique<SSEResponseImpl>(*response));
  }

 private:
  enum class Kind { kHeaders, kEvent, kCompletion };

  // Parses the bytes waiting in `response` and delivers their events. False
  // when the stream has ended here (parser failure, delegate gone).
  bool ParseAndDeliver(HttpResponse& response) {
    ByteBuffer body = response.TakeBody();
    if (parse_error_ != SSEParser::kOk)
      return false;
    if (!body || body->empty() || !parsing_)
      return true;
    // Each event goes to the delegate as the parser finds it: its data is
    // copied once, into the vector the delegate keeps.
    class Forwarder final : public SSEEventVisitor {
     public:
      explicit Forwarder(SSEStream* stream) : stream_(stream) {}
      void OnEvent(const SSEEventView& event) override {
        if (stopped)
          return;
        auto delegate = stream_->BeginDelivery(Kind::kEvent);
        if (!delegate) {
          stopped = true;
          return;
        }
        stream_->event_name_.assign(event.event);
        delegate->OnEvent(
            stream_->owner_, 0, stream_->event_name_,
            std::vector<uint8_t>(event.data.begin(), event.data.end()));
        stream_->EndDelivery();
      }
      bool stopped = false;

     private:
      SSEStream* const stream_;
    };
    Forwarder forwarder(this);
    const int64_t rc = parser_->Parse(body->data(), body->size(), &forwarder);
    if (forwarder.stopped)
      return false;
    if (rc == SSEParser::kOk)
      return true;

    parse_error_ = rc;
    KLOG(3) << "SSE stream stopped by the parser, error " << rc;
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      http = http_.get();
    }
    // From inside the client's own callback: returns at once, and nothing
    // more comes from it.
    if (http)
      http->Cancel();
    if (auto delegate = BeginDelivery(Kind::kEvent)) {
      delegate->OnEvent(owner_, rc, std::string(), std::vector<uint8_t>());
      EndDelivery();
    }
    auto failed = std::make_unique<SSEResponseImpl>(response);
    failed->status_code_ = kHttpBadResponse;
    failed->detail_error_code_ = static_cast<int32_t>(rc);
    DeliverCompletion(std::move(failed));
    return false;
  }

  void DeliverCompletion(std::unique_ptr<SSEResponse> response) {
    auto delegate = BeginDelivery(Kind::kCompletion);
    if (!delegate)
      return;
    delegate->OnComplete(owner_, std::move(response));
    EndDelivery();
  }

  // Claims the right to call the delegate; null when that call must not
  // happen. A completion is claimed once only.
  std::shared_ptr<SSEClientDelegate> BeginDelivery(Kind kind) {
    std::shared_ptr<SSEClientDelegate> delegate;
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (detached_ || completed_)
        return nullptr;
      if (kind != Kind::kCompletion && cancelled_)
        return nullptr;
      delegate = delegate_.lock();
      if (delegate) {
        if (kind == Kind::kCompletion)
          completed_ = true;
        delivering_ = std::this_thread::get_id();
        return delegate;
      }
      // Nobody listens any more: stop the stream without a word.
      completed_ = true;
      http = http_.get();
    }
    if (http)
      http->Cancel();
    return nullptr;
  }

  void EndDelivery() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      delivering_ = std::thread::id();
    }
    cv_.notify_all();
  }

  const std::weak_ptr<SSEClientDelegate> delegate_;
  const std::shared_ptr<threading::Looper> looper_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool cancelled_ = false;
  bool completed_ = false;
  bool detached_ = false;
  bool reading_paused_ = false;
  // The thread calling the delegate now; none when the id is empty.
  std::thread::id delivering_;
  std::unique_ptr<HttpClient> http_;
  // Set before the request runs, read on the looper only.
  SSEClient* owner_ = nullptr;

  // On the looper only.
  std::unique_ptr<SSEParser> parser_;
  // The current event's name, its storage reused from event to event.
  std::string event_name_;
  bool parsing_ = false;
  int64_t parse_error_ = SSEParser::kOk;
};

}  // namespace

class SSEClientImpl final : public SSEClient {
 public:
  explicit SSEClientImpl(std::shared_ptr<SSEStream> stream)
      : stream_(std::move(stream)) {}
  ~SSEClientImpl() override { stream_->Detach(); }

  bool Start(std::unique_ptr<SSERequest> request) override {
    if (!request)
      return false;
    std::unique_ptr<HttpRequest> http_request = std::move(request->request_);
    if (http_request && !request->has_accept_)
      http_request->AddHeader("Accept", "text/event-stream");
    return stream_->Start(this, std::move(http_request));
  }

  void Cancel() override { stream_->Cancel(); }
  void PauseReading() override { stream_->SetReadingPaused(true); }
  void ResumeReading() override { stream_->SetReadingPaused(false); }

 private:
  std::shared_ptr<SSEStream> stream_;
};

std::unique_ptr<SSEClient> CreateSSEClient(
    std::weak_ptr<SSEClientDelegate> delegate,
    std::unique_ptr<SSEParser> parser,
    std::shared_ptr<threading::Looper> looper) {
  if (!looper)
    looper = threading::LooperThread::IOLooper();
  if (!parser || delegate.expired() || !looper)
    return nullptr;
  return std::make_unique<SSEClientImpl>(std::make_shared<SSEStream>(
      std::move(delegate), std::move(parser), std::move(looper)));
}

}  // namespace base::net
