// One HTTP request over HTTP/3, behind the base layer's connection interface:
// the HTTP pool drives it like a TCP connection. The QUIC library's request
// (pelorn::DrelkQuicRequest) does the handshake, TLS and HTTP/3 framing; its
// callbacks arrive on the library's thread and are copied and re-posted to
// the looper on which the connection was made, where all of its logic runs.
//
// Every close is reported as "kevda_h3_error" and told to the delegate once,
// with the pool's codes (MapQuicCloseCode); a later close of the same
// connection (a queued stream-error close meeting the library's own close,
// or any close after Disconnect) is logged and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/net_connection.h"
#include "base/state_holder.h"
#include "kevda/net/quic/quic_connect_state.h"
#include "kevda/net/quic/quic_delegate_relay.h"
#include "pelorn.h"

namespace kevda::net {

class H3NetConnectionImpl;

// Carries the library's callbacks to the connection's looper; connects,
// closes and stream ends are also logged as they arrive.
class H3DelegateWrapper : public QuicDelegateRelay<H3NetConnectionImpl> {
 public:
  using QuicDelegateRelay::QuicDelegateRelay;

  void OnConnect(int error_code) override;
  void OnConnectionClose(int error_code, const char* detail) override;
  void OnRequestFinish(int stream_error) override;
};

class H3NetConnectionImpl
    : public base::net::NetConnection,
      public base::StateHolder<QuicConnectState, std::mutex>,
      public std::enable_shared_from_this<H3NetConnectionImpl> {
 public:
  // Starts the QUIC library's log file service once, then makes the
  // connection. `properties` must be base::net::HttpConnectionProperties.
  static std::shared_ptr<H3NetConnectionImpl> Create(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      bool flag);

  H3NetConnectionImpl(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      bool flag);
  ~H3NetConnectionImpl() override;

  void Connect(void* address) override;
  void Send(std::shared_ptr<std::vector<uint8_t>> data) override;
  void Disconnect() override;
  // Holds the library's receiving (with the relay's own bound).
  void SetReceivePaused(bool paused) override;
  void SetConnectionId(const std::string& id) override;
  void TlsHandshake() override;

  // Steps reached through the wrapper's tasks.
  void HandleConnected();
  void HandleDisconnect(int error_code,
                        const std::string& detail,
                        bool from_request_finish = false);
  void HandleRequestFinish(int stream_error);
  void HandleDataReceived(const std::vector<uint8_t>& data);

 private:
  void AddHeader(const std::string& name, const std::string& value);
  void BuildQuicHeaders();
  void Send(std::shared_ptr<std::vector<uint8_t>> data, bool fin);
  void DoReset();
  void ReportH3Error(int error_code,
                     const std::string& detail,
                     bool from_request_finish);
  std::string Host() const;

  std::unique_ptr<pelorn::DrelkQuicRequest> request_;
  std::shared_ptr<H3DelegateWrapper> wrapper_;
  std::shared_ptr<base::net::HttpConnectionProperties> properties_;
  std::weak_ptr<base::net::NetConnection::Delegate> delegate_;
  std::string conn_id_;
  std::string path_;  // the request's path without its query, for logs
  bool is_valid_ = true;
  std::string ip_;
};

}  // namespace kevda::net
