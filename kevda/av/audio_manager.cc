#include "kevda/av/audio_manager.h"

#include <mutex>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"
#include "util/stringhelp/string_help.h"

namespace kevda::av {
namespace {

constexpr int32_t kAudioStreamCustomEvent = 6;
constexpr int32_t kSpeakerUpdatedEvent = 2;
constexpr int32_t kSpeakerRunning = 2;

}  // namespace

std::shared_ptr<AudioManager> AudioManager::GetInstance() {
  static std::once_flag once;
  // Never released: kept until the process ends.
  static std::shared_ptr<AudioManager>* instance = nullptr;
  std::call_once(once, [] {
    instance = new std::shared_ptr<AudioManager>(new AudioManager());
    // The dispatchers live on the main looper; a first call from another
    // thread (the audio engine's) joins them there.
    if ((*instance)->checker_.IsOnLooper()) {
      (*instance)->AddListeners();
    } else if (auto main = base::threading::LooperThread::MainLooper()) {
      main->PostTask(FROM_HERE,
                     [weak = std::weak_ptr<AudioManager>(*instance)] {
                       if (auto manager = weak.lock())
                         manager->AddListeners();
                     });
    }
  });
  return *instance;
}

AudioManager::AudioManager() {
  KLOG(6) << "[audio manager] audio manager init";
}

AudioManager::~AudioManager() {
  KLOG(6) << "[audio manager] audio manager uninit";
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
}

void AudioManager::AddListeners() {
  CHECK_ON_LOOPER(checker_, "AddListeners");
  DeviceEventDispatcher::GetInstance()->AddListener(this);
  ChannelEventDispatcher::GetInstance()->AddListener(this);
  StreamEventDispatcher::GetInstance()->AddListener(this);
}

int32_t AudioManager::RestartMic() {
  CHECK_ON_LOOPER(checker_, "RestartMic");
  const vomrex::vomrex_data value(vomrex_variant_int32_alloc(1));
  const int32_t ret = vomrex_set_property("device.mic.restart", value.handle());
  KLOG(6) << "restart mic " << ret;
  return ret;
}

void AudioManager::SetModelPath(const std::string& path) {
  CHECK_ON_LOOPER(checker_, "SetModelPath");
  const vomrex::vomrex_data value(vomrex_variant_string_alloc(path.c_str()));
  const int32_t ret = vomrex_set_property(
      "preference.audio.server-ai-model-path", value.handle());
  KLOG(6) << "[audio manager] path = " << path << " ret = " << ret;
}

std::string AudioManager::GetSystemDefaultSpeaker() {
  // No looper check: the audio engine's decode thread asks too, and this
  // only reads a library property.
  const vomrex::vomrex_data value(
      vomrex_get_property("device.speaker.system-default"));
  const char* name = value.ToCString();
  return name != nullptr ? name : "";
}

void AudioManager::set_delegate(AudioManagerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "set_delegate");
  delegate_ = delegate;
}

AudioManagerDelegate* AudioManager::delegate() const {
  CHECK_ON_LOOPER(checker_, "delegate");
  return delegate_;
}

void AudioManager::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  if (event_fields::Int32Of(event, "type") == kAudioStreamCustomEvent)
    OnCustomStream(event);
}

void AudioManager::OnCustomStream(vomrex::vomrex_data& event) {
  std::string name;
  if (!event_fields::StringOf(event, "name", &name) || name != "voice-activity")
    return;
  const std::string source = event_fields::StringOr(event, "source");
  const int32_t volume = event_fields::Int32Of(event, "volume");
  KLOG(6) << "[audio manager] on audio stream volume update: " << source << ", "
          << volume;
  if (delegate_ != nullptr)
    delegate_->OnAudioStreamVolumeUpdated(source, volume);
}

void AudioManager::OnChannelEvent(vomrex::vomrex_data& /*event*/) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
}

void AudioManager::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  switch (event_fields::Int32Of(event, "class")) {
    case VOMREX_DEVICE_SPEAKER: {
      const int32_t state = event_fields::Int32Of(event, "state");
      if (event_fields::Int32Of(event, "type") != kSpeakerUpdatedEvent)
        return;
      const std::string source = event_fields::StringOr(event, "source");
      if (delegate_ != nullptr)
        delegate_->OnSpeakerStateUpdated(source, state == kSpeakerRunning);
      return;
    }
    case VOMREX_DEVICE_MIC: {
      std::string name;
      if (!event_fields::StringOf(event, "name", &name) ||
          !util::stringhelp::Equals(name, "mic-volume")) {
        return;
      }
      const uint32_t level = event_fields::Uint32Of(event, "level");
      if (delegate_ != nullptr)
        delegate_->OnMicVolumeUpdated(level);
      return;
    }
    default:
      return;
  }
}

}  // namespace kevda::av
