// The audio engine's playback threads of their own: the position thread,
// and the decode thread that feeds the output device through the speed
// changer, falls back to loading when the data runs short and drains the
// output at the end.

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
#include "kevda/platform/desktop/av/linux/kevda_audio_engine_support.h"
#include "kevda/platform/desktop/av/linux/pulse_ring_buffer.h"

namespace kevda {

namespace {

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
constexpr int kSonicReadFrames = 65536;
constexpr auto kStep = std::chrono::milliseconds(10);
constexpr auto kCompletionStep = std::chrono::milliseconds(5);
constexpr int kSpaceChecks = 100;
constexpr int kCompletionChecks = 400;

}  // namespace

void KEVDAAudioEngine::positionThread() {
  KLOG(6) << "positionThread enter";
  uint32_t size = 0;
  {
    audio_engine_detail::Lock lock(lock_);
    if (!directSoundBuffer_) {
      KLOG(3) << "Invalid parameters: directSoundBuffer_";
      return;
    }
    size = directSoundBuffer_->size();
  }
  uint32_t last = 0;
  while (!stopRequested_) {
    {
      audio_engine_detail::Lock lock(lock_);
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
    audio_engine_detail::Lock lock(lock_);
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
        audio_engine_detail::Lock lock(lock_);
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
  audio_engine_detail::Lock lock(lock_);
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
      audio_engine_detail::Lock lock(lock_);
      if (!sonicStream_)
        return true;
      const int available = sonicSamplesAvailable(sonicStream_);
      if (available <= 0)
        return true;
      // The scratch buffers hold audio_engine_detail::kScratchSamples values.
      const int fit =
          static_cast<int>(audio_engine_detail::kScratchSamples) / channels;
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
      const size_t frames = context_.ReadWavFrames(
          samples, audio_engine_detail::kScratchSamples / channels);
      if (frames == 0)
        return StepEnd::kNeedInput;
      count = frames * channels;
    } else {
      audio::StreamInfo info;
      const int32_t result =
          _aacDecodeFrame(samples, audio_engine_detail::kScratchSamples, &info);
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
      audio_engine_detail::Lock lock(lock_);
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
  std::vector<float> floats(audio_engine_detail::kScratchSamples);
  std::vector<int16_t> samples(audio_engine_detail::kScratchSamples);
  {
    // Everything the speed changer holds, its last partial period too.
    audio_engine_detail::Lock lock(lock_);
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
    audio_engine_detail::Lock lock(lock_);
    end_offset = static_cast<uint32_t>(context_.writeCursor % size);
    if (directSoundBuffer_)
      directSoundBuffer_->Zero(end_offset, min_space);
  }
  uint32_t last_remaining = std::numeric_limits<int32_t>::max();
  uint32_t play = 0;
  for (int waits = 0;; ++waits) {
    int32_t queued;
    {
      audio_engine_detail::Lock lock(lock_);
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
      audio_engine_detail::Lock lock(lock_);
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
    audio_engine_detail::Lock lock(lock_);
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
  std::vector<int16_t> samples(audio_engine_detail::kScratchSamples);
  std::vector<float> floats(audio_engine_detail::kScratchSamples);
  _pause(true);
  bool reached_end = false;
  while (!stopRequested_ && !error && !read_failed) {
    if (getStatus() == AudioPlayer::kPaused) {
      std::this_thread::sleep_for(kStep);
      continue;
    }
    bool end_mark = false;
    int32_t status = ReadResult::kError;
    const std::vector<uint8_t> bytes =
        loader->Read(audio_engine_detail::kReadSize, status);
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
            audio_engine_detail::Lock lock(lock_);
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
          _start(/*only_from_loading=*/true);
        }
        break;
      }
      case ReadResult::kEndOfStream:
        KLOG(6) << "kEndOfStream";
        end_mark = true;
        if (getStatus() == AudioPlayer::kLoading)
          _start(/*only_from_loading=*/true);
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
        _start(/*only_from_loading=*/true);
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
  uint32_t underflows = 0;
  {
    audio_engine_detail::Lock lock(lock_);
    if (directSoundBuffer_) {
      directSoundBuffer_->Stop();
      underflows = directSoundBuffer_->server_underflows();
    }
    if (sonicStream_)
      sonicFlushStream(sonicStream_);
  }
  loader->Close();
  KLOG(6) << "[audio engine] playback ended, underruns = " << underruns_.load()
          << ", output underflows = " << underflows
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
