#include "kevda/platform/desktop/av/linux/kevda_audio_engine.h"

#include <sonic.h>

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
#include "kevda/platform/desktop/av/linux/pulse_ring_buffer.h"

namespace kevda {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint64_t kReadSize = 16384;
// Enough of the stream to tell its format and read its first frame (a WAV
// header, or an ADTS frame at the highest rate the voices use): the wait
// for it is the only one counted in bytes.
constexpr uint64_t kPrepareBytes = 4096;
// The loading thresholds are milliseconds of sound, whatever the format
// and rate: a byte count that is a moment of AAC is seconds of PCM. The
// first playback begins with kStartMs ready, so that a reading is heard
// within a moment of its first audio and the next of the service's 200 ms
// frames arrives before the first has played out; a playback that ran dry
// waits for kRestartMs, so that a slow stream does not stutter.
constexpr int64_t kStartMs = 300;
constexpr int64_t kRestartMs = 600;
// Less than this queued ahead of the output while the stream still comes
// is a run-dry: the output stops before it would play silence or what the
// ring held before. It lies above the server's own read-ahead (30 ms) and
// a decode turn.
constexpr int64_t kRunDryMs = 80;
constexpr size_t kScratchSamples = 16384;
constexpr int kSonicReadFrames = 65536;
constexpr auto kStep = std::chrono::milliseconds(10);
constexpr auto kCompletionStep = std::chrono::milliseconds(5);
constexpr int kSpaceChecks = 100;
constexpr int kCompletionChecks = 400;

const char* StatusName(int32_t status) {
  switch (status) {
    case AudioPlayer::kIdle:
      return "kIdle";
    case AudioPlayer::kPlaying:
      return "kPlaying";
    case AudioPlayer::kPaused:
      return "kPaused";
    case AudioPlayer::kLoading:
      return "kLoading";
  }
  return "unknown";
}

// Milliseconds of sound in the input the decoder has not taken yet: whole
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
    Lock lock(lock_);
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
  Lock lock(lock_);
  status_ = status;
}

float KEVDAAudioEngine::getSpeed() const {
  return context_.speed_;
}

int32_t KEVDAAudioEngine::getStatus() const {
  Lock lock(lock_);
  return status_;
}

uint32_t KEVDAAudioEngine::completion_margin() const {
  return static_cast<uint32_t>(context_.sampleRate) *
         static_cast<uint32_t>(context_.channels) * 40 / 1000;
}

int32_t KEVDAAudioEngine::ring_buffer_volume() const {
  Lock lock(lock_);
  return directSoundBuffer_ ? directSoundBuffer_->GetVolume() : 1;
}

int64_t KEVDAAudioEngine::getCurrentPosition() const {
  Lock lock(lock_);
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
  Lock lock(lock_);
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
    Lock lock(lock_);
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

bool KEVDAAudioEngine::_dataLoadingFinish() {
  CHECK_ON_LOOPER(checker_, "_dataLoadingFinish");
  std::shared_ptr<KEVDAMediaResourceLoader> loader;
  {
    Lock lock(lock_);
    if (!dataSource_) {
      KLOG(3) << "dataSource_ is null";
      return false;
    }
    loader = dataSource_->resource_loader_;
    filepath_ = dataSource_->uri;
  }
  if (!loader) {
    KLOG(3) << "resource_loader_ is null";
    return false;
  }
  KLOG(6) << "_dataLoadingFinish, filepath_: " << filepath_;
  const bool opened = loader->Open(filepath_);
  if (opened && _initPlayer()) {
    prepared_ = true;
    NotifyPrepared();
    return true;
  }
  KLOG(3) << (opened ? "_initPlayer fail." : "resource_loader_ open fail");
  KLOG(3) << "play failed";
  loader->Close();
  return false;
}

bool KEVDAAudioEngine::_initPlayer() {
  CHECK_ON_LOOPER(checker_, "_initPlayer");
  if (getStatus() != AudioPlayer::kIdle && !_stop()) {
    KLOG(3) << "_stop failed";
    return false;
  }
  if (!dataReady_) {
    KLOG(3) << "Not ready to play";
    return false;
  }
  if (_initDirectSound()) {
    if (_initDecoder()) {
      KLOG(6) << "Successfully initialized player";
      return true;
    }
    NotifyError(1004, "_initDecoder failed");
    KLOG(3) << "_initDecoder failed";
    return false;
  }
  if (GetActiveAudioDeviceCount() > 0) {
    NotifyError(1003, "_initDirectSound failed");
    KLOG(3) << "_initDirectSound failed";
  } else {
    NotifyError(1002, "No Audio Device");
    KLOG(3) << "_initDirectSound failed: No Audio Device";
  }
  return false;
}

bool KEVDAAudioEngine::_initDirectSound() {
  KLOG(6) << "enter";
  if (directSound_)
    return true;
  std::string error;
  directSound_ = audio::PulseSoundDevice::Create(&error);
  if (!directSound_) {
    KLOG(3) << "DirectSoundCreate8 fail: " << error;
    return false;
  }
  return true;
}

int32_t KEVDAAudioEngine::_aacDecodeFrame(int16_t* out,
                                          size_t size,
                                          audio::StreamInfo* info) {
  const int32_t result = context_.DecodeAacFrame(out, size, info);
  if (result == audio::kAacParseError && context_.headerPending)
    KLOG(6) << "Need more data for header parsing";
  return result;
}

bool KEVDAAudioEngine::_initDecoder() {
  if (!dataReady_) {
    KLOG(3) << "Not ready to play";
    return false;
  }
  std::shared_ptr<KEVDAMediaResourceLoader> loader;
  {
    Lock lock(lock_);
    if (!dataSource_) {
      KLOG(3) << "Invalid parameters: dataSource_";
      return false;
    }
    loader = dataSource_->resource_loader_;
  }
  if (!loader) {
    KLOG(3) << "Invalid parameters: resource_loader_";
    return false;
  }
  int32_t status = ReadResult::kError;
  const std::vector<uint8_t> first = loader->Read(kReadSize, status);
  if (status != ReadResult::kSuccess) {
    KLOG(3) << "ReadData failed.";
    return false;
  }
  if (first.size() <= 43) {
    KLOG(3) << "Read size to small.";
    return false;
  }
  const audio::StreamFormat format =
      audio::DetectFormat(first.data(), first.size());
  if (format == audio::kFormatUnknown) {
    KLOG(3) << "unknown format";
    return false;
  }
  format_ = format;
  if (format == audio::kFormatAac) {
    if (!context_.OpenAac()) {
      KLOG(3) << "Failed to open AAC decoder";
      return false;
    }
    context_.Append(first.data(), first.size());
    // Decoded for its stream info only: playback begins with the next frame.
    std::vector<int16_t> scratch(kScratchSamples);
    audio::StreamInfo info;
    const int32_t result =
        _aacDecodeFrame(scratch.data(), scratch.size(), &info);
    if (result != audio::kAacOk) {
      KLOG(3) << "AAC decode failed, decodeResult: " << result;
      return false;
    }
    if (info.channels == 0) {
      KLOG(3) << "Get stream info failed";
      return false;
    }
    context_.channels = info.channels;
    context_.sampleRate = static_cast<uint32_t>(info.sample_rate);
  } else {
    context_.Append(first.data(), first.size());
    if (!context_.OpenWav()) {
      KLOG(3) << "Failed to init wav decoder";
      return false;
    }
    KLOG(6) << "WAV file opened successfully. Sample rate: "
            << context_.sampleRate << ", Channels: " << context_.channels;
  }
  // Two seconds of 16-bit output.
  const uint32_t per_second =
      context_.sampleRate * static_cast<uint32_t>(context_.channels) * 2;
  dwDSBufferSize = 2 * per_second;
  std::string error;
  auto ring = directSound_->CreateRingBuffer(
      static_cast<uint32_t>(context_.channels), context_.sampleRate,
      dwDSBufferSize, &error);
  if (!ring) {
    KLOG(3) << "create secondary buffer failed: " << error;
    return false;
  }
  {
    Lock lock(lock_);
    directSoundBuffer_ = std::move(ring);
    if (sonicStream_)
      sonicDestroyStream(sonicStream_);
    sonicStream_ = sonicCreateStream(static_cast<int>(context_.sampleRate),
                                     context_.channels);
    if (!sonicStream_) {
      KLOG(3) << "Failed to get stream info";
      return false;
    }
    sonicSetQuality(sonicStream_, 0);
    sonicSetPitch(sonicStream_, 1.0f);
  }
  KLOG(6) << "Successfully initialized decoder";
  return true;
}

void KEVDAAudioEngine::_checkdevice() {
  std::string speaker =
      av::AudioManager::GetInstance()->GetSystemDefaultSpeaker();
  // The audio/video library publishes the default speaker only while it
  // runs; the sound server knows it always.
  if (speaker.empty())
    speaker = audio::DefaultOutputDevice();
  const std::string key = speaker + std::to_string(GetActiveAudioDeviceCount());
  Lock lock(lock_);
  if (key != deviceKey_ && !key.empty() && !deviceKey_.empty()) {
    device_change_ = true;
    KLOG(6) << "device_change";
  }
  deviceKey_ = key;
}

bool KEVDAAudioEngine::_start() {
  KLOG(6) << "start enter";
  if (!prepared_) {
    KLOG(3) << "not prepared";
    return true;
  }
  {
    Lock lock(lock_);
    if (!directSoundBuffer_) {
      KLOG(3) << "!directSoundBuffer_";
      return true;
    }
    bool playing = false;
    if (directSoundBuffer_->GetStatus(&playing) && playing) {
      KLOG(6) << "is playing";
      return true;
    }
  }
  _checkdevice();
  const int32_t last_status = getStatus();
  if (threadsRunning_) {
    KLOG(6) << "start play";
    if (GetActiveAudioDeviceCount() == 0) {
      NotifyError(1002, "No Audio Device");
      KLOG(3) << "_initDirectSound failed: No Audio Device";
      return false;
    }
    bool started = false;
    {
      Lock lock(lock_);
      if (!directSoundBuffer_)
        return false;
      if (device_change_) {
        int64_t play = context_.playCursor;
        const int64_t write = context_.writeCursor;
        KLOG(3) << "process device_change_,  playCursor = " << play
                << ", writeCursor = " << write;
        if (play > write) {
          play = write - write % dwDSBufferSize;
          context_.playCursor = play;
        }
        directSoundBuffer_->SetCurrentPosition(0);
        directSoundBuffer_->Zero(0, directSoundBuffer_->size());
        device_change_ = false;
      }
      started = directSoundBuffer_->Play();
    }
    if (!started) {
      KLOG(3) << "directSoundBuffer_ play failed: " << -1;
      NotifyError(1006, "directSoundBuffer_ play failed");
      return false;
    }
    SetStatus(AudioPlayer::kPlaying);
    NotifyStatus(AudioPlayer::kPlaying);
    firstLoading_ = false;
  } else {
    KLOG(6) << "first start, start loading";
    threadsRunning_ = true;
    // The handles are recorded before either thread can come back into
    // _start: the decode thread asks the flag above, never them.
    decodeThread_ = std::thread([this] { decodeThread(); });
    positionThread_ = std::thread([this] { positionThread(); });
    if (getStatus() == AudioPlayer::kPaused) {
      KLOG(6) << "kLoading前kPaused，保持kPaused";
    } else {
      SetStatus(AudioPlayer::kLoading);
      NotifyStatus(AudioPlayer::kLoading);
    }
  }
  KLOG(6) << "last status: " << StatusName(last_status)
          << ", new status: " << StatusName(getStatus());
  return true;
}

void KEVDAAudioEngine::_pause(bool to_loading) {
  KLOG(6) << "_pause enter";
  _checkdevice();
  const int32_t last_status = getStatus();
  bool stopped = true;
  {
    Lock lock(lock_);
    if (directSoundBuffer_)
      stopped = directSoundBuffer_->Stop();
  }
  if (!stopped) {
    KLOG(3) << "Pause failed: " << -1;
    if (GetActiveAudioDeviceCount() > 0) {
      NotifyError(1006, "_pause failed");
    } else {
      NotifyError(1002, "No Audio Device");
      KLOG(3) << "_pause failed: No Audio Device";
    }
    return;
  }
  int32_t now;
  {
    Lock lock(lock_);
    now = to_loading && status_ != AudioPlayer::kPaused ? AudioPlayer::kLoading
                                                        : AudioPlayer::kPaused;
    // The device has just been stopped: a pause reports where the playback
    // stood when it was asked for, whatever the position thread still adds.
    if (now == AudioPlayer::kPaused && status_ != AudioPlayer::kPaused)
      pausedPosition_ = LivePosition();
    status_ = now;
  }
  NotifyStatus(now);
  KLOG(6) << "last status: " << StatusName(last_status)
          << ", new status: " << StatusName(now);
}

bool KEVDAAudioEngine::_stop() {
  KLOG(6) << "enter";
  {
    Lock lock(lock_);
    if (directSoundBuffer_) {
      directSoundBuffer_->Stop();
      directSoundBuffer_.reset();
    }
    stopRequested_ = true;
  }
  // Both threads see the request within one step and end; neither waits for
  // the main looper, which may be the thread waiting here.
  if (decodeThread_.joinable())
    decodeThread_.join();
  if (positionThread_.joinable())
    positionThread_.join();
  threadsRunning_ = false;
  {
    Lock lock(lock_);
    if (sonicStream_) {
      sonicFlushStream(sonicStream_);
      sonicDestroyStream(sonicStream_);
      sonicStream_ = nullptr;
    }
    context_.Reset();
    status_ = AudioPlayer::kIdle;
    deviceKey_.clear();
  }
  prepared_ = false;
  format_ = audio::kFormatUnknown;
  filepath_.clear();
  dwDSBufferSize = 0;
  dataReady_ = false;
  loadedBytes_ = 0;
  loadFinished_ = false;
  firstLoading_ = true;
  device_change_ = false;
  return true;
}

bool KEVDAAudioEngine::_reset() {
  CHECK_ON_LOOPER(checker_, "_reset");
  KLOG(6) << "enter";
  _stop();
  return _initDirectSound();
}

void KEVDAAudioEngine::_setSpeed(float speed) {
  KLOG(6) << "_setSpeed enter, speed: " << speed;
  Lock lock(lock_);
  context_.speed_ = std::clamp(speed, 0.5f, 2.0f);
  if (sonicStream_)
    sonicSetSpeed(sonicStream_, context_.speed_);
}

void KEVDAAudioEngine::_setVolume(float volume) {
  KLOG(6) << "setVolume enter, volume: " << volume;
  Lock lock(lock_);
  context_.volume_ = std::clamp(volume, 0.0f, 1.0f);
  if (directSoundBuffer_) {
    const float db = std::log10(context_.volume_.load()) * 20 * 100;
    int32_t attenuation = -10000;
    if (std::isfinite(db))
      attenuation = std::clamp(static_cast<int32_t>(db), -10000, 0);
    directSoundBuffer_->SetVolume(attenuation);
  }
}

void KEVDAAudioEngine::positionThread() {
  KLOG(6) << "positionThread enter";
  uint32_t size = 0;
  {
    Lock lock(lock_);
    if (!directSoundBuffer_) {
      KLOG(3) << "Invalid parameters: directSoundBuffer_";
      return;
    }
    size = directSoundBuffer_->size();
  }
  uint32_t last = 0;
  while (!stopRequested_) {
    {
      Lock lock(lock_);
      uint32_t play = 0;
      if (directSoundBuffer_ && directSoundBuffer_->GetCurrentPosition(&play)) {
        const int64_t advance = play >= last
                                    ? static_cast<int64_t>(play) - last
                                    : static_cast<int64_t>(play) - last + size;
        context_.playCursor += advance;
        last = play;
      }
    }
    std::this_thread::sleep_for(kStep);
  }
  KLOG(6) << "positionThread leave";
}

bool KEVDAAudioEngine::_writeToDirectSound(const int16_t* samples,
                                           size_t count,
                                           uint32_t buffer_size) {
  KLOG(6) << "_writeToDirectSound";
  if (stopRequested_)
    return true;
  if (buffer_size == 0)
    return false;
  {
    Lock lock(lock_);
    if (!directSoundBuffer_)
      return false;
  }
  const uint32_t bytes = static_cast<uint32_t>(count * 2);
  const uint32_t needed = bytes + buffer_size / 10;
  const uint32_t offset =
      static_cast<uint32_t>(context_.writeCursor % buffer_size);
  // Whether a tenth of the ring is known to be free beyond these samples.
  bool room_beyond = false;
  if (context_.writeCursor != 0 && getStatus() == AudioPlayer::kPlaying) {
    for (int check = 0;;) {
      uint32_t play = 0;
      {
        Lock lock(lock_);
        if (directSoundBuffer_)
          directSoundBuffer_->GetCurrentPosition(&play);
      }
      const uint32_t queued =
          play <= offset ? offset - play : buffer_size - play + offset;
      if (stopRequested_)
        return true;
      if (buffer_size - queued >= needed) {
        room_beyond = true;
        break;
      }
      // Paused, the output stands still by design and the samples wait for
      // it however long the pause lasts: only an output that stands still
      // while playing is given up on, with these samples.
      if (getStatus() == AudioPlayer::kPlaying && ++check >= kSpaceChecks) {
        KLOG(6) << "Timeout waiting for buffer space";
        return true;
      }
      std::this_thread::sleep_for(kStep);
    }
  }
  Lock lock(lock_);
  if (stopRequested_ || !directSoundBuffer_)
    return true;
  if (!directSoundBuffer_->Write(offset, samples, bytes)) {
    KLOG(3) << "Buffer lock failed: " << -1;
    return false;
  }
  // Should the output ever pass what was written, it plays silence, not
  // what the ring held two seconds before.
  if (room_beyond) {
    const uint32_t frame = static_cast<uint32_t>(context_.channels) * 2;
    const uint32_t silence = frame == 0 ? 0 : buffer_size / 20 / frame * frame;
    directSoundBuffer_->Zero((offset + bytes) % buffer_size, silence);
  }
  context_.writeCursor += bytes;
  return true;
}

bool KEVDAAudioEngine::processSonicOutput(int64_t wanted,
                                          uint32_t buffer_size,
                                          float* floats,
                                          int16_t* samples) {
  const int channels = context_.channels;
  int64_t taken = 0;
  while (taken < wanted) {
    int frames = 0;
    {
      Lock lock(lock_);
      if (!sonicStream_)
        return true;
      const int available = sonicSamplesAvailable(sonicStream_);
      if (available <= 0)
        return true;
      // The scratch buffers hold kScratchSamples values.
      const int fit = static_cast<int>(kScratchSamples) / channels;
      frames = sonicReadFloatFromStream(
          sonicStream_, floats, std::min({available, kSonicReadFrames, fit}));
    }
    if (frames <= 0)
      return true;
    const size_t values = static_cast<size_t>(frames) * channels;
    for (size_t i = 0; i < values; ++i) {
      const float v = std::clamp(floats[i] * 32767.0f, -32768.0f, 32767.0f);
      samples[i] = static_cast<int16_t>(v);
    }
    if (!_writeToDirectSound(samples, values, buffer_size))
      return false;
    taken += frames;
  }
  return true;
}

KEVDAAudioEngine::StepEnd KEVDAAudioEngine::DecodeStep(int16_t* samples,
                                                       float* floats,
                                                       int* write_failures) {
  const int channels = context_.channels;
  while (getStatus() == AudioPlayer::kPlaying && !stopRequested_) {
    size_t count = 0;
    if (format_ == audio::kFormatWav) {
      const size_t frames =
          context_.ReadWavFrames(samples, kScratchSamples / channels);
      if (frames == 0)
        return StepEnd::kNeedInput;
      count = frames * channels;
    } else {
      audio::StreamInfo info;
      const int32_t result = _aacDecodeFrame(samples, kScratchSamples, &info);
      if (result == audio::kAacNotEnoughBits)
        return StepEnd::kNeedInput;
      if (result != audio::kAacOk)
        return StepEnd::kFailed;
      if (info.sample_rate < 1 || info.channels < 1) {
        KLOG(3) << "Invalid stream info";
        return StepEnd::kFailed;
      }
      // The ring was made for the first frame's layout; a frame of another
      // one cannot go into it.
      if (info.channels != channels)
        return StepEnd::kFailed;
      count = static_cast<size_t>(info.frame_size) * info.channels;
    }
    for (size_t i = 0; i < count; ++i)
      floats[i] = samples[i] / 32768.0f;
    {
      Lock lock(lock_);
      if (!sonicStream_ ||
          !sonicWriteFloatToStream(sonicStream_, floats,
                                   static_cast<int>(count / channels))) {
        KLOG(3) << "Sonic write failed";
        return StepEnd::kFailed;
      }
    }
    if (!processSonicOutput(static_cast<int64_t>(count / channels),
                            dwDSBufferSize, floats, samples)) {
      KLOG(3) << "processSonicOutput failed";
      ++*write_failures;
      return StepEnd::kFailed;
    }
  }
  return StepEnd::kStatus;
}

bool KEVDAAudioEngine::DrainAndWait() {
  KLOG(6) << "finish process";
  std::vector<float> floats(kScratchSamples);
  std::vector<int16_t> samples(kScratchSamples);
  {
    // Everything the speed changer holds, its last partial period too.
    Lock lock(lock_);
    if (sonicStream_)
      sonicFlushStream(sonicStream_);
  }
  const uint32_t size = dwDSBufferSize;
  if (!processSonicOutput(std::numeric_limits<int32_t>::max(), size,
                          floats.data(), samples.data())) {
    KLOG(3) << "processSonicOutput failed";
    return false;
  }
  uint32_t end_offset = 0;
  const uint32_t min_space = completion_margin();
  {
    Lock lock(lock_);
    end_offset = static_cast<uint32_t>(context_.writeCursor % size);
    if (directSoundBuffer_)
      directSoundBuffer_->Zero(end_offset, min_space);
  }
  uint32_t last_remaining = std::numeric_limits<int32_t>::max();
  uint32_t play = 0;
  for (int waits = 0;; ++waits) {
    int32_t queued;
    {
      Lock lock(lock_);
      uint32_t now = play;
      if (directSoundBuffer_ && directSoundBuffer_->GetCurrentPosition(&now)) {
        play = now;
      } else {
        KLOG(3) << "GetCurrentPosition failed: " << -1;
      }
      queued = static_cast<int32_t>(context_.writeCursor - context_.playCursor);
    }
    const uint32_t remaining = (size - play + end_offset) % size;
    KLOG(6) << "buffer = " << queued
            << ", writeCursor = " << context_.writeCursor.load()
            << ", playCursor = " << context_.playCursor.load()
            << ", remaining = " << remaining << ", minSpace = " << min_space
            << ", last_remaining = " << last_remaining;
    if (queued <= 0 || remaining <= min_space || last_remaining < remaining ||
        stopRequested_) {
      KLOG(6) << "play complete";
      const bool was_stopped = stopRequested_;
      Lock lock(lock_);
      stopRequested_ = true;
      if (directSoundBuffer_)
        directSoundBuffer_->Stop();
      return !was_stopped;
    }
    if (waits >= kCompletionChecks) {
      KLOG(6) << "Timeout waiting for buffer space";
      return !stopRequested_;
    }
    std::this_thread::sleep_for(kCompletionStep);
    last_remaining = remaining;
  }
}

void KEVDAAudioEngine::decodeThread() {
  KLOG(6) << "decodeThread enter";
  std::shared_ptr<KEVDAMediaResourceLoader> loader;
  const char* missing = nullptr;
  {
    Lock lock(lock_);
    if (!dataSource_)
      missing = "dataSource_";
    else if (!(loader = dataSource_->resource_loader_))
      missing = "resource_loader_";
    else if (!sonicStream_)
      missing = "sonicStream_";
    else if (!directSound_)
      missing = "directSound_";
    else if (!directSoundBuffer_)
      missing = "directSoundBuffer_";
    else if (format_ == audio::kFormatWav && !context_.has_wav())
      missing = "wav";
    else if (format_ == audio::kFormatAac && !context_.has_aac())
      missing = "aac";
    else if (format_ != audio::kFormatWav && format_ != audio::kFormatAac)
      missing = "format";
    else if (dwDSBufferSize == 0)
      missing = "dwDSBufferSize";
  }
  if (missing) {
    KLOG(3) << "Invalid parameters: " << missing;
    return;
  }
  _setVolume(context_.volume_);
  _setSpeed(context_.speed_);
  firstLoading_ = true;
  int write_failures = 0;
  bool error = false;
  bool read_failed = false;
  bool completed = false;
  std::vector<int16_t> samples(kScratchSamples);
  std::vector<float> floats(kScratchSamples);
  _pause(true);
  bool reached_end = false;
  while (!stopRequested_ && !error && !read_failed) {
    if (getStatus() == AudioPlayer::kPaused) {
      std::this_thread::sleep_for(kStep);
      continue;
    }
    bool end_mark = false;
    int32_t status = ReadResult::kError;
    const std::vector<uint8_t> bytes = loader->Read(kReadSize, status);
    switch (status) {
      case ReadResult::kSuccess:
        // Whether enough has come is asked once the bytes are in the input.
        break;
      case ReadResult::kTryAgain: {
        KLOG(6) << "kTryAgain";
        const bool finished = loader->FileIsFinished();
        const int32_t now = getStatus();
        if (now == AudioPlayer::kPlaying) {
          int32_t queued;
          {
            Lock lock(lock_);
            queued = static_cast<int32_t>(context_.writeCursor -
                                          context_.playCursor);
          }
          KLOG(6) << "buffer = " << queued
                  << ", writeCursor = " << context_.writeCursor.load()
                  << ", playCursor = " << context_.playCursor.load()
                  << ", bFileIsFinished = " << finished;
          if (finished && queued < 0) {
            end_mark = true;
            KLOG(6) << "bFileIsFinished = " << finished
                    << ", context readCursor = " << context_.readCursor
                    << ", context buffer size = "
                    << static_cast<uint64_t>(context_.input.size())
                    << ", buffer = " << queued;
          }
          const int64_t queued_ms = QueuedMs();
          if (!finished && queued_ms < kRunDryMs) {
            // The output stops with what it still has queued instead of
            // playing on into silence; the reading is heard with a gap.
            underruns_.fetch_add(1);
            KLOG(4) << "[audio engine] underrun " << underruns_.load()
                    << ", queued ms = " << queued_ms;
            _pause(true);
          }
        } else if (now == AudioPlayer::kLoading && finished) {
          _start();
        }
        break;
      }
      case ReadResult::kEndOfStream:
        KLOG(6) << "kEndOfStream";
        end_mark = true;
        if (getStatus() == AudioPlayer::kLoading)
          _start();
        break;
      case ReadResult::kError:
        // A loader that fails keeps failing: one report, and the playback
        // ends as failed.
        KLOG(3) << "kError";
        PostToMain([](KEVDAAudioEngine& self) {
          self.NotifyError(1001, "decodeThread, ReadData failed");
        });
        read_failed = true;
        break;
      default:
        break;
    }
    KLOG(6) << "ReadData code = " << status
            << ", read data size = " << static_cast<uint64_t>(bytes.size())
            << ", is end = " << end_mark;
    if (read_failed)
      break;
    context_.Append(bytes.data(), bytes.size());
    if (getStatus() == AudioPlayer::kLoading && !stopRequested_) {
      const int64_t threshold = firstLoading_ ? kStartMs : kRestartMs;
      if (ReadyMs(threshold) >= threshold || loader->FileIsFinished())
        _start();
    }
    StepEnd step = StepEnd::kStatus;
    if (!stopRequested_) {
      step = DecodeStep(samples.data(), floats.data(), &write_failures);
      if (write_failures >= 2)
        error = true;
    }
    // A rest too short for one more frame is all the decoder will get.
    if (end_mark &&
        (context_.readCursor == static_cast<int64_t>(context_.input.size()) ||
         step == StepEnd::kNeedInput)) {
      reached_end = true;
      break;
    }
    if (!stopRequested_)
      std::this_thread::sleep_for(kStep);
  }
  if (reached_end && !stopRequested_ && !error)
    completed = DrainAndWait();
  {
    Lock lock(lock_);
    if (directSoundBuffer_)
      directSoundBuffer_->Stop();
    if (sonicStream_)
      sonicFlushStream(sonicStream_);
  }
  loader->Close();
  KLOG(6) << "[audio engine] playback ended, underruns = " << underruns_.load()
          << ", completed = " << completed;
  if (error) {
    PostError(1006, "DirectSound play failed", /*device_dependent=*/true);
    KLOG(3) << "errorOccurred, play failed";
  } else if (completed) {
    KLOG(6) << "play complete";
    PostToMain([](KEVDAAudioEngine& self) {
      KLOG(6) << "call on_completion()";
      std::function<void()> listener;
      {
        std::lock_guard<std::mutex> lock(self.listeners_mutex_);
        listener = self.onCompletion_;
      }
      if (listener)
        listener();
    });
  }
  stop();
  KLOG(6) << "Thread exiting";
}

}  // namespace kevda
