// A plain QUIC stream behind the base layer's connection interface, for
// connections that frame their own protocol: the bytes sent go out unchanged
// on one stream of a pelorn::DrelkQuicRequest (raw-stream mode, ALPN
// kQuicNetConnectionAlpn) and the stream's bytes come back to the delegate.
// The stream is never ended from this side.
//
// With its report switch and the properties' report_switch both on, it
// reports connection errors ("kevda_quic_connect_error"), stream errors
// ("kevda_quic_stream_error") and, at Disconnect, the library's counters
// ("kevda_quic_statistic").
//
// Unlike the HTTP/3 connection it may be connected again after a close. A
// close is told to the delegate once per connect: a stream-error close still
// queued when the library's own close (or Disconnect) has been handled is
// dropped.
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

// The ALPN of the QUIC connection's stream.
inline constexpr char kQuicNetConnectionAlpn[] = "kevda-quic";

class QuicNetConnectionImpl;

// Carries the library's callbacks to the connection's looper.
using QuicDelegateWrapper = QuicDelegateRelay<QuicNetConnectionImpl>;

class QuicNetConnectionImpl
    : public base::net::NetConnection,
      public base::StateHolder<QuicConnectState, std::mutex>,
      public std::enable_shared_from_this<QuicNetConnectionImpl> {
 public:
  // Starts the QUIC library's log file service once, then makes the
  // connection.
  static std::shared_ptr<QuicNetConnectionImpl> Create(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      bool report,
      bool flag);

  QuicNetConnectionImpl(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate,
      bool report,
      bool flag);
  ~QuicNetConnectionImpl() override;

  void Connect(void* address) override;
  void Send(std::shared_ptr<std::vector<uint8_t>> data) override;
  void Disconnect() override;
  // Holds the library's receiving (with the relay's own bound).
  void SetReceivePaused(bool paused) override;
  void SetConnectionId(const std::string& id) override;

  void Send(std::shared_ptr<std::vector<uint8_t>> data, bool fin);

  // Steps reached through the wrapper's tasks.
  void HandleConnected();
  void HandleDisconnect(int error_code, const std::string& detail);
  void HandleRequestFinish(int stream_error);
  void HandleDataReceived(const std::vector<uint8_t>& data);

 private:
  void DoReset();
  void QuicStatisticReport();
  bool Reporting() const;
  std::string Host() const;

  std::unique_ptr<pelorn::DrelkQuicRequest> request_;
  std::shared_ptr<QuicDelegateWrapper> wrapper_;
  std::shared_ptr<base::net::NetConnectionProperties> properties_;
  std::weak_ptr<base::net::NetConnection::Delegate> delegate_;
  std::string conn_id_;
  bool report_ = false;
  // Which Connect the pending tasks belong to, and whether its close was
  // handled already.
  uint64_t generation_ = 0;
  bool close_handled_ = false;
};

}  // namespace kevda::net
