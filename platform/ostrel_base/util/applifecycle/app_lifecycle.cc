#include "util/applifecycle/app_lifecycle.h"
#include "util/applifecycle/app_lifecycle_internal.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log/log_writer.h"

namespace util::applifecycle {

namespace {

// CLOCK_BOOTTIME keeps counting while the system sleeps, which the monotonic
// clock does not.
uint64_t BootTimeMs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 +
         static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Reports and calls to listeners hold the recursive mutex: a removal from
// another thread waits for a running call, and listeners may add, remove or
// ask for the state from inside a call.
struct Manager {
  std::recursive_mutex mutex;
  AppLifecycleState state = kAppLifecycleUnknown;
  uint64_t suspended_at_ms = 0;
  // What the last resume or pause said, kept through a suspension.
  bool in_front = true;
  std::vector<IAppLifecycleListener*> listeners;

  template <typename Call>
  void ForEach(Call call) {
    std::vector<IAppLifecycleListener*> snapshot = listeners;
    for (IAppLifecycleListener* listener : snapshot) {
      if (std::find(listeners.begin(), listeners.end(), listener) !=
          listeners.end()) {
        call(listener);
      }
    }
  }

  // Moves to `next`; false when the state does not change.
  bool MoveTo(AppLifecycleState next) {
    if (state == kAppLifecycleUnknown || state == next)
      return false;
    KLOG(6) << "app lifecycle state: " << static_cast<int32_t>(state) << " -> "
            << static_cast<int32_t>(next);
    state = next;
    return true;
  }
};

Manager& GetManager() {
  static auto* manager = new Manager;
  return *manager;
}

}  // namespace

void InitializeAppLifecycleManager() {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  if (manager.state == kAppLifecycleUnknown)
    manager.state = kAppLifecycleForeground;
}

bool AddAppLifecycleListener(IAppLifecycleListener* listener) {
  if (!listener)
    return false;
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  auto& list = manager.listeners;
  if (std::find(list.begin(), list.end(), listener) != list.end())
    return false;
  list.push_back(listener);
  return true;
}

bool RemoveAppLifecycleListener(IAppLifecycleListener* listener) {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  auto& list = manager.listeners;
  auto it = std::find(list.begin(), list.end(), listener);
  if (it == list.end())
    return false;
  list.erase(it);
  return true;
}

AppLifecycleState GetCurrentAppLifecycleState() {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  return manager.state;
}

namespace {

void ResumeLocked(Manager& manager, uint64_t now) {
  bool was_suspended = manager.state == kAppLifecycleSuspended;
  if (!manager.MoveTo(kAppLifecycleForeground))
    return;
  uint64_t frozen_ms = 0;
  if (was_suspended) {
    frozen_ms =
        now > manager.suspended_at_ms ? now - manager.suspended_at_ms : 0;
  }
  manager.ForEach(
      [&](IAppLifecycleListener* listener) { listener->OnResume(frozen_ms); });
}

void PauseLocked(Manager& manager) {
  if (!manager.MoveTo(kAppLifecycleBackground))
    return;
  manager.ForEach([](IAppLifecycleListener* listener) { listener->OnPause(); });
}

}  // namespace

void ReportAppResume() {
  internal::ReportAppResumeAt(BootTimeMs());
}

void ReportAppPause() {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  if (manager.state == kAppLifecycleUnknown)
    return;
  manager.in_front = false;
  // Suspended listeners learn of the background with the wake.
  if (manager.state == kAppLifecycleSuspended)
    return;
  PauseLocked(manager);
}

void ReportAppSuspend() {
  internal::ReportAppSuspendAt(BootTimeMs());
}

void ReportAppWake() {
  internal::ReportAppWakeAt(BootTimeMs());
}

namespace internal {

void ReportAppResumeAt(uint64_t boot_ms) {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  if (manager.state == kAppLifecycleUnknown)
    return;
  manager.in_front = true;
  ResumeLocked(manager, boot_ms);
}

void ReportAppSuspendAt(uint64_t boot_ms) {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  if (!manager.MoveTo(kAppLifecycleSuspended))
    return;
  manager.suspended_at_ms = boot_ms;
  manager.ForEach(
      [](IAppLifecycleListener* listener) { listener->OnSuspend(); });
}

void ReportAppWakeAt(uint64_t boot_ms) {
  Manager& manager = GetManager();
  std::lock_guard<std::recursive_mutex> lock(manager.mutex);
  if (manager.state != kAppLifecycleSuspended)
    return;
  ResumeLocked(manager, boot_ms);
  if (!manager.in_front && manager.state == kAppLifecycleForeground)
    PauseLocked(manager);
}

}  // namespace internal

}  // namespace util::applifecycle
