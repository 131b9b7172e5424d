// How the pool's connections are made once the runtime has started: every
// HTTPS connection is TCP, HTTP/3 (asked for directly) or a race of HTTP/3
// against TCP (when the connection strategy allows QUIC for the host and
// path); the long connection gets TCP or a plain QUIC stream by its type.
#pragma once

#include <cstdint>
#include <memory>

#include "base/net/net_connection.h"

namespace kevda::net {

// The builder of every HTTP connection of the pool.
class HttpConnectionBuilder : public base::net::ConnectionBuilder {
 public:
  HttpConnectionBuilder();
  std::shared_ptr<base::net::NetConnection> CreateConnection(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate) override;

 private:
  int32_t max_retry_times_ = 3;
};

// Installed into the pool: a new HttpConnectionBuilder for every request.
class ConnectionBuilderImpl : public base::net::BuilderCreator {
 public:
  std::shared_ptr<base::net::ConnectionBuilder> CreateConnectionBuilder()
      override;
};

// The builder of connections that are not HTTP requests: types below 5 are
// TCP, type 6 a plain QUIC stream; other types are logged and made TCP.
class ConnectionBuilder : public base::net::ConnectionBuilder {
 public:
  static constexpr int32_t kQuicStreamType = 6;

  static std::shared_ptr<ConnectionBuilder> Create(int32_t max_retry_times);

  explicit ConnectionBuilder(int32_t max_retry_times);
  std::shared_ptr<base::net::NetConnection> CreateConnection(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate) override;

 private:
  const int32_t max_retry_times_;
};

// Installs the builder creator, the connection strategy and the race
// configuration; once per process, at runtime start-up.
void InstallHttpConnectionPolicies();

// Fills the runtime's slot for InstallHttpConnectionPolicies.
void RegisterHttpConnectionPolicies();

}  // namespace kevda::net
