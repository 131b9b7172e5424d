// The sound devices' connection to the sound server and its event loop:
// the layer's thread, the attempts to reach the server and their growing
// delay, the context's states, the first listing and the server's
// subscription events (sound_devices.h says what the layer does and on
// which thread).
#include "devices/sound_devices.h"

#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "devices/sound_devices_lock.h"

namespace vomrex::devices {

SoundDevices::SoundDevices(Options options, DeviceEventSink* sink)
    : options_(std::move(options)),
      sink_(sink),
      loop_(pa_threaded_mainloop_new()) {}

SoundDevices::~SoundDevices() {
  if (!loop_)
    return;
  Stop();
  {
    Lock lock(loop_);
    for (CaptureStream* capture : captures_)
      capture->owner_ = nullptr;
    captures_.clear();
    for (PlaybackStream* playback : playbacks_)
      playback->owner_ = nullptr;
    playbacks_.clear();
  }
  pa_threaded_mainloop_free(loop_);
}

bool SoundDevices::Start() {
  if (!loop_)
    return false;
  Lock lock(loop_);
  if (stopped_)
    return false;
  if (started_)
    return true;
  retry_delay_ = options_.retry_first;
  Connect();
  // Started under the lock, which the new thread waits for: a Stop on
  // another thread sees either no thread or one it must end.
  if (pa_threaded_mainloop_start(loop_) < 0) {
    DeviceLog(1, "[sound devices] the sound thread did not start");
    return false;
  }
  started_ = true;
  return true;
}

void SoundDevices::Stop() {
  if (!loop_)
    return;
  bool running = false;
  {
    Lock lock(loop_);
    if (stopped_)
      return;
    stopped_ = true;
    for (CaptureStream* capture : captures_)
      CloseCaptureStream(capture, false);
    for (PlaybackStream* playback : playbacks_)
      ClosePlaybackStream(playback);
    // The armed attempt runs under this lock: it has either run already or
    // never will.
    if (retry_event_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(retry_event_);
      retry_event_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    ready_ = false;
    listed_ = false;
    pending_listings_ = 0;
    devices_.clear();
    channel_counts_.clear();
    system_default_mic_.clear();
    system_default_speaker_.clear();
    running = started_;
  }
  // Joined outside the lock, which the thread needs to finish its turn.
  if (running)
    pa_threaded_mainloop_stop(loop_);
  Lock lock(loop_);
  if (context_) {
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

void SoundDevices::Connect() {
  if (stopped_)
    return;
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  ready_ = false;
  listed_ = false;
  pending_listings_ = 0;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_),
                            options_.client_name.c_str());
  if (!context_) {
    ScheduleRetry();
    return;
  }
  pa_context_set_state_callback(
      context_,
      [](pa_context*, void* self) {
        static_cast<SoundDevices*>(self)->OnContextState();
      },
      this);
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, uint32_t index,
         void* self) {
        static_cast<SoundDevices*>(self)->OnSubscription(type, index);
      },
      this);
  if (pa_context_connect(
          context_, options_.server.empty() ? nullptr : options_.server.c_str(),
          PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    DropConnection();
  }
}

void SoundDevices::ScheduleRetry() {
  if (retry_event_ || stopped_)
    return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(
      &when, static_cast<pa_usec_t>(retry_delay_.count()) * PA_USEC_PER_MSEC);
  retry_delay_ = std::min(retry_delay_ * 2, options_.retry_longest);
  retry_event_ = api->time_new(
      api, &when,
      [](pa_mainloop_api* api, pa_time_event* event, const timeval*,
         void* data) {
        auto* self = static_cast<SoundDevices*>(data);
        api->time_free(event);
        self->retry_event_ = nullptr;
        self->Connect();
      },
      this);
}

void SoundDevices::OnContextState() {
  switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY:
      OnReady();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      DropConnection();
      break;
    default:
      break;
  }
}

void SoundDevices::DropConnection() {
  const bool was_up = listed_;
  // Read before the streams are closed: closing them on a dead connection
  // leaves errors of their own.
  const std::string why =
      context_ ? pa_strerror(pa_context_errno(context_)) : "no context";
  ready_ = false;
  listed_ = false;
  pending_listings_ = 0;
  for (CaptureStream* capture : captures_)
    CloseCaptureStream(capture, false);
  for (PlaybackStream* playback : playbacks_)
    ClosePlaybackStream(playback);
  // What the library knew of the server is gone with it: every device
  // leaves, and the defaults with them.
  while (!devices_.empty())
    RemoveDevice(devices_.back().device.device_class, devices_.back().index);
  system_default_mic_.clear();
  system_default_speaker_.clear();
  if (defaults_reported_)
    UpdateDefaults();
  if (!lost_reported_) {
    lost_reported_ = true;
    DeviceLog(was_up ? 3 : 4, std::string("[sound devices] sound server ") +
                                  (was_up ? "lost: " : "unavailable: ") + why);
    DeviceEvent event;
    event.type = kDeviceCustom;
    event.name = kServerLostEvent;
    Emit(event);
  }
  ScheduleRetry();
}

void SoundDevices::OnReady() {
  ready_ = true;
  retry_delay_ = options_.retry_first;
  pending_listings_ = 3;
  auto done = [](pa_context*, int, void*) {};
  pa_operation_unref(pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      done, nullptr));
  pa_operation_unref(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* me = static_cast<SoundDevices*>(self);
        me->OnServerInfo(info);
        if (--me->pending_listings_ == 0)
          me->OnListingDone();
      },
      this));
  pa_operation_unref(pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto* me = static_cast<SoundDevices*>(self);
        if (eol == 0) {
          me->OnSinkInfo(info);
        } else if (--me->pending_listings_ == 0) {
          me->OnListingDone();
        }
      },
      this));
  pa_operation_unref(pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* me = static_cast<SoundDevices*>(self);
        if (eol == 0) {
          me->OnSourceInfo(info);
        } else if (--me->pending_listings_ == 0) {
          me->OnListingDone();
        }
      },
      this));
}

void SoundDevices::OnListingDone() {
  if (!ready_)
    return;
  listed_ = true;
  lost_reported_ = false;
  UpdateDefaults();
  DeviceLog(6, "[sound devices] connected to the sound server");
  DeviceEvent event;
  event.type = kDeviceCustom;
  event.name = kServerConnectedEvent;
  Emit(event);
  for (CaptureStream* capture : captures_)
    OpenCaptureStream(capture);
  for (PlaybackStream* playback : playbacks_)
    OpenPlaybackStream(playback);
}

void SoundDevices::OnSubscription(pa_subscription_event_type_t type,
                                  uint32_t index) {
  if (!ready_)
    return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    pa_operation_unref(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
          static_cast<SoundDevices*>(self)->OnServerInfo(info);
        },
        this));
    return;
  }
  const int32_t device_class = facility == PA_SUBSCRIPTION_EVENT_SINK
                                   ? VOMREX_DEVICE_SPEAKER
                                   : VOMREX_DEVICE_MIC;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK &&
      facility != PA_SUBSCRIPTION_EVENT_SOURCE) {
    return;
  }
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    RemoveDevice(device_class, index);
    if (listed_)
      UpdateDefaults();
    return;
  }
  if (device_class == VOMREX_DEVICE_SPEAKER) {
    pa_operation_unref(pa_context_get_sink_info_by_index(
        context_, index,
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          if (eol == 0)
            static_cast<SoundDevices*>(self)->OnSinkInfo(info);
        },
        this));
  } else {
    pa_operation_unref(pa_context_get_source_info_by_index(
        context_, index,
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
          if (eol == 0)
            static_cast<SoundDevices*>(self)->OnSourceInfo(info);
        },
        this));
  }
}

}  // namespace vomrex::devices
