// The long-connection service (core service 10) as every other service and
// every part of the long connection sees it: its states, errors and
// disconnect reasons, the state listener, the push subscriber and the
// owner-held subscription scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/location.h"
#include "base/threading/future.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/signal/pb_packet.h"

namespace kevda::signal {

using SignalState = int32_t;
inline constexpr SignalState kDisconnected = -1;
inline constexpr SignalState kConnecting = 0;
inline constexpr SignalState kConnected = 1;

// 0, a code of the channel-error translation, or 401 for a disconnect that
// listeners are told of.
using SignalError = int32_t;
inline constexpr SignalError kSignalErrorToldDisconnect = 401;

// Why a connection is dropped: 0 quietly (listeners are not told), 1 and 2
// with listeners told (error 401).
using ReasonCode = int32_t;
inline constexpr ReasonCode kReasonQuiet = 0;
inline constexpr ReasonCode kReasonNotify = 1;
inline constexpr ReasonCode kReasonFailOver = 2;

class SignalService : public CoreService,
                      public std::enable_shared_from_this<SignalService> {
 public:
  using ReplyFuture = base::threading::Future<std::shared_ptr<PbRspPacket>>;

  class Listener {
   public:
    virtual ~Listener() = default;
    // On the main looper; `error` is the service's last error when the
    // notification runs.
    virtual void OnSignalStateChanged(SignalState state,
                                      SignalState last_state,
                                      SignalError error) = 0;
  };

  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    // On the main looper; true when the push is handled and goes to no
    // later subscriber of `key`.
    virtual bool OnSubscriptionResult(const std::string& key,
                                      std::shared_ptr<PbPacket> packet) = 0;
  };

  // Kept by the owner next to the subscribers it records, so that the
  // owner's destruction unsubscribes them. Main looper only.
  class SubscribeScope {
   public:
    SubscribeScope() = default;
    SubscribeScope(const SubscribeScope&) = delete;
    SubscribeScope& operator=(const SubscribeScope&) = delete;
    ~SubscribeScope();

    // A null or already recorded subscriber is ignored.
    void Record(Subscriber* subscriber);
    const std::vector<Subscriber*>& subscribers() const { return subscribers_; }

   private:
    std::vector<Subscriber*> subscribers_;
  };

  virtual void SetTcpServerInfo(const std::string& domain,
                                int port,
                                bool reconnect) = 0;
  virtual void SetQuicServerInfo(const std::string& domain,
                                 int port,
                                 bool reconnect) = 0;
  // "127.0.0.1" while there is no channel.
  virtual std::string GetServerIp() = 0;
  // Empty while there is no connection strategy.
  virtual std::string GetCurrentDomain() = 0;

  // Fulfilled once (unless cancelled) with the reply or a failure reply of
  // status 1 (time-out), 208 (never connected in time), 210 (channel
  // closed) or 212 (nobody signed in; at once). A time-out of 0 lets the
  // data sender choose one.
  virtual ReplyFuture SendRequest(std::shared_ptr<PbReqPacket> request,
                                  uint64_t timeout_ms,
                                  const base::Location& from) = 0;
  virtual bool CancelRequest(const ReplyFuture& future) = 0;

  // Main looper only, like Unsubscribe and the listener pair.
  virtual bool Subscribe(SubscribeScope* scope,
                         const std::vector<std::string>& keys,
                         Subscriber* subscriber) = 0;
  virtual bool Unsubscribe(Subscriber* subscriber) = 0;
  virtual bool AddListener(Listener* listener) = 0;
  virtual bool RemoveListener(Listener* listener) = 0;

  virtual SignalState GetState() = 0;
  virtual SignalError GetLastError() = 0;
  virtual std::string GetLastErrorMessage() = 0;
  // Empty while there is no channel.
  virtual std::string MakeRandomId() = 0;
  // False (nothing sent) unless connected.
  virtual bool SendData(std::shared_ptr<PbPacket> packet) = 0;
  virtual void Reconnect() = 0;
  virtual void Disconnect(ReasonCode reason) = 0;
};

class SignalServiceImpl;
// The same object as QuerySignalService, as its implementation.
SignalServiceImpl* QuerySignalServiceImpl();

// Puts the service into the registry's factory table and fills the long
// connection's runtime slots.
void RegisterSignalServices();

}  // namespace kevda::signal
