// The channel over one protobuf channel client: forwards the service's
// operations to the client and the client's events to the service, under one
// recursive lock that also guards detaching the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error_holder.h"
#include "base/state_holder.h"
#include "kevda/signal/channel_client.h"
#include "kevda/signal/channel_data_interceptor.h"
#include "kevda/signal/pb/pb_channel_client.h"

namespace base::net {
class HostResolver;
}  // namespace base::net

namespace kevda::net {
class ConnectionBuilder;
}  // namespace kevda::net

namespace kevda::signal {

// Owns the client and stands between two raw-pointer links: the client calls this object as its
// delegate, and this object calls the service through delegate_. The service must call
// ResetDelegate(), or destroy the channel, before its delegate goes away.
class PbChannelImpl : public ChannelClient,
                      public base::ErrorHolder<ChannelErrCode>,
                      public base::StateHolder<ChannelState>,
                      public PbChannelClient::Delegate {
 public:
  // Made on the looper that runs the attempt (the IO looper).
  PbChannelImpl(std::string host,
                int32_t port,
                uint64_t channel_id,
                ChannelClient::Delegate* delegate,
                std::shared_ptr<base::net::HostResolver> dns_resolver,
                int32_t connection_type,
                std::shared_ptr<kevda::net::ConnectionBuilder> builder,
                std::unique_ptr<ChannelDataInterceptor> interceptor);
  ~PbChannelImpl() override;

  // ChannelClient
  bool Connect(const AuthInfo& auth, const DeviceInfo& device) override;
  bool Disconnect() override;
  bool Send(const std::string& cmd,
            const std::string& msg_id,
            const std::string& body,
            const std::string& module) override;
  // Ends the delegate calls only; the client keeps running and its errors are still recorded here.
  void ResetDelegate() override;
  // Ends sending and delegate calls together, and for good: given_up_ is never set back.
  void StopSending() override;
  ChannelState GetState() override;
  ChannelErrCode GetLastError() override;
  std::string GetLastErrorMessage() override;
  uint64_t GetLastPongTime() override;
  const std::map<std::string, std::string>* GetAuthResult() override;
  const PbChannelStatistics* GetStatistics() override;
  const char* GetServerIp() override;
  void ShakeUp(uint32_t kind) override;
  std::string GenerateMsgId() override;
  uint64_t GetChannelId() override;
  void ResetSeqNo() override;

  // base::ErrorHolder
  ChannelErrCode SetError(ChannelErrCode code,
                          const std::string& message) override;

  // PbChannelClient::Delegate
  void OnStateChange(ChannelState state) override;
  bool OnIncomingData(uint32_t status,
                      uint32_t cmd_type,
                      const std::string& cmd,
                      const std::string& msg_id,
                      const std::string& body) override;
  int32_t OnConnectionCheck(int32_t code,
                            const std::string& subject,
                            const std::string& issuer,
                            const std::tm& not_after) override;

  // The client, made again (without interceptor) when it went missing.
  PbChannelClient* GetChannel();

 private:
  // Under delegate_mutex_: whether a delegate call goes out.
  bool Tells() const;

  const std::string host_;
  const int32_t port_;
  const int32_t connection_type_;
  const uint64_t channel_id_;
  // Not owned. Read and cleared under delegate_mutex_, and null once detached.
  ChannelClient::Delegate* delegate_;
  // Recursive because a delegate call runs with it held and may come back into ResetDelegate(), or
  // cause another event, on the same thread.
  std::recursive_mutex delegate_mutex_;
  // Atomic because StopSending() sets it without the mutex.
  std::atomic<bool> given_up_{false};
  // Backs the pointer that GetStatistics() returns.
  PbChannelStatistics statistics_;
  // Kept, like the builder and the address, so that GetChannel() can make the client anew.
  std::shared_ptr<base::net::HostResolver> dns_resolver_;
  std::shared_ptr<kevda::net::ConnectionBuilder> connection_builder_;
  // Holds the interceptor only until the constructor hands it to the client; null from then on.
  std::unique_ptr<ChannelDataInterceptor> interceptor_;
  // Declared last, so that it is torn down before the members it is made from and reports into.
  std::unique_ptr<PbChannelClient> client_;
};

// The resolver and the builder are shared with the caller and the interceptor passes to the
// channel, but the delegate stays the caller's and is only pointed at.
std::unique_ptr<ChannelClient> CreatePbChannel(
    const std::string& host,
    int32_t port,
    uint64_t channel_id,
    ChannelClient::Delegate* delegate,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder,
    std::unique_ptr<ChannelDataInterceptor> interceptor);

}  // namespace kevda::signal
