// The byte transport under one channel client: one base connection (TLS over
// TCP, or a QUIC stream through the connection builder) to the server, whose
// events and errors it hands to its data handler. It does no framing.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/net/connection.h"
#include "kevda/signal/channel_types.h"

namespace base::net {
class HostResolver;
}  // namespace base::net

namespace kevda::net {
class ConnectionBuilder;
}  // namespace kevda::net

namespace kevda::signal {

class PbConnection {
 public:
  class DataHandler {
   public:
    virtual ~DataHandler() = default;
    virtual void OnDataReceived(PbConnection* connection,
                                const std::string& data) = 0;
    virtual void OnConnected(
        PbConnection* connection,
        const base::net::Connection::Statistics& statistics) = 0;
    // The base connection's TLS handshake result, unchanged.
    virtual void HandleHandshakeResult(PbConnection* connection,
                                       int32_t result) = 0;
    virtual void OnDisconnected(PbConnection* connection,
                                ChannelErrCode code) = 0;
    // A certificate that failed verification (X.509 code, subject, issuer,
    // expiry); 1 accepts it.
    virtual int32_t OnConnectionCheck(int32_t code,
                                      const std::string& subject,
                                      const std::string& issuer,
                                      const std::tm& not_after) = 0;
    virtual void OnBadConnectionHint(const std::string& host,
                                     const std::string& ip,
                                     int32_t code,
                                     int32_t detail) = 0;
    virtual void OnDnsResolved(uint64_t cost_ms, const std::string& ip) = 0;
  };

  // Results of Connect.
  static constexpr int32_t kConnectStarted = 0;
  static constexpr int32_t kConnectExists = 1;
  static constexpr int32_t kConnectRefused = 201;

  virtual ~PbConnection() = default;
  // Opens the connection; its outcome comes through the handler, on the
  // looper current now.
  virtual int32_t Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool Send(const std::string& bytes) = 0;
};

// The base connection's error as the channel's error code; -301 adds the
// verification code of the last refused certificate check.
ChannelErrCode TranslateConnectionError(int32_t base_error,
                                        int32_t last_check_code);

class PbConnectionImpl : public PbConnection,
                         public base::net::ConnectionDelegate {
 public:
  PbConnectionImpl(std::string host,
                   int32_t port,
                   DataHandler* handler,
                   std::shared_ptr<base::net::HostResolver> dns_resolver,
                   int32_t connection_type,
                   std::shared_ptr<kevda::net::ConnectionBuilder> builder);
  ~PbConnectionImpl() override;

  int32_t Connect() override;
  void Disconnect() override;
  bool Send(const std::string& bytes) override;

  // base::net::ConnectionDelegate
  void OnConnected(
      const std::shared_ptr<base::net::Connection>& connection) override;
  void OnDataSent(const std::shared_ptr<base::net::Connection>& connection,
                  size_t size) override;
  void OnHandshakeResult(
      const std::shared_ptr<base::net::Connection>& connection,
      int32_t result) override;
  void OnDataReceived(const std::shared_ptr<base::net::Connection>& connection,
                      const char* data,
                      size_t length) override;
  void OnDisconnected(const std::shared_ptr<base::net::Connection>& connection,
                      base::net::ConnectionErrCode code,
                      int32_t detail) override;
  void OnBadConnectionHint(const std::string& host,
                           const std::string& ip,
                           base::net::ConnectionErrCode code,
                           int32_t detail) override;
  void OnDnsResolved(uint64_t cost_ms, const std::string& ip) override;
  int32_t HandleSSLVerify(
      const std::shared_ptr<base::net::Connection>& connection,
      int32_t code,
      const std::string& subject_name,
      const std::string& issuer_name,
      const std::tm& not_after) override;

  // The connection kind CreateConnection is asked for, and the properties it
  // gets; for tests of the QUIC rewrite.
  static int32_t CreationType(int32_t connection_type);
  base::net::NetConnectionProperties BuildProperties() const;

 private:
  DataHandler* handler_;
  const std::string host_;
  const int32_t port_;
  const int32_t connection_type_;
  int32_t last_check_code_ = 0;
  std::shared_ptr<base::net::HostResolver> dns_resolver_;
  std::shared_ptr<kevda::net::ConnectionBuilder> connection_builder_;
  std::shared_ptr<base::net::Connection> connection_;
  uint64_t last_to_send_timestamp_ = 0;
  uint64_t total_to_send_bytes_ = 0;
  uint64_t total_sent_bytes_ = 0;
};

std::unique_ptr<PbConnection> CreatePbConnection(
    std::string host,
    int32_t port,
    PbConnection::DataHandler* handler,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder);

}  // namespace kevda::signal
