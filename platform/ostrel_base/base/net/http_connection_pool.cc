#include "base/net/http_connection_pool.h"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/net/internal/http_pool.h"
#include "base/net/internal/http_url.h"
#include "base/net/internal/net_threads.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "base/threading/looper_internal.h"

namespace base::net {
namespace internal {
namespace {

// How long a connection waits idle for its next request. Per scheme, host
// and port, as many wait as requests were in flight at the peak, at least
// kMinIdlePerKey and never more than kMaxIdlePerKey.
constexpr uint64_t kIdleTimeoutMs = 60000;
constexpr size_t kMinIdlePerKey = 16;
constexpr size_t kMaxIdlePerKey = 64;
// Further addresses tried when a new connection fails.
constexpr int32_t kDefaultRetries = 2;

std::shared_mutex g_interceptor_mutex;
std::function<std::string(const std::string&)>* g_interceptor = nullptr;

}  // namespace

// ---- PooledConnection ------------------------------------------------------

PooledConnection::PooledConnection(
    std::shared_ptr<HttpConnectionProperties> properties,
    std::shared_ptr<ConnectionBuilder> builder,
    std::shared_ptr<HostResolver> resolver,
    std::string key,
    uint64_t epoch,
    std::weak_ptr<PoolSite> site)
    : ConnectionDriver(properties, std::move(builder), resolver),
      properties_(std::move(properties)),
      resolver_(resolver ? std::move(resolver) : GetDefaultHostResolver()),
      key_(std::move(key)),
      epoch_(epoch),
      site_(std::move(site)) {
  // A request's connect time-out is the time to get a connection at all.
  UseOneDeadline();
}

PooledConnection::~PooledConnection() = default;

bool PooledConnection::UsesHttp3() const {
  const HttpConnectionProperties* p =
      http_connection_ && http_connection_->properties()
          ? http_connection_->properties().get()
          : properties_.get();
  return p->http3_used;
}

HttpConnectionProperties* PooledConnection::request_properties() {
  if (http_connection_ && http_connection_->properties())
    return http_connection_->properties().get();
  return properties_.get();
}

void PooledConnection::SetUser(std::weak_ptr<PoolUser> user) {
  user_ = std::move(user);
}

std::shared_ptr<PoolUser> PooledConnection::TakeUser() {
  std::shared_ptr<PoolUser> user = user_.lock();
  user_.reset();
  return user;
}

void PooledConnection::SendRequest(std::shared_ptr<std::vector<uint8_t>> body) {
  ++served_;
  stream_open_ = UsesHttp3();
  sent_ = 0;
  Send(std::move(body));
}

bool PooledConnection::RequestSent() const {
  return !http_connection_ || sent_ >= http_connection_->last_request_bytes();
}

void PooledConnection::SetReceivePaused(bool paused) {
  if (connection())
    connection()->SetReceivePaused(paused);
}

std::shared_ptr<NetConnection> PooledConnection::MakeConnection(
    std::shared_ptr<NetConnectionProperties> properties,
    std::weak_ptr<NetConnection::Delegate> delegate) {
  static std::atomic<uint64_t> next_id{1};
  std::shared_ptr<NetConnection> connection =
      ConnectionDriver::MakeConnection(properties, std::move(delegate));
  if (!connection)
    return nullptr;
  http_connection_ = std::dynamic_pointer_cast<HttpConnection>(connection);
  if (!http_connection_)
    http_connection_ =
        std::make_shared<HttpConnection>(properties_, connection);
  http_connection_->SetConnectionId("http_" + std::to_string(next_id++));
  return http_connection_;
}

void PooledConnection::OnDriverAttemptResult(const std::string& ip,
                                             bool success,
                                             uint64_t cost_ms) {
  // Only addresses that came from a lookup have a ranking to inform.
  if (!IsIpLiteral(properties_->host))
    resolver_->MarkAddress(properties_->host, ip, success, cost_ms);
}

void PooledConnection::OnDriverBadConnectionHint(const std::string& ip,
                                                 int32_t code,
                                                 int32_t detail) {
  if (auto user = user_.lock())
    user->OnPoolBadConnectionHint(properties_->host, ip, code, detail);
}

void PooledConnection::OnDriverConnected() {
  if (auto user = user_.lock()) {
    user->OnPoolConnectionReady();
    return;
  }
  // Its request went away while it connected: keep it for the next one.
  ConnectionPoolImpl::Get()->Release(
      std::static_pointer_cast<PooledConnection>(shared_from_this()), true);
}

void PooledConnection::OnDriverDataReceived(const char* data, int32_t length) {
  if (auto user = user_.lock()) {
    user->OnPoolDataReceived(data, length);
    return;
  }
  KLOG(4) << "bytes on an idle connection to " << key_ << ", closing it";
  ConnectionPoolImpl::Get()->Forget(this);
}

void PooledConnection::OnDriverDataSent(size_t size) {
  sent_ += size;
  if (auto user = user_.lock())
    user->OnPoolDataSent(size);
}

void PooledConnection::OnDriverRequestFinish() {
  stream_open_ = false;
  if (auto user = user_.lock()) {
    user->OnPoolRequestFinish();
    return;
  }
  ConnectionPoolImpl::Get()->StreamEnded(this);
}

void PooledConnection::OnDriverDisconnected(int32_t code, int32_t detail) {
  if (auto user = user_.lock()) {
    user->OnPoolDisconnected(code, detail);
    return;
  }
  ConnectionPoolImpl::Get()->Forget(this);
}

// ---- PoolSite --------------------------------------------------------------

struct PoolState {
  std::unordered_map<std::string, std::deque<std::shared_ptr<PooledConnection>>>
      idle;
  // Per key: connections held by requests now and at the peak, and new
  // connections that a request waits for.
  struct Usage {
    size_t held = 0;
    size_t peak = 0;
    std::vector<std::weak_ptr<PooledConnection>> connecting;
  };
  std::unordered_map<std::string, Usage> usage;
  // Connections still connecting whose request took another one: kept here
  // until they join the idle ones or fail.
  std::unordered_map<PooledConnection*, std::shared_ptr<PooledConnection>>
      orphans;
  // HTTP/3 connections whose request is answered but whose stream has not
  // ended: the end, or stray bytes of that stream, would reach the next
  // request, so they serve again only once it has come.
  std::unordered_map<PooledConnection*, std::shared_ptr<PooledConnection>>
      draining;
};

PoolSite::PoolSite(std::weak_ptr<threading::Looper> looper, bool pool_site)
    : state(std::make_unique<PoolState>()),
      looper_(std::move(looper)),
      pool_site_(pool_site) {}

PoolSite::~PoolSite() = default;

std::shared_ptr<threading::Looper> PoolSite::looper() const {
  return pool_site_ ? PoolLooper() : looper_.lock();
}

// ---- ConnectionPoolImpl ----------------------------------------------------

ConnectionPoolImpl::ConnectionPoolImpl()
    : pool_site_(std::make_shared<PoolSite>(std::weak_ptr<threading::Looper>(),
                                            true)) {}

ConnectionPoolImpl* ConnectionPoolImpl::Get() {
  // Never destroyed: its connections may be touched by the pool's looper up
  // to the end of the process.
  static ConnectionPoolImpl* pool = new ConnectionPoolImpl();
  return pool;
}

std::shared_ptr<ConnectionBuilder> ConnectionPoolImpl::NewBuilder() {
  std::shared_ptr<BuilderCreator> creator;
  {
    std::lock_guard<std::mutex> lock(creator_mutex_);
    creator = creator_;
  }
  std::shared_ptr<ConnectionBuilder> builder =
      creator ? creator->CreateConnectionBuilder() : nullptr;
  return builder ? builder : GetDefaultConnectionBuilder();
}

std::shared_ptr<PoolSite> ConnectionPoolImpl::SiteFor(
    const std::shared_ptr<threading::Looper>& looper) {
  // A looper without a thread of its own may not run its io_context at all
  // times (its owner calls Run), and the pool's looper is the pool's site.
  if (!looper || !threading::internal::HasOwnThread(*looper) ||
      looper == PoolLooperIfRunning())
    return pool_site_;
  std::lock_guard<std::mutex> lock(sites_mutex_);
  auto it = sites_.find(looper.get());
  if (it != sites_.end())
    return it->second;
  auto site = std::make_shared<PoolSite>(looper, false);
  // The site's sockets must close on their io_context before it goes.
  const bool registered = threading::internal::RunAtShutdown(
      *looper, [this, weak = std::weak_ptr<PoolSite>(site)] {
        if (auto site = weak.lock())
          DropSite(site);
      });
  if (!registered)
    return pool_site_;
  sites_.emplace(looper.get(), site);
  return site;
}

void ConnectionPoolImpl::DropSite(const std::shared_ptr<PoolSite>& site) {
  {
    std::lock_guard<std::mutex> lock(sites_mutex_);
    for (auto it = sites_.begin(); it != sites_.end(); ++it) {
      if (it->second == site) {
        sites_.erase(it);
        break;
      }
    }
  }
  CloseIdle(*site, false);
  // Requests still running report nothing (their looper is going); their
  // connections close here, on the thread that serves them.
  std::unordered_map<void*, std::shared_ptr<void>> running;
  running.swap(site->running);
  running.clear();
  PoolState& state = *site->state;
  state.usage.clear();
}

std::vector<std::shared_ptr<PoolSite>> ConnectionPoolImpl::LiveSites() {
  std::vector<std::shared_ptr<PoolSite>> live;
  if (PoolLooperIfRunning())
    live.push_back(pool_site_);
  std::lock_guard<std::mutex> lock(sites_mutex_);
  for (const auto& [looper, site] : sites_)
    live.push_back(site);
  return live;
}

void ConnectionPoolImpl::StartIdleTimer(
    PoolSite& site,
    const std::shared_ptr<PooledConnection>& connection) {
  std::shared_ptr<threading::Looper> looper = site.looper();
  if (!looper)
    return;
  connection->idle_task = looper->PostTask(
      FROM_HERE,
      [weak = std::weak_ptr<PooledConnection>(connection)] {
        if (auto connection = weak.lock()) {
          connection->idle_task = 0;
          ConnectionPoolImpl::Get()->Forget(connection.get());
        }
      },
      kIdleTimeoutMs);
}

void ConnectionPoolImpl::CancelIdleTimer(PoolSite& site,
                                         PooledConnection& connection) {
  if (!connection.idle_task)
    return;
  if (std::shared_ptr<threading::Looper> looper = site.looper())
    looper->CancelTask(connection.idle_task);
  connection.idle_task = 0;
}

std::shared_ptr<PooledConnection> ConnectionPoolImpl::Acquire(
    const PoolRequest& request,
    std::weak_ptr<PoolUser> user) {
  PoolSite& site = *request.site;
  PoolState& state = *site.state;
  // An HTTP/3-direct request asks for a connection over QUIC, which an idle
  // one of the plain key need not be, so such requests have a key of their
  // own.
  std::string key = (request.https ? "https://" : "http://") + request.host +
                    ":" + std::to_string(request.port) +
                    (request.http3_direct ? "/h3" : "");
  const uint64_t epoch = epoch_.load();
  if (!request.fresh) {
    auto it = state.idle.find(key);
    while (it != state.idle.end() && !it->second.empty()) {
      std::shared_ptr<PooledConnection> connection =
          std::move(it->second.back());
      it->second.pop_back();
      --idle_count_;
      CancelIdleTimer(site, *connection);
      if (connection->epoch() == epoch && connection->IsConnected()) {
        connection->SetUser(std::move(user));
        connection->acquired = true;
        PoolState::Usage& usage = state.usage[connection->key()];
        usage.peak = std::max(usage.peak, ++usage.held);
        return connection;
      }
      connection->Close();
    }
  }
  if (!request.fresh) {
    // A connection on its way that nobody waits for any more comes sooner
    // than a new one.
    for (auto it = state.orphans.begin(); it != state.orphans.end(); ++it) {
      std::shared_ptr<PooledConnection> orphan = it->second;
      if (orphan->key() != key || orphan->epoch() != epoch)
        continue;
      state.orphans.erase(it);
      orphan->SetUser(std::move(user));
      orphan->acquired = true;
      PoolState::Usage& usage = state.usage[orphan->key()];
      usage.peak = std::max(usage.peak, ++usage.held);
      usage.connecting.push_back(orphan);
      return orphan;
    }
  }
  auto properties = std::make_shared<HttpConnectionProperties>();
  properties->host = request.host;
  properties->port = request.port;
  properties->auto_handshake = request.https;
  properties->max_retry_times = kDefaultRetries;
  properties->connect_timeout = request.connect_timeout;
  properties->dns_resolver = request.resolver;
  properties->url = request.url;
  properties->path = request.path;
  properties->is_https = request.https;
  properties->http3_direct = request.http3_direct;
  properties->race_hint = request.race_hint;
  // The site closes its connections before its looper goes.
  properties->serve_on_looper = true;
  auto connection = std::make_shared<PooledConnection>(
      properties, NewBuilder(), request.resolver, std::move(key), epoch,
      request.site);
  connection->SetUser(std::move(user));
  connection->acquired = true;
  PoolState::Usage& usage = state.usage[connection->key()];
  usage.peak = std::max(usage.peak, ++usage.held);
  std::erase_if(usage.connecting, [](const auto& weak) {
    auto waiting = weak.lock();
    return !waiting || waiting->IsConnected() || !waiting->acquired;
  });
  // A retry asks for a new connection on purpose: nothing is handed to it.
  if (!request.fresh)
    usage.connecting.push_back(connection);
  // Started from a task of its own, so that the user hears nothing before
  // Acquire has returned.
  if (std::shared_ptr<threading::Looper> looper = site.looper()) {
    looper->PostTask(FROM_HERE,
                     [weak = std::weak_ptr<PooledConnection>(connection)] {
                       if (auto connection = weak.lock())
                         connection->Start();
                     });
  }
  return connection;
}

void ConnectionPoolImpl::Unhold(PoolState& state,
                                PooledConnection& connection) {
  if (!connection.acquired)
    return;
  connection.acquired = false;
  auto it = state.usage.find(connection.key());
  if (it == state.usage.end())
    return;
  if (it->second.held > 0)
    --it->second.held;
}

void ConnectionPoolImpl::PruneUsage(PoolState& state, const std::string& key) {
  auto it = state.usage.find(key);
  if (it == state.usage.end())
    return;
  const PoolState::Usage& usage = it->second;
  // A key with nothing held, kept or awaited starts afresh next time.
  if (usage.held == 0 && !state.idle.count(key) &&
      std::none_of(usage.connecting.begin(), usage.connecting.end(),
                   [](const auto& weak) { return !weak.expired(); })) {
    state.usage.erase(it);
  }
}

size_t ConnectionPoolImpl::IdleCap(const PoolState& state,
                                   const std::string& key) const {
  auto it = state.usage.find(key);
  const size_t peak = it == state.usage.end() ? 0 : it->second.peak;
  return std::clamp(peak, kMinIdlePerKey, kMaxIdlePerKey);
}

bool ConnectionPoolImpl::HandOver(
    PoolState& state,
    const std::shared_ptr<PooledConnection>& connection) {
  auto it = state.usage.find(connection->key());
  if (it == state.usage.end())
    return false;
  auto& connecting = it->second.connecting;
  while (!connecting.empty()) {
    std::shared_ptr<PooledConnection> waiting = connecting.front().lock();
    connecting.erase(connecting.begin());
    if (!waiting || waiting->IsConnected() || !waiting->acquired)
      continue;
    std::shared_ptr<PoolUser> user = waiting->TakeUser();
    if (!user)
      continue;
    // The waiting connection goes on connecting and joins the idle ones
    // when it is up (OnDriverConnected without a user).
    Unhold(state, *waiting);
    state.orphans.emplace(waiting.get(), waiting);
    connection->SetUser(user);
    connection->acquired = true;
    ++it->second.held;
    user->OnPoolConnectionHandedOver(connection);
    return true;
  }
  return false;
}

void ConnectionPoolImpl::Discard(std::shared_ptr<PooledConnection> connection) {
  connection->SetUser({});
  connection->Close();
  if (std::shared_ptr<PoolSite> site = connection->site()) {
    Unhold(*site->state, *connection);
    PruneUsage(*site->state, connection->key());
  }
}

void ConnectionPoolImpl::Release(std::shared_ptr<PooledConnection> connection,
                                 bool reusable) {
  std::shared_ptr<PoolSite> site = connection->site();
  if (!site) {
    connection->Close();
    return;
  }
  PoolState& state = *site->state;
  Unhold(state, *connection);
  state.orphans.erase(connection.get());
  if (!reusable || connection->epoch() != epoch_.load() ||
      !connection->IsConnected()) {
    connection->Close();
    PruneUsage(state, connection->key());
    return;
  }
  connection->SetUser({});
  if (connection->UsesHttp3() && connection->stream_open()) {
    // Bounded like an idle connection: a stream that never ends is dropped.
    StartIdleTimer(*site, connection);
    state.draining.emplace(connection.get(), std::move(connection));
    return;
  }
  // A request that waits for a new connection takes this one at once.
  if (HandOver(state, connection))
    return;
  auto& list = state.idle[connection->key()];
  if (list.size() >= IdleCap(state, connection->key())) {
    std::shared_ptr<PooledConnection> oldest = std::move(list.front());
    list.pop_front();
    --idle_count_;
    CancelIdleTimer(*site, *oldest);
    oldest->Close();
  }
  StartIdleTimer(*site, connection);
  list.push_back(std::move(connection));
  ++idle_count_;
}

void ConnectionPoolImpl::StreamEnded(PooledConnection* connection) {
  std::shared_ptr<PoolSite> site = connection->site();
  if (!site)
    return;
  PoolState& state = *site->state;
  auto it = state.draining.find(connection);
  if (it == state.draining.end())
    return;
  std::shared_ptr<PooledConnection> keep = std::move(it->second);
  state.draining.erase(it);
  CancelIdleTimer(*site, *keep);
  Release(std::move(keep), true);
}

void ConnectionPoolImpl::Forget(PooledConnection* connection) {
  std::shared_ptr<PoolSite> site = connection->site();
  if (!site) {
    connection->Close();
    return;
  }
  PoolState& state = *site->state;
  for (auto* set : {&state.orphans, &state.draining}) {
    auto found = set->find(connection);
    if (found == set->end())
      continue;
    std::shared_ptr<PooledConnection> keep = std::move(found->second);
    set->erase(found);
    CancelIdleTimer(*site, *keep);
    keep->Close();
    PruneUsage(state, keep->key());
    return;
  }
  auto it = state.idle.find(connection->key());
  if (it == state.idle.end())
    return;
  auto& list = it->second;
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (entry->get() != connection)
      continue;
    std::shared_ptr<PooledConnection> keep = std::move(*entry);
    list.erase(entry);
    --idle_count_;
    CancelIdleTimer(*site, *keep);
    keep->Close();
    break;
  }
  if (list.empty()) {
    state.idle.erase(it);
    PruneUsage(state, connection->key());
  }
}

void ConnectionPoolImpl::CloseIdle(PoolSite& site, bool only_old_epochs) {
  PoolState& state = *site.state;
  const uint64_t epoch = epoch_.load();
  std::vector<std::shared_ptr<PooledConnection>> closing;
  for (auto it = state.idle.begin(); it != state.idle.end();) {
    auto& list = it->second;
    for (auto entry = list.begin(); entry != list.end();) {
      if (only_old_epochs && (*entry)->epoch() == epoch) {
        ++entry;
        continue;
      }
      closing.push_back(std::move(*entry));
      entry = list.erase(entry);
      --idle_count_;
    }
    if (list.empty()) {
      const std::string key = it->first;
      it = state.idle.erase(it);
      PruneUsage(state, key);
    } else {
      ++it;
    }
  }
  for (auto it = state.draining.begin(); it != state.draining.end();) {
    if (only_old_epochs && it->second->epoch() == epoch) {
      ++it;
      continue;
    }
    closing.push_back(std::move(it->second));
    it = state.draining.erase(it);
  }
  if (!only_old_epochs) {
    // Nobody waits for them either.
    for (auto& [raw, connection] : state.orphans)
      closing.push_back(std::move(connection));
    state.orphans.clear();
  }
  for (auto& connection : closing) {
    CancelIdleTimer(site, *connection);
    connection->Close();
  }
  if (!closing.empty()) {
    KLOG(6) << "closed " << closing.size() << " idle connection(s)";
  }
}

void ConnectionPoolImpl::InitConnectionBuilderCreator(
    std::shared_ptr<BuilderCreator> creator) {
  std::lock_guard<std::mutex> lock(creator_mutex_);
  creator_ = std::move(creator);
}

void ConnectionPoolImpl::UpdatePoolEpoch() {
  const uint64_t epoch = ++epoch_;
  KLOG(6) << "connection pool epoch " << epoch;
  // Without the pool's looper it has no idle connection, and starting it
  // here would leave a thread behind during shut-down.
  for (const std::shared_ptr<PoolSite>& site : LiveSites()) {
    if (auto looper = site->looper())
      looper->PostTask(FROM_HERE, [this, site] { CloseIdle(*site, true); });
  }
}

void ConnectionPoolImpl::ReleaseAll() {
  for (const std::shared_ptr<PoolSite>& site : LiveSites()) {
    if (auto looper = site->looper())
      looper->PostTask(FROM_HERE, [this, site] { CloseIdle(*site, false); });
  }
}

void ConnectionPoolImpl::Stop() {
  // Set when the task runs or is dropped, whichever comes; shared, as the
  // task may outlive the wait (on its own looper nobody waits).
  struct Signal {
    ~Signal() { promise.set_value(); }
    std::promise<void> promise;
  };
  // Idle connections close on their loopers, the pool's before it goes.
  for (const std::shared_ptr<PoolSite>& site : LiveSites()) {
    std::shared_ptr<threading::Looper> looper = site->looper();
    if (!looper)
      continue;
    auto signal = std::make_shared<Signal>();
    std::future<void> done = signal->promise.get_future();
    looper->PostTask(FROM_HERE, [this, site, signal = std::move(signal)] {
      CloseIdle(*site, false);
    });
    if (!looper->IsCurrent())
      done.wait();
  }
  StopNetThreads();
}

size_t ConnectionPoolImpl::GetIdleConnectionCount() {
  return idle_count_.load();
}

std::string InterceptHost(const std::string& host) {
  std::shared_lock<std::shared_mutex> lock(g_interceptor_mutex);
  if (!g_interceptor)
    return host;
  std::string result = (*g_interceptor)(host);
  return result.empty() ? host : result;
}

}  // namespace internal

std::shared_ptr<HttpConnectionPool> HttpConnectionPool::GetInstance() {
  // A non-owning handle: the pool lives until the process ends.
  return std::shared_ptr<HttpConnectionPool>(
      std::shared_ptr<void>(), internal::ConnectionPoolImpl::Get());
}

void StopNetworkThreads() {
  internal::ConnectionPoolImpl::Get()->Stop();
}

void SetHostInterceptor(
    std::function<std::string(const std::string&)> interceptor) {
  auto* replacement = interceptor
                          ? new std::function<std::string(const std::string&)>(
                                std::move(interceptor))
                          : nullptr;
  std::function<std::string(const std::string&)>* old;
  {
    // Waits for calls of the old function to end.
    std::unique_lock<std::shared_mutex> lock(internal::g_interceptor_mutex);
    old = internal::g_interceptor;
    internal::g_interceptor = replacement;
  }
  delete old;
}

}  // namespace base::net
