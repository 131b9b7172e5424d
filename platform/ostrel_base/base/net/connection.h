// Raw byte connections (TCP, optionally TLS, or whatever a builder makes) for
// callers that frame their own protocol: the long connection, the mock
// socket server, connectivity probes.
//
//   auto connection = base::net::CreateConnection(3, this, properties, looper);
//   connection->Connect();            // OnConnected, or OnDisconnected
//   connection->Send(data, length);   // any thread
//   connection->Disconnect();         // OnDisconnected(kConnectionOk, 0)
//
// Every ConnectionDelegate call runs on the looper given at creation. The
// connection resolves the host, tries its addresses one after another (up to
// max_retry_times further attempts), runs TLS when the properties'
// auto_handshake is set, and reports the first of: OnConnected, or
// OnDisconnected with the error of the last attempt. Once connected, received
// bytes arrive through OnDataReceived until OnDisconnected, which is reported
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/net/net_connection.h"
#include "base/net/net_types.h"

namespace base::threading {
class Looper;
}

namespace base::net {

class Connection {
 public:
  // How one connection came about. Times are milliseconds of the monotonic
  // clock.
  struct Statistics {
    uint64_t dns_cost_ms = 0;  // resolving the host name
    // From the start of the attempt (resolving included) until the
    // connection was usable (TCP and, when asked for, TLS).
    uint64_t connect_cost_ms = 0;
    std::string host;  // host name connected to
    std::string ip;    // address connected to, as IP text
    int32_t port = 0;
    int32_t retries = 0;       // attempts after the first
    uint64_t tls_cost_ms = 0;  // the TLS handshake, part of connect_cost_ms
    // HTTP only: from the request being sent to the first byte of its
    // response.
    uint64_t first_byte_cost_ms = 0;
    // HTTP only: the connection had served an earlier request (so the costs
    // above are 0).
    bool reused = false;
  };

  virtual ~Connection() = default;

  // Starts connecting; false when the connection was started before or has
  // been released.
  virtual bool Connect() = 0;
  // Queues bytes to be sent; false when the connection is not connecting or
  // connected. Bytes queued before OnConnected go out once connected.
  // Thread-safe.
  virtual bool Send(const char* data, size_t length) = 0;
  virtual bool Send(std::shared_ptr<std::vector<uint8_t>> data) = 0;
  // Closes the connection; OnDisconnected(kConnectionOk, 0) follows unless it
  // had ended already. Thread-safe.
  virtual void Disconnect() = 0;
  // Closes the connection and detaches the delegate: no delegate call starts
  // after Release returns (one running on another thread is waited for).
  // Dropping the last reference to the connection does the same.
  // Thread-safe.
  virtual void Release() = 0;
  // A copy of the statistics, complete once OnConnected was reported.
  virtual Statistics GetStatistics() const = 0;
};

// Events of a raw connection, on the looper given to CreateConnection. Every
// operation has a default that does nothing.
class ConnectionDelegate {
 public:
  virtual ~ConnectionDelegate() = default;
  virtual void OnConnected(const std::shared_ptr<Connection>& connection) {
    (void)connection;
  }
  virtual void OnDataSent(const std::shared_ptr<Connection>& connection,
                          size_t size) {
    (void)connection, (void)size;
  }
  // Outcome of the TLS handshake: 0, or the ConnectionErrCode it failed with.
  virtual void OnHandshakeResult(const std::shared_ptr<Connection>& connection,
                                 int32_t result) {
    (void)connection, (void)result;
  }
  // Received bytes, valid during the call only.
  virtual void OnDataReceived(const std::shared_ptr<Connection>& connection,
                              const char* data,
                              size_t length) {
    (void)connection, (void)data, (void)length;
  }
  virtual void OnDisconnected(const std::shared_ptr<Connection>& connection,
                              ConnectionErrCode code,
                              int32_t detail) {
    (void)connection, (void)code, (void)detail;
  }
  // One address of the host could not be connected; the next one is tried.
  virtual void OnBadConnectionHint(const std::string& host,
                                   const std::string& ip,
                                   ConnectionErrCode code,
                                   int32_t detail) {
    (void)host, (void)ip, (void)code, (void)detail;
  }
  // The host name resolved after `cost_ms`; `ip` is the first address.
  virtual void OnDnsResolved(uint64_t cost_ms, const std::string& ip) {
    (void)cost_ms, (void)ip;
  }
  // Told when the server's certificate fails verification (X.509 code,
  // subject, issuer, expiry in UTC), before the connection ends with
  // kConnectionSslVerifyFailed. For logs only: the answer is not consulted,
  // a certificate that does not verify is never accepted.
  virtual int32_t HandleSSLVerify(const std::shared_ptr<Connection>& connection,
                                  int32_t code,
                                  const std::string& subject_name,
                                  const std::string& issuer_name,
                                  const std::tm& not_after) {
    (void)connection, (void)code, (void)subject_name, (void)issuer_name,
        (void)not_after;
    return 0;
  }
  // The transport beneath reported the end of a response (HTTP/3 streams).
  virtual void OnRequestFinish(const std::shared_ptr<Connection>& connection) {
    (void)connection;
  }
};

// Connection kinds of CreateConnection at and above this one are made by the
// properties' connection_builder (the default builder when it has none);
// kinds below it are TCP.
constexpr int32_t kBuilderConnectionType = 5;

// Makes a connection to properties.host:port that reports to `delegate` on
// `looper` (the current looper when null). `delegate` must stay valid until
// the connection is released or dropped. Never null while a looper exists.
std::shared_ptr<Connection> CreateConnection(
    int32_t type,
    ConnectionDelegate* delegate,
    const NetConnectionProperties& properties,
    std::shared_ptr<threading::Looper> looper);

}  // namespace base::net
