#include "base/net/http_client.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/internal/http_client_bench.h"
#include "base/net/internal/http_pool.h"
#include "base/net/internal/http_response_internal.h"
#include "base/net/internal/http_url.h"
#include "base/net/internal/net_threads.h"
#include "base/net/internal/response_reader.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "util/time/time_util.h"

namespace base::net {

// ---- The client
// --------------------------------------------------------------

namespace internal {
namespace {

constexpr int32_t kMaxRedirects = 10;
// Body bytes of one request posted to the client's looper and not delivered
// yet; above this the connection stops reading until the delegate catches
// up, so a busy client looper bounds memory.
constexpr size_t kMaxBytesInFlight = 1 << 20;
std::atomic<size_t> g_max_bytes_in_flight{kMaxBytesInFlight};

size_t MaxBytesInFlight() {
  return g_max_bytes_in_flight.load(std::memory_order_relaxed);
}
constexpr int64_t kDefaultAltSvcMaxAge = 86400;

class Exchange;

// What a client's requests share: where and to whom they report.
struct ClientCore {
  // Weak: the client keeps its looper alive, its requests and their pending
  // deliveries do not, so that the last reference to the looper goes with
  // its owner (who then waits for its thread, which closes its sockets)
  // rather than inside one of its own tasks. Without the client nothing is
  // delivered anyway.
  std::weak_ptr<threading::Looper> looper;
  HttpClient::Delegate* delegate = nullptr;
  HttpClient* client = nullptr;
  std::shared_ptr<HostResolver> resolver;
  // Where the requests run: the client's looper when it has a thread of its
  // own (socket, exchange and delegate on one thread), the pool's otherwise.
  std::shared_ptr<PoolSite> site;
  // Held around every delegate call, and taken by Cancel after it moved the
  // generation on, so that Cancel returns only once no call is running.
  std::recursive_mutex mutex;
  // Requests of an older generation were cancelled and report nothing.
  std::atomic<uint64_t> generation{0};
  // The owner asked that sockets not be read (SetReadingPaused).
  std::atomic<bool> reading_paused{false};
  std::mutex exchanges_mutex;
  std::vector<std::weak_ptr<Exchange>> exchanges;
};

// One step of what the delegate is told, carried from the site's looper to
// the client's (the same looper unless the pool's serves the client).
struct Event {
  enum class Kind {
    kHeaders,
    kBody,
    kComplete,
    kBadHint,
    kRedirect,
    kRedirectEnd
  };
  explicit Event(Kind kind_in) : kind(kind_in) {}
  Kind kind;
  int32_t status = 0;
  int32_t connect_error = 0;
  int32_t detail = 0;
  HttpHeaders headers;
  ByteBuffer body;
  std::string url;
  std::string host;
  std::string ip;
  Connection::Statistics statistics;
  bool use_http3 = false;
  int32_t redirects = 0;
};

// The client's-looper side of one request: the response the delegate sees.
struct Delivery {
  std::shared_ptr<ClientCore> core;
  uint64_t generation = 0;
  std::weak_ptr<Exchange> exchange;
  HttpResponse response;
  bool finished = false;
  // Shared with the exchange on its site's looper.
  std::atomic<size_t> in_flight{0};
  std::atomic<bool> reading_paused{false};

  void Run(std::vector<Event>& events);
  // `bytes` of posted body were delivered (or dropped).
  void Consumed(size_t bytes);
};

// Posts `task` to `site`'s looper; dropped when that looper has gone.
void PostToSite(const PoolSite& site, OnceClosure task) {
  if (std::shared_ptr<threading::Looper> looper = site.looper())
    looper->PostTask(FROM_HERE, std::move(task));
}

// The peer's orderly close of a TCP connection (reported as a broken
// connection without a system error), or a close the connection reports as
// clean. A reset, a time-out or any other error is not one.
bool IsOrderlyEnd(int32_t code, int32_t detail) {
  return code == kConnectionOk || (code == kConnectionBroken && detail == 0);
}

// Methods whose request may go out twice with the effect of once (RFC 9110
// 9.2.2): only these are sent again when a connection died before anything
// of the response came back.
bool IsIdempotent(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
    case HttpMethod::kHead:
    case HttpMethod::kOptions:
    case HttpMethod::kPut:
    case HttpMethod::kDelete:
      return true;
    case HttpMethod::kPost:
    case HttpMethod::kPatch:
      return false;
  }
  return false;
}

bool IsRedirectStatus(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string HeaderOf(const HttpHeaders& headers, const char* name) {
  for (const auto& [field, value] : headers) {
    if (strcasecmp(field.c_str(), name) == 0)
      return value;
  }
  return std::string();
}

std::string Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return std::string();
  const size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// All of `text` as a decimal number that fits `T`.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return !text.empty() && text.front() != '-' && ec == std::errc() &&
         ptr == end;
}

// Alt-Svc (RFC 7838): protocol-id="[host]:port"; ma=seconds, ...
void ReportAltService(const std::string& host, const std::string& value) {
  if (value.empty() || value.size() > 1024 || value == "clear")
    return;
  std::shared_ptr<HttpConnectionStrategy> strategy =
      HttpConnectionStrategy::GetInstance();
  if (!strategy)
    return;
  std::string_view rest(value);
  for (int entries = 0; !rest.empty() && entries < 8; ++entries) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string protocol = Trim(entry.substr(0, equals));
    std::string_view params = entry.substr(equals + 1);
    const size_t semicolon = params.find(';');
    std::string authority = Trim(params.substr(0, semicolon));
    if (authority.size() >= 2 && authority.front() == '"' &&
        authority.back() == '"')
      authority = authority.substr(1, authority.size() - 2);
    const size_t colon = authority.rfind(':');
    int32_t port = 0;
    if (colon == std::string::npos ||
        !ParseNumber(std::string_view(authority).substr(colon + 1), &port))
      continue;
    int64_t max_age = kDefaultAltSvcMaxAge;
    if (semicolon != std::string_view::npos) {
      std::string_view more = params.substr(semicolon + 1);
      const size_t ma = more.find("ma=");
      if (ma != std::string_view::npos) {
        std::string_view value = more.substr(ma + 3);
        value = value.substr(0, value.find_first_of("; \t"));
        if (!ParseNumber(value, &max_age))
          continue;
      }
    }
    if (!protocol.empty() && port > 0 && port <= 65535 && max_age >= 0)
      strategy->AltService(host, protocol, port, max_age);
  }
}

class Exchange final : public PoolUser,
                       public ResponseReader::Sink,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ClientCore> core,
           std::unique_ptr<HttpRequest> request,
           HttpUrl url,
           uint64_t generation)
      : core_(std::move(core)),
        site_(core_->site),
        request_(std::move(request)),
        url_(std::move(url)),
        method_(request_->GetMethod()),
        headers_(request_->GetHeaders()),
        body_(request_->GetBody()) {
    delivery_ = std::make_shared<Delivery>();
    delivery_->core = core_;
    delivery_->generation = generation;
  }

  // On the site's looper, as is everything of the exchange.
  void Start() {
    std::shared_ptr<threading::Looper> looper = site_->looper();
    if (!looper)
      return;
    // The site keeps the exchange until it ends (or the site goes).
    site_->running[this] = shared_from_this();
    delivery_->exchange = weak_from_this();
    if (request_->GetTimeout()) {
      total_task_ = looper->PostTask(
          FROM_HERE,
          [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
              self->total_task_ = 0;
              KLOG(4) << "request to " << self->url_.host << " timed out";
              self->Fail(
                  kHttpTimeout,
                  self->phase_ == Phase::kConnecting ? kConnectionTimeout : 0,
                  0);
            }
          },
          request_->GetTimeout());
    }
    Begin();
  }

  void Abort() {
    if (phase_ == Phase::kDone)
      return;
    if (conn_) {
      ConnectionPoolImpl::Get()->Discard(std::move(conn_));
      conn_.reset();
    }
    Finish();
  }

  void FollowRedirect() {
    if (phase_ != Phase::kRedirectWait)
      return;
    if (++redirects_ > kMaxRedirects) {
      Fail(kHttpBadResponse, 0, kDetailTooManyRedirects);
      return;
    }
    std::optional<HttpUrl> next =
        ResolveLocation(url_, HeaderOf(response_headers_, "Location"));
    if (!next) {
      Fail(kHttpBadResponse, 0, kDetailBadRedirect);
      return;
    }
    // After the delegate's yes, so that its answer never takes the request
    // where the request's own settings do not let it go; a delegate that
    // keeps the redirect as the final response still can.
    if (const int32_t refused = RedirectRefusal(*next)) {
      Fail(kHttpBadResponse, 0, refused);
      return;
    }
    if (RedirectTurnsIntoGet()) {
      method_ = HttpMethod::kGet;
      body_.reset();
      RemoveHeader("Content-Type");
    }
    if (!SameOrigin(*next, url_)) {
      // Only kAnyOriginWithoutHeaders gets here. Every field the caller set
      // (tokens, device ids, cookies, signatures) belongs to the origin it
      // was meant for; the client's own (Host, Connection) are added per
      // hop. They stay gone for the rest of the chain, a later hop back to
      // the first origin included: that hop is chosen by another origin.
      headers_.clear();
    }
    url_ = std::move(*next);
    retries_ = 0;
    redirect_ = false;
    redirect_body_.reset();
    response_headers_.clear();
    Begin();
  }

  // Whether the redirect of status_ makes the next request a GET without
  // a body (RFC 9110 15.4): 303 does for anything but HEAD, 301 and 302 do
  // for POST, as every client does.
  bool RedirectTurnsIntoGet() const {
    return (status_ == 303 && method_ != HttpMethod::kHead) ||
           ((status_ == 301 || status_ == 302) && method_ == HttpMethod::kPost);
  }

  static bool SameOrigin(const HttpUrl& a, const HttpUrl& b) {
    return a.https == b.https && a.host == b.host && a.port == b.port;
  }

  // Why the redirect to `next` may not be followed (a HttpFailureDetail), 0
  // when it may. Plain HTTP is refused to an HTTPS-only request. By the
  // request's RedirectPolicy, within the origin anything goes; out of it
  // only a kAnyOriginWithoutHeaders request, and only as a GET or HEAD: a
  // body (a 307 or 308 of an upload) was meant for the origin it was sent
  // to, and so is any other method's effect.
  int32_t RedirectRefusal(const HttpUrl& next) const {
    if (!next.https && request_->IsHttpsOnly()) {
      KLOG(3) << "redirect to plain HTTP refused for an HTTPS-only request";
      return kDetailHttpsOnly;
    }
    if (SameOrigin(next, url_))
      return 0;
    const bool turns_into_get = RedirectTurnsIntoGet();
    const bool keeps_body = !turns_into_get && body_ && !body_->empty();
    const bool safe_method = turns_into_get || method_ == HttpMethod::kGet ||
                             method_ == HttpMethod::kHead;
    if (request_->GetRedirectPolicy() ==
            RedirectPolicy::kAnyOriginWithoutHeaders &&
        safe_method && !keeps_body)
      return 0;
    KLOG(3) << "redirect from " << url_.host << " to another origin ("
            << next.host << ") refused";
    return kDetailCrossOriginRedirect;
  }

  // The delegate keeps the redirect as the final response.
  void FinishRedirect() {
    if (phase_ != Phase::kRedirectWait)
      return;
    ReportResult(status_);
    pending_.push_back(MakeEvent(Event::Kind::kRedirectEnd));
    Flush();
    Finish();
  }

  // PoolUser:
  void OnPoolConnectionReady() override {
    if (phase_ == Phase::kConnecting)
      SendRequest();
  }

  void OnPoolConnectionHandedOver(
      std::shared_ptr<PooledConnection> connection) override {
    if (phase_ != Phase::kConnecting || !conn_) {
      ConnectionPoolImpl::Get()->Release(std::move(connection), true);
      return;
    }
    // The connection this request waited for stays with the pool.
    conn_ = std::move(connection);
    SendRequest();
  }

  void OnPoolBadConnectionHint(const std::string& host,
                               const std::string& ip,
                               int32_t code,
                               int32_t detail) override {
    Event event(Event::Kind::kBadHint);
    event.host = host;
    event.ip = ip;
    event.connect_error = code;
    event.detail = detail;
    pending_.push_back(std::move(event));
    Flush();
  }

  void OnPoolDataSent(size_t) override {
    // The server may stay silent while a large body goes out; the read
    // time-out counts from the last progress.
    if (phase_ == Phase::kWaiting) {
      sent_ms_ = util::time::GetTickTimestampMsec();
      ArmReadTimer();
    }
  }

  void OnPoolDataReceived(const char* data, int32_t length) override {
    if (phase_ != Phase::kWaiting && phase_ != Phase::kReceiving)
      return;
    if (phase_ == Phase::kWaiting) {
      phase_ = Phase::kReceiving;
      statistics_.first_byte_cost_ms =
          static_cast<uint64_t>(util::time::GetTickTimestampMsec() - sent_ms_);
    }
    ArmReadTimer();
    const int32_t error = reader_->Feed(data, static_cast<size_t>(length));
    if (error) {
      Fail(kHttpBadResponse, 0, error);
      return;
    }
    if (reader_->IsDone())
      Complete();
    else
      Flush();
  }

  void OnPoolRequestFinish() override {
    if (phase_ != Phase::kWaiting && phase_ != Phase::kReceiving)
      return;
    if (reader_->FeedEnd() != 0 || !reader_->IsDone()) {
      Fail(kHttpConnectionBroken, 0, 0);
      return;
    }
    Complete();
  }

  void OnPoolDisconnected(int32_t code, int32_t detail) override {
    if (phase_ == Phase::kConnecting) {
      Fail(code == kConnectionTimeout ? kHttpTimeout : kHttpNetworkError, code,
           detail);
      return;
    }
    if (phase_ != Phase::kWaiting && phase_ != Phase::kReceiving)
      return;
    // A kept-alive connection may have been closed by the server just as the
    // request went out; one more try on a new connection. Over TCP that close
    // comes before the server read the request. A kept HTTP/3 connection
    // also ends when its path died, and the dead half may be the way back:
    // the server may have the request already, so only a method that bears
    // being sent twice is sent again.
    if (reader_->bytes_received() == 0 && conn_->reused() && retries_ == 0 &&
        (!conn_->UsesHttp3() || IsIdempotent(method_))) {
      KLOG(6) << "kept-alive connection to " << url_.host
              << " ended before the response, trying a new one";
      ++retries_;
      ConnectionPoolImpl::Get()->Discard(std::move(conn_));
      conn_.reset();
      reader_.reset();
      Begin();
      return;
    }
    // A body without a length ends with the connection only when that end is
    // orderly: the peer's close of a TCP connection. Over HTTP/3 it ends with
    // its stream (OnPoolRequestFinish), so any end of the connection cuts it
    // short, as does an error or reset on TCP.
    if (!conn_->UsesHttp3() && IsOrderlyEnd(code, detail) &&
        reader_->FeedEnd() == 0 && reader_->IsDone()) {
      Complete();
      return;
    }
    Fail(kHttpConnectionBroken, code, detail);
  }

  // ResponseReader::Sink:
  void OnResponseHeader(int32_t status, HttpHeaders fields) override {
    status_ = status;
    response_headers_ = std::move(fields);
    if (url_.https)
      ReportAltService(effective_host_, HeaderOf(response_headers_, "Alt-Svc"));
    // A request that follows no redirect takes one as any other response.
    redirect_ = request_->GetRedirectPolicy() != RedirectPolicy::kNever &&
                IsRedirectStatus(status) &&
                !HeaderOf(response_headers_, "Location").empty();
    if (redirect_)
      return;
    Event event = MakeEvent(Event::Kind::kHeaders);
    // Only a redirect reads the fields again.
    event.headers = std::move(response_headers_);
    response_headers_.clear();
    pending_.push_back(std::move(event));
    head_posted_ = true;
  }

  void OnResponseBody(const char* data, size_t length) override {
    if (length == 0)
      return;
    // As bytes of the buffer's own type, so that the insert is one block
    // copy rather than a conversion of each byte.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (redirect_) {
      if (!redirect_body_)
        redirect_body_ = std::make_shared<std::vector<uint8_t>>();
      redirect_body_->insert(redirect_body_->end(), bytes, bytes + length);
      return;
    }
    if (pending_.empty() || pending_.back().kind != Event::Kind::kBody) {
      Event event(Event::Kind::kBody);
      event.body = std::make_shared<std::vector<uint8_t>>();
      pending_.push_back(std::move(event));
    }
    ByteBuffer& body = pending_.back().body;
    body->insert(body->end(), bytes, bytes + length);
  }

 private:
  enum class Phase {
    kIdle,
    kConnecting,
    kWaiting,
    kReceiving,
    kRedirectWait,
    kDone
  };

  void Begin() {
    effective_host_ = InterceptHost(url_.host);
    target_ = url_;
    target_.host = effective_host_;
    PoolRequest request;
    request.https = url_.https;
    request.host = effective_host_;
    request.port = url_.port;
    request.url = target_.ToString();
    request.path = url_.path;
    request.connect_timeout = request_->GetConnectTimeout();
    request.resolver = core_->resolver;
    // A retry races TCP at once (race_hint): the UDP path of the connection
    // that failed may be dead, so it is not taken directly again.
    request.http3_direct = request_->IsHttp3Direct() && retries_ == 0;
    request.race_hint = retries_;
    request.fresh = retries_ > 0;
    request.site = site_;
    KLOG(7) << "request " << GetMethodData(method_) << " "
            << (url_.https ? "https://" : "http://") << effective_host_
            << url_.path;
    phase_ = Phase::kConnecting;
    conn_ = ConnectionPoolImpl::Get()->Acquire(request, weak_from_this());
    if (conn_->IsConnected())
      SendRequest();
  }

  void SendRequest() {
    HttpConnectionProperties* properties = conn_->request_properties();
    properties->url = target_.ToString();
    properties->path = url_.path;
    properties->method = method_;
    properties->headers = headers_;
    if (!request_->IsKeepAlive())
      properties->headers.emplace_back("Connection", "close");
    reader_ = std::make_unique<ResponseReader>(this, request_->GetMaxBodySize(),
                                               method_ == HttpMethod::kHead);
    phase_ = Phase::kWaiting;
    sent_ms_ = util::time::GetTickTimestampMsec();
    conn_->SendRequest(body_);
    statistics_ = conn_->statistics();
    statistics_.reused = conn_->reused();
    if (statistics_.reused) {
      statistics_.dns_cost_ms = 0;
      statistics_.connect_cost_ms = 0;
      statistics_.tls_cost_ms = 0;
    }
    use_http3_ = conn_->UsesHttp3();
    ArmReadTimer();
    ApplyOwnerPause();
  }

  void Complete() {
    CancelTimers();
    // The next user of the connection reads from the start.
    if (owner_paused_) {
      owner_paused_ = false;
      if (conn_ && !reading_paused_)
        conn_->SetReceivePaused(false);
    }
    ResumeReading();
    const bool reusable = reader_->CanReuseConnection(conn_->UsesHttp3()) &&
                          request_->IsKeepAlive();
    ConnectionPoolImpl::Get()->Release(std::move(conn_), reusable);
    conn_.reset();
    if (redirect_) {
      phase_ = Phase::kRedirectWait;
      Event event = MakeEvent(Event::Kind::kRedirect);
      event.headers = response_headers_;
      event.body = std::move(redirect_body_);
      pending_.push_back(std::move(event));
      // The total time-out keeps running while the delegate decides.
      Flush();
      return;
    }
    // The strategy hears first: a delegate may ask it right after OnComplete.
    ReportResult(status_);
    if (head_posted_) {
      // The response the delegate holds has its URL, host and statistics.
      Event event(Event::Kind::kComplete);
      event.status = status_;
      pending_.push_back(std::move(event));
    } else {
      pending_.push_back(MakeEvent(Event::Kind::kComplete));
    }
    Flush();
    Finish();
  }

  void Fail(int32_t status, int32_t connect_error, int32_t detail) {
    if (phase_ == Phase::kDone)
      return;
    CancelTimers();
    if (conn_) {
      statistics_ = MergeStatistics();
      ConnectionPoolImpl::Get()->Discard(std::move(conn_));
      conn_.reset();
    }
    // Events not delivered yet belong to a response that is now void, save
    // for bad-connection hints.
    std::erase_if(pending_, [](const Event& event) {
      return event.kind != Event::Kind::kBadHint;
    });
    Event event = MakeEvent(Event::Kind::kComplete);
    event.status = status;
    event.connect_error = connect_error;
    event.detail = detail;
    pending_.push_back(std::move(event));
    ReportResult(status);
    Flush();
    Finish();
  }

  Connection::Statistics MergeStatistics() const {
    if (phase_ != Phase::kConnecting)
      return statistics_;
    return conn_->statistics();
  }

  void Finish() {
    phase_ = Phase::kDone;
    CancelTimers();
    if (total_task_) {
      if (auto looper = site_->looper())
        looper->CancelTask(total_task_);
      total_task_ = 0;
    }
    site_->running.erase(this);  // may destroy this exchange: nothing after it
  }

  void ReportResult(int32_t status) {
    if (!url_.https)
      return;
    if (auto strategy = HttpConnectionStrategy::GetInstance())
      strategy->OnRequestResult(effective_host_, use_http3_, status);
  }

  // Progress only moves the deadline; the one timer task of the exchange
  // looks at it when it fires and waits again for what is left, so that data
  // events neither cancel nor post tasks.
  void ArmReadTimer() {
    // A server cannot be late with data that nobody reads.
    if (owner_paused_) {
      CancelTimers();
      return;
    }
    read_deadline_ = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(request_->GetReadTimeout());
    if (!read_task_)
      ScheduleReadCheck(request_->GetReadTimeout());
  }

  void ScheduleReadCheck(uint64_t delay_ms) {
    std::shared_ptr<threading::Looper> looper = site_->looper();
    if (!looper)
      return;
    read_task_ = looper->PostTask(
        FROM_HERE,
        [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self)
            return;
          self->read_task_ = 0;
          const auto left =
              self->read_deadline_ - std::chrono::steady_clock::now();
          if (left > std::chrono::steady_clock::duration::zero()) {
            self->ScheduleReadCheck(static_cast<uint64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            return;
          }
          KLOG(4) << "no response data from " << self->url_.host << " in time";
          self->Fail(kHttpTimeout, 0, 0);
        },
        delay_ms);
  }

  void CancelTimers() {
    if (read_task_) {
      if (auto looper = site_->looper())
        looper->CancelTask(read_task_);
      read_task_ = 0;
    }
  }

  void RemoveHeader(const char* name) {
    std::erase_if(headers_, [name](const auto& field) {
      return strcasecmp(field.first.c_str(), name) == 0;
    });
  }

  Event MakeEvent(Event::Kind kind) const {
    Event event(kind);
    event.status = status_;
    event.url = url_.ToString();
    event.host = url_.host;
    event.statistics = statistics_;
    event.use_http3 = use_http3_;
    event.redirects = redirects_;
    return event;
  }

  void Flush() {
    if (pending_.empty())
      return;
    size_t bytes = 0;
    for (const Event& event : pending_) {
      if (event.kind == Event::Kind::kBody && event.body)
        bytes += event.body->size();
    }
    // Counted before the post, so that the delivery never counts below 0.
    const size_t in_flight = delivery_->in_flight.fetch_add(bytes) + bytes;
    if (std::shared_ptr<threading::Looper> looper = core_->looper.lock()) {
      looper->PostTask(FROM_HERE,
                       [delivery = delivery_, events = std::move(pending_),
                        bytes]() mutable {
                         delivery->Run(events);
                         delivery->Consumed(bytes);
                       });
    } else {
      delivery_->in_flight.fetch_sub(bytes);
    }
    pending_.clear();
    if (in_flight > MaxBytesInFlight())
      PauseReading();
  }

  void PauseReading() {
    if (!conn_ || reading_paused_)
      return;
    delivery_->reading_paused.store(true);
    // The delivery may have caught up between the count and the flag.
    if (delivery_->in_flight.load() <= MaxBytesInFlight() &&
        delivery_->reading_paused.exchange(false))
      return;
    reading_paused_ = true;
    conn_->SetReceivePaused(true);
  }

 public:
  // The delivery caught up with what was posted.
  void ResumeReading() {
    if (!reading_paused_)
      return;
    reading_paused_ = false;
    if (conn_ && !owner_paused_)
      conn_->SetReceivePaused(false);
  }

  // Follows the client's SetReadingPaused; on the site's looper.
  void ApplyOwnerPause() {
    const bool paused = core_->reading_paused.load();
    if (!conn_ || paused == owner_paused_ ||
        (phase_ != Phase::kWaiting && phase_ != Phase::kReceiving))
      return;
    owner_paused_ = paused;
    if (!reading_paused_)
      conn_->SetReceivePaused(paused);
    if (paused) {
      CancelTimers();
    } else {
      ArmReadTimer();
    }
  }

 private:
  const std::shared_ptr<ClientCore> core_;
  const std::shared_ptr<PoolSite> site_;
  const std::unique_ptr<HttpRequest> request_;
  std::shared_ptr<Delivery> delivery_;
  HttpUrl url_;
  HttpUrl target_;  // url_ with the host the interceptor chose
  std::string effective_host_;
  HttpMethod method_;
  HttpHeaders headers_;
  ByteBuffer body_;
  Phase phase_ = Phase::kIdle;
  std::shared_ptr<PooledConnection> conn_;
  std::unique_ptr<ResponseReader> reader_;
  std::vector<Event> pending_;
  int32_t status_ = 0;
  HttpHeaders response_headers_;
  // The final response's status and fields are on their way to the delegate.
  bool head_posted_ = false;
  bool redirect_ = false;
  ByteBuffer redirect_body_;
  int32_t redirects_ = 0;
  int32_t retries_ = 0;
  int64_t sent_ms_ = 0;
  Connection::Statistics statistics_;
  bool use_http3_ = false;
  uint64_t read_task_ = 0;
  std::chrono::steady_clock::time_point read_deadline_;
  uint64_t total_task_ = 0;
  bool reading_paused_ = false;
  bool owner_paused_ = false;
};

void Delivery::Consumed(size_t bytes) {
  if (bytes == 0)
    return;
  const size_t left = in_flight.fetch_sub(bytes) - bytes;
  if (left <= MaxBytesInFlight() && reading_paused.exchange(false)) {
    PostToSite(*core->site, [weak = exchange] {
      if (auto exchange = weak.lock())
        exchange->ResumeReading();
    });
  }
}

void Delivery::Run(std::vector<Event>& events) {
  std::lock_guard<std::recursive_mutex> lock(core->mutex);
  for (Event& event : events) {
    if (finished || core->generation.load() != generation)
      return;
    HttpClient::Delegate* delegate = core->delegate;
    HttpClient* client = core->client;
    switch (event.kind) {
      case Event::Kind::kBadHint:
        delegate->OnBadConnectionHint(event.host, event.ip, event.connect_error,
                                      event.detail);
        break;
      case Event::Kind::kHeaders:
        HttpResponse::Internal::SetHead(
            response, event.status, std::move(event.headers), event.url,
            event.host, event.statistics, event.use_http3, event.redirects);
        delegate->OnResponseHeaders(client, &response);
        break;
      case Event::Kind::kBody:
        HttpResponse::Internal::AddBody(response, std::move(event.body));
        delegate->OnResponse(client, &response);
        break;
      case Event::Kind::kComplete:
        if (event.status < 0 || response.GetStatusCode() == 0) {
          // A failure replaces whatever the response held.
          HttpResponse::Internal::Reset(response);
          HttpResponse::Internal::SetHead(response, event.status, {}, event.url,
                                          event.host, event.statistics,
                                          event.use_http3, event.redirects);
        }
        HttpResponse::Internal::SetCodes(response, event.status,
                                         event.connect_error, event.detail);
        finished = true;
        delegate->OnComplete(client, &response);
        break;
      case Event::Kind::kRedirect: {
        HttpResponse::Internal::SetHead(
            response, event.status, std::move(event.headers), event.url,
            event.host, event.statistics, event.use_http3, event.redirects);
        if (event.body)
          HttpResponse::Internal::AddBody(response, event.body);
        const bool follow = delegate->OnRedirects(client, &response);
        if (core->generation.load() != generation)
          return;
        if (follow) {
          HttpResponse::Internal::Reset(response);
          HttpResponse::Internal::SetCodes(response, 0, 0, 0);
          PostToSite(*core->site, [weak = exchange] {
            if (auto exchange = weak.lock())
              exchange->FollowRedirect();
          });
          break;
        }
        // Not followed: the redirect is the final response, delivered once
        // the exchange has ended and told the strategy.
        PostToSite(*core->site, [weak = exchange] {
          if (auto exchange = weak.lock())
            exchange->FinishRedirect();
        });
        break;
      }
      case Event::Kind::kRedirectEnd:
        delegate->OnResponseHeaders(client, &response);
        if (core->generation.load() != generation)
          return;
        if (response.GetBodySize() > 0) {
          delegate->OnResponse(client, &response);
          if (core->generation.load() != generation)
            return;
        }
        finished = true;
        delegate->OnComplete(client, &response);
        break;
    }
  }
}

class HttpClientImpl final : public HttpClient {
 public:
  HttpClientImpl(std::shared_ptr<ClientCore> core,
                 std::shared_ptr<threading::Looper> looper)
      : core_(std::move(core)), looper_(std::move(looper)) {}

  ~HttpClientImpl() override {
    Cancel();
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    core_->client = nullptr;
  }

  bool Execute(std::unique_ptr<HttpRequest> request) override {
    if (!request || !request->IsValid()) {
      KLOG(1) << "invalid request refused";
      return false;
    }
    std::optional<HttpUrl> url = ParseHttpUrl(request->GetUrl());
    if (!url)
      return false;
    if (!url->https && request->IsHttpsOnly()) {
      KLOG(3) << "plain HTTP refused for an HTTPS-only request to "
              << url->host;
      return false;
    }
    auto exchange = std::make_shared<Exchange>(
        core_, std::move(request), std::move(*url), core_->generation.load());
    {
      std::lock_guard<std::mutex> lock(core_->exchanges_mutex);
      std::erase_if(core_->exchanges, [](const std::weak_ptr<Exchange>& e) {
        return e.expired();
      });
      core_->exchanges.push_back(exchange);
    }
    // On the site's looper (a delegate's next request) it starts in place:
    // no delegate call can come from Start itself.
    std::shared_ptr<threading::Looper> looper = core_->site->looper();
    if (looper && looper->IsCurrent()) {
      exchange->Start();
      return true;
    }
    PostToSite(*core_->site, [exchange] { exchange->Start(); });
    return true;
  }

  void SetReadingPaused(bool paused) override {
    if (core_->reading_paused.exchange(paused) == paused)
      return;
    std::vector<std::weak_ptr<Exchange>> exchanges;
    {
      std::lock_guard<std::mutex> lock(core_->exchanges_mutex);
      exchanges = core_->exchanges;
    }
    // Each exchange reads the flag when the task runs, so that a quick pause
    // and resume end in the state asked last.
    PostToSite(*core_->site, [exchanges = std::move(exchanges)] {
      for (const auto& weak : exchanges) {
        if (auto exchange = weak.lock())
          exchange->ApplyOwnerPause();
      }
    });
  }

  void Cancel() override {
    // Moved on before waiting: the delivery that gets the lock when a running
    // call ends (often before this thread does) finds it and stops.
    ++core_->generation;
    {
      // Returns once no call is running.
      std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    }
    std::vector<std::weak_ptr<Exchange>> exchanges;
    {
      std::lock_guard<std::mutex> lock(core_->exchanges_mutex);
      exchanges.swap(core_->exchanges);
    }
    if (exchanges.empty())
      return;
    PostToSite(*core_->site, [exchanges = std::move(exchanges)] {
      for (const auto& weak : exchanges) {
        if (auto exchange = weak.lock())
          exchange->Abort();
      }
    });
  }

 private:
  const std::shared_ptr<ClientCore> core_;
  const std::shared_ptr<threading::Looper> looper_;  // see ClientCore::looper
};

}  // namespace

size_t SetMaxBytesInFlightForBench(size_t bytes) {
  return g_max_bytes_in_flight.exchange(bytes);
}

}  // namespace internal

std::unique_ptr<HttpClient> CreateHttpClient(
    std::shared_ptr<threading::Looper> looper,
    HttpClient::Delegate* delegate,
    std::shared_ptr<DnsResolver> resolver) {
  return CreateHttpClientWithHostResolver(
      std::move(looper), delegate,
      resolver ? CreateHostResolver(std::move(resolver)) : nullptr);
}

std::unique_ptr<HttpClient> CreateHttpClientWithHostResolver(
    std::shared_ptr<threading::Looper> looper,
    HttpClient::Delegate* delegate,
    std::shared_ptr<HostResolver> resolver) {
  if (!looper)
    looper = threading::LooperThread::IOLooper();
  if (!looper || !delegate)
    return nullptr;
  auto core = std::make_shared<internal::ClientCore>();
  core->looper = looper;
  core->delegate = delegate;
  core->resolver = std::move(resolver);
  core->site = internal::ConnectionPoolImpl::Get()->SiteFor(looper);
  auto client =
      std::make_unique<internal::HttpClientImpl>(core, std::move(looper));
  core->client = client.get();
  return client;
}

}  // namespace base::net
