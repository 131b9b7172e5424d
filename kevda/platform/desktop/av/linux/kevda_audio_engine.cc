// The audio engine's public face: the control operations posted to the main
// looper, the data source and its loading progress, the listeners and
// the getters (on the caller's thread).

#include "kevda/platform/desktop/av/linux/kevda_audio_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/audio_manager.h"
#include "kevda/platform/desktop/av/linux/kevda_audio_engine_support.h"
#include "kevda/platform/desktop/av/linux/pulse_ring_buffer.h"

namespace kevda {

namespace {

// Enough of the stream to tell its format and read its first frame (a WAV
// header, or an ADTS frame at the highest rate the voices use): the wait
// for it is the only one counted in bytes.
constexpr uint64_t kPrepareBytes = 4096;

// WAV frames, or whole ADTS frames of 1024 samples, counted up to `cap`.
int64_t PendingInputMs(const audio::DecodeContext& context,
                       int32_t format,
                       int64_t cap) {
  if (context.sampleRate == 0 || context.channels <= 0 ||
      context.readCursor < 0 ||
      static_cast<size_t>(context.readCursor) >= context.input.size()) {
    return 0;
  }
  const size_t from = static_cast<size_t>(context.readCursor);
  const size_t left = context.input.size() - from;
  if (format == audio::kFormatWav) {
    const uint64_t per_second = uint64_t{context.sampleRate} *
                                static_cast<uint64_t>(context.channels) * 2;
    return static_cast<int64_t>(left * 1000 / per_second);
  }
  constexpr uint64_t kAacFrameSamples = 1024;
  uint64_t frames = 0;
  size_t at = from;
  audio::AdtsHeader header;
  while (at < context.input.size() &&
         audio::ParseAdtsHeader(context.input.data() + at,
                                context.input.size() - at, &header) &&
         header.frame_length <= context.input.size() - at) {
    ++frames;
    at += header.frame_length;
    if (static_cast<int64_t>(frames * kAacFrameSamples * 1000 /
                             context.sampleRate) >= cap) {
      break;
    }
  }
  return static_cast<int64_t>(frames * kAacFrameSamples * 1000 /
                              context.sampleRate);
}

}  // namespace

KEVDAAudioEngine::KEVDAAudioEngine() = default;

KEVDAAudioEngine::~KEVDAAudioEngine() {
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    onPrepared_ = nullptr;
    onCompletion_ = nullptr;
    onError_ = nullptr;
    onStatusChanged_ = nullptr;
  }
  // No report of the loader may reach a half-destroyed engine.
  if (dataSource_ && dataSource_->resource_loader_)
    dataSource_->resource_loader_->SetProgressCallback({});
  _stop();
  directSound_.reset();
}

void KEVDAAudioEngine::PostToMain(Control op) {
  auto main = base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<KEVDAAudioEngine> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, op = std::move(op)] {
    if (auto self = weak.lock())
      op(*self);
  });
}

void KEVDAAudioEngine::PostControl(Control op) {
  {
    std::lock_guard<std::mutex> lock(controls_mutex_);
    controls_.push_back(std::move(op));
  }
  // One run per operation queued: a pause on the main looper may have run
  // it already, and then this finds the queue shorter.
  PostToMain([](KEVDAAudioEngine& self) { self.RunControls(1); });
}

void KEVDAAudioEngine::RunControls(size_t count) {
  CHECK_ON_LOOPER(checker_, "RunControls");
  for (size_t i = 0; i < count; ++i) {
    Control op;
    {
      std::lock_guard<std::mutex> lock(controls_mutex_);
      if (controls_.empty())
        return;
      op = std::move(controls_.front());
      controls_.pop_front();
    }
    op(*this);
  }
}

bool KEVDAAudioEngine::setDataSource(
    std::shared_ptr<KEVDAMediaDataSource> data_source) {
  std::shared_ptr<KEVDAMediaDataSource> previous;
  {
    audio_engine_detail::Lock lock(lock_);
    previous = std::move(dataSource_);
    dataSource_ = data_source;
  }
  // The source given up reports to nobody: its adapter may live on
  // elsewhere, this engine need not.
  if (previous && previous->resource_loader_ && previous != data_source)
    previous->resource_loader_->SetProgressCallback({});
  previous.reset();
  if (!data_source) {
    KLOG(3) << "dataSource_ is null";
    return false;
  }
  if (!data_source->resource_loader_) {
    KLOG(3) << "resource_loader_ is null";
    return false;
  }
  // The adapter's relay guarantees that no call runs after this engine
  // removed the function (its destructor, or a later source), so `this` is
  // safe in it; the engine itself is reached from the loader's thread only
  // through atomics and a posted task.
  data_source->resource_loader_->SetProgressCallback(
      [this](uint64_t loaded_bytes, bool finished) {
        OnLoadProgress(loaded_bytes, finished);
      });
  return true;
}

void KEVDAAudioEngine::OnLoadProgress(uint64_t loaded_bytes, bool finished) {
  loadedBytes_ = loaded_bytes;
  loadFinished_ = finished;
  if (loaded_bytes < kPrepareBytes && !finished)
    return;
  bool expected = false;
  if (!dataReady_.compare_exchange_strong(expected, true))
    return;
  auto main = base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<KEVDAAudioEngine> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak] {
    if (auto self = weak.lock())
      self->_dataLoadingFinish();
  });
}

void KEVDAAudioEngine::setFilePath(const std::string& path) {
  filepath_ = path;
  format_ = audio::kFormatWav;
  start();
}

void KEVDAAudioEngine::prepare() {
  KLOG(6) << "prepare enter";
  PostControl([](KEVDAAudioEngine& self) {
    if (!self._initDirectSound())
      KLOG(3) << "_initDirectSound failed";
  });
}

bool KEVDAAudioEngine::start() {
  KLOG(6) << "start enter";
  PostControl([](KEVDAAudioEngine& self) { self._start(); });
  return true;
}

void KEVDAAudioEngine::pause() {
  KLOG(6) << "pause enter";
  // The caller on the main looper reads the position right after the pause
  // (to report how far the playback got): the pause takes effect before it
  // returns, after whatever the caller asked for before it.
  auto main = base::threading::LooperThread::MainLooper();
  if (main && main->IsCurrent()) {
    RunControls(std::numeric_limits<size_t>::max());
    _pause(false);
    return;
  }
  PostControl([](KEVDAAudioEngine& self) { self._pause(false); });
}

void KEVDAAudioEngine::stop() {
  KLOG(6) << "enter";
  PostControl([](KEVDAAudioEngine& self) { self._stop(); });
}

void KEVDAAudioEngine::reset() {
  KLOG(6) << "enter";
  PostControl([](KEVDAAudioEngine& self) { self._reset(); });
}

void KEVDAAudioEngine::setSpeed(float speed) {
  KLOG(6) << "setSpeed enter, speed: " << speed;
  PostControl([speed](KEVDAAudioEngine& self) { self._setSpeed(speed); });
}

void KEVDAAudioEngine::setVolume(float volume) {
  KLOG(6) << "setVolume enter, volume: " << volume;
  PostControl([volume](KEVDAAudioEngine& self) { self._setVolume(volume); });
}

void KEVDAAudioEngine::setLooping(bool looping) {
  KLOG(6) << "setLooping enter, looping: " << looping;
}

void KEVDAAudioEngine::setOnPreparedListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  onPrepared_ = std::move(listener);
}

void KEVDAAudioEngine::setOnCompletionListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  onCompletion_ = std::move(listener);
}

void KEVDAAudioEngine::setOnErrorListener(
    std::function<void(const AudioPlayer::Error&)> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  onError_ = std::move(listener);
}

void KEVDAAudioEngine::setOnStatusChangedListener(
    std::function<void(AudioPlayer::Status)> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  onStatusChanged_ = std::move(listener);
}

// Listeners are copied out and called with no lock held: one may call the
// player again, or replace itself.
void KEVDAAudioEngine::NotifyPrepared() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listener = onPrepared_;
  }
  if (listener)
    listener();
}

void KEVDAAudioEngine::NotifyStatus(int32_t status) {
  std::function<void(AudioPlayer::Status)> listener;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listener = onStatusChanged_;
  }
  if (listener)
    listener(static_cast<AudioPlayer::Status>(status));
}

void KEVDAAudioEngine::NotifyError(int32_t code, const char* message) {
  std::function<void(const AudioPlayer::Error&)> listener;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listener = onError_;
  }
  if (listener)
    listener(AudioPlayer::Error{code, message});
}

void KEVDAAudioEngine::PostError(int32_t code,
                                 const char* message,
                                 bool device_dependent) {
  PostToMain([code, message, device_dependent](KEVDAAudioEngine& self) {
    int32_t reported = code;
    if (device_dependent) {
      KLOG(6) << "call on_error()";
      reported = GetActiveAudioDeviceCount() > 0 ? 1006 : 1002;
    }
    self.NotifyError(reported, message);
  });
}

void KEVDAAudioEngine::SetStatus(int32_t status) {
  audio_engine_detail::Lock lock(lock_);
  status_ = status;
}

float KEVDAAudioEngine::getSpeed() const {
  return context_.speed_;
}

int32_t KEVDAAudioEngine::getStatus() const {
  audio_engine_detail::Lock lock(lock_);
  return status_;
}

uint32_t KEVDAAudioEngine::completion_margin() const {
  return static_cast<uint32_t>(context_.sampleRate) *
         static_cast<uint32_t>(context_.channels) * 40 / 1000;
}

uint32_t KEVDAAudioEngine::output_underflow_count() const {
  audio_engine_detail::Lock lock(lock_);
  return directSoundBuffer_ ? directSoundBuffer_->server_underflows()
                            : outputUnderflows_.load();
}

int32_t KEVDAAudioEngine::ring_buffer_volume() const {
  audio_engine_detail::Lock lock(lock_);
  return directSoundBuffer_ ? directSoundBuffer_->GetVolume() : 1;
}

int64_t KEVDAAudioEngine::getCurrentPosition() const {
  audio_engine_detail::Lock lock(lock_);
  // Stopped, the device may still count what it had asked for before the
  // stop reached the server: the position of a pause is the one it was
  // taken at.
  if (status_ == AudioPlayer::kPaused)
    return pausedPosition_;
  return LivePosition();
}

int64_t KEVDAAudioEngine::LivePosition() const {
  if (!directSoundBuffer_ || dwDSBufferSize == 0)
    return 0;
  const uint32_t per_second =
      context_.sampleRate * static_cast<uint32_t>(context_.channels) * 2;
  if (per_second == 0)
    return 0;
  int64_t position = context_.playCursor * 1000 / per_second;
  if (status_ == AudioPlayer::kLoading && !firstLoading_)
    position += 1000;
  return position;
}

int64_t KEVDAAudioEngine::QueuedMs() const {
  audio_engine_detail::Lock lock(lock_);
  const int64_t per_second =
      int64_t{context_.sampleRate} * context_.channels * 2;
  if (per_second == 0)
    return 0;
  return (context_.writeCursor - context_.playCursor) * 1000 / per_second;
}

int64_t KEVDAAudioEngine::ReadyMs(int64_t cap) const {
  const float speed = std::max(context_.speed_.load(), 0.5f);
  const int64_t queued = std::max<int64_t>(QueuedMs(), 0);
  const int64_t input = PendingInputMs(
      context_, format_, static_cast<int64_t>(static_cast<float>(cap) * speed));
  return queued + static_cast<int64_t>(static_cast<float>(input) / speed);
}

int64_t KEVDAAudioEngine::getDuration() const {
  uint32_t size;
  {
    audio_engine_detail::Lock lock(lock_);
    if (!directSoundBuffer_ || dwDSBufferSize == 0)
      return 0;
    size = dwDSBufferSize;
  }
  return static_cast<int64_t>(static_cast<double>(loadedBytes_) / (size * 0.5) *
                              1000);
}

int32_t KEVDAAudioEngine::GetActiveAudioDeviceCount() {
  const int32_t count = audio::CountOutputDevices();
  KLOG(6) << "GetActiveAudioDeviceCount count: " << count;
  return count;
}

}  // namespace kevda
