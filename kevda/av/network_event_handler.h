// The fan-out of the audio/video library's network state and fatal network
// errors to the objects that follow them (the call media service, the call
// controller, the speech recognition handler).
//
// Lives on kevda's main looper, fed by the exception event handler of the
// media event manager; listeners add and remove themselves there.
// GetInstance itself may be called from any thread.
#pragma once

#include <cstdint>

#include "kevda/av/listener_base.h"

namespace kevda::av {

class INetworkEventListener {
 public:
  virtual ~INetworkEventListener() = default;
  virtual void OnNetworkStateChanged(bool broken, uint32_t state) {
    (void)broken;
    (void)state;
  }
  virtual void OnNetworkFatalError(uint32_t err) { (void)err; }
  // The fan-out stores each fatal error here before it tells the listener,
  // so that a listener that only reads it later needs no override.
  virtual void SetLatestFatalError(uint32_t err) { latest_fatal_error_ = err; }
  virtual uint32_t GetLatestFatalError() { return latest_fatal_error_; }

 private:
  uint32_t latest_fatal_error_ = 0;
};

class NetworkEventHandler : public ListenerBase<INetworkEventListener>,
                            public Singleton<NetworkEventHandler> {
 public:
  // For every listener in registration order: SetLatestFatalError, then
  // OnNetworkFatalError.
  void NotifyNetworkFatalError(uint32_t err);
  void NotifyNetworkState(bool broken, uint32_t state);

 private:
  friend class Singleton<NetworkEventHandler>;
  NetworkEventHandler();
  ~NetworkEventHandler() override;
};

extern template class Singleton<NetworkEventHandler>;

}  // namespace kevda::av
