// The service's adapters for outside push receivers and state listeners
// (the runtime's slots): what the service's start, end and slots share.
#pragma once

#include <mutex>

#include "kevda/signal/signal_service_impl.h"

namespace kevda::signal {

// What an outside push receiver is to the service: a subscriber that stops
// calling the receiver the moment the receiver unsubscribes.
class SignalServiceImpl::ReceiverAdapter : public SignalService::Subscriber {
 public:
  explicit ReceiverAdapter(LongConnectionPushReceiver* receiver)
      : receiver_(receiver) {}
  bool OnSubscriptionResult(const std::string& key,
                            std::shared_ptr<PbPacket> packet) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return receiver_ && packet &&
           receiver_->OnLongConnectionPush(key, packet->body);
  }
  // Waits for a call in progress on another thread.
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    receiver_ = nullptr;
  }
  std::vector<std::string> keys;

 private:
  std::recursive_mutex mutex_;
  LongConnectionPushReceiver* receiver_;
};

class SignalServiceImpl::StateListenerAdapter : public SignalService::Listener {
 public:
  explicit StateListenerAdapter(LongConnectionStateListener* listener)
      : listener_(listener) {}
  void OnSignalStateChanged(SignalState state,
                            SignalState last_state,
                            SignalError error) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_)
      listener_->OnLongConnectionStateChanged(state, last_state, error);
  }
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = nullptr;
  }

 private:
  std::recursive_mutex mutex_;
  LongConnectionStateListener* listener_;
};

}  // namespace kevda::signal
