// The connect timer of a stream handler: one shot, on the looper the handler
// was made on (kevda's main looper).
//
// Its task holds the handler weakly and does nothing once the handler is
// gone. The handler's shared pointer does not exist yet when the timer is
// made (in the handler's constructor), so the handler hands its weak
// reference over each time it arms the timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/location.h"
#include "base/threading/timer.h"

namespace kevda::av::internal {

class ConnectTimer {
 public:
  ConnectTimer()
      : target_(std::make_shared<Target>()),
        timer_(base::threading::CreateTimer(
            [target = target_] {
              // A copy: the call may arm the timer again and replace it.
              std::function<void()> fire = target->fire;
              if (fire)
                fire();
            },
            FROM_HERE)) {}
  ConnectTimer(const ConnectTimer&) = delete;
  ConnectTimer& operator=(const ConnectTimer&) = delete;
  // Stopped and released: silent from here on, even for an expiry queued
  // already.
  ~ConnectTimer() {
    timer_->Stop();
    target_->fire = nullptr;
  }

  // Runs `on_fire` of `owner` once after `delay_ms`, unless the owner is
  // gone by then (an owner not held by a shared pointer never hears it).
  template <typename T>
  void Start(uint64_t delay_ms, std::weak_ptr<T> owner, void (T::*on_fire)()) {
    target_->fire = [owner = std::move(owner), on_fire] {
      if (std::shared_ptr<T> held = owner.lock())
        ((*held).*on_fire)();
    };
    timer_->Start(delay_ms, /*repeat=*/false);
  }

  void Stop() { timer_->Stop(); }
  bool IsRunning() const { return timer_->IsRunning(); }

 private:
  struct Target {
    std::function<void()> fire;
  };

  std::shared_ptr<Target> target_;
  std::shared_ptr<base::threading::Timer> timer_;
};

}  // namespace kevda::av::internal
