// Watches the orientation of the display: landscape (or unknown) against
// portrait, read from the geometry of the primary monitor. Listeners learn of
// each change of that state while at least one of them is registered; the
// display is watched only then.
//
// Thread-safe: listeners may be added and removed on any thread. The display
// is read and watched on the thread of the default GLib main context (the
// shell's GTK thread), where listeners are then called; a listener that needs
// another thread posts there itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tv {

class ScreenOrientationWatcher {
 public:
  // Called with the new state: true landscape (or unknown), false portrait.
  using Listener = std::function<void(bool landscape)>;
  using StateReader = std::function<bool()>;

  // The process-wide watcher, made on first use. Its listeners are dropped
  // and the display is left alone once the base library ends its singletons.
  static ScreenOrientationWatcher* GetInstance();

  ScreenOrientationWatcher();
  ScreenOrientationWatcher(const ScreenOrientationWatcher&) = delete;
  ScreenOrientationWatcher& operator=(const ScreenOrientationWatcher&) = delete;
  ~ScreenOrientationWatcher();

  // Adds `listener`; the first one starts the watch. Returns its id (never 0).
  uint64_t AddListener(Listener listener);
  // Removes exactly the listener of `id`, if still there; the last one stops
  // the watch.
  void RemoveListener(uint64_t id);
  // Drops every listener and stops the watch.
  void Shutdown();

  // Reads the state and, when it differs from the last one read, keeps it
  // and calls every listener in the order they were added. What a display
  // change runs; must run on the GLib main context's thread.
  void OnDisplayChanged();

  // True while the display's change signals are connected.
  bool IsWatching() const;
  size_t listener_count() const;

  // True when the primary monitor is at least as wide as it is high, or
  // when there is no display to ask. GLib main context's thread only.
  static bool ReadOrientationState();

 private:
  // Gives what the watcher reads instead of the display.
  friend class ScreenOrientationWatcherTestPeer;
  // Connects or disconnects the change signals so that they are connected
  // exactly while there are listeners; runs on the main context's thread.
  static int SyncWatch(void* self);
  void ScheduleSync();
  bool ReadState();

  mutable std::mutex mutex_;
  bool state_ = true;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Listener> listeners_;
  // What the watcher reads: the display.
  StateReader reader_ = &ScreenOrientationWatcher::ReadOrientationState;
  // The screen whose signals are connected (a GdkScreen, referenced), and
  // the handler ids; null/0 while not watching.
  void* screen_ = nullptr;
  unsigned long size_handler_ = 0;
  unsigned long monitors_handler_ = 0;
};

}  // namespace tv
