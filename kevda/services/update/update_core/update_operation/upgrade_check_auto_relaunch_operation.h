// When an installed silent update may restart the application unasked:
// inside a daily window of local hours, once the user has given no keyboard
// or pointer input for a configured number of minutes plus a random extra
// of up to two hours. Input is watched only while the window is open; the
// operation answers once, true (the idle time ran out inside the window) or
// false (the window closed first).
//
// The library installs no input hooks: input is seen through the runtime's
// `user_idle_ms` slot (the session's idle time), read once a tick, where a
// value lower than the one read before means the user did something.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/threading/future.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace UPDATE_CORE {

// The tick of the check and the most the random extra adds.
inline constexpr uint64_t kAutoRelaunchTickMs = 1000;
inline constexpr int64_t kAutoRelaunchMaxExtraSeconds = 7200;

// The pace of the check: its tick (each tick counts as one second of
// inactivity), the most the random extra adds, and the local hour the
// window is judged by (-1 when the clock cannot tell). Any thread.
class AutoRelaunchTiming {
 private:
  friend class UpgradeCheckAutoRelaunchOperation;
  friend class AutoRelaunchTimingTestPeer;
  static int ClockLocalHour();
  static std::atomic<uint64_t>& Tick();
  static std::atomic<int64_t>& MaxExtra();
  static std::atomic<int (*)()>& Hour();
};

struct UpgradeAutoRelaunchCheckParam {
  // Minutes without user input that are required.
  int64_t duration = 0;
  // Local hours (0-23): the window opens at the start hour and closes at
  // the end hour, which is itself outside.
  int32_t start_hour = 0;
  int32_t end_hour = 0;
};

class IUserActiveDelegate {
 public:
  virtual void UserActive() = 0;
  virtual ~IUserActiveDelegate() = default;
};

// Watches the user's input for a delegate.
class ActiveEventObserver
    : public std::enable_shared_from_this<ActiveEventObserver> {
 public:
  virtual ~ActiveEventObserver() = default;
  // false when there is nothing to watch input with.
  virtual bool StartObserve(IUserActiveDelegate* delegate) = 0;
  virtual void StopObserve() = 0;
  // Looks for input since the last look and tells the delegate; the owner
  // calls it once a tick while observing.
  virtual void Poll() = 0;
};

// Reads the session's idle time from the runtime's `user_idle_ms` slot. An
// idle time that cannot be read counts as input: nothing tells the user is
// away.
class UserIdleActiveEventObserver : public ActiveEventObserver {
 public:
  ~UserIdleActiveEventObserver() override;
  bool StartObserve(IUserActiveDelegate* delegate) override;
  void StopObserve() override;
  void Poll() override;

 private:
  IUserActiveDelegate* delegate_ = nullptr;
  std::optional<uint64_t> last_idle_ms_;
  bool unknown_logged_ = false;
};

// Made with std::make_shared; lives on one looper (Start, the tick, the
// answer, Stop and the destruction all run there).
class UpgradeCheckAutoRelaunchOperation
    : public IUserActiveDelegate,
      public std::enable_shared_from_this<UpgradeCheckAutoRelaunchOperation> {
 public:
  UpgradeCheckAutoRelaunchOperation();
  ~UpgradeCheckAutoRelaunchOperation() override;
  UpgradeCheckAutoRelaunchOperation(const UpgradeCheckAutoRelaunchOperation&) =
      delete;
  UpgradeCheckAutoRelaunchOperation& operator=(
      const UpgradeCheckAutoRelaunchOperation&) = delete;

  // Always true. `callback` runs at most once, on the looper current now,
  // never after Stop.
  bool Start(const UpgradeAutoRelaunchCheckParam& param,
             std::function<void(bool)>&& callback);
  // Always true; a second call finds nothing to stop.
  bool Stop();

  void UserActive() override;

  static bool IsTimeInRange(int start_hour, int end_hour, int hour);
  bool IsInTimeRangeNow();

 private:
  void StartObserve();
  void StopObserve();
  void OnTick();
  void ComputeRestartCount();

  std::shared_ptr<base::threading::Timer> timer_;
  // Seconds (ticks) of inactivity still required.
  int64_t restart_count_ = 0;
  UpgradeAutoRelaunchCheckParam param_;
  std::shared_ptr<base::threading::Promise<bool>> promise_;
  // Input has been watched during this check; set once, never cleared.
  bool observing_ = false;
  std::shared_ptr<ActiveEventObserver> observer_;
  bool no_source_logged_ = false;
};

}  // namespace UPDATE_CORE
