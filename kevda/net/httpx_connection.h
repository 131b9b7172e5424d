// A connection that races HTTP/3 against TCP for one HTTPS connection of the
// base library's pool. The QUIC side starts at once; the TCP side (the base
// library's default builder) after the race delay, or at once when QUIC
// fails. The side whose TLS handshake completes first is the connection from
// then on; the other is disconnected. To the pool it is one ordinary
// connection. A TCP win after a QUIC loss is reported
// ("kevda_default_connection_active") and counted against the host by the
// connection strategy.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/net_connection.h"
#include "base/state_holder.h"
#include "kevda/net/httpx_connection_config_manager.h"

namespace base::net {
struct IPSockAddr;
}  // namespace base::net

namespace base::threading {
class Looper;
}  // namespace base::threading

namespace kevda::net {

enum class HttpConnectionXState : int32_t {
  kDisconnected = -1,
  kQuicConnecting = 0,
  kRacing = 1,
  kWaitingForQuic = 2,
  kWaitingForDefault = 3,
  kQuicConnected = 4,
  kTcpConnected = 5,
};

// Sub-connection types.
constexpr int32_t kQuicSide = 1;
constexpr int32_t kDefaultSide = 2;

const char* ConnectionTypeName(int32_t type);
const char* GetStateName(HttpConnectionXState state);

// Events of the two sides, tagged with the side's type.
class HttpXConnectionDelegate {
 public:
  virtual ~HttpXConnectionDelegate() = default;
  virtual void OnConnected(int32_t type) = 0;
  virtual void OnTlsHandshaked(int32_t type) = 0;
  virtual int32_t HandleSSLVerify(int32_t type,
                                  int32_t error,
                                  const std::string& subject_name,
                                  const std::string& issuer_name) = 0;
  virtual void OnSocks5Handshaked(int32_t type) = 0;
  virtual void OnDataSent(int32_t type, size_t size) = 0;
  virtual void OnDataReceived(int32_t type, const char* data, int32_t len) = 0;
  virtual void OnDisconnected(int32_t type,
                              int32_t error_code,
                              int32_t detail_error_code) = 0;
  virtual void OnRequestFinish(int32_t type) = 0;
};

// The delegate one side reports to: tags its events and hands them to the
// racing connection, while that still exists.
class DelegateWrapper : public base::net::NetConnection::Delegate,
                        public std::enable_shared_from_this<DelegateWrapper> {
 public:
  DelegateWrapper(int32_t type,
                  std::shared_ptr<base::net::HttpConnectionProperties> props,
                  std::weak_ptr<HttpXConnectionDelegate> owner);

  void OnConnected() override;
  void OnTlsHandshaked() override;
  int32_t HandleSSLVerify(int32_t error,
                          const std::string& subject_name,
                          const std::string& issuer_name,
                          const std::tm& not_after) override;
  void OnSocks5Handshaked() override;
  void OnDataSent(size_t size) override;
  void OnDataReceived(const char* data, int32_t len) override;
  void OnDisconnected(int32_t error_code, int32_t detail_error_code) override;
  void OnRequestFinish() override;

 private:
  bool MayPassData() const;

  const int32_t type_;
  const std::shared_ptr<base::net::HttpConnectionProperties> properties_;
  const std::weak_ptr<HttpXConnectionDelegate> owner_;
  bool tls_handshaked_ = false;
};

class HttpXConnection
    : public base::net::NetConnection,
      public HttpXConnectionDelegate,
      public base::StateHolder<HttpConnectionXState, std::mutex>,
      public std::enable_shared_from_this<HttpXConnection> {
 public:
  // Makes the QUIC side; null when it cannot be made. The default is the
  // HTTP/3 connection.
  using QuicFactory = std::function<std::shared_ptr<base::net::NetConnection>(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      bool h3_config_flag)>;

  static std::shared_ptr<HttpXConnection> Create(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      const HttpXConnectionConfig& config,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      std::shared_ptr<base::net::ConnectionBuilder> default_builder,
      QuicFactory quic_factory = nullptr);

  HttpXConnection(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      const HttpXConnectionConfig& config,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      std::shared_ptr<base::net::ConnectionBuilder> default_builder,
      QuicFactory quic_factory);
  ~HttpXConnection() override;

  // base::net::NetConnection.
  void Connect(void* address) override;
  void Send(std::shared_ptr<std::vector<uint8_t>> data) override;
  void Disconnect() override;
  void SetConnectionId(const std::string& id) override;
  void TlsHandshake() override;
  void Socks5Handshake() override;
  // Passed to the live sides; the winner gets the latest state when it
  // wins, so a pause asked for during the race holds on it.
  void SetReceivePaused(bool paused) override;

  // HttpXConnectionDelegate.
  void OnConnected(int32_t type) override;
  void OnTlsHandshaked(int32_t type) override;
  int32_t HandleSSLVerify(int32_t type,
                          int32_t error,
                          const std::string& subject_name,
                          const std::string& issuer_name) override;
  void OnSocks5Handshaked(int32_t type) override;
  void OnDataSent(int32_t type, size_t size) override;
  void OnDataReceived(int32_t type, const char* data, int32_t len) override;
  void OnDisconnected(int32_t type,
                      int32_t error_code,
                      int32_t detail_error_code) override;
  void OnRequestFinish(int32_t type) override;

  const HttpXConnectionConfig& config() const { return config_; }

 private:
  void ScheduleRaceTask();
  void CancelRaceTask();
  void StartDefaultConnectionImmediately();
  void CreateQuicConnection();
  std::shared_ptr<base::net::NetConnection> CreateDefaultConnection();
  void HandleH3Connected();
  void HandleDefaultConnected();
  void HandleH3Disconnected(int32_t error_code, int32_t detail_error_code);
  void HandleDefaultDisconnected(int32_t error_code, int32_t detail_error_code);
  std::shared_ptr<base::net::NetConnection> ActiveConnection();
  std::shared_ptr<base::net::HttpConnectionProperties> ActiveConnectionProps();
  void ResetConnections();
  // Lets go of both sides silently: their later events reach nobody.
  void ReleaseSides();
  std::string LogPrefix() const;

  std::shared_ptr<base::net::NetConnection> quic_connection_;
  std::shared_ptr<base::net::NetConnection> default_connection_;
  std::shared_ptr<base::net::HttpConnectionProperties> properties_;
  std::shared_ptr<base::net::HttpConnectionProperties> quic_properties_;
  std::shared_ptr<base::net::HttpConnectionProperties> default_properties_;
  std::weak_ptr<base::net::NetConnection::Delegate> delegate_;
  std::shared_ptr<base::net::ConnectionBuilder> default_builder_;
  std::shared_ptr<DelegateWrapper> quic_wrapper_;
  std::shared_ptr<DelegateWrapper> default_wrapper_;
  std::string connection_id_;
  uint64_t race_task_id_ = 0;
  HttpXConnectionConfig config_;
  // Where the attempt runs and its race task waits. Not owned: a pooled
  // connection lives on its looper's site, which closes it when the looper
  // goes; holding the looper would keep it until the idle time-out.
  std::weak_ptr<base::threading::Looper> connect_looper_;
  std::shared_ptr<base::net::IPSockAddr> address_;
  uint64_t connect_start_ms_ = 0;
  uint64_t default_start_ms_ = 0;
  uint64_t connected_ms_ = 0;
  int32_t last_quic_detail_error_ = 0;
  // The pool asked for the end of this attempt: the sides' disconnections
  // close it, with no new side, no report and no count.
  bool disconnect_requested_ = false;
  // The pool's latest SetReceivePaused.
  bool receive_paused_ = false;
  QuicFactory quic_factory_;
};

}  // namespace kevda::net
