// The connection pool's side that the HTTP client uses. Connections and the
// requests that use them live on a site (PoolSite): everything of a site runs
// on its looper, whose thread serves the sockets too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/net/http_connection_pool.h"
#include "base/net/internal/connection_driver.h"
#include "base/net/net_connection.h"

namespace base::net {
class HostResolver;
}

namespace base::threading {
class Looper;
}

namespace base::net::internal {

struct HttpUrl;
struct PoolState;

// Where pooled connections and the requests using them live. The pool's own
// looper is one site (for clients whose looper runs where its owner calls
// Run); a client's looper with a thread of its own is a site of its own, so
// that its requests go from socket to delegate without changing threads.
// Connections are pooled per site. Made on any thread; used on its looper.
class PoolSite {
 public:
  PoolSite(std::weak_ptr<threading::Looper> looper, bool pool_site);
  ~PoolSite();
  PoolSite(const PoolSite&) = delete;
  PoolSite& operator=(const PoolSite&) = delete;

  // The site's looper; null once a client's looper has gone.
  std::shared_ptr<threading::Looper> looper() const;

  // The requests running here, each kept alive until it ends (the HTTP
  // client's exchanges).
  std::unordered_map<void*, std::shared_ptr<void>> running;
  // The pool's bookkeeping of this site.
  const std::unique_ptr<PoolState> state;

 private:
  const std::weak_ptr<threading::Looper> looper_;
  const bool pool_site_;
};

// The exchange that waits for, or uses, a pooled connection.
class PoolUser {
 public:
  virtual ~PoolUser() = default;
  virtual void OnPoolConnectionReady() = 0;
  // A connected connection that another request released takes the place of
  // the one this user waited for (which the pool keeps when it connects).
  virtual void OnPoolConnectionHandedOver(
      std::shared_ptr<class PooledConnection> connection) = 0;
  virtual void OnPoolBadConnectionHint(const std::string& host,
                                       const std::string& ip,
                                       int32_t code,
                                       int32_t detail) = 0;
  virtual void OnPoolDataSent(size_t size) = 0;
  virtual void OnPoolDataReceived(const char* data, int32_t length) = 0;
  virtual void OnPoolRequestFinish() = 0;
  // Connecting failed, or the connection ended while in use.
  virtual void OnPoolDisconnected(int32_t code, int32_t detail) = 0;
};

// One connection of the pool: idle, or serving one PoolUser at a time.
class PooledConnection final : public ConnectionDriver {
 public:
  PooledConnection(std::shared_ptr<HttpConnectionProperties> properties,
                   std::shared_ptr<ConnectionBuilder> builder,
                   std::shared_ptr<HostResolver> resolver,
                   std::string key,
                   uint64_t epoch,
                   std::weak_ptr<PoolSite> site);
  ~PooledConnection() override;

  const std::string& key() const { return key_; }
  // The site it lives on; null once that has gone.
  std::shared_ptr<PoolSite> site() const { return site_.lock(); }
  uint64_t epoch() const { return epoch_; }
  // It served a request before the current one.
  bool reused() const { return served_ > 1; }
  // Runs over HTTP/3: each request has a stream of its own, whose end
  // (OnRequestFinish) may come after the response is complete.
  bool UsesHttp3() const;
  // The stream of the last request over HTTP/3 has not ended yet.
  bool stream_open() const { return stream_open_; }
  // Every byte of the last request has gone out. Not so when the server
  // answered before it read the whole body: the rest still waits to be
  // written, in front of anything a next request would send.
  bool RequestSent() const;
  // The properties the connection reads the request from (see
  // net_connection.h): those of the HttpConnection in use.
  HttpConnectionProperties* request_properties();

  void SetUser(std::weak_ptr<PoolUser> user);
  // The user that waits for this connection, taken away from it.
  std::shared_ptr<PoolUser> TakeUser();
  // Sends the request described by request_properties() with `body`.
  void SendRequest(std::shared_ptr<std::vector<uint8_t>> body);
  // See NetConnection::SetReceivePaused.
  void SetReceivePaused(bool paused);

  // Bookkeeping of the pool while the connection is idle.
  uint64_t idle_task = 0;
  // A request holds it (from Acquire to Release or Discard).
  bool acquired = false;

 protected:
  std::shared_ptr<NetConnection> MakeConnection(
      std::shared_ptr<NetConnectionProperties> properties,
      std::weak_ptr<NetConnection::Delegate> delegate) override;
  void OnDriverAttemptResult(const std::string& ip,
                             bool success,
                             uint64_t cost_ms) override;
  void OnDriverBadConnectionHint(const std::string& ip,
                                 int32_t code,
                                 int32_t detail) override;
  void OnDriverConnected() override;
  void OnDriverDataReceived(const char* data, int32_t length) override;
  void OnDriverDataSent(size_t size) override;
  void OnDriverRequestFinish() override;
  void OnDriverDisconnected(int32_t code, int32_t detail) override;

 private:
  std::shared_ptr<HttpConnectionProperties> properties_;
  std::shared_ptr<HttpConnection> http_connection_;
  const std::shared_ptr<HostResolver> resolver_;
  const std::string key_;
  const uint64_t epoch_;
  const std::weak_ptr<PoolSite> site_;
  std::weak_ptr<PoolUser> user_;
  int served_ = 0;
  bool stream_open_ = false;
  size_t sent_ = 0;  // of the last request
};

// What an exchange asks the pool for.
struct PoolRequest {
  bool https = false;
  std::string host;  // after the host interceptor
  int32_t port = 0;
  std::string url;  // the request's URL, for the builder's decision
  std::string path;
  uint64_t connect_timeout = 0;
  std::shared_ptr<HostResolver> resolver;
  bool http3_direct = false;
  int64_t race_hint = 0;
  // Never an idle connection (a retry after a reused one failed).
  bool fresh = false;
  // Where the request runs (the current looper's site).
  std::shared_ptr<PoolSite> site;
};

class ConnectionPoolImpl final : public HttpConnectionPool {
 public:
  static ConnectionPoolImpl* Get();

  // The site for the requests of a client whose delegate runs on `looper`:
  // that looper's own when it has a thread of its own, the pool's otherwise.
  // Any thread.
  std::shared_ptr<PoolSite> SiteFor(
      const std::shared_ptr<threading::Looper>& looper);

  // A connection for `request`: an idle one that is ready at once, or a new
  // one that reports OnPoolConnectionReady or OnPoolDisconnected to `user`.
  std::shared_ptr<PooledConnection> Acquire(const PoolRequest& request,
                                            std::weak_ptr<PoolUser> user);
  // Takes a connection back after a request; `reusable` when it may serve
  // another one.
  void Release(std::shared_ptr<PooledConnection> connection, bool reusable);
  // Closes a connection that its request gives up.
  void Discard(std::shared_ptr<PooledConnection> connection);
  // An idle connection ended or misbehaved.
  void Forget(PooledConnection* connection);
  // The stream of a released HTTP/3 connection ended: it may serve again.
  void StreamEnded(PooledConnection* connection);

  void InitConnectionBuilderCreator(
      std::shared_ptr<BuilderCreator> creator) override;
  void UpdatePoolEpoch() override;
  void ReleaseAll() override;
  size_t GetIdleConnectionCount() override;

  // See StopNetworkThreads.
  void Stop();

 private:
  ConnectionPoolImpl();

  std::shared_ptr<ConnectionBuilder> NewBuilder();
  // On the site's looper.
  void CloseIdle(PoolSite& site, bool only_old_epochs);
  // A client's looper stops: its site closes everything it holds.
  void DropSite(const std::shared_ptr<PoolSite>& site);
  // Every site whose looper runs (the pool's only when it runs).
  std::vector<std::shared_ptr<PoolSite>> LiveSites();
  // Counts `connection` as no longer held by a request.
  void Unhold(PoolState& state, PooledConnection& connection);
  // Forgets the counts of a key that has no connection left.
  void PruneUsage(PoolState& state, const std::string& key);
  // Gives `connection` to a request that waits for a new connection of the
  // same key; false when none waits.
  bool HandOver(PoolState& state,
                const std::shared_ptr<PooledConnection>& connection);
  // How many idle connections of `key` are kept.
  size_t IdleCap(const PoolState& state, const std::string& key) const;
  // Starts `connection`'s idle time-out on `site`'s looper.
  void StartIdleTimer(PoolSite& site,
                      const std::shared_ptr<PooledConnection>& connection);
  static void CancelIdleTimer(PoolSite& site, PooledConnection& connection);

  // The pool's own site, for clients whose looper has no thread of its own.
  const std::shared_ptr<PoolSite> pool_site_;
  std::mutex sites_mutex_;
  // The sites of clients' loopers, by looper, until each looper stops.
  std::unordered_map<const threading::Looper*, std::shared_ptr<PoolSite>>
      sites_;  // under sites_mutex_
  std::mutex creator_mutex_;
  std::shared_ptr<BuilderCreator> creator_;
  std::atomic<uint64_t> epoch_{1};
  std::atomic<size_t> idle_count_{0};
};

// The host the client contacts for `host` (see SetHostInterceptor).
std::string InterceptHost(const std::string& host);

}  // namespace base::net::internal
