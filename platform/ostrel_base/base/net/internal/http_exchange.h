// What the HTTP client's two sides share: a request's exchange on its
// site's looper (connection, response parsing, redirects, time-outs; in
// http_exchange.cc) and the client with its delivery to the delegate on
// the client's looper (http_client.cc). Exchange lives on its site's
// looper; Delivery on the client's.
#pragma once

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
#include "base/net/internal/http_pool.h"
#include "base/net/internal/http_response_internal.h"
#include "base/net/internal/http_url.h"
#include "base/net/internal/net_threads.h"
#include "base/net/internal/response_reader.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "util/time/time_util.h"

namespace base::net {
namespace internal {

// Body bytes of one request posted to the client's looper and not
// delivered yet, above which the connection stops reading.
size_t MaxBytesInFlight();
// Only the benchmarks (http_client_bench.h) change that bound, to compare
// a setting with its alternative in one run.
class HttpFlowBound {
 private:
  friend class HttpClientBenchPeer;
  // Returns the previous bound.
  static size_t SetMaxBytesInFlight(size_t bytes);
};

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
void PostToSite(const PoolSite& site, OnceClosure task);

class Exchange final : public PoolUser,
                       public ResponseReader::Sink,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ClientCore> core,
           std::unique_ptr<HttpRequest> request,
           HttpUrl url,
           uint64_t generation);

  void Start();

  void Abort();

  void FollowRedirect();

  bool RedirectTurnsIntoGet() const;

  static bool SameOrigin(const HttpUrl& a, const HttpUrl& b);

  int32_t RedirectRefusal(const HttpUrl& next) const;

  void FinishRedirect();

  // PoolUser:
  void OnPoolConnectionReady() override;

  void OnPoolConnectionHandedOver(
      std::shared_ptr<PooledConnection> connection) override;

  void OnPoolBadConnectionHint(const std::string& host,
                               const std::string& ip,
                               int32_t code,
                               int32_t detail) override;

  void OnPoolDataSent(size_t) override;

  void OnPoolDataReceived(const char* data, int32_t length) override;

  void OnPoolRequestFinish() override;

  void OnPoolDisconnected(int32_t code, int32_t detail) override;

  // ResponseReader::Sink:
  void OnResponseHeader(int32_t status, HttpHeaders fields) override;

  void OnResponseBody(const char* data, size_t length) override;

 private:
  enum class Phase {
    kIdle,
    kConnecting,
    kWaiting,
    kReceiving,
    kRedirectWait,
    kDone
  };

  void Begin();

  void SendRequest();

  void Complete();

  void Fail(int32_t status, int32_t connect_error, int32_t detail);

  Connection::Statistics MergeStatistics() const;

  void Finish();

  void ReportResult(int32_t status);

  void ArmReadTimer();

  void ScheduleReadCheck(uint64_t delay_ms);

  void CancelTimers();

  void RemoveHeader(const char* name);

  Event MakeEvent(Event::Kind kind) const;

  void Flush();

  void PauseReading();

 public:
  void ResumeReading();

  void ApplyOwnerPause();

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

}  // namespace internal
}  // namespace base::net
