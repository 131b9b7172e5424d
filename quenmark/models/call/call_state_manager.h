// What the legacy "kCall" knows about the call, reduced to two numbers the
// call page's view models share: the main state (setting up, connected, no
// call) and the sub state (audio interrupted, or what the last call error
// says). A view model that needs them derives from this class beside its
// generated stub; the manager keeps both current from the legacy model's
// status, interruption and connect-status events and calls OnStateChanged
// after each event-driven refresh.
//
// The manager subscribes under its own address, so the owning view model's
// own subscriptions to the legacy model (under the view model's address) and
// the manager's never remove each other.
//
// Lives on kevda's main looper: it is made and destroyed with its view model
// there, and the legacy model fires its events there.
#pragma once

#include <cstdint>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"

namespace tv::Call {

// The call's main state.
enum CallMainState : int32_t {
  kCallMainStateConnecting = 0,
  kCallMainStateConnected = 1,
  kCallMainStateIdle = 2,  // never connected, or disconnected
};

// The call's sub state; the first condition that holds gives it.
enum CallSubState : int32_t {
  kCallSubStateOther = 0,        // any other call error code
  kCallSubStateNoError = 1,      // call error code 0
  kCallSubStateServerError = 2,  // call error code 200
  kCallSubStateNetError = 3,     // call error code 101 or 102
  kCallSubStateInterrupted = 4,  // a call under way whose audio is taken
};

class CallStateManager {
 public:
  // Subscribes to the legacy model and computes both states; does not call
  // OnStateChanged (the owning view model is not complete yet).
  CallStateManager();
  // Removes the manager's subscriptions.
  virtual ~CallStateManager();
  CallStateManager(const CallStateManager&) = delete;
  CallStateManager& operator=(const CallStateManager&) = delete;

  // Called after each event-driven refresh, with both states already
  // updated; never from the constructor or the destructor.
  virtual void OnStateChanged() = 0;

  int32_t main_state() const { return main_state_; }
  int32_t sub_state() const { return sub_state_; }

  // The legacy call status (0 disconnected, 1 connecting, 2 connected) as a
  // main state; any other status is logged and gives "connecting".
  static int32_t ConvertCallStatusToCallMainState(int32_t call_status);

 protected:
  // Recompute from the legacy model; they do not call OnStateChanged. The
  // main state stays as it was when the status cannot be read.
  void RefreshCallStatus();
  void RefreshCallSubState();

  // Handlers of the legacy model's events 2, 13 and 16; the payload is not
  // read.
  void OnCallStatusEvent(const base::variant::Variant* payload);
  void OnAudioInterruptEvent(const base::variant::Variant* payload);
  void OnConnectStatusEvent(const base::variant::Variant* payload);

 private:
  uint64_t subscriber_key() const;

  int32_t main_state_ = 0;
  int32_t sub_state_ = 0;
  base::threading::LooperChecker state_checker_{"CallStateManager"};
};

}  // namespace tv::Call
