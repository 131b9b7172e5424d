// The sound devices' capture streams: a microphone's record stream on the
// server, its 20 ms frames with their level and the master volume applied,
// and the events of its start. The server's callbacks run on the layer's
// thread, with its lock held (sound_devices.h).
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "devices/audio_level.h"
#include "devices/sound_devices.h"
#include "devices/sound_devices_lock.h"

namespace vomrex::devices {

CaptureStream::~CaptureStream() {
  if (owner_)
    owner_->Unregister(this);
}

std::string CaptureStream::device() const {
  if (!owner_)
    return {};
  SoundDevices::Lock lock(owner_->loop_);
  return stream_ ? opened_ : std::string();
}

std::unique_ptr<CaptureStream> SoundDevices::OpenCapture(
    const std::string& microphone,
    CaptureStream::FrameCallback callback) {
  std::unique_ptr<CaptureStream> capture(new CaptureStream());
  capture->owner_ = this;
  capture->wanted_ = microphone;
  capture->callback_ = std::move(callback);
  Lock lock(loop_);
  captures_.push_back(capture.get());
  if (listed_)
    OpenCaptureStream(capture.get());
  return capture;
}

void SoundDevices::OpenCaptureStream(CaptureStream* capture) {
  if (capture->stream_ || !listed_)
    return;
  const bool named = !capture->wanted_.empty();
  const std::string device =
      named ? capture->wanted_ : EffectiveDefault(VOMREX_DEVICE_MIC);
  // A named microphone that is not there yet opens when it is added. Any
  // source the server has will do, monitors included.
  if (named) {
    const bool present =
        std::any_of(devices_.begin(), devices_.end(), [&](const Known& k) {
          return k.device.device_class == VOMREX_DEVICE_MIC &&
                 k.device.name == device;
        });
    if (!present)
      return;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, kSampleRate, 1};
  pa_stream* stream = pa_stream_new(context_, "capture", &format, nullptr);
  if (!stream)
    return;
  capture->stream_ = stream;
  capture->opened_ = device;
  capture->pending_.clear();
  capture->frames_since_level_ = 0;
  capture->muted_frames_left_ = options_.startup_mute_frames;
  capture->start_reported_ = false;
  pa_stream_set_state_callback(
      stream,
      [](pa_stream*, void* data) {
        auto* capture = static_cast<CaptureStream*>(data);
        capture->owner_->OnCaptureState(capture);
      },
      capture);
  pa_stream_set_moved_callback(
      stream,
      [](pa_stream* s, void* data) {
        // The server moved a followed capture (its device went away).
        if (const char* name = pa_stream_get_device_name(s))
          static_cast<CaptureStream*>(data)->opened_ = name;
      },
      capture);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream*, size_t, void* data) {
        auto* capture = static_cast<CaptureStream*>(data);
        capture->owner_->OnCaptureData(capture);
      },
      capture);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));
  attr.fragsize = kFrameBytesMono;
  // A microphone asked for by name stays on it: when it goes, the capture
  // waits for it rather than moving to another one.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | (named ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(stream,
                               device.empty() ? nullptr : device.c_str(), &attr,
                               flags) < 0) {
    DeviceLog(3, "[sound devices] capture from " + device +
                     " refused: " + pa_strerror(pa_context_errno(context_)));
    CloseCaptureStream(capture, false);
  }
}

void SoundDevices::CloseCaptureStream(CaptureStream* capture, bool report) {
  if (!capture->stream_)
    return;
  pa_stream* stream = std::exchange(capture->stream_, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  if (report && capture->start_reported_) {
    DeviceEvent event;
    event.type = kDeviceCustom;
    event.device_class = VOMREX_DEVICE_MIC;
    event.source = capture->opened_;
    event.name = kCaptureStopDoneEvent;
    Emit(event);
  }
}

void SoundDevices::OnCaptureState(CaptureStream* capture) {
  if (!capture->stream_)
    return;
  const pa_stream_state_t state = pa_stream_get_state(capture->stream_);
  if (state == PA_STREAM_READY) {
    // The server may have put a followed stream on another source.
    if (const char* name = pa_stream_get_device_name(capture->stream_))
      capture->opened_ = name;
    if (const pa_buffer_attr* granted =
            pa_stream_get_buffer_attr(capture->stream_)) {
      capture->device_latency_ms_ = static_cast<int>(
          uint64_t{granted->fragsize} * 1000 / (kSampleRate * sizeof(int16_t)));
    }
    if (!capture->start_reported_) {
      capture->start_reported_ = true;
      DeviceEvent event;
      event.type = kDeviceCustom;
      event.device_class = VOMREX_DEVICE_MIC;
      event.source = capture->opened_;
      event.name = kCaptureStartDoneEvent;
      event.success = 1;
      Emit(event);
    }
    return;
  }
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
    return;
  // The device went (or refused us). The event says so; a followed capture
  // opens again on the default, a named one when its device comes back.
  DeviceEvent event;
  event.type = kDeviceCustom;
  event.device_class = VOMREX_DEVICE_MIC;
  event.source = capture->opened_;
  event.name =
      capture->start_reported_ ? kCaptureStopDoneEvent : kCaptureStartDoneEvent;
  if (!capture->start_reported_)
    event.success = 0;
  capture->start_reported_ = false;
  CloseCaptureStream(capture, false);
  Emit(event);
  if (capture->wanted_.empty() && listed_ && context_ &&
      pa_context_get_state(context_) == PA_CONTEXT_READY) {
    OpenCaptureStream(capture);
  }
}

void SoundDevices::OnCaptureData(CaptureStream* capture) {
  while (capture->stream_ && pa_stream_readable_size(capture->stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(capture->stream_, &data, &bytes) < 0 || bytes == 0)
      return;
    const size_t samples = bytes / sizeof(int16_t);
    if (data) {
      const auto* in = static_cast<const int16_t*>(data);
      capture->pending_.insert(capture->pending_.end(), in, in + samples);
    } else {
      // A hole in the server's buffer: what was lost is silence. Counted
      // and told, since speech with a gap in it reads as other words.
      capture->pending_.insert(capture->pending_.end(), samples, 0);
      ++capture->holes_;
      capture->hole_samples_ += samples;
      DeviceLog(4, "[sound devices] capture from " + capture->opened_ +
                       ": a hole of " + std::to_string(samples) +
                       " samples in the server's buffer, heard as silence");
    }
    pa_stream_drop(capture->stream_);
    size_t used = 0;
    while (capture->pending_.size() - used >= kFrameSamples) {
      DeliverFrame(capture, capture->pending_.data() + used);
      used += kFrameSamples;
      if (!capture->stream_)
        return;  // the callback closed it
    }
    capture->pending_.erase(
        capture->pending_.begin(),
        capture->pending_.begin() + static_cast<ptrdiff_t>(used));
  }
}

void SoundDevices::DeliverFrame(CaptureStream* capture, int16_t* frame) {
  if (capture->muted_frames_left_ > 0) {
    --capture->muted_frames_left_;
    std::fill_n(frame, kFrameSamples, int16_t{0});
  } else {
    ApplyGain(frame, kFrameSamples, mic_master_volume_.load());
  }
  ++capture->frames_;
  if (options_.volume_gap_frames > 0 &&
      ++capture->frames_since_level_ >= options_.volume_gap_frames) {
    capture->frames_since_level_ = 0;
    const FrameLevel level = MeasureLevel(frame, kFrameSamples);
    DeviceEvent event;
    event.type = kDeviceCustom;
    event.device_class = VOMREX_DEVICE_MIC;
    event.source = capture->opened_;
    event.name = kMicVolumeEvent;
    event.level = level.percent;
    event.volume_float = level.rms;
    event.max_energy = level.peak;
    Emit(event);
  }
  if (capture->callback_)
    capture->callback_(frame);
}

void SoundDevices::Unregister(CaptureStream* capture) {
  Lock lock(loop_);
  CloseCaptureStream(capture, true);
  captures_.erase(std::remove(captures_.begin(), captures_.end(), capture),
                  captures_.end());
  capture->owner_ = nullptr;
}

}  // namespace vomrex::devices
