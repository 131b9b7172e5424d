// The audio engine's output device on the sound server: a looping ring
// buffer that the server plays from, in place of a secondary buffer of the
// Windows sound API.
//
// The server's write requests are answered from the ring at its read
// position; stopping corks the stream; the play position is where the bytes
// the server has played end; the volume is an attenuation in hundredths of a
// decibel. Every call is safe from any thread and returns without waiting on
// anything but the client library's own short lock, so the engine's threads
// never block on the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace kevda::audio {

// Output devices as the sound server reports them; 0 without a server.
int32_t CountOutputDevices();
// The server's default output's name; empty without a server or a default.
std::string DefaultOutputDevice();

class PulseRingBuffer;

// A connection to the sound server, made for the default output device.
class PulseSoundDevice {
 public:
  // Null, with the reason in `error`, when there is no server or it has no
  // output device.
  static std::unique_ptr<PulseSoundDevice> Create(std::string* error);
  ~PulseSoundDevice();
  PulseSoundDevice(const PulseSoundDevice&) = delete;
  PulseSoundDevice& operator=(const PulseSoundDevice&) = delete;

  // A stopped ring buffer of `bytes` (whole frames of 16-bit samples) on the
  // server's current default output, filled with silence. Null, with the
  // reason, when the server refuses the stream. The buffer must not outlive
  // this device.
  std::unique_ptr<PulseRingBuffer> CreateRingBuffer(uint32_t channels,
                                                    uint32_t sample_rate,
                                                    uint32_t bytes,
                                                    std::string* error);

 private:
  friend class PulseRingBuffer;
  PulseSoundDevice() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

class PulseRingBuffer {
 public:
  ~PulseRingBuffer();
  PulseRingBuffer(const PulseRingBuffer&) = delete;
  PulseRingBuffer& operator=(const PulseRingBuffer&) = delete;

  uint32_t size() const { return size_; }

  // Starts (or keeps) playing, looping over the ring from the play position.
  bool Play();
  bool Stop();
  // False when the stream has failed.
  bool GetStatus(bool* playing);
  // The play position, a byte offset into the ring.
  bool GetCurrentPosition(uint32_t* play);
  // Moves the play position to `position` and plays on the server's current
  // default output from there: what was queued at the server is dropped.
  bool SetCurrentPosition(uint32_t position);
  // Copies `bytes` into the ring at `offset`, wrapping at its end.
  bool Write(uint32_t offset, const void* data, uint32_t bytes);
  // Silence over `bytes` at `offset`.
  bool Zero(uint32_t offset, uint32_t bytes);
  // Hundredths of a decibel, -10000 (silence) to 0.
  bool SetVolume(int32_t hundredths_db);
  int32_t GetVolume() const;
  // The stream's index at the server (for tests and logs).
  uint32_t StreamIndex();
  // How often the server found nothing queued while it played: it played
  // silence, however full the ring was, because what it asked for came too
  // late (this process or the server itself kept off the processor).
  uint32_t server_underflows() const { return server_underflows_; }

 private:
  friend class PulseSoundDevice;
  PulseRingBuffer(PulseSoundDevice* device,
                  uint32_t channels,
                  uint32_t sample_rate,
                  uint32_t bytes);
  bool Connect(std::string* error);
  void Disconnect();
  bool ApplyVolume();
  bool Cork(bool cork);
  uint32_t PlayedOffset() const;
  static void OnWrite(pa_stream* stream, size_t bytes, void* self);
  static void OnState(pa_stream* stream, void* self);
  static void OnUnderflow(pa_stream* stream, void* self);

  PulseSoundDevice* device_;
  const uint32_t channels_;
  const uint32_t sample_rate_;
  const uint32_t size_;
  // Under the client library's lock.
  pa_stream* stream_ = nullptr;
  bool playing_ = false;
  std::atomic<int32_t> volume_{0};
  std::atomic<uint32_t> server_underflows_{0};
  // The ring and where the server reads it next; the server's thread and the
  // writers share them.
  mutable std::mutex ring_mutex_;
  std::vector<uint8_t> ring_;
  uint32_t read_offset_ = 0;
  // The ring offset the stream began at, the bytes the server has asked for
  // since, and the queue it keeps ahead of what it plays.
  uint32_t origin_ = 0;
  uint64_t sent_ = 0;
  uint64_t queued_ = 0;
};

}  // namespace kevda::audio
