// The local audio engine: plays one stream of AAC (ADTS) or 16-bit PCM WAV
// on the sound server's default output while the stream may still be
// arriving through its resource loader. It waits until enough has arrived
// (a time of sound, whatever the format), plays, falls back to loading when
// the data runs short (an underrun, counted) and plays on when more
// arrives, with pause, speed (pitch kept) and volume.
//
// Threads: the public control operations post their work to the main looper
// and return, in the order they were called; a pause called on the main
// looper runs there and then, after the operations asked for before it, so
// that the position read after it is the one it stopped at. The getters and
// listener setters run on the caller's thread; a paused engine reports the
// position it paused at, however the device settles after the pause.
// Each playback runs a decode thread and a position thread of the engine's
// own; `lock_` orders the device, the speed changer, the cursors and the
// status between them, and the flags they share are atomics. `_stop` (on the
// main looper, or the destructor) joins both threads, which end within one
// 10 ms step once a stop is requested. Listeners are called outside `lock_`:
// on the main looper, except the status changes the decode thread makes
// (entering and leaving loading).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/threading/looper_checker.h"
#include "kevda/platform/desktop/av/linux/audio_player.h"
#include "kevda/platform/desktop/av/linux/audio_stream_decoder.h"
#include "kevda/platform/desktop/av/linux/media_resource_loader.h"

struct sonicStreamStruct;

namespace kevda {

namespace audio {
class PulseSoundDevice;
class PulseRingBuffer;
}  // namespace audio

class KEVDAAudioEngine : public std::enable_shared_from_this<KEVDAAudioEngine> {
 public:
  KEVDAAudioEngine();
  ~KEVDAAudioEngine();
  KEVDAAudioEngine(const KEVDAAudioEngine&) = delete;
  KEVDAAudioEngine& operator=(const KEVDAAudioEngine&) = delete;

  bool setDataSource(std::shared_ptr<KEVDAMediaDataSource> data_source);
  void setFilePath(const std::string& path);
  void prepare();
  bool start();
  void pause();
  void stop();
  void reset();
  void setSpeed(float speed);
  void setVolume(float volume);
  void setLooping(bool looping);

  void setOnPreparedListener(std::function<void()> listener);
  void setOnCompletionListener(std::function<void()> listener);
  void setOnErrorListener(
      std::function<void(const AudioPlayer::Error&)> listener);
  void setOnStatusChangedListener(
      std::function<void(AudioPlayer::Status)> listener);

  float getSpeed() const;
  int32_t getStatus() const;
  int64_t getCurrentPosition() const;
  int64_t getDuration() const;

  // The ring buffer's size in bytes (0 without one), the silence margin the
  // completion waits for, and the ring's volume in hundredths of a decibel
  // (1 without a ring).
  uint32_t ring_buffer_size() const { return dwDSBufferSize; }
  uint32_t completion_margin() const;
  int32_t ring_buffer_volume() const;

  // How often this playback ran dry while its stream was still coming: each
  // one a gap a listener hears.
  uint32_t underrun_count() const { return underruns_; }
  // How often the sound server ran out of what this playback had handed it
  // while the ring still held plenty: a gap heard with no run-dry, because
  // this process or the server was kept off the processor for longer than
  // the server's queue lasts.
  uint32_t output_underflow_count() const;

  // Output devices on the sound server (logged).
  static int32_t GetActiveAudioDeviceCount();

 private:
  using Listener = std::function<void()>;

  using Control = std::function<void(KEVDAAudioEngine&)>;

  // Runs `op` on the main looper if the engine still exists then.
  void PostToMain(Control op);
  // Queues a control operation and posts its run to the main looper.
  void PostControl(Control op);
  // Runs up to `count` queued control operations, oldest first; main looper.
  void RunControls(size_t count);
  // The position as the cursors give it; under lock_.
  int64_t LivePosition() const;
  // Milliseconds of sound written to the ring and not yet played (below 0
  // when the output has passed the data).
  int64_t QueuedMs() const;
  // Milliseconds of sound ready to play: queued in the ring, and in the
  // input not yet decoded at the current speed (counted up to about `cap`);
  // decode thread.
  int64_t ReadyMs(int64_t cap) const;
  void OnLoadProgress(uint64_t loaded_bytes, bool finished);
  bool _dataLoadingFinish();
  bool _initPlayer();
  bool _initDirectSound();
  bool _initDecoder();
  // `only_from_loading`: the decode thread's start once enough has come,
  // which a pause that came meanwhile keeps from playing.
  bool _start(bool only_from_loading = false);
  void _pause(bool to_loading);
  bool _stop();
  bool _reset();
  void _setSpeed(float speed);
  void _setVolume(float volume);
  void _checkdevice();
  int32_t _aacDecodeFrame(int16_t* out, size_t size, audio::StreamInfo* info);

  enum class StepEnd { kStatus, kNeedInput, kFailed };
  StepEnd DecodeStep(int16_t* samples, float* floats, int* write_failures);
  bool processSonicOutput(int64_t wanted,
                          uint32_t buffer_size,
                          float* floats,
                          int16_t* samples);
  bool _writeToDirectSound(const int16_t* samples,
                           size_t count,
                           uint32_t buffer_size);
  bool DrainAndWait();
  void decodeThread();
  void positionThread();

  void SetStatus(int32_t status);
  void NotifyStatus(int32_t status);
  void NotifyError(int32_t code, const char* message);
  void NotifyPrepared();
  void PostError(int32_t code, const char* message, bool device_dependent);

  // The preparation runs on the main looper only.
  base::threading::LooperChecker checker_{"KEVDAAudioEngine"};
  audio::DecodeContext context_;

  std::mutex listeners_mutex_;
  std::function<void()> onPrepared_;
  std::function<void()> onCompletion_;
  std::function<void(const AudioPlayer::Error&)> onError_;
  std::function<void(AudioPlayer::Status)> onStatusChanged_;

  std::shared_ptr<KEVDAMediaDataSource> dataSource_;
  sonicStreamStruct* sonicStream_ = nullptr;
  std::atomic<bool> dataReady_{false};
  int32_t status_ = AudioPlayer::kIdle;  // under lock_
  // What getCurrentPosition gives while status_ is kPaused; under lock_.
  int64_t pausedPosition_ = 0;
  std::atomic<uint64_t> loadedBytes_{0};
  std::atomic<bool> loadFinished_{false};
  std::unique_ptr<audio::PulseSoundDevice> directSound_;
  std::unique_ptr<audio::PulseRingBuffer> directSoundBuffer_;
  mutable std::recursive_mutex lock_;
  std::thread decodeThread_;
  std::thread positionThread_;
  // Ready once the thread's work has ended: _stop waits for them two
  // seconds at most before it says so (and then waits on; the threads use
  // the engine to their last step).
  std::future<void> decodeEnded_;
  std::future<void> positionEnded_;
  // Set before the threads are made and cleared once both are joined: the
  // decode thread's own _start asks it, never the thread objects.
  std::atomic<bool> threadsRunning_{false};
  std::atomic<uint32_t> dwDSBufferSize{0};
  std::atomic<bool> prepared_{false};
  std::atomic<bool> firstLoading_{true};
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint32_t> underruns_{0};
  // The last ring's output underflows, kept once the ring has gone.
  std::atomic<uint32_t> outputUnderflows_{0};
  std::string deviceKey_;  // main looper and decode thread, under lock_
  std::atomic<bool> device_change_{false};
  std::atomic<int32_t> format_{audio::kFormatUnknown};
  std::string filepath_;

  // Control operations not yet run, in the order they were called.
  std::mutex controls_mutex_;
  std::deque<Control> controls_;
};

}  // namespace kevda
