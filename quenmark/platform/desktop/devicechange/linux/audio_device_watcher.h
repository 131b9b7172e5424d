// Watches a sound server for new default devices and reports them to an
// AudioDeviceMonitor, on a thread of the sound server's client library.
#pragma once

#include <functional>
#include <memory>
#include <string>

class AudioDeviceMonitor;

class AudioDeviceWatcher {
 public:
  // `server`: the server to watch, e.g. "unix:/run/user/1000/pulse/native";
  // empty takes the client library's usual lookup (environment, client
  // configuration). No server is ever started on demand. `on_lost` runs once,
  // on the watcher's thread, when the connection fails or ends on its own;
  // the watcher reports nothing afterwards and waits to be destroyed.
  AudioDeviceWatcher(std::shared_ptr<AudioDeviceMonitor> monitor,
                     std::string server,
                     std::function<void()> on_lost);
  // Disconnects and ends the thread. Must not run on the watcher's thread.
  ~AudioDeviceWatcher();

  AudioDeviceWatcher(const AudioDeviceWatcher&) = delete;
  AudioDeviceWatcher& operator=(const AudioDeviceWatcher&) = delete;

  // Begins to connect; false (logged) when that could not even begin. A
  // connection that fails later is reported through `on_lost`.
  bool Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
