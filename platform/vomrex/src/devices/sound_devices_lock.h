// The sound devices' lock (the main loop's, re-entrant) and the frame size
// the capture and playback streams share, for the layer's parts:
// sound_devices.cc (the connection and its loop), sound_devices_list.cc
// (the device list, the defaults, the queries and settings),
// sound_devices_capture.cc and sound_devices_playback.cc.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>

#include "devices/sound_devices.h"

namespace vomrex::devices {

inline constexpr size_t kFrameBytesMono = kFrameSamples * sizeof(int16_t);

class SoundDevices::Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace vomrex::devices
