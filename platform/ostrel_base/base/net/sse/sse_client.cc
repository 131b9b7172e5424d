#include "base/net/sse/sse_client.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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

void SSEClientDelegate::OnEvents(SSEClient* client,
                                 const std::vector<SSEEventView>& events) {
  for (const SSEEventView& event : events) {
    OnEvent(client, 0, std::string(event.event),
            std::vector<uint8_t>(event.data.begin(), event.data.end()));
  }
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

// Whether a Content-Type value names the event-stream media type, whatever
// its parameters and letter case.
bool IsEventStreamType(const std::string& value) {
  std::string_view type(value);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  constexpr std::string_view kEventStream = "text/event-stream";
  return type.size() == kEventStream.size() &&
         ::strncasecmp(type.data(), kEventStream.data(), type.size()) == 0;
}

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
    // The request keeps the HTTP client's default when none was set.
    event_deadline_ms_ = http_request->GetReadTimeout();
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
      halted_.store(true, std::memory_order_release);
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
      halted_.store(true, std::memory_order_release);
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
    // Only a successful event-stream response carries the stream. Anything
    // else (an error page, an API reply envelope sent in place of a stream)
    // is not parsed as events: its body is kept, bounded, for the caller.
    headers_seen_ = true;
    statistics_ = response->GetStatistics();
    use_http3_ = response->IsUseHttp3();
    success_ = status >= 200 && status < 300;
    parsing_ =
        success_ && IsEventStreamType(response->GetHeader("Content-Type"));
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
    CancelEventDeadline();
    if (!headers_seen_ || parsing_) {
      DeliverCompletion(std::make_unique<SSEResponseImpl>(*response));
      return;
    }
    if (!plain_body_.empty()) {
      auto delegate = BeginDelivery(Kind::kEvent);
      if (!delegate)
        return;
      delegate->OnEvent(owner_, kSSEErrorNotEventStream, std::string(),
                        std::move(plain_body_));
      EndDelivery();
      plain_body_.clear();
    }
    auto done = std::make_unique<SSEResponseImpl>(*response);
    // A 2xx reply that is no event stream is not the stream that was asked
    // for, however cleanly it ended.
    if (success_ && status >= 200 && status < 300) {
      KLOG(3) << "SSE stream answered with no event stream, status " << status;
      done->status_code_ = kHttpBadResponse;
      done->detail_error_code_ = static_cast<int32_t>(kSSEErrorNotEventStream);
    }
    DeliverCompletion(std::move(done));
  }

 private:
  enum class Kind { kHeaders, kEvent, kCompletion };

  // One event of a read, kept for a delegate that takes the read's events
  // together: its name in `kept_bytes_`, its data there or in the read.
  struct KeptEvent {
    size_t event_at = 0;
    size_t event_size = 0;
    size_t data_at = 0;
    size_t data_size = 0;
    bool data_in_body = false;
  };
  static constexpr size_t kKeptBytesCap = 256u << 10;

  // Keeps the body of a response that is no event stream, up to the cap.
  // False when the body broke it and the stream has ended here.
  bool KeepPlainBody(const HttpResponse& response, const ByteBuffer& body) {
    if (!body || body->empty())
      return true;
    if (plain_body_.size() + body->size() <= kSSEMaxPlainBodyBytes) {
      plain_body_.insert(plain_body_.end(), body->begin(), body->end());
      return true;
    }
    KLOG(3) << "SSE stream's reply that is no event stream is over "
            << kSSEMaxPlainBodyBytes << " bytes, stopped";
    plain_body_.clear();
    plain_body_.shrink_to_fit();
    auto failed = std::make_unique<SSEResponseImpl>(response);
    if (success_)
      failed->status_code_ = kHttpBadResponse;
    failed->detail_error_code_ =
        static_cast<int32_t>(kSSEErrorPlainBodyTooLarge);
    FailStream(kSSEErrorPlainBodyTooLarge, std::move(failed));
    return false;
  }

  // Ends the stream from the client's side: the exchange is stopped, the
  // delegate hears `error_code` (when not 0) and then `completion`.
  void FailStream(int64_t error_code,
                  std::unique_ptr<SSEResponseImpl> completion) {
    stopped_ = true;
    CancelEventDeadline();
    HttpClient* http = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      http = http_.get();
    }
    // From inside the client's own callback (or a task on its looper):
    // returns at once, and nothing more comes from it.
    if (http)
      http->Cancel();
    if (error_code != 0) {
      if (auto delegate = BeginDelivery(Kind::kEvent)) {
        delegate->OnEvent(owner_, error_code, std::string(),
                          std::vector<uint8_t>());
        EndDelivery();
      }
    }
    DeliverCompletion(std::move(completion));
  }

  void UpdateEventDeadline(bool progressed) {
    if (event_deadline_ms_ == 0)
      return;
    if (!progress_.pending()) {
      CancelEventDeadline();
      return;
    }
    if (progressed)
      CancelEventDeadline();
    if (deadline_armed_)
      return;
    deadline_armed_ = true;
    const uint64_t generation = ++deadline_generation_;
    deadline_task_ = looper_->PostTask(
        FROM_HERE,
        [weak = weak_from_this(), generation] {
          if (auto self = weak.lock())
            self->OnEventDeadline(generation);
        },
        event_deadline_ms_);
  }

  void CancelEventDeadline() {
    if (!deadline_armed_)
      return;
    deadline_armed_ = false;
    ++deadline_generation_;
    looper_->CancelTask(deadline_task_);
  }

  void OnEventDeadline(uint64_t generation) {
    if (!deadline_armed_ || generation != deadline_generation_ || stopped_)
      return;
    deadline_armed_ = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (completed_ || cancelled_ || detached_)
        return;
    }
    KLOG(3) << "SSE stream stopped: an event did not complete within "
            << event_deadline_ms_ << " ms";
    auto failed = std::make_unique<SSEResponseImpl>();
    failed->status_code_ = kHttpTimeout;
    failed->statistics_ = statistics_;
    failed->use_http3_ = use_http3_;
    FailStream(0, std::move(failed));
  }

  // Parses the bytes waiting in `response` and delivers their events. False
  // when the stream has ended here (parser failure, delegate gone).
  bool ParseAndDeliver(HttpResponse& response) {
    ByteBuffer body = response.TakeBody();
    if (parse_error_ != SSEParser::kOk || stopped_)
      return false;
    if (!parsing_)
      return KeepPlainBody(response, body);
    if (!body || body->empty())
      return true;
    const bool progressed = progress_.Feed(body->data(), body->size());
    // The right to call the delegate is claimed at the read's first event
    // and held to the read's end: a claim per event cost two locked
    // sections, the delegate's weak lock and a wake-up, where a Cancel or a
    // destruction in between only needs seeing (`halted_`) before each
    // event. A Detach on another thread waits for the read's end.
    class Forwarder final : public SSEEventVisitor {
     public:
      Forwarder(SSEStream* stream, const ByteBuffer& body)
          : stream_(stream),
            body_(reinterpret_cast<const char*>(body->data())),
            body_size_(body->size()) {}
      ~Forwarder() {
        if (delegate_)
          stream_->EndDelivery();
      }

      void OnEvent(const SSEEventView& event) override {
        if (stopped)
          return;
        if (!delegate_) {
          delegate_ = stream_->BeginDelivery(Kind::kEvent);
          if (!delegate_) {
            stopped = true;
            return;
          }
          batched_ = delegate_->TakesEventBatches();
        } else if (stream_->halted_.load(std::memory_order_acquire)) {
          stopped = true;
          return;
        }
        if (batched_) {
          Keep(event);
          return;
        }
        // Each event goes to the delegate as the parser finds it: its data
        // is copied once, into the vector the delegate keeps.
        stream_->event_name_.assign(event.event);
        delegate_->OnEvent(
            stream_->owner_, 0, stream_->event_name_,
            std::vector<uint8_t>(event.data.begin(), event.data.end()));
      }

      // Hands the read's events to a delegate that takes them together.
      void Flush() {
        std::vector<KeptEvent>& kept = stream_->kept_events_;
        if (!kept.empty() && !stopped &&
            stream_->halted_.load(std::memory_order_acquire)) {
          stopped = true;
        }
        if (kept.empty() || stopped) {
          kept.clear();
          return;
        }
        std::vector<SSEEventView>& views = stream_->batch_views_;
        views.clear();
        const std::string& copied = stream_->kept_bytes_;
        for (const KeptEvent& event : kept) {
          views.push_back(
              {std::string_view(copied.data() + event.event_at,
                                event.event_size),
               std::string_view(
                   (event.data_in_body ? body_ : copied.data()) + event.data_at,
                   event.data_size),
               std::string_view()});
        }
        kept.clear();
        delegate_->OnEvents(stream_->owner_, views);
        views.clear();
      }

      bool stopped = false;

     private:
      // The views last only for the visitor's call: data that points into
      // the read's own bytes is kept as a place in them, anything else
      // (names, data the parser joined) is copied aside.
      void Keep(const SSEEventView& event) {
        std::string& copied = stream_->kept_bytes_;
        KeptEvent kept;
        kept.event_at = copied.size();
        kept.event_size = event.event.size();
        copied.append(event.event);
        const char* data = event.data.data();
        kept.data_size = event.data.size();
        if (data >= body_ && data + kept.data_size <= body_ + body_size_) {
          kept.data_in_body = true;
          kept.data_at = static_cast<size_t>(data - body_);
        } else {
          kept.data_at = copied.size();
          copied.append(event.data);
        }
        stream_->kept_events_.push_back(kept);
      }

      SSEStream* const stream_;
      const char* const body_;
      const size_t body_size_;
      std::shared_ptr<SSEClientDelegate> delegate_;
      bool batched_ = false;
    };
    bool stopped = false;
    int64_t rc;
    {
      Forwarder forwarder(this, body);
      kept_bytes_.clear();
      rc = parser_->Parse(body->data(), body->size(), &forwarder);
      forwarder.Flush();
      stopped = forwarder.stopped;
    }
    // Much of a burst's copies can pile up here: let a large one go.
    if (kept_bytes_.capacity() > kKeptBytesCap)
      std::string().swap(kept_bytes_);
    if (stopped) {
      CancelEventDeadline();
      return false;
    }
    if (rc == SSEParser::kOk) {
      UpdateEventDeadline(progressed);
      return true;
    }

    parse_error_ = rc;
    KLOG(3) << "SSE stream stopped by the parser, error " << rc;
    auto failed = std::make_unique<SSEResponseImpl>(response);
    failed->status_code_ = kHttpBadResponse;
    failed->detail_error_code_ = static_cast<int32_t>(rc);
    FailStream(rc, std::move(failed));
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
  // Set with `cancelled_` or `detached_`: read without the lock between the
  // events of one read.
  std::atomic<bool> halted_{false};
  // The thread calling the delegate now; none when the id is empty.
  std::thread::id delivering_;
  std::unique_ptr<HttpClient> http_;
  // Set before the request runs, read on the looper only.
  SSEClient* owner_ = nullptr;

  // On the looper only.
  std::unique_ptr<SSEParser> parser_;
  // The current event's name, its storage reused from event to event.
  std::string event_name_;
  // A read's events for a delegate that takes them together; storage
  // reused from read to read.
  std::vector<KeptEvent> kept_events_;
  std::string kept_bytes_;
  std::vector<SSEEventView> batch_views_;
  bool headers_seen_ = false;
  bool success_ = false;
  bool parsing_ = false;
  int64_t parse_error_ = SSEParser::kOk;
  // Set once the client itself has ended the stream.
  bool stopped_ = false;
  // The body of a reply that is no event stream, at most
  // kSSEMaxPlainBodyBytes.
  std::vector<uint8_t> plain_body_;
  Connection::Statistics statistics_;
  bool use_http3_ = false;
  internal::SSEEventProgress progress_;
  // The time an event may take from its first byte to its blank line, and
  // the task that ends the stream when it runs out.
  uint64_t event_deadline_ms_ = 0;
  bool deadline_armed_ = false;
  uint64_t deadline_generation_ = 0;
  threading::Looper::TaskId deadline_task_ = 0;
};

}  // namespace

namespace internal {

bool SSEEventProgress::Feed(const uint8_t* bytes, size_t size) {
  static constexpr uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  bool closed = false;
  for (size_t i = 0; i < size; ++i) {
    if (!at_line_start_ && !after_cr_ && bom_bytes_ == sizeof(kBom)) {
      // Within a line nothing changes before its end: skip to the next CR
      // or LF rather than look at every byte of the data.
      const uint8_t* from = bytes + i;
      const size_t left = size - i;
      const void* lf = std::memchr(from, '\n', left);
      const size_t to_lf =
          lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - from)
             : left;
      const void* cr = std::memchr(from, '\r', to_lf);
      i += cr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - from)
              : to_lf;
      if (i == size)
        break;
    }
    const uint8_t c = bytes[i];
    if (bom_bytes_ < sizeof(kBom) && c == kBom[bom_bytes_]) {
      ++bom_bytes_;
      continue;
    }
    bom_bytes_ = sizeof(kBom);
    if (c == '\n' && after_cr_) {
      // The LF of a CR LF pair: the CR ended the line already.
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      if (at_line_start_) {
        if (pending_)
          closed = true;
        pending_ = false;
      }
      at_line_start_ = true;
      continue;
    }
    if (at_line_start_ && c != ':')
      pending_ = true;
    at_line_start_ = false;
  }
  return closed;
}

}  // namespace internal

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
