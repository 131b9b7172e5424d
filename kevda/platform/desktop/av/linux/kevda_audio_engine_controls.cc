// The audio engine's preparation and controls on the main looper: the end
// of loading, the player, the output device and the decoder opened, and
// start, pause, stop, reset, speed and volume.

#include "kevda/platform/desktop/av/linux/kevda_audio_engine.h"

#include <sonic.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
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

}  // namespace

bool KEVDAAudioEngine::_dataLoadingFinish() {
  CHECK_ON_LOOPER(checker_, "_dataLoadingFinish");
  std::shared_ptr<KEVDAMediaResourceLoader> loader;
  {
    audio_engine_detail::Lock lock(lock_);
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
    audio_engine_detail::Lock lock(lock_);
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
  const std::vector<uint8_t> first =
      loader->Read(audio_engine_detail::kReadSize, status);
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
    std::vector<int16_t> scratch(audio_engine_detail::kScratchSamples);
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
    audio_engine_detail::Lock lock(lock_);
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
  audio_engine_detail::Lock lock(lock_);
  if (key != deviceKey_ && !key.empty() && !deviceKey_.empty()) {
    device_change_ = true;
    KLOG(6) << "device_change";
  }
  deviceKey_ = key;
}

namespace {

// A thread that has not ended within the bound is said to be late; it is
// waited for all the same, since it works on the engine to its last step.
void JoinEnded(std::thread& thread,
               std::future<void>& ended,
               const char* late_line) {
  if (!thread.joinable())
    return;
  if (ended.valid() && ended.wait_for(std::chrono::milliseconds(2000)) ==
                           std::future_status::timeout) {
    KLOG(4) << late_line;
  }
  thread.join();
}

}  // namespace

bool KEVDAAudioEngine::_start(bool only_from_loading) {
  KLOG(6) << "start enter";
  if (!prepared_) {
    KLOG(3) << "not prepared";
    return true;
  }
  {
    audio_engine_detail::Lock lock(lock_);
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
      audio_engine_detail::Lock lock(lock_);
      if (!directSoundBuffer_)
        return false;
      // The decode thread saw the loading state before it came here; a pause
      // since then stands (a pause takes this lock for its stop and its
      // state at once).
      if (only_from_loading && status_ != AudioPlayer::kLoading)
        return true;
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
      if (started)
        status_ = AudioPlayer::kPlaying;
    }
    if (!started) {
      KLOG(3) << "directSoundBuffer_ play failed: " << -1;
      NotifyError(1006, "directSoundBuffer_ play failed");
      return false;
    }
    NotifyStatus(AudioPlayer::kPlaying);
    firstLoading_ = false;
  } else {
    KLOG(6) << "first start, start loading";
    threadsRunning_ = true;
    // The handles are recorded before either thread can come back into
    // _start: the decode thread asks the flag above, never them.
    try {
      std::promise<void> ended;
      decodeEnded_ = ended.get_future();
      decodeThread_ = std::thread([this, ended = std::move(ended)]() mutable {
        decodeThread();
        ended.set_value();
      });
    } catch (const std::system_error&) {
      // The system refused a thread (its limits, no memory): the playback
      // cannot begin, and the owner hears of it rather than the process
      // ending.
      threadsRunning_ = false;
      KLOG(3) << "CreateThread failed";
      NotifyError(1005, "CreateThread failed");
      return false;
    }
    try {
      std::promise<void> ended;
      positionEnded_ = ended.get_future();
      positionThread_ = std::thread([this, ended = std::move(ended)]() mutable {
        positionThread();
        ended.set_value();
      });
    } catch (const std::system_error&) {
      // Played on without it; only the play cursor stands still.
      KLOG(4) << "position thread not created";
    }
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
  int32_t now = AudioPlayer::kPaused;
  {
    // The stop and the new state at once: the decode thread's start from
    // loading, between them, would play on under a pause.
    audio_engine_detail::Lock lock(lock_);
    if (directSoundBuffer_)
      stopped = directSoundBuffer_->Stop();
    if (stopped) {
      now = to_loading && status_ != AudioPlayer::kPaused
                ? AudioPlayer::kLoading
                : AudioPlayer::kPaused;
      // The device has just been stopped: a pause reports where the
      // playback stood when it was asked for, whatever the position thread
      // still adds.
      if (now == AudioPlayer::kPaused && status_ != AudioPlayer::kPaused)
        pausedPosition_ = LivePosition();
      status_ = now;
    }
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
  NotifyStatus(now);
  KLOG(6) << "last status: " << StatusName(last_status)
          << ", new status: " << StatusName(now);
}

bool KEVDAAudioEngine::_stop() {
  KLOG(6) << "enter";
  {
    audio_engine_detail::Lock lock(lock_);
    if (directSoundBuffer_) {
      directSoundBuffer_->Stop();
      outputUnderflows_ = directSoundBuffer_->server_underflows();
      directSoundBuffer_.reset();
    }
    stopRequested_ = true;
  }
  // Both threads see the request within one step and end; neither waits for
  // the main looper, which may be the thread waiting here.
  JoinEnded(decodeThread_, decodeEnded_,
            "Wait decodeThreadHandle_ WAIT_TIMEOUT");
  JoinEnded(positionThread_, positionEnded_,
            "Wait positionThreadHandle_ WAIT_TIMEOUT");
  threadsRunning_ = false;
  {
    audio_engine_detail::Lock lock(lock_);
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
  audio_engine_detail::Lock lock(lock_);
  context_.speed_ = std::clamp(speed, 0.5f, 2.0f);
  if (sonicStream_)
    sonicSetSpeed(sonicStream_, context_.speed_);
}

void KEVDAAudioEngine::_setVolume(float volume) {
  KLOG(6) << "setVolume enter, volume: " << volume;
  audio_engine_detail::Lock lock(lock_);
  context_.volume_ = std::clamp(volume, 0.0f, 1.0f);
  if (directSoundBuffer_) {
    const float db = std::log10(context_.volume_.load()) * 20 * 100;
    int32_t attenuation = -10000;
    if (std::isfinite(db))
      attenuation = std::clamp(static_cast<int32_t>(db), -10000, 0);
    directSoundBuffer_->SetVolume(attenuation);
  }
}

}  // namespace kevda
