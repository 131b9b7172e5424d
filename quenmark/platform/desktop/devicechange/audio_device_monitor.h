// Tells interested parts of the library when the default audio output device
// changes, so that running audio (reading answers aloud) can react.
//
// The monitor keeps a table of named listeners. Once started, it watches the
// sound server and, whenever the server's default output device changes, calls
// every listener with the number of output devices there are now. Listeners
// run on the sound server's notification thread with the table locked: they
// must return quickly, must not subscribe or unsubscribe, and post any work
// that needs the library's state to a looper themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using AudioDeviceChangeCallback = std::function<void(uint32_t count)>;

class AudioDeviceMonitor {
 public:
  // Which direction a default device serves, and which use of it changed.
  // The sound server knows no separate uses, so every report is kConsole.
  enum Flow : int32_t { kRender = 0, kCapture = 1 };
  enum Role : int32_t { kConsole = 0 };

  // The process-wide monitor, made on first use; it lives until the process
  // ends.
  static std::shared_ptr<AudioDeviceMonitor> GetInstance();

  AudioDeviceMonitor() = default;
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  // Stores `callback` under `name`, replacing one stored before. An empty
  // callback is refused (logged).
  void Subscribe(const std::string& name, AudioDeviceChangeCallback callback);
  // Removes the listener of `name`; nothing happens when there is none.
  void UnSubscribe(const std::string& name);

  // A new default device of `flow`; `output_count` is the number of output
  // devices at that moment. Only a new output device reaches the listeners.
  void OnDefaultDeviceChanged(Flow flow, Role role, uint32_t output_count);

 private:
  void NotifyListeners(uint32_t output_count);

  std::mutex mutex_;
  std::map<std::string, AudioDeviceChangeCallback> listeners_;
};

// Starts watching the sound server, once per process: later calls do nothing,
// also after a shut-down. The work runs on the main looper.
void KEVDADeviceChangeStartup();
// Stops watching (on the main looper). Without a start it does nothing.
void KEVDADeviceChangeShutdown();
// The device watch's start, which only the tests' peer
// (audio_device_monitor_for_test.h) forgets.
class DeviceChangeStart {
 private:
  friend class DeviceChangeStartTestPeer;
  // Forgets the start and drops the watcher, so that the next
  // KEVDADeviceChangeStartup starts again. Call while no main looper runs
  // (the watch state belongs to its tasks).
  static void Forget();
};

// The process-wide monitor's Subscribe and UnSubscribe. `name` must not be
// null.
void SubscribeAudioDeviceChange(const char* name,
                                AudioDeviceChangeCallback callback);
void UnSubscribeAudioDeviceChange(const char* name);
