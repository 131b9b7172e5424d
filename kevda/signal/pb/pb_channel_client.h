// One connection attempt of the long connection: the framed connection, the
// "auth-bind" exchange, the heartbeat, sequence numbers, acknowledgements of
// pushes, and the hand-over of replies and pushes to its delegate.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/error_holder.h"
#include "base/net/connection.h"
#include "base/state_holder.h"
#include "kevda/signal/channel_data_interceptor.h"
#include "kevda/signal/channel_types.h"
#include "kevda/signal/packet_processor.h"
#include "kevda/signal/pb/channel_auth_handler.h"
#include "kevda/signal/pb/channel_watch_dog.h"
#include "kevda/signal/pb/pb_connection.h"

namespace base::net {
class HostResolver;
}  // namespace base::net

namespace kevda::net {
class ConnectionBuilder;
}  // namespace kevda::net

namespace kevda::signal {

// How the connection of one attempt came about, and how long the
// authentication took after it.
struct PbChannelStatistics {
  base::net::Connection::Statistics connection;
  uint64_t auth_cost_ms = 0;
};

class PbChannelClient {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnStateChange(ChannelState state) = 0;
    virtual bool OnIncomingData(uint32_t status,
                                uint32_t cmd_type,
                                const std::string& cmd,
                                const std::string& msg_id,
                                const std::string& body) = 0;
    // A certificate that failed verification; 1 accepts it.
    virtual int32_t OnConnectionCheck(int32_t code,
                                      const std::string& subject,
                                      const std::string& issuer,
                                      const std::tm& not_after) = 0;
  };

  // Send codes.
  static constexpr int kSendOk = 0;
  static constexpr int kSendRefused = kChannelErrSendRefused;
  static constexpr int kSendNoProcessor = kChannelErrNoProcessor;

  virtual ~PbChannelClient() = default;
  virtual bool Connect(const AuthInfo& auth, const DeviceInfo& device) = 0;
  virtual bool Disconnect() = 0;
  virtual bool Send(const std::string& cmd,
                    const std::string& msg_id,
                    const std::string& body,
                    const std::string& module) = 0;
  virtual void ClearDelegate() = 0;
  // From any thread: every later send is refused.
  virtual void StopSending() = 0;
  virtual ChannelState GetState() const = 0;
  virtual ChannelErrCode GetErrorCode() const = 0;
  virtual std::string GetErrorMessage() const = 0;
  virtual void ResetSeqNo() = 0;
  virtual uint64_t GetLastPongTime() const = 0;
  virtual const AuthResult& GetAuthResult() const = 0;
  virtual PbChannelStatistics GetStatistics() const = 0;
  virtual const char* GetServerIp() const = 0;
  virtual void ShakeUp(int32_t kind) = 0;

  // Connection kinds.
  static constexpr int32_t kTls = 3;
  static constexpr int32_t kQuic = 6;

  // Made on the looper that runs the attempt (the IO looper): the framed
  // connection and the heartbeat's timers report there.
  static std::unique_ptr<PbChannelClient> Create(
      const std::string& host,
      int32_t port,
      Delegate* delegate,
      std::shared_ptr<base::net::HostResolver> dns_resolver,
      int32_t connection_type,
      std::shared_ptr<kevda::net::ConnectionBuilder> builder,
      std::unique_ptr<ChannelDataInterceptor> interceptor);
};

class PbChannelClientImpl : public PbChannelClient,
                            public base::ErrorHolder<ChannelErrCode>,
                            public base::StateHolder<ChannelState>,
                            public ChannelAuthHandler::Client,
                            public PbConnection::DataHandler,
                            public ChannelWatchDog::Handler,
                            public PacketProcessor::Delegate {
 public:
  PbChannelClientImpl(std::string host,
                      int32_t port,
                      PbChannelClient::Delegate* delegate,
                      std::shared_ptr<base::net::HostResolver> dns_resolver,
                      int32_t connection_type,
                      std::shared_ptr<kevda::net::ConnectionBuilder> builder,
                      std::unique_ptr<ChannelDataInterceptor> interceptor);
  ~PbChannelClientImpl() override;

  // PbChannelClient
  bool Connect(const AuthInfo& auth, const DeviceInfo& device) override;
  bool Disconnect() override;
  bool Send(const std::string& cmd,
            const std::string& msg_id,
            const std::string& body,
            const std::string& module) override;
  void ClearDelegate() override;
  void StopSending() override;
  ChannelState GetState() const override;
  ChannelErrCode GetErrorCode() const override;
  std::string GetErrorMessage() const override;
  void ResetSeqNo() override;
  uint64_t GetLastPongTime() const override;
  const AuthResult& GetAuthResult() const override;
  PbChannelStatistics GetStatistics() const override;
  const char* GetServerIp() const override;
  void ShakeUp(int32_t kind) override;

  // base::ErrorHolder
  ChannelErrCode SetError(ChannelErrCode code,
                          const std::string& message) override;

  // ChannelAuthHandler::Client
  int SendAuthData(const std::string& body, const std::string& cmd) override;
  void OnAuthDone(AuthResult info) override;
  void OnAuthFailed(ChannelErrCode code, const std::string& message) override;

  // PbConnection::DataHandler
  void OnDataReceived(PbConnection* connection,
                      const std::string& data) override;
  void OnConnected(
      PbConnection* connection,
      const base::net::Connection::Statistics& statistics) override;
  void HandleHandshakeResult(PbConnection* connection, int32_t result) override;
  void OnDisconnected(PbConnection* connection, ChannelErrCode code) override;
  int32_t OnConnectionCheck(int32_t code,
                            const std::string& subject,
                            const std::string& issuer,
                            const std::tm& not_after) override;
  void OnBadConnectionHint(const std::string& host,
                           const std::string& ip,
                           int32_t code,
                           int32_t detail) override;
  void OnDnsResolved(uint64_t cost_ms, const std::string& ip) override;

  // ChannelWatchDog::Handler
  void OnHeartbeatBroken() override;
  void OnAuthTimeout() override;
  std::string SendPing(const std::string& body) override;

  // PacketProcessor::Delegate
  void OnPacket(int32_t status,
                uint32_t cmd_type,
                const std::string& cmd,
                const std::string& msg_id,
                bool need_ack,
                const std::string& body,
                const std::string& frame) override;

 protected:
  // The framed connection of one Connect; tests put another in its place.
  virtual std::unique_ptr<PbConnection> MakeConnection(
      std::shared_ptr<kevda::net::ConnectionBuilder> builder);

 private:
  bool Close(ChannelErrCode code);
  void NotifyStateChanged(ChannelState state);
  void ResetAuthHandler();
  uint32_t NextSeqNo();
  int PackToSendData(const std::string& cmd,
                     const std::string& msg_id,
                     const std::string& body,
                     bool is_ack,
                     const std::string& module);
  int InterceptSendToMock(const std::string& cmd,
                          const std::string& msg_id,
                          const std::string& body,
                          bool is_ack,
                          const std::string& module);
  int SendPacket(const std::string& cmd,
                 const std::string& msg_id,
                 const std::string& body,
                 bool is_ack,
                 const std::string& module);
  bool SendAckData(const std::string& cmd, const std::string& msg_id);
  void InternalHandleReceivedData(const std::string& data);
  void InternalOnReceived(uint32_t status,
                          uint32_t cmd_type,
                          const std::string& cmd,
                          const std::string& msg_id,
                          bool need_ack,
                          const std::string& body);
  void HandleReceivedPacket(uint32_t status,
                            uint32_t cmd_type,
                            const std::string& cmd,
                            const std::string& msg_id,
                            const std::string& body);

  const std::string host_;
  const int32_t port_;
  const int32_t connection_type_;
  AuthResult auth_result_;
  std::unique_ptr<PbConnection> connection_;
  std::unique_ptr<ChannelAuthHandler> auth_handler_;
  std::unique_ptr<ChannelWatchDog> watch_dog_;
  std::shared_ptr<PbChannelClientImpl> self_;
  PbChannelClient::Delegate* delegate_;
  mutable std::recursive_mutex delegate_mutex_;
  // Written on the attempt's looper, read from any thread.
  mutable std::mutex statistics_mutex_;
  base::net::Connection::Statistics statistics_;
  int64_t auth_cost_ms_ = 0;
  int64_t connected_time_ms_ = 0;  // steady clock; 0 until OnConnected
  std::string server_ip_;
  std::shared_ptr<base::net::HostResolver> dns_resolver_;
  std::shared_ptr<kevda::net::ConnectionBuilder> connection_builder_;
  uint32_t seq_no_ = 0;
  std::recursive_mutex seq_mutex_;
  // Set from the owner's thread, read on this client's looper.
  std::atomic<bool> sending_stopped_{false};
  std::unique_ptr<PacketProcessor> packet_processor_;
  std::unique_ptr<ChannelDataInterceptor> interceptor_;
};

}  // namespace kevda::signal
