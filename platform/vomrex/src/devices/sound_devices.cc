#include "devices/sound_devices.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "devices/audio_level.h"

namespace vomrex::devices {
namespace {

constexpr size_t kFrameBytesMono = kFrameSamples * sizeof(int16_t);

int32_t Percent(const pa_cvolume& volume) {
  const uint64_t avg = pa_cvolume_avg(&volume);
  return static_cast<int32_t>((avg * 100 + PA_VOLUME_NORM / 2) /
                              PA_VOLUME_NORM);
}

int32_t StateOfSink(pa_sink_state_t state) {
  switch (state) {
    case PA_SINK_RUNNING:
      return kStateRunning;
    case PA_SINK_SUSPENDED:
      return kStateSuspended;
    default:
      return kStateIdle;
  }
}

int32_t StateOfSource(pa_source_state_t state) {
  switch (state) {
    case PA_SOURCE_RUNNING:
      return kStateRunning;
    case PA_SOURCE_SUSPENDED:
      return kStateSuspended;
    default:
      return kStateIdle;
  }
}

}  // namespace

class SoundDevices::Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// ---- Streams -------------------------------------------------------------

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

PlaybackStream::~PlaybackStream() {
  if (owner_)
    owner_->Unregister(this);
}

std::string PlaybackStream::device() const {
  if (!owner_)
    return {};
  SoundDevices::Lock lock(owner_->loop_);
  return stream_ ? opened_ : std::string();
}

size_t PlaybackStream::Write(const int16_t* samples,
                             size_t frame_count,
                             std::chrono::milliseconds wait) {
  const size_t frame = kFrameSamples * channels_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(ring_mutex_);
  size_t taken = 0;
  while (taken < frame_count) {
    if (capacity_ - ring_.size() < frame) {
      if (!ring_space_.wait_until(lock, deadline, [&] {
            return capacity_ - ring_.size() >= frame;
          })) {
        break;
      }
    }
    ring_.insert(ring_.end(), samples + taken * frame,
                 samples + (taken + 1) * frame);
    fed_ = true;
    ++taken;
  }
  return taken;
}

int PlaybackStream::latency_ms() const {
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    queued = ring_.size() / channels_;
  }
  return static_cast<int>(queued * 1000 / kSampleRate) +
         device_latency_ms_.load();
}

void PlaybackStream::Flush() {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  ring_.clear();
  // Nothing is owed after a flush: the silence until the next frame is
  // asked for.
  fed_ = false;
  ring_space_.notify_all();
}

void PlaybackStream::Fill(int16_t* out, size_t samples) {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  const size_t take = std::min(samples, ring_.size());
  std::copy_n(ring_.begin(), take, out);
  ring_.erase(ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(take));
  std::fill(out + take, out + samples, int16_t{0});
  played_samples_ += take / channels_;
  if (take < samples && fed_) {
    ++underruns_;
    silence_samples_ += (samples - take) / channels_;
  }
  ring_space_.notify_all();
}

// ---- The layer -------------------------------------------------------------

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

void SoundDevices::OnServerInfo(const pa_server_info* info) {
  if (!info || !ready_)
    return;
  system_default_mic_ =
      info->default_source_name ? info->default_source_name : "";
  system_default_speaker_ =
      info->default_sink_name ? info->default_sink_name : "";
  if (listed_)
    UpdateDefaults();
}

void SoundDevices::OnSinkInfo(const pa_sink_info* info) {
  if (!info || !ready_)
    return;
  SoundDevice device;
  device.device_class = VOMREX_DEVICE_SPEAKER;
  device.name = info->name ? info->name : "";
  device.description = info->description ? info->description : "";
  device.state = StateOfSink(info->state);
  device.volume = Percent(info->volume);
  device.muted = info->mute != 0;
  channel_counts_[{VOMREX_DEVICE_SPEAKER, info->index}] = info->volume.channels;
  UpsertDevice(info->index, std::move(device));
}

void SoundDevices::OnSourceInfo(const pa_source_info* info) {
  if (!info || !ready_)
    return;
  SoundDevice device;
  device.device_class = VOMREX_DEVICE_MIC;
  device.name = info->name ? info->name : "";
  device.description = info->description ? info->description : "";
  device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  device.state = StateOfSource(info->state);
  device.volume = Percent(info->volume);
  device.muted = info->mute != 0;
  channel_counts_[{VOMREX_DEVICE_MIC, info->index}] = info->volume.channels;
  UpsertDevice(info->index, std::move(device));
}

bool SoundDevices::Listed(const SoundDevice& device) const {
  return !device.monitor || options_.list_monitors;
}

void SoundDevices::UpsertDevice(uint32_t index, SoundDevice device) {
  auto known = std::find_if(devices_.begin(), devices_.end(), [&](auto& k) {
    return k.index == index && k.device.device_class == device.device_class;
  });
  const bool listed = Listed(device);
  if (known == devices_.end()) {
    devices_.push_back({index, device});
    if (listed) {
      DeviceEvent event;
      event.type = kDeviceAdded;
      event.device_class = device.device_class;
      event.source = device.name;
      event.state = device.state;
      Emit(event);
      if (device.device_class == VOMREX_DEVICE_SPEAKER)
        Publish(SpeakerVolumePath(device.name), device.volume);
    } else if (sink_) {
      sink_->OnUnlistedDeviceAdded(device.device_class, device.name);
    }
    if (listed_) {
      UpdateDefaults();
      // Streams that wait for this very device open now.
      for (CaptureStream* capture : captures_) {
        if (device.device_class == VOMREX_DEVICE_MIC && !capture->stream_ &&
            capture->wanted_ == device.name) {
          OpenCaptureStream(capture);
        }
      }
      for (PlaybackStream* playback : playbacks_) {
        if (device.device_class == VOMREX_DEVICE_SPEAKER &&
            !playback->stream_ && playback->wanted_ == device.name) {
          OpenPlaybackStream(playback);
        }
      }
    }
    return;
  }
  SoundDevice old = std::exchange(known->device, device);
  if (!listed)
    return;
  if (old.state != device.state) {
    DeviceEvent event;
    event.type = kDeviceUpdated;
    event.device_class = device.device_class;
    event.source = device.name;
    event.state = device.state;
    Emit(event);
  }
  if (old.volume != device.volume) {
    DeviceEvent event;
    event.type = kDeviceCustom;
    event.device_class = device.device_class;
    event.source = device.name;
    event.name = kVolumeChangedEvent;
    event.volume = device.volume;
    Emit(event);
    if (device.device_class == VOMREX_DEVICE_SPEAKER)
      Publish(SpeakerVolumePath(device.name), device.volume);
  }
}

void SoundDevices::RemoveDevice(int32_t device_class, uint32_t index) {
  auto known = std::find_if(devices_.begin(), devices_.end(), [&](auto& k) {
    return k.index == index && k.device.device_class == device_class;
  });
  if (known == devices_.end())
    return;
  SoundDevice device = std::move(known->device);
  devices_.erase(known);
  channel_counts_.erase({device_class, index});
  if (!Listed(device))
    return;
  DeviceEvent event;
  event.type = kDeviceRemoved;
  event.device_class = device_class;
  event.source = device.name;
  Emit(event);
}

std::string SoundDevices::EffectiveDefault(int32_t device_class) const {
  const std::string& chosen =
      device_class == VOMREX_DEVICE_MIC ? chosen_mic_ : chosen_speaker_;
  if (!chosen.empty()) {
    for (const Known& k : devices_) {
      if (k.device.device_class == device_class && k.device.name == chosen)
        return chosen;
    }
  }
  return device_class == VOMREX_DEVICE_MIC ? system_default_mic_
                                           : system_default_speaker_;
}

void SoundDevices::UpdateDefaults() {
  struct Side {
    int32_t device_class;
    const std::string& system;
    std::string& reported_system;
    std::string& reported;
    const char* default_path;
    const char* system_path;  // null: the class has no such path
  };
  Side sides[] = {
      {VOMREX_DEVICE_MIC, system_default_mic_, reported_system_mic_,
       default_mic_, kMicDefaultPath, nullptr},
      {VOMREX_DEVICE_SPEAKER, system_default_speaker_, reported_system_speaker_,
       default_speaker_, kSpeakerDefaultPath, kSpeakerSystemDefaultPath},
  };
  const bool first = !defaults_reported_;
  defaults_reported_ = true;
  for (Side& side : sides) {
    if (first || side.system != side.reported_system) {
      side.reported_system = side.system;
      if (side.system_path)
        Publish(side.system_path, side.system);
      if (!first) {
        DeviceEvent event;
        event.type = kDeviceCustom;
        event.device_class = side.device_class;
        event.source = side.system;
        event.name = kSystemDefaultChangedEvent;
        Emit(event);
      }
    }
    const std::string effective = EffectiveDefault(side.device_class);
    if (first || effective != side.reported) {
      const bool changed = effective != side.reported;
      side.reported = effective;
      Publish(side.default_path, effective);
      if (changed) {
        DeviceEvent event;
        event.type = kDeviceCustom;
        event.device_class = side.device_class;
        event.source = effective;
        event.name = kDefaultChangedEvent;
        Emit(event);
      }
      if (listed_)
        ReopenFollowers(side.device_class);
    }
  }
}

void SoundDevices::ReopenFollowers(int32_t device_class) {
  const std::string target = EffectiveDefault(device_class);
  if (device_class == VOMREX_DEVICE_MIC) {
    for (CaptureStream* capture : captures_) {
      if (capture->wanted_.empty() && capture->stream_ &&
          capture->opened_ != target) {
        CloseCaptureStream(capture, false);
        OpenCaptureStream(capture);
      }
    }
  } else {
    for (PlaybackStream* playback : playbacks_) {
      if (playback->wanted_.empty() && playback->stream_ &&
          playback->opened_ != target) {
        ClosePlaybackStream(playback);
        OpenPlaybackStream(playback);
      }
    }
  }
}

void SoundDevices::Emit(const DeviceEvent& event) {
  if (sink_)
    sink_->OnDeviceEvent(event);
}

void SoundDevices::Publish(const std::string& path,
                           const DevicePropertyValue& value) {
  if (sink_)
    sink_->OnDeviceProperty(path, value);
}

// ---- Queries and settings ------------------------------------------------

bool SoundDevices::connected() const {
  Lock lock(loop_);
  return listed_;
}

std::vector<SoundDevice> SoundDevices::Microphones() const {
  Lock lock(loop_);
  std::vector<SoundDevice> out;
  for (const Known& k : devices_) {
    if (k.device.device_class == VOMREX_DEVICE_MIC && Listed(k.device))
      out.push_back(k.device);
  }
  return out;
}

std::vector<SoundDevice> SoundDevices::Speakers() const {
  Lock lock(loop_);
  std::vector<SoundDevice> out;
  for (const Known& k : devices_) {
    if (k.device.device_class == VOMREX_DEVICE_SPEAKER)
      out.push_back(k.device);
  }
  return out;
}

std::optional<SoundDevice> SoundDevices::Find(int32_t device_class,
                                              const std::string& name) const {
  Lock lock(loop_);
  for (const Known& k : devices_) {
    if (k.device.device_class == device_class && k.device.name == name)
      return k.device;
  }
  return std::nullopt;
}

std::string SoundDevices::SystemDefaultMicrophone() const {
  Lock lock(loop_);
  return system_default_mic_;
}

std::string SoundDevices::SystemDefaultSpeaker() const {
  Lock lock(loop_);
  return system_default_speaker_;
}

std::string SoundDevices::DefaultMicrophone() const {
  Lock lock(loop_);
  return EffectiveDefault(VOMREX_DEVICE_MIC);
}

std::string SoundDevices::DefaultSpeaker() const {
  Lock lock(loop_);
  return EffectiveDefault(VOMREX_DEVICE_SPEAKER);
}

void SoundDevices::ChooseMicrophone(const std::string& name) {
  Lock lock(loop_);
  chosen_mic_ = name;
  if (listed_)
    UpdateDefaults();
}

void SoundDevices::ChooseSpeaker(const std::string& name) {
  Lock lock(loop_);
  chosen_speaker_ = name;
  if (listed_)
    UpdateDefaults();
}

std::optional<int32_t> SoundDevices::Volume(int32_t device_class,
                                            const std::string& name) const {
  auto device = Find(device_class, name);
  if (!device)
    return std::nullopt;
  return device->volume;
}

int32_t SoundDevices::SetVolume(int32_t device_class,
                                const std::string& name,
                                int32_t volume) {
  if (volume < 0 || volume > 100 ||
      (device_class != VOMREX_DEVICE_MIC &&
       device_class != VOMREX_DEVICE_SPEAKER)) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  Lock lock(loop_);
  if (!listed_)
    return VOMREX_ERR_NOT_READY;
  auto known = std::find_if(devices_.begin(), devices_.end(), [&](auto& k) {
    return k.device.device_class == device_class && k.device.name == name;
  });
  if (known == devices_.end())
    return VOMREX_ERR_NOT_FOUND;
  const auto channels = channel_counts_.find({device_class, known->index});
  pa_cvolume cv;
  pa_cvolume_set(
      &cv, channels != channel_counts_.end() ? channels->second : 1,
      static_cast<pa_volume_t>(
          (static_cast<uint64_t>(volume) * PA_VOLUME_NORM + 50) / 100));
  pa_operation* op = device_class == VOMREX_DEVICE_SPEAKER
                         ? pa_context_set_sink_volume_by_index(
                               context_, known->index, &cv, nullptr, nullptr)
                         : pa_context_set_source_volume_by_index(
                               context_, known->index, &cv, nullptr, nullptr);
  if (!op)
    return VOMREX_ERR_NOT_READY;
  pa_operation_unref(op);
  return VOMREX_OK;
}

int32_t SoundDevices::SetMicMasterVolume(uint32_t volume) {
  if (volume > 100)
    return VOMREX_ERR_INVALID_ARGUMENT;
  Lock lock(loop_);
  mic_master_volume_ = volume;
  Publish(kMicMasterVolumePath, volume);
  return VOMREX_OK;
}

uint32_t SoundDevices::MicMasterVolume() const {
  return mic_master_volume_.load();
}

// ---- Capture -------------------------------------------------------------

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
      // A hole in the server's buffer: what was lost is silence.
      capture->pending_.insert(capture->pending_.end(), samples, 0);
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

// ---- Playback ------------------------------------------------------------

std::unique_ptr<PlaybackStream> SoundDevices::OpenPlayback(
    const std::string& speaker,
    uint32_t channels) {
  if (channels != 1 && channels != 2)
    return nullptr;
  std::unique_ptr<PlaybackStream> playback(new PlaybackStream());
  playback->owner_ = this;
  playback->wanted_ = speaker;
  playback->channels_ = channels;
  playback->capacity_ = static_cast<size_t>(options_.playback_ring_frames) *
                        kFrameSamples * channels;
  Lock lock(loop_);
  playbacks_.push_back(playback.get());
  if (listed_)
    OpenPlaybackStream(playback.get());
  return playback;
}

void SoundDevices::OpenPlaybackStream(PlaybackStream* playback) {
  if (playback->stream_ || !listed_)
    return;
  const bool named = !playback->wanted_.empty();
  const std::string device =
      named ? playback->wanted_ : EffectiveDefault(VOMREX_DEVICE_SPEAKER);
  if (named) {
    const bool present =
        std::any_of(devices_.begin(), devices_.end(), [&](const Known& k) {
          return k.device.device_class == VOMREX_DEVICE_SPEAKER &&
                 k.device.name == device;
        });
    if (!present)
      return;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, kSampleRate,
                              static_cast<uint8_t>(playback->channels_)};
  pa_stream* stream = pa_stream_new(context_, "playback", &format, nullptr);
  if (!stream)
    return;
  playback->stream_ = stream;
  playback->opened_ = device;
  pa_stream_set_state_callback(
      stream,
      [](pa_stream* s, void* data) {
        auto* playback = static_cast<PlaybackStream*>(data);
        const pa_stream_state_t state = pa_stream_get_state(s);
        SoundDevices* owner = playback->owner_;
        if (state == PA_STREAM_READY) {
          if (const char* name = pa_stream_get_device_name(s))
            playback->opened_ = name;
          if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s)) {
            playback->device_latency_ms_ = static_cast<int>(
                uint64_t{granted->tlength} * 1000 /
                (kSampleRate * sizeof(int16_t) * playback->channels_));
          }
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
          owner->ClosePlaybackStream(playback);
          if (playback->wanted_.empty() && owner->listed_ && owner->context_ &&
              pa_context_get_state(owner->context_) == PA_CONTEXT_READY) {
            owner->OpenPlaybackStream(playback);
          }
        }
      },
      playback);
  pa_stream_set_moved_callback(
      stream,
      [](pa_stream* s, void* data) {
        if (const char* name = pa_stream_get_device_name(s))
          static_cast<PlaybackStream*>(data)->opened_ = name;
      },
      playback);
  pa_stream_set_write_callback(
      stream,
      [](pa_stream*, size_t bytes, void* data) {
        auto* playback = static_cast<PlaybackStream*>(data);
        playback->owner_->OnPlaybackWrite(playback, bytes);
      },
      playback);
  const uint32_t frame_bytes =
      static_cast<uint32_t>(kFrameBytesMono * playback->channels_);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));
  attr.tlength = frame_bytes * 3;
  attr.minreq = frame_bytes;
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | (named ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_playback(stream,
                                 device.empty() ? nullptr : device.c_str(),
                                 &attr, flags, nullptr, nullptr) < 0) {
    DeviceLog(3, "[sound devices] playback to " + device +
                     " refused: " + pa_strerror(pa_context_errno(context_)));
    ClosePlaybackStream(playback);
  }
}

void SoundDevices::ClosePlaybackStream(PlaybackStream* playback) {
  if (!playback->stream_)
    return;
  pa_stream* stream = std::exchange(playback->stream_, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void SoundDevices::OnPlaybackWrite(PlaybackStream* playback, size_t bytes) {
  if (!playback->stream_)
    return;
  const size_t unit = sizeof(int16_t) * playback->channels_;
  bytes -= bytes % unit;
  if (bytes == 0)
    return;
  void* buffer = nullptr;
  size_t size = bytes;
  if (pa_stream_begin_write(playback->stream_, &buffer, &size) < 0 || !buffer) {
    return;
  }
  size = std::min(size, bytes);
  size -= size % unit;
  playback->Fill(static_cast<int16_t*>(buffer), size / sizeof(int16_t));
  pa_stream_write(playback->stream_, buffer, size, nullptr, 0,
                  PA_SEEK_RELATIVE);
}

void SoundDevices::Unregister(PlaybackStream* playback) {
  Lock lock(loop_);
  ClosePlaybackStream(playback);
  playbacks_.erase(std::remove(playbacks_.begin(), playbacks_.end(), playback),
                   playbacks_.end());
  playback->owner_ = nullptr;
  {
    // A producer waiting for room gives up at once.
    std::lock_guard<std::mutex> ring(playback->ring_mutex_);
    playback->ring_space_.notify_all();
  }
}

}  // namespace vomrex::devices
