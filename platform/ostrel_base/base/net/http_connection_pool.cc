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
    uint64_t epoch)
    : ConnectionDriver(properties, std::move(builder), resolver),
      properties_(std::move(properties)),
      resolver_(resolver ? std::move(resolver) : GetDefaultHostResolver()),
      key_(std::move(key)),
      epoch_(epoch) {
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
  Send(std::move(body));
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

// ---- ConnectionPoolImpl ----------------------------------------------------

struct ConnectionPoolImpl::State {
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

ConnectionPoolImpl::ConnectionPoolImpl() : state_(std::make_unique<State>()) {}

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

std::shared_ptr<PooledConnection> ConnectionPoolImpl::Acquire(
    const PoolRequest& request,
    std::weak_ptr<PoolUser> user) {
  // An HTTP/3-direct request asks for a connection over QUIC, which an idle
  // one of the plain key need not be, so such requests have a key of their
  // own.
  std::string key = (request.https ? "https://" : "http://") + request.host +
                    ":" + std::to_string(request.port) +
                    (request.http3_direct ? "/h3" : "");
  const uint64_t epoch = epoch_.load();
  if (!request.fresh) {
    auto it = state_->idle.find(key);
    while (it != state_->idle.end() && !it->second.empty()) {
      std::shared_ptr<PooledConnection> connection =
          std::move(it->second.back());
      it->second.pop_back();
      --idle_count_;
      PoolLooper()->CancelTask(connection->idle_task);
      connection->idle_task = 0;
      if (connection->epoch() == epoch && connection->IsConnected()) {
        connection->SetUser(std::move(user));
        connection->acquired = true;
        State::Usage& usage = state_->usage[connection->key()];
        usage.peak = std::max(usage.peak, ++usage.held);
        return connection;
      }
      connection->Close();
    }
  }
  if (!request.fresh) {
    // A connection on its way that nobody waits for any more comes sooner
    // than a new one.
    for (auto it = state_->orphans.begin(); it != state_->orphans.end(); ++it) {
      std::shared_ptr<PooledConnection> orphan = it->second;
      if (orphan->key() != key || orphan->epoch() != epoch)
        continue;
      state_->orphans.erase(it);
      orphan->SetUser(std::move(user));
      orphan->acquired = true;
      State::Usage& usage = state_->usage[orphan->key()];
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
  auto connection = std::make_shared<PooledConnection>(
      properties, NewBuilder(), request.resolver, std::move(key), epoch);
  connection->SetUser(std::move(user));
  connection->acquired = true;
  State::Usage& usage = state_->usage[connection->key()];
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
  PoolLooper()->PostTask(FROM_HERE,
                         [weak = std::weak_ptr<PooledConnection>(connection)] {
                           if (auto connection = weak.lock())
                             connection->Start();
                         });
  return connection;
}

void ConnectionPoolImpl::Unhold(PooledConnection& connection) {
  if (!connection.acquired)
    return;
  connection.acquired = false;
  auto it = state_->usage.find(connection.key());
  if (it == state_->usage.end())
    return;
  if (it->second.held > 0)
    --it->second.held;
}

void ConnectionPoolImpl::PruneUsage(const std::string& key) {
  auto it = state_->usage.find(key);
  if (it == state_->usage.end())
    return;
  const State::Usage& usage = it->second;
  // A key with nothing held, kept or awaited starts afresh next time.
  if (usage.held == 0 && !state_->idle.count(key) &&
      std::none_of(usage.connecting.begin(), usage.connecting.end(),
                   [](const auto& weak) { return !weak.expired(); })) {
    state_->usage.erase(it);
  }
}

size_t ConnectionPoolImpl::IdleCap(const std::string& key) const {
  auto it = state_->usage.find(key);
  const size_t peak = it == state_->usage.end() ? 0 : it->second.peak;
  return std::clamp(peak, kMinIdlePerKey, kMaxIdlePerKey);
}

bool ConnectionPoolImpl::HandOver(
    const std::shared_ptr<PooledConnection>& connection) {
  auto it = state_->usage.find(connection->key());
  if (it == state_->usage.end())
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
    Unhold(*waiting);
    state_->orphans.emplace(waiting.get(), waiting);
    connection->SetUser(user);
    connection->acquired = true;
    ++it->second.held;
    user->OnPoolConnectionHandedOver(connection);
    return true;
  }
  return false;
}

void ConnectionPoolImpl::Discard(std::shared_ptr<PooledConnection> connection) {
  Unhold(*connection);
  connection->SetUser({});
  connection->Close();
  PruneUsage(connection->key());
}

void ConnectionPoolImpl::Release(std::shared_ptr<PooledConnection> connection,
                                 bool reusable) {
  Unhold(*connection);
  state_->orphans.erase(connection.get());
  if (!reusable || connection->epoch() != epoch_.load() ||
      !connection->IsConnected()) {
    connection->Close();
    PruneUsage(connection->key());
    return;
  }
  connection->SetUser({});
  if (connection->UsesHttp3() && connection->stream_open()) {
    // Bounded like an idle connection: a stream that never ends is dropped.
    connection->idle_task = PoolLooper()->PostTask(
        FROM_HERE,
        [weak = std::weak_ptr<PooledConnection>(connection)] {
          if (auto connection = weak.lock()) {
            connection->idle_task = 0;
            ConnectionPoolImpl::Get()->Forget(connection.get());
          }
        },
        kIdleTimeoutMs);
    state_->draining.emplace(connection.get(), std::move(connection));
    return;
  }
  // A request that waits for a new connection takes this one at once.
  if (HandOver(connection))
    return;
  auto& list = state_->idle[connection->key()];
  if (list.size() >= IdleCap(connection->key())) {
    std::shared_ptr<PooledConnection> oldest = std::move(list.front());
    list.pop_front();
    --idle_count_;
    PoolLooper()->CancelTask(oldest->idle_task);
    oldest->Close();
  }
  connection->idle_task = PoolLooper()->PostTask(
      FROM_HERE,
      [weak = std::weak_ptr<PooledConnection>(connection)] {
        if (auto connection = weak.lock()) {
          connection->idle_task = 0;
          ConnectionPoolImpl::Get()->Forget(connection.get());
        }
      },
      kIdleTimeoutMs);
  list.push_back(std::move(connection));
  ++idle_count_;
}

void ConnectionPoolImpl::StreamEnded(PooledConnection* connection) {
  auto it = state_->draining.find(connection);
  if (it == state_->draining.end())
    return;
  std::shared_ptr<PooledConnection> keep = std::move(it->second);
  state_->draining.erase(it);
  PoolLooper()->CancelTask(keep->idle_task);
  keep->idle_task = 0;
  Release(std::move(keep), true);
}

void ConnectionPoolImpl::Forget(PooledConnection* connection) {
  for (auto* set : {&state_->orphans, &state_->draining}) {
    auto found = set->find(connection);
    if (found == set->end())
      continue;
    std::shared_ptr<PooledConnection> keep = std::move(found->second);
    set->erase(found);
    if (keep->idle_task)
      PoolLooper()->CancelTask(keep->idle_task);
    keep->idle_task = 0;
    keep->Close();
    PruneUsage(keep->key());
    return;
  }
  auto it = state_->idle.find(connection->key());
  if (it == state_->idle.end())
    return;
  auto& list = it->second;
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (entry->get() != connection)
      continue;
    std::shared_ptr<PooledConnection> keep = std::move(*entry);
    list.erase(entry);
    --idle_count_;
    if (keep->idle_task)
      PoolLooper()->CancelTask(keep->idle_task);
    keep->idle_task = 0;
    keep->Close();
    break;
  }
  if (list.empty()) {
    state_->idle.erase(it);
    PruneUsage(connection->key());
  }
}

void ConnectionPoolImpl::CloseIdle(bool only_old_epochs) {
  const uint64_t epoch = epoch_.load();
  std::vector<std::shared_ptr<PooledConnection>> closing;
  for (auto it = state_->idle.begin(); it != state_->idle.end();) {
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
      it = state_->idle.erase(it);
      PruneUsage(key);
    } else {
      ++it;
    }
  }
  for (auto it = state_->draining.begin(); it != state_->draining.end();) {
    if (only_old_epochs && it->second->epoch() == epoch) {
      ++it;
      continue;
    }
    closing.push_back(std::move(it->second));
    it = state_->draining.erase(it);
  }
  if (!only_old_epochs) {
    // Nobody waits for them either.
    for (auto& [raw, connection] : state_->orphans)
      closing.push_back(std::move(connection));
    state_->orphans.clear();
  }
  for (auto& connection : closing) {
    if (connection->idle_task)
      PoolLooper()->CancelTask(connection->idle_task);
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
  // Without the looper there is no idle connection, and starting it here
  // would leave a thread behind during shut-down.
  if (auto looper = PoolLooperIfRunning())
    looper->PostTask(FROM_HERE, [this] { CloseIdle(true); });
}

void ConnectionPoolImpl::ReleaseAll() {
  if (auto looper = PoolLooperIfRunning())
    looper->PostTask(FROM_HERE, [this] { CloseIdle(false); });
}

void ConnectionPoolImpl::Stop() {
  if (auto looper = PoolLooperIfRunning()) {
    // Idle connections close on the looper, before it goes.
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    struct Signal {
      explicit Signal(std::promise<void>* p) : promise(p) {}
      ~Signal() { promise->set_value(); }
      std::promise<void>* promise;
    };
    looper->PostTask(FROM_HERE, [this, signal = std::make_shared<Signal>(
                                           &closed)] { CloseIdle(false); });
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
