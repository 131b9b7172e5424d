// What the sound-device layer tells the rest of the library: device events
// (in the shape of the "event.device" category) and the device properties it
// publishes (the defaults, the speakers' volumes). The layer only knows this
// narrow interface; the engine turns the events into library events and the
// properties into stored values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vomrex/vomrex.h"

namespace vomrex::devices {

// The "type" of a device event.
inline constexpr int32_t kDeviceAdded = 1;
inline constexpr int32_t kDeviceUpdated = 2;
inline constexpr int32_t kDeviceRemoved = 3;
inline constexpr int32_t kDeviceCustom = 7;

// "state" of an added or updated device: 2 while it runs (something plays
// or records through it), 1 idle, 0 suspended.
inline constexpr int32_t kStateSuspended = 0;
inline constexpr int32_t kStateIdle = 1;
inline constexpr int32_t kStateRunning = 2;

// Names of the custom device events this layer raises.
inline constexpr char kMicVolumeEvent[] = "mic-volume";
inline constexpr char kCaptureStartDoneEvent[] = "core-audio-start-done";
inline constexpr char kCaptureStopDoneEvent[] = "core-audio-stop-done";
inline constexpr char kVolumeChangedEvent[] = "volume-changed";
inline constexpr char kDefaultChangedEvent[] = "default-changed";
inline constexpr char kSystemDefaultChangedEvent[] = "system-default-changed";
inline constexpr char kServerConnectedEvent[] = "sound-server-connected";
inline constexpr char kServerLostEvent[] = "sound-server-lost";

// One device event. Only the fields that are set become keys of the event
// dictionary, so listeners read their defaults for the others.
struct DeviceEvent {
  int32_t type = 0;
  // VOMREX_DEVICE_MIC or VOMREX_DEVICE_SPEAKER; 0 for the server's own
  // events (connected, lost).
  int32_t device_class = 0;
  std::string source;  // the device's name; empty for the server's events
  std::optional<std::string> name;     // custom events
  std::optional<int32_t> state;        // added, updated
  std::optional<int32_t> volume;       // "volume-changed": 0..100
  std::optional<uint32_t> level;       // "mic-volume": 0..100
  std::optional<float> volume_float;   // "mic-volume": RMS, 0..1
  std::optional<uint32_t> max_energy;  // "mic-volume": peak, 0..32768
  std::optional<int32_t> success;      // "core-audio-start-done": 1 or 0
};

// A published property value: the defaults are texts, a speaker's volume an
// int32, the microphones' master volume a uint32.
using DevicePropertyValue = std::variant<std::string, int32_t, uint32_t>;

// Where the layer's events and properties go. Called on the sound layer's
// own thread, one call at a time; an implementation must not block for long
// (it queues). The layer's own lock is held, so an implementation may read
// the layer but must not wait for another thread that does.
class DeviceEventSink {
 public:
  virtual ~DeviceEventSink() = default;
  virtual void OnDeviceEvent(const DeviceEvent& event) = 0;
  virtual void OnDeviceProperty(const std::string& path,
                                const DevicePropertyValue& value) = 0;
  // A device that the lists and events leave out (a monitor, unless they
  // are listed) has appeared: no event tells of it, yet it can be captured
  // by name from now on.
  virtual void OnUnlistedDeviceAdded(int32_t device_class,
                                     const std::string& name) {
    (void)device_class, (void)name;
  }
};

// The event as the library's event dictionary, one reference for the caller
// (the engine hands it to its event queue, which takes the reference over).
vomrex_variant_t* DeviceEventToVariant(const DeviceEvent& event);
// The value as a variant of its type, one reference for the caller.
vomrex_variant_t* DevicePropertyToVariant(const DevicePropertyValue& value);

// The property paths the layer publishes. Device names are the sound
// server's and may hold dots, spaces and anything else; the library's path
// matcher reads the name back between the fixed prefix and suffix.
inline constexpr char kMicDefaultPath[] = "device.mic.default";
inline constexpr char kMicMasterVolumePath[] = "device.mic.master-volume";
inline constexpr char kSpeakerDefaultPath[] = "device.speaker.default";
inline constexpr char kSpeakerSystemDefaultPath[] =
    "device.speaker.system-default";
std::string SpeakerVolumePath(const std::string& speaker);

// The layer's log lines (refusals, lost connections). Level 1 and 3 are
// failures, 4 warnings, 6 progress. Without a hook they go to stderr; tests
// and the engine install one. The hook is process-wide and may be called on
// any of the layer's threads.
using DeviceLogHook = std::function<void(int level, const std::string& line)>;
void SetDeviceLogHook(DeviceLogHook hook);
void DeviceLog(int level, const std::string& line);

}  // namespace vomrex::devices
