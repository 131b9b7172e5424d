// The library's microphones and speakers, on the sound server's client
// library (its threaded main loop; desktops that run another server reach it
// through that server's compatible socket). The layer lists the devices,
// follows their changes and the server's defaults, captures 48 kHz mono
// frames of 20 ms from a microphone, plays 48 kHz frames to a speaker and
// gets and sets volumes. What changes is told through a DeviceEventSink.
//
// The sound server may go away at any time (it is restarted, the user logs
// out of it): that is a "sound-server-lost" event, every known device is
// reported removed, and the layer tries again with a growing delay until the
// server is back; then the devices are reported added again and the open
// capture and playback streams start again by themselves.
//
// Threads: the server's callbacks, and so the sink's calls and the capture
// callbacks, run on the layer's own thread. Every public call may come from
// any thread; it takes the layer's lock (the main loop's, which is
// re-entrant, so a sink or a capture callback may call back in).
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_events.h"

namespace vomrex::devices {

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kFrameSamples = 960;  // 20 ms per channel

struct SoundDevice {
  int32_t device_class = 0;  // VOMREX_DEVICE_MIC or VOMREX_DEVICE_SPEAKER
  std::string name;          // the server's name: what every call takes
  std::string description;   // for people
  bool monitor = false;      // a microphone that hears a speaker
  int32_t state = kStateIdle;
  int32_t volume = 0;  // 0..100 of the server's normal volume
  bool muted = false;
};

class SoundDevices;

// Frames of one microphone. Created by SoundDevices::OpenCapture; closing
// (destroying) it stops the capture. Destroy it before its SoundDevices.
class CaptureStream {
 public:
  // `samples` holds kFrameSamples mono samples; valid during the call. Runs
  // on the layer's thread.
  using FrameCallback = std::function<void(const int16_t* samples)>;
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  uint64_t frames() const { return frames_.load(); }
  // The device it records from now; empty while none is open.
  std::string device() const;
  // How long a sample waits in the server's record buffer before it is
  // read, as the server granted it when the stream started (0 before).
  int latency_ms() const { return device_latency_ms_.load(); }
  // Holes the server left in the stream (samples it never handed on, given
  // to the callback as silence), and the samples they span.
  uint64_t holes() const { return holes_.load(); }
  uint64_t hole_samples() const { return hole_samples_.load(); }

 private:
  friend class SoundDevices;
  CaptureStream() = default;
  SoundDevices* owner_ = nullptr;
  std::string wanted_;  // empty: the library's default microphone
  std::string opened_;
  FrameCallback callback_;
  pa_stream* stream_ = nullptr;
  std::vector<int16_t> pending_;  // a frame in the making
  uint32_t frames_since_level_ = 0;
  uint32_t muted_frames_left_ = 0;
  bool start_reported_ = false;
  std::atomic<uint64_t> frames_{0};
  std::atomic<int> device_latency_ms_{0};
  std::atomic<uint64_t> holes_{0};
  std::atomic<uint64_t> hole_samples_{0};
};

// Frames to one speaker through a ring of a few frames. The producer writes
// whole frames from any thread; when the ring runs dry the speaker gets
// silence and the shortfall is counted.
class PlaybackStream {
 public:
  ~PlaybackStream();
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;

  uint32_t channels() const { return channels_; }
  // Appends `frame_count` frames of kFrameSamples * channels() interleaved
  // samples, waiting up to `wait` for room in the ring; returns how many
  // frames it took (the rest did not fit in time).
  size_t Write(const int16_t* samples,
               size_t frame_count,
               std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Whether a frame written now fits in the ring at once. A producer that
  // can hold its frames (a jitter buffer) asks before it pulls one, so
  // that while the server is slow to start the stream, or stalls, they
  // wait with it instead of being lost here.
  bool HasRoom() const;
  // Drops what the ring holds.
  void Flush();

  // Times the server asked for more than the ring held after the first
  // frame arrived, and the samples (per channel) of silence given instead.
  uint64_t underruns() const { return underruns_.load(); }
  uint64_t silence_samples() const { return silence_samples_.load(); }
  // Samples (per channel) taken from the ring by the server.
  uint64_t played_samples() const { return played_samples_.load(); }
  std::string device() const;
  // How long a frame written now waits before it sounds: what the ring
  // holds, and the server's playback buffer as it granted it (0 before the
  // stream started).
  int latency_ms() const;

 private:
  friend class SoundDevices;
  PlaybackStream() = default;
  // Fills `out` (`samples` interleaved samples) from the ring, silence for
  // the rest; called on the layer's thread.
  void Fill(int16_t* out, size_t samples);

  SoundDevices* owner_ = nullptr;
  std::string wanted_;
  std::string opened_;
  uint32_t channels_ = 1;
  size_t capacity_ = 0;  // samples
  pa_stream* stream_ = nullptr;

  mutable std::mutex ring_mutex_;
  std::condition_variable ring_space_;
  std::deque<int16_t> ring_;
  bool fed_ = false;  // a frame has arrived: from then on, dry means underrun

  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> silence_samples_{0};
  std::atomic<uint64_t> played_samples_{0};
  std::atomic<int> device_latency_ms_{0};
};

class SoundDevices {
 public:
  struct Options {
    // The server to reach ("unix:/path/native"); empty: the client
    // library's default (its environment and configuration).
    std::string server;
    std::string client_name = "tavelin";
    // Monitors (what a speaker plays) are not microphones a person picks;
    // they stay out of the lists and events unless asked for. They can be
    // captured by name either way.
    bool list_monitors = false;
    // First and longest delay between two attempts to reach the server.
    std::chrono::milliseconds retry_first{100};
    std::chrono::milliseconds retry_longest{2000};
    // A "mic-volume" event every this many captured frames (0: none).
    uint32_t volume_gap_frames = 3;
    // Captured frames given as silence after a capture starts.
    uint32_t startup_mute_frames = 0;
    // Playback ring, in frames.
    uint32_t playback_ring_frames = 5;
  };

  SoundDevices(Options options, DeviceEventSink* sink);
  // Stops the layer (Stop); streams still open are detached.
  ~SoundDevices();
  SoundDevices(const SoundDevices&) = delete;
  SoundDevices& operator=(const SoundDevices&) = delete;

  // Starts the layer's thread and the first connection attempt; false when
  // the thread could not start or the layer was stopped. Not reaching the
  // server is no failure: it is tried again until it answers or Stop.
  bool Start();
  // Ends the layer for good: the open streams close (they stay usable
  // objects that capture and play nothing), the connection goes, an attempt
  // already armed is cancelled and the layer's thread has ended when it
  // returns, so that nothing tries to reach the server afterwards and the
  // sink hears nothing more. The devices it knew are forgotten without
  // events. A second call does nothing. Not from the layer's own thread
  // (a sink or capture callback): it would wait for itself.
  void Stop();

  bool connected() const;
  std::vector<SoundDevice> Microphones() const;
  std::vector<SoundDevice> Speakers() const;
  std::optional<SoundDevice> Find(int32_t device_class,
                                  const std::string& name) const;

  // The server's defaults ("" when it has none or is not reached).
  std::string SystemDefaultMicrophone() const;
  std::string SystemDefaultSpeaker() const;
  // The library's defaults: the device chosen with Choose* while it exists,
  // the server's default otherwise.
  std::string DefaultMicrophone() const;
  std::string DefaultSpeaker() const;
  // Chooses a device by name ("" follows the server's default again). A
  // device that does not exist yet is taken once it appears. Open streams
  // that follow the default move to it.
  void ChooseMicrophone(const std::string& name);
  void ChooseSpeaker(const std::string& name);

  // 0..100 of the server's normal volume; null for an unknown device.
  std::optional<int32_t> Volume(int32_t device_class,
                                const std::string& name) const;
  // Asks the server for the volume; the change is reported by a
  // "volume-changed" event once the server has made it. VOMREX_OK when
  // asked, VOMREX_ERR_INVALID_ARGUMENT outside 0..100 or for another class,
  // VOMREX_ERR_NOT_FOUND for an unknown device, VOMREX_ERR_NOT_READY while
  // the server is not reached.
  int32_t SetVolume(int32_t device_class,
                    const std::string& name,
                    int32_t volume);
  // The capture volume of every microphone, 0..100, applied to the frames.
  int32_t SetMicMasterVolume(uint32_t volume);
  uint32_t MicMasterVolume() const;

  // Captures from `microphone` ("": the library's default microphone, which
  // it follows). Null for an unknown device class only; a device that is
  // not there yet is opened once it appears.
  std::unique_ptr<CaptureStream> OpenCapture(
      const std::string& microphone,
      CaptureStream::FrameCallback callback);
  // Plays to `speaker` ("": the default speaker), 1 or 2 channels; null for
  // another channel count.
  std::unique_ptr<PlaybackStream> OpenPlayback(const std::string& speaker,
                                               uint32_t channels);

 private:
  friend class CaptureStream;
  friend class PlaybackStream;
  class Lock;

  // All below run with the main loop's lock held.
  void Connect();
  void ScheduleRetry();
  void DropConnection();
  void OnContextState();
  void OnReady();
  void OnListingDone();
  void OnSubscription(pa_subscription_event_type_t type, uint32_t index);
  void OnServerInfo(const pa_server_info* info);
  void OnSinkInfo(const pa_sink_info* info);
  void OnSourceInfo(const pa_source_info* info);
  void UpsertDevice(uint32_t index, SoundDevice device);
  void RemoveDevice(int32_t device_class, uint32_t index);
  void UpdateDefaults();
  std::string EffectiveDefault(int32_t device_class) const;
  bool Listed(const SoundDevice& device) const;
  void Emit(const DeviceEvent& event);
  void Publish(const std::string& path, const DevicePropertyValue& value);

  void OpenCaptureStream(CaptureStream* capture);
  void CloseCaptureStream(CaptureStream* capture, bool report);
  void OnCaptureState(CaptureStream* capture);
  void OnCaptureData(CaptureStream* capture);
  void DeliverFrame(CaptureStream* capture, int16_t* frame);
  void OpenPlaybackStream(PlaybackStream* playback);
  void ClosePlaybackStream(PlaybackStream* playback);
  void OnPlaybackWrite(PlaybackStream* playback, size_t bytes);
  void ReopenFollowers(int32_t device_class);
  void Unregister(CaptureStream* capture);
  void Unregister(PlaybackStream* playback);

  const Options options_;
  DeviceEventSink* const sink_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* retry_event_ = nullptr;
  std::chrono::milliseconds retry_delay_{0};
  bool started_ = false;
  bool stopped_ = false;  // by Stop: nothing connects any more
  bool ready_ = false;    // the context is ready
  bool listed_ = false;   // and the first listing is in
  int pending_listings_ = 0;
  bool lost_reported_ = false;

  struct Known {
    uint32_t index;
    SoundDevice device;
  };
  std::vector<Known> devices_;
  std::string system_default_mic_;
  std::string system_default_speaker_;
  std::string chosen_mic_;
  std::string chosen_speaker_;
  std::string default_mic_;      // last reported
  std::string default_speaker_;  // last reported
  std::string reported_system_mic_;
  std::string reported_system_speaker_;
  // The server's channel count of each device, for setting its volume.
  std::map<std::pair<int32_t, uint32_t>, uint8_t> channel_counts_;
  bool defaults_reported_ = false;
  std::atomic<uint32_t> mic_master_volume_{100};

  std::vector<CaptureStream*> captures_;
  std::vector<PlaybackStream*> playbacks_;
};

}  // namespace vomrex::devices
