// The sound devices' list: the server's devices and defaults as its
// answers tell them, the events and properties about them, the streams that
// follow a default moved to the new one, and the public queries and
// settings (volumes, the chosen defaults). Runs with the layer's lock held
// (sound_devices.h).
#include <algorithm>
#include <utility>

#include "devices/sound_devices.h"
#include "devices/sound_devices_lock.h"

namespace vomrex::devices {
namespace {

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

}  // namespace vomrex::devices
