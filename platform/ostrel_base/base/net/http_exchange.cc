// A request's exchange with the server, on its site's looper: the pooled
// connection, the response read from it, redirects, retries and the
// time-outs, and the events posted to the client's looper for the delegate.
#include "base/net/internal/http_exchange.h"

namespace base::net {
namespace internal {
namespace {

constexpr int32_t kMaxRedirects = 10;
constexpr int64_t kDefaultAltSvcMaxAge = 86400;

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

}  // namespace

Exchange::Exchange(std::shared_ptr<ClientCore> core,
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
void Exchange::Start() {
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
                self->phase_ == Phase::kConnecting ? kConnectionTimeout : 0, 0);
          }
        },
        request_->GetTimeout());
  }
  Begin();
}

void Exchange::Abort() {
  if (phase_ == Phase::kDone)
    return;
  if (conn_) {
    ConnectionPoolImpl::Get()->Discard(std::move(conn_));
    conn_.reset();
  }
  Finish();
}

void Exchange::FollowRedirect() {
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
bool Exchange::RedirectTurnsIntoGet() const {
  return (status_ == 303 && method_ != HttpMethod::kHead) ||
         ((status_ == 301 || status_ == 302) && method_ == HttpMethod::kPost);
}

bool Exchange::SameOrigin(const HttpUrl& a, const HttpUrl& b) {
  return a.https == b.https && a.host == b.host && a.port == b.port;
}

// Why the redirect to `next` may not be followed (a HttpFailureDetail), 0
// when it may. Plain HTTP is refused to an HTTPS-only request. By the
// request's RedirectPolicy, within the origin anything goes; out of it
// only a kAnyOriginWithoutHeaders request, and only as a GET or HEAD: a
// body (a 307 or 308 of an upload) was meant for the origin it was sent
// to, and so is any other method's effect.
int32_t Exchange::RedirectRefusal(const HttpUrl& next) const {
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
void Exchange::FinishRedirect() {
  if (phase_ != Phase::kRedirectWait)
    return;
  ReportResult(status_);
  pending_.push_back(MakeEvent(Event::Kind::kRedirectEnd));
  Flush();
  Finish();
}

// PoolUser:
void Exchange::OnPoolConnectionReady() {
  if (phase_ == Phase::kConnecting)
    SendRequest();
}

void Exchange::OnPoolConnectionHandedOver(
    std::shared_ptr<PooledConnection> connection) {
  if (phase_ != Phase::kConnecting || !conn_) {
    ConnectionPoolImpl::Get()->Release(std::move(connection), true);
    return;
  }
  // The connection this request waited for stays with the pool.
  conn_ = std::move(connection);
  SendRequest();
}

void Exchange::OnPoolBadConnectionHint(const std::string& host,
                                       const std::string& ip,
                                       int32_t code,
                                       int32_t detail) {
  Event event(Event::Kind::kBadHint);
  event.host = host;
  event.ip = ip;
  event.connect_error = code;
  event.detail = detail;
  pending_.push_back(std::move(event));
  Flush();
}

void Exchange::OnPoolDataSent(size_t) {
  // The server may stay silent while a large body goes out; the read
  // time-out counts from the last progress.
  if (phase_ == Phase::kWaiting) {
    sent_ms_ = util::time::GetTickTimestampMsec();
    ArmReadTimer();
  }
}

void Exchange::OnPoolDataReceived(const char* data, int32_t length) {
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

void Exchange::OnPoolRequestFinish() {
  if (phase_ != Phase::kWaiting && phase_ != Phase::kReceiving)
    return;
  if (reader_->FeedEnd() != 0 || !reader_->IsDone()) {
    Fail(kHttpConnectionBroken, 0, 0);
    return;
  }
  Complete();
}

void Exchange::OnPoolDisconnected(int32_t code, int32_t detail) {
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
void Exchange::OnResponseHeader(int32_t status, HttpHeaders fields) {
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

void Exchange::OnResponseBody(const char* data, size_t length) {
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

void Exchange::Begin() {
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

void Exchange::SendRequest() {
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

void Exchange::Complete() {
  CancelTimers();
  // The next user of the connection reads from the start.
  if (owner_paused_) {
    owner_paused_ = false;
    if (conn_ && !reading_paused_)
      conn_->SetReceivePaused(false);
  }
  ResumeReading();
  // An answer that came before the whole body went out leaves the rest of
  // the body queued on the connection; a server that answers early reads no
  // more of it, so a next request there would wait behind it for good.
  const bool body_unsent = !conn_->UsesHttp3() && !conn_->RequestSent();
  if (body_unsent) {
    KLOG(4) << "answer from " << url_.host
            << " before the whole request was sent; not reusing the "
               "connection";
  }
  const bool reusable = reader_->CanReuseConnection(conn_->UsesHttp3()) &&
                        request_->IsKeepAlive() && !body_unsent;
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

void Exchange::Fail(int32_t status, int32_t connect_error, int32_t detail) {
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

Connection::Statistics Exchange::MergeStatistics() const {
  if (phase_ != Phase::kConnecting)
    return statistics_;
  return conn_->statistics();
}

void Exchange::Finish() {
  phase_ = Phase::kDone;
  CancelTimers();
  if (total_task_) {
    if (auto looper = site_->looper())
      looper->CancelTask(total_task_);
    total_task_ = 0;
  }
  site_->running.erase(this);  // may destroy this exchange: nothing after it
}

void Exchange::ReportResult(int32_t status) {
  if (!url_.https)
    return;
  if (auto strategy = HttpConnectionStrategy::GetInstance())
    strategy->OnRequestResult(effective_host_, use_http3_, status);
}

// Progress only moves the deadline; the one timer task of the exchange
// looks at it when it fires and waits again for what is left, so that data
// events neither cancel nor post tasks.
void Exchange::ArmReadTimer() {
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

void Exchange::ScheduleReadCheck(uint64_t delay_ms) {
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

void Exchange::CancelTimers() {
  if (read_task_) {
    if (auto looper = site_->looper())
      looper->CancelTask(read_task_);
    read_task_ = 0;
  }
}

void Exchange::RemoveHeader(const char* name) {
  std::erase_if(headers_, [name](const auto& field) {
    return strcasecmp(field.first.c_str(), name) == 0;
  });
}

Event Exchange::MakeEvent(Event::Kind kind) const {
  Event event(kind);
  event.status = status_;
  event.url = url_.ToString();
  event.host = url_.host;
  event.statistics = statistics_;
  event.use_http3 = use_http3_;
  event.redirects = redirects_;
  return event;
}

void Exchange::Flush() {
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
    looper->PostTask(
        FROM_HERE,
        [delivery = delivery_, events = std::move(pending_), bytes]() mutable {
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

void Exchange::PauseReading() {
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

// The delivery caught up with what was posted.
void Exchange::ResumeReading() {
  if (!reading_paused_)
    return;
  reading_paused_ = false;
  if (conn_ && !owner_paused_)
    conn_->SetReceivePaused(false);
}

// Follows the client's SetReadingPaused; on the site's looper.
void Exchange::ApplyOwnerPause() {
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

}  // namespace internal
}  // namespace base::net
