// The long-connection service's channel: one connection attempt, seen
// through the operations the service calls and the events it receives.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "kevda/signal/channel_types.h"
#include "kevda/signal/pb/channel_auth_handler.h"
#include "kevda/signal/pb/pb_channel_client.h"

namespace kevda::signal {

class ChannelClient {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnStateChange(ChannelState state) = 0;
    // A reply (cmd_type 1) or a push (2). False when the receiver could not
    // take it (not connected, or a type that never comes to it).
    virtual bool OnIncomingData(int32_t status,
                                int32_t cmd_type,
                                const std::string& cmd,
                                const std::string& msg_id,
                                const std::string& body) = 0;
    // A certificate that failed verification; 1 accepts it.
    virtual int32_t HandleSSLVerify(int32_t error,
                                    const std::string& subject,
                                    const std::string& issuer,
                                    const std::tm& not_after) = 0;
  };

  virtual ~ChannelClient() = default;
  virtual bool Connect(const AuthInfo& auth, const DeviceInfo& device) = 0;
  virtual bool Disconnect() = 0;
  virtual bool Send(const std::string& cmd,
                    const std::string& msg_id,
                    const std::string& body,
                    const std::string& module) = 0;
  // No delegate call starts after this returns.
  virtual void ResetDelegate() = 0;
  // From any thread, and without waiting for the channel's looper: the
  // owner has given the channel up, and it sends nothing more. What its
  // looper still runs before the channel closes (a handshake that completes
  // and would send the authentication, a heartbeat) stays on this side.
  virtual void StopSending() = 0;
  virtual ChannelState GetState() = 0;
  virtual ChannelErrCode GetLastError() = 0;
  virtual std::string GetLastErrorMessage() = 0;
  virtual uint64_t GetLastPongTime() = 0;
  virtual const std::map<std::string, std::string>* GetAuthResult() = 0;
  virtual const PbChannelStatistics* GetStatistics() = 0;
  virtual const char* GetServerIp() = 0;
  virtual void ShakeUp(uint32_t kind) = 0;
  virtual std::string GenerateMsgId() = 0;
  virtual uint64_t GetChannelId() = 0;
  virtual void ResetSeqNo() = 0;
};

}  // namespace kevda::signal
