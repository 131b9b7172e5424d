// How the HTTP connection pool gets its connections, and the hooks through
// which other transports (HTTP/3, a race of HTTP/3 against TCP) plug in.
//
// The pool asks the installed BuilderCreator (HttpConnectionPool::
// InitConnectionBuilderCreator) for a ConnectionBuilder, and the builder for
// one NetConnection per connection; without a creator it uses
// GetDefaultConnectionBuilder(), plain TCP with TLS. The pool then drives the
// connection on one looper: its own, or the looper of the client that asked
// for it when that looper has a thread of its own:
//
//   1. SetConnectionId(id), then Connect(address) with an IPv4 or IPv6 socket
//      address of the host; the connection answers OnConnected() or
//      OnDisconnected(code, detail).
//   2. When the properties' auto_handshake is set (every HTTPS connection):
//      TlsHandshake(); the answer is OnTlsHandshaked() or OnDisconnected.
//   3. For each request the pool writes the request's url, path, method and
//      headers into the connection's HttpConnectionProperties and calls
//      Send(body). The connection it holds is an HttpConnection (a builder
//      returns one, or the pool wraps what it got), which turns the request
//      into HTTP/1.1 bytes for the connection beneath it, or, when the
//      properties' http3_used is set, hands that connection the body alone
//      (an HTTP/3 connection builds its request from the properties).
//   4. The response arrives through OnDataReceived as an HTTP/1.1 response
//      message (status line, header fields, body). A message without a length
//      of its own ends with OnRequestFinish() or with the end of the
//      connection.
//   5. Disconnect(): the connection closes and reports OnDisconnected(0, 0)
//      unless it had ended already.
//
// A connection reports its events on the looper that was current when
// Connect was called; every operation above is called on that looper too.
// Events after the delegate is gone are dropped (the delegate is held weakly).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/net/net_types.h"

namespace base::net {

class ConnectionBuilder;
class HostResolver;

// What a connection is made for. Builders read these; the pool and
// CreateConnection fill them.
struct NetConnectionProperties {
  virtual ~NetConnectionProperties() = default;

  std::string host;
  int32_t port = 0;
  // The connection runs TLS (certificate and host name verified, SNI) after
  // the transport is up.
  bool auto_handshake = false;
  // Kind of connection asked for; the default builder makes TCP for every
  // kind, other builders decide by it.
  int32_t type = 0;
  // Further attempts after the first one fails (next address, or the same
  // again when there is only one). Every address of the host is tried once
  // in any case, and no connection makes more than 8 attempts.
  int32_t max_retry_times = 0;
  // Milliseconds for resolving, connecting and the TLS handshake of one
  // attempt.
  uint64_t connect_timeout = 30000;
  // Left to the connection's builder; the default builder ignores it.
  int32_t mode = 0;
  // Whether the connection may send quality reports of its own.
  bool report_switch = false;
  // Resolver for the host; null means the global DnsResolver.
  std::shared_ptr<HostResolver> dns_resolver;
  // Builder for raw connections of CreateConnection's builder kind.
  std::shared_ptr<ConnectionBuilder> connection_builder;
  // Serve the socket on the thread of the looper the connection runs on
  // (its io_context) instead of the network thread, so that its events need
  // no hand-over. For owners that close the connection on that looper
  // before the looper ends (the HTTP pool); builders may ignore it.
  bool serve_on_looper = false;
};

// The properties of a connection of the HTTP pool. The request fields
// (url, path, method, headers) describe the request being sent and are
// rewritten by the pool before each Send.
struct HttpConnectionProperties : NetConnectionProperties {
  std::string url;
  std::string path;  // the URL's path, without the query
  HttpMethod method = HttpMethod::kGet;
  // Header fields of the request in the order they go out. The pool adds
  // "Host" (and "Content-Length" when there is a body) to the HTTP/1.1 bytes
  // itself when they are missing here.
  std::vector<std::pair<std::string, std::string>> headers;
  bool is_https = false;
  // Stay on TCP, never HTTP/3.
  bool tcp_only = false;
  // Use HTTP/3 at once, without racing TCP.
  bool http3_direct = false;
  // The connection runs over HTTP/3 (set by the builder that made it so).
  bool http3_used = false;
  // An HTTP/3 or racing connection was built for these properties.
  bool httpx_used = false;
  // Above 0 on the pool's further attempts of a request: a race should start
  // TCP at once.
  int64_t race_hint = 0;
};

class NetConnection {
 public:
  // Events of one connection. Every operation has a default that does
  // nothing, so a delegate overrides what it needs.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The transport is up (TCP connected, or the QUIC handshake done).
    virtual void OnConnected() {}
    // TlsHandshake() succeeded.
    virtual void OnTlsHandshaked() {}
    // Told when the server's certificate fails verification, just before the
    // connection ends with kConnectionSslVerifyFailed: the X.509 verification
    // code, the certificate's subject and issuer, and its expiry time (UTC).
    // For logs only: the answer is not consulted, a certificate that does not
    // verify is never accepted.
    virtual int32_t HandleSSLVerify(int32_t error,
                                    const std::string& subject_name,
                                    const std::string& issuer_name,
                                    const std::tm& not_after) {
      (void)error, (void)subject_name, (void)issuer_name, (void)not_after;
      return 0;
    }
    virtual void OnSocks5Handshaked() {}
    // `size` bytes of a Send were handed to the network.
    virtual void OnDataSent(size_t size) { (void)size; }
    // Received bytes, valid during the call only.
    virtual void OnDataReceived(const char* data, int32_t len) {
      (void)data, (void)len;
    }
    // The connection ended: a ConnectionErrCode (0 for a clean end) and a
    // detail code. Reported once; nothing follows it.
    virtual void OnDisconnected(int32_t error_code, int32_t detail_error_code) {
      (void)error_code, (void)detail_error_code;
    }
    // The response to the last Send is complete (connections that know where
    // a response ends, such as HTTP/3 streams).
    virtual void OnRequestFinish() {}
  };

  virtual ~NetConnection() = default;

  // Connects to the socket address at `address` (a sockaddr_in or
  // sockaddr_in6, e.g. IPSockAddr::address()).
  virtual void Connect(void* address) = 0;
  // Sends `data`; ignored when not connected.
  virtual void Send(std::shared_ptr<std::vector<uint8_t>> data) = 0;
  virtual void Disconnect() = 0;
  // A name for log lines.
  virtual void SetConnectionId(const std::string& id) { (void)id; }
  // Starts TLS over the connected transport. The default does nothing, for
  // transports that are secure by themselves.
  virtual void TlsHandshake() {}
  // Not supported by the base library's connections; the default does
  // nothing.
  virtual void Socks5Handshake() {}
  // Stops (true) or resumes reading from the network, so that a consumer that
  // falls behind bounds what is buffered for it; bytes already read are
  // still delivered. The default, for transports that cannot pause, ignores
  // it.
  virtual void SetReceivePaused(bool paused) { (void)paused; }
};

class ConnectionBuilder
    : public std::enable_shared_from_this<ConnectionBuilder> {
 public:
  virtual ~ConnectionBuilder() = default;
  // Makes one connection for `properties`, reporting to `delegate`. Does no
  // I/O; the caller connects it. Never null.
  virtual std::shared_ptr<NetConnection> CreateConnection(
      std::shared_ptr<NetConnectionProperties> properties,
      std::weak_ptr<NetConnection::Delegate> delegate) = 0;
};

// Gives the HTTP pool a builder for each connection it opens.
class BuilderCreator : public std::enable_shared_from_this<BuilderCreator> {
 public:
  virtual ~BuilderCreator() = default;
  virtual std::shared_ptr<ConnectionBuilder> CreateConnectionBuilder() = 0;
};

// The base library's builder: TCP, with TLS when auto_handshake is set.
// Shared by every caller.
std::shared_ptr<ConnectionBuilder> GetDefaultConnectionBuilder();

// The pool's view of a connection: forwards every operation to `connection`,
// and turns Send(body) into a whole HTTP/1.1 request made from the
// properties' request fields, or passes the body on unchanged when the
// properties' http3_used is set. Events go from the inner connection straight
// to the delegate it was built with.
class HttpConnection : public NetConnection {
 public:
  HttpConnection(std::shared_ptr<HttpConnectionProperties> properties,
                 std::shared_ptr<NetConnection> connection);
  ~HttpConnection() override;

  void Connect(void* address) override;
  void Send(std::shared_ptr<std::vector<uint8_t>> data) override;
  void Disconnect() override;
  void SetConnectionId(const std::string& id) override;
  void TlsHandshake() override;
  void Socks5Handshake() override;
  void SetReceivePaused(bool paused) override;

  const std::shared_ptr<HttpConnectionProperties>& properties() const {
    return properties_;
  }
  const std::shared_ptr<NetConnection>& connection() const {
    return connection_;
  }
  // The bytes the last Send handed to the inner connection: the request's
  // head and body, or the body alone over HTTP/3.
  size_t last_request_bytes() const { return last_request_bytes_; }

 private:
  std::shared_ptr<HttpConnectionProperties> properties_;
  std::shared_ptr<NetConnection> connection_;
  size_t last_request_bytes_ = 0;
  // The URL of the last request sent and what the request line and the Host
  // field take from it, so that requests for the same URL on a kept-alive
  // connection read it once.
  std::string sent_url_;
  std::string sent_target_;
  std::string sent_host_field_;
};

}  // namespace base::net
