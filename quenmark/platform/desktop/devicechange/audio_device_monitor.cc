/*
 * Passes changes of the default render device on to named listeners, and starts and stops the
 * watcher that is given the monitor to report to. Start-up and shutdown only post tasks, because
 * the watcher's state belongs to the main looper, while the listener map has a mutex of its own
 * and can be filled before a watcher runs. A shutdown leaves the started flag set, so a later
 * start-up does nothing until DeviceChangeStart::Forget clears it.
 */
#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"

#include <atomic>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/main_looper.h"
#include "quenmark/platform/desktop/devicechange/linux/audio_device_watcher.h"

std::shared_ptr<AudioDeviceMonitor> AudioDeviceMonitor::GetInstance() {
  static std::mutex creation_mutex;
  // Never destroyed: listeners may still be called while the process ends.
  static std::shared_ptr<AudioDeviceMonitor>* instance = nullptr;
  std::lock_guard<std::mutex> lock(creation_mutex);
  if (instance == nullptr) {
    instance = new std::shared_ptr<AudioDeviceMonitor>(
        std::make_shared<AudioDeviceMonitor>());
  }
  return *instance;
}

// A name holds one callback, so subscribing again replaces the earlier one. An empty callback is
// refused, leaving any earlier one in place, because NotifyListeners calls each entry unchecked.
void AudioDeviceMonitor::Subscribe(const std::string& name,
                                   AudioDeviceChangeCallback callback) {
  KLOG(6) << "add device monitor change callback: " << name;
  if (!callback) {
    KLOG(1) << "empty device monitor change callback refused: " << name;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[name] = std::move(callback);
}

// Waits for a notification running on another thread, so once this returns the callback is no
// longer called. An unknown name does nothing.
void AudioDeviceMonitor::UnSubscribe(const std::string& name) {
  KLOG(6) << "remove device monitor change callback: " << name;
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(name);
}

// The role is logged but not filtered: a change reported once for each of two roles notifies the
// listeners twice.
void AudioDeviceMonitor::OnDefaultDeviceChanged(Flow flow,
                                                Role role,
                                                uint32_t output_count) {
  KLOG(6) << "OnDefaultDeviceChanged, flow: " << static_cast<int32_t>(flow)
          << ", role: " << static_cast<int32_t>(role);
  if (flow != kRender) {
    return;
  }
  KLOG(6) << "OnDefaultDeviceChanged";
  NotifyListeners(output_count);
}

// Callbacks run with mutex_ held, so they must not subscribe or unsubscribe: std::mutex cannot be
// locked twice by one thread.
void AudioDeviceMonitor::NotifyListeners(uint32_t output_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, callback] : listeners_) {
    callback(output_count);
  }
}

namespace {

std::atomic<bool> g_started{false};

// Touched only by tasks on the main looper.
struct WatchState {
  std::unique_ptr<AudioDeviceWatcher> watcher;
  // Raised by each start and stop, to recognise late notices of loss. If watcher 1 is stopped (2)
  // and another started (3), a notice carrying 1 no longer matches and leaves the new watcher
  // alone.
  uint64_t generation = 0;
};

WatchState& State() {
  static WatchState* state = new WatchState;
  return *state;
}

// Not tv::PostToMainLooper, which runs the work on the caller without a
// looper: the watch state is the main looper's alone, so its work is dropped
// (and logged) then.
void PostWatchTask(const base::Location& from, base::OnceClosure task) {
  if (!base::threading::PostToMainLooper(from, std::move(task)))
    KLOG(3) << "no main looper for the audio device monitor";
}

void StartDeviceMonitorTask() {
  WatchState& state = State();
  if (state.watcher) {
    return;
  }
  const uint64_t generation = ++state.generation;
  // A lost connection is not retried: the watcher is dropped and the monitor
  // stays quiet until the process ends.
  auto on_lost = [generation] {
    PostWatchTask(FROM_HERE, [generation] {
      WatchState& s = State();
      if (s.generation == generation) {
        s.watcher.reset();
      }
    });
  };
  auto watcher = std::make_unique<AudioDeviceWatcher>(
      AudioDeviceMonitor::GetInstance(), std::string(), std::move(on_lost));
  // A watcher that fails to start is destroyed on return, and the state stays empty.
  if (watcher->Start()) {
    state.watcher = std::move(watcher);
  }
}

void StopDeviceMonitorTask() {
  WatchState& state = State();
  ++state.generation;
  state.watcher.reset();
}

}  // namespace

void KEVDADeviceChangeStartup() {
  if (g_started.exchange(true)) {
    return;
  }
  PostWatchTask(FROM_HERE, [] { StartDeviceMonitorTask(); });
}

void KEVDADeviceChangeShutdown() {
  PostWatchTask(FROM_HERE, [] { StopDeviceMonitorTask(); });
}

// Stops the watcher directly instead of posting, so it must run on the main looper.
void DeviceChangeStart::Forget() {
  StopDeviceMonitorTask();
  g_started.store(false);
}

// A null name is turned away here because it cannot be made into the std::string that Subscribe
// takes.
void SubscribeAudioDeviceChange(const char* name,
                                AudioDeviceChangeCallback callback) {
  if (name == nullptr) {
    KLOG(1) << "audio device change subscription without a name";
    return;
  }
  AudioDeviceMonitor::GetInstance()->Subscribe(name, std::move(callback));
}

void UnSubscribeAudioDeviceChange(const char* name) {
  if (name == nullptr) {
    KLOG(1) << "audio device change removal without a name";
    return;
  }
  AudioDeviceMonitor::GetInstance()->UnSubscribe(name);
}
