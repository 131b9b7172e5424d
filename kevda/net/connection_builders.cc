#include "kevda/net/connection_builders.h"

#include "base/log/log_writer.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/net/http_connection_strategy_impl.h"
#include "kevda/net/httpx_connection.h"
#include "kevda/net/httpx_connection_config_manager.h"
#include "kevda/net/quic/h3_net_connection_impl.h"
#include "kevda/net/quic/quic_net_connection_impl.h"

namespace kevda::net {

namespace {
constexpr char kTag[] = "quic_detect_log ";
}  // namespace

HttpConnectionBuilder::HttpConnectionBuilder() = default;

std::shared_ptr<base::net::NetConnection>
HttpConnectionBuilder::CreateConnection(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate) {
  auto http = std::dynamic_pointer_cast<base::net::HttpConnectionProperties>(
      properties);
  if (!http) {
    // Not the pool's: nothing to decide on.
    return base::net::GetDefaultConnectionBuilder()->CreateConnection(
        properties, delegate);
  }
  if (http->http3_used) {
    KLOG(3) << kTag << "do reset http3_used, maybe connection retry";
  }
  http->http3_used = false;
  http->httpx_used = false;
  http->max_retry_times = max_retry_times_;
  std::shared_ptr<base::net::NetConnection> connection;
  if (!http->is_https) {
    connection = base::net::GetDefaultConnectionBuilder()->CreateConnection(
        properties, delegate);
  } else {
    if (!http->auto_handshake) {
      KLOG(1) << "host:" << http->host << " with path:" << http->path
              << " is https scheme, but auto_handshake is false";
    }
    std::shared_ptr<base::net::HttpConnectionStrategy> strategy;
    if (http->tcp_only) {
      connection = base::net::GetDefaultConnectionBuilder()->CreateConnection(
          properties, delegate);
    } else if (http->http3_direct) {
      http->auto_handshake = true;
      http->http3_used = true;
      http->httpx_used = true;
      connection = H3NetConnectionImpl::Create(properties, delegate, true);
    } else if ((strategy = base::net::HttpConnectionStrategy::GetInstance()) &&
               strategy->ShouldUseQuic(http->host, http->path)) {
      HttpXConnectionConfig config{true, 1000, true};
      if (HttpXConnectionConfigManger* manager =
              GetHttpXConnectionConfigManger())
        config = manager->GetRaceConfig();
      if (http->race_hint > 0)
        config = {true, 0, false};
      http->httpx_used = true;
      http->auto_handshake = true;
      connection =
          HttpXConnection::Create(properties, config, delegate,
                                  base::net::GetDefaultConnectionBuilder());
    } else {
      connection = base::net::GetDefaultConnectionBuilder()->CreateConnection(
          properties, delegate);
    }
  }
  return std::make_shared<base::net::HttpConnection>(http, connection);
}

std::shared_ptr<base::net::ConnectionBuilder>
ConnectionBuilderImpl::CreateConnectionBuilder() {
  return std::make_shared<HttpConnectionBuilder>();
}

std::shared_ptr<ConnectionBuilder> ConnectionBuilder::Create(
    int32_t max_retry_times) {
  return std::make_shared<ConnectionBuilder>(max_retry_times);
}

ConnectionBuilder::ConnectionBuilder(int32_t max_retry_times)
    : max_retry_times_(max_retry_times) {
  KLOG(6) << "overdue, set max_retry_times:" << max_retry_times_;
}

std::shared_ptr<base::net::NetConnection> ConnectionBuilder::CreateConnection(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate) {
  properties->max_retry_times = max_retry_times_;
  KLOG(6) << "overdue, set max_retry_times:" << max_retry_times_
          << ", host:" << properties->host;
  if (properties->type == kQuicStreamType) {
    return QuicNetConnectionImpl::Create(properties, delegate, true, false);
  }
  if (properties->type >= 5) {
    KLOG(1) << "no such connection type: " << properties->type;
  }
  return base::net::GetDefaultConnectionBuilder()->CreateConnection(properties,
                                                                    delegate);
}

void InstallHttpConnectionPolicies() {
  if (auto pool = base::net::HttpConnectionPool::GetInstance())
    pool->InitConnectionBuilderCreator(
        std::make_shared<ConnectionBuilderImpl>());
  if (auto strategy = base::net::HttpConnectionStrategy::GetInstance())
    strategy->InitImpl(HttpConnectionStrategyImpl::Create());
  InstallHttpXConnectionConfigManger();
}

void RegisterHttpConnectionPolicies() {
  MutableRuntimeHooks().install_http_connection_policies =
      &InstallHttpConnectionPolicies;
}

}  // namespace kevda::net
