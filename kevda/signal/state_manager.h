// When the long connection is tried again after it went down, and when it
// must stay down: one process-wide object that hears the service's states,
// the network, the application's life cycle and the "disconnect" task, and
// runs one reconnect timer with a growing, jittered back-off. The back-off
// starts again from the beginning only after a connection stayed up for
// kHealthyConnectionMs (or the network came back), not on every
// authenticated connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "kevda/framework/interfaces/task.h"
#include "kevda/signal/signal_service.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/networkinfo/network_info.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace kevda::signal {

class StateManager {
 public:
  virtual ~StateManager() = default;
  virtual void Reconnect() = 0;
};

enum ReconnectState : int32_t {
  kReconnectAllowed = 0,
  kReconnectHeld = 1,
  kReconnectStopped = 2,
};

// How long a connection must stay up before the back-off is reset.
inline constexpr uint64_t kHealthyConnectionMs = 60000;

class StateManagerImpl : public StateManager,
                         public SignalService::Listener,
                         public util::applifecycle::IAppLifecycleListener,
                         public TaskListener,
                         public util::networkinfo::INetworkListener {
 public:
  // Made on first use; registers itself with the service, the task
  // service, the life cycle and the network.
  static StateManagerImpl* GetInstance();
  // Ends the instance (the next GetInstance makes a new one). The service
  // calls it when it is torn down, on the main looper.
  static void Destroy();

  ~StateManagerImpl() override;

  void Reconnect() override;
  void OnSignalStateChanged(SignalState state,
                            SignalState last_state,
                            SignalError error) override;
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;
  void OnSuspend() override;
  void OnTaskShouldExcute(const TaskInfo& task) override;
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

  // The back-off: 0, 1000, 1000, 2000, 3000, 5000 ... 60000 ms, each plus a
  // random part.
  uint64_t GenRetryTime();
  // Normal around 1000 ms (sigma 500 ms), kept within [0, 2000].
  uint64_t GenRandomInterval();
  static bool ShouldReconnectCode(int32_t error);

  int32_t reconnect_state();
  bool suspended();

 private:
  friend class StateManagerTestPeer;
  StateManagerImpl();

  void StartReconnectTimer(uint64_t delay_ms);
  void StopReconnectTimer();
  void ResetBackOff();
  // Resets the back-off once the connection just made has held for
  // kHealthyConnectionMs; stopped when it goes down before.
  void StartHealthyWatch();
  void StopHealthyWatch();
  void OnReconnectTimer();
  void SetReconnectState(int32_t state);
  bool ShouldReconnect(int32_t error);
  static bool IsNetworkConnected();

  std::recursive_mutex mutex_;
  bool suspended_ = false;
  uint64_t retry_base_ms_ = 0;
  uint64_t retry_prev_ms_ = 0;
  const uint64_t max_retry_base_ms_ = 0;
  const double random_sigma_ = 0.5;
  const uint64_t random_interval_max_ms_ = 2000;
  std::shared_ptr<base::threading::Timer> reconnect_timer_;
  std::shared_ptr<base::threading::Timer> healthy_timer_;
  uint64_t reconnect_timer_fired_ = 0;
  int32_t reconnect_state_ = kReconnectAllowed;
  std::shared_ptr<Service> task_service_;
};

}  // namespace kevda::signal
