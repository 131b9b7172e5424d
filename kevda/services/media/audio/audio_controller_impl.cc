/*
 * Runs the audio of a call through one replaceable control manager and passes its events, with
 * those of the process-wide audio manager, to a single delegate. Create builds the object and then
 * starts it, which registers it, reads the mode switch and makes the first manager. Later config
 * changes re-read the switch and replace the manager, at once when the stream is disconnected,
 * otherwise after EnableAudioStream(false). Calls about the stream, microphone and playback go to
 * whichever manager is held at that moment.
 */
#include "kevda/services/media/audio/audio_controller_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/network/network_config_service.h"

namespace kevda {
namespace {

constexpr char kVadStartIntentName[] = "vadStart";

// Taking const void* makes the log stream print an address, and the same one for `this` and for a
// locked shared pointer, so the lines of one controller can be matched.
const void* ControllerAddress(const void* object) {
  return object;
}

}  // namespace

// Two steps, because weak_from_this() is empty until make_shared has finished. Run from the
// constructor, Start would give the manager's callbacks a weak pointer that never locks, and they
// would stay silent.
std::shared_ptr<AudioControllerImpl> AudioControllerImpl::Create() {
  auto controller = std::make_shared<AudioControllerImpl>();
  controller->Start();
  return controller;
}

AudioControllerImpl::AudioControllerImpl() {
  CHECK_ON_LOOPER(checker_, "AudioControllerImpl");
  KLOG(6) << "[audio controller] alloc, this = " << ControllerAddress(this);
}

void AudioControllerImpl::Start() {
  av::AudioManager::GetInstance()->set_delegate(this);
  // Without the service nothing is registered, listening_ stays false and the mode keeps its
  // default of false.
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kPlayerModeSwitchKey, this);
    listening_ = true;
  }
  // Must come before the manager is made, which takes its mode from player_mode_. The argument is
  // false because control_manager_ is still null here and handling a change would dereference it.
  RefreshAudioPlayModeIsPlayer(/*need_handle_change=*/false);
  CreateAudioControlManager();
}

// By now weak pointers to this object no longer lock, so a callback raised while the manager is
// torn down does not reach the delegate.
AudioControllerImpl::~AudioControllerImpl() {
  CHECK_ON_LOOPER(checker_, "~AudioControllerImpl");
  KLOG(6) << "[audio controller] dealloc, this = " << ControllerAddress(this);
  auto audio_manager = av::AudioManager::GetInstance();
  // Another controller may have taken the manager's notifications since.
  if (audio_manager->delegate() == this)
    audio_manager->set_delegate(nullptr);
  if (listening_) {
    // Looked up again rather than kept from Start, since the service may no longer be there.
    if (NetworkConfigService* config = QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kPlayerModeSwitchKey, this);
  }
  pending_manager_change_.reset();
  control_manager_.reset();
}

void AudioControllerImpl::CreateAudioControlManager() {
  control_manager_ = av::CallAudioControlManager::Create(player_mode_);
  control_manager_->Init();
  // The manager is owned by this object and keeps these callbacks; a shared pointer captured in
  // them would form a cycle and the destructor would never run.
  const std::weak_ptr<AudioControllerImpl> weak = weak_from_this();
  control_manager_->SetStreamStateCallback(
      [weak](av::StreamState state, av::StreamResultCode code) {
        auto self = weak.lock();
        if (self && self->delegate_ != nullptr)
          self->delegate_->OnAudioStreamStateChange(state, code);
      });
  control_manager_->SetMicStateCallback([weak](bool on) {
    auto self = weak.lock();
    if (self && self->delegate_ != nullptr)
      self->delegate_->OnAudioMicStateUpdate(on);
  });
  control_manager_->SetPlayerVolumeCallback(
      [weak](const std::string source, int32_t volume) {
        auto self = weak.lock();
        if (!self || self->delegate_ == nullptr)
          return;
        self->delegate_->OnAudioVolumeUpdate(source, volume);
        KLOG(6) << "player volume = " << volume;
      });
  // Unlike the volume callback, this one logs even when no delegate is set.
  control_manager_->SetDialogueEndCallback([weak](const std::string source) {
    auto self = weak.lock();
    if (!self)
      return;
    KLOG(6) << "[audio controller] dialogue end handler, this = "
            << ControllerAddress(self.get()) << ", source = " << source;
    if (self->delegate_ != nullptr)
      self->delegate_->OnAudioDialogueEnd(source);
  });
}

void AudioControllerImpl::RefreshAudioPlayModeIsPlayer(
    bool need_handle_change) {
  NetworkConfigService* config = QueryNetworkConfigService();
  if (config == nullptr)
    return;
  const bool value = config->GetBool(kPlayerModeSwitchKey, false);
  KLOG(6) << "[audio controller] this = " << ControllerAddress(this)
          << ", refresh audio play mode, old = " << player_mode_
          << ", new = " << value
          << ", need_handle_change = " << need_handle_change;
  if (value == player_mode_)
    return;
  // Set before the manager changes, so during a running stream IsPlayerMode already gives the new
  // mode while the old manager still plays.
  player_mode_ = value;
  if (need_handle_change)
    ChangedAudioControlManagerIfNeeded();
}

void AudioControllerImpl::ChangedAudioControlManagerIfNeeded() {
  if (control_manager_->GetStreamState() == av::kStreamDisconnected) {
    CreateAudioControlManager();
    return;
  }
  // A running call keeps its mode; the stream's disable lets the switch go
  // ahead (EnableAudioStream). A switch that still waits is replaced: its
  // promise goes, and with it its continuation.
  pending_manager_change_ = std::make_unique<base::threading::Promise<bool>>();
  // Numbers each deferred switch. If the continuation of switch 1 runs when the counter is already
  // 2, it leaves the promise of switch 2 in place.
  const uint64_t generation = ++pending_generation_;
  pending_manager_change_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [weak = weak_from_this(),
       generation](const base::threading::Future<bool>& done) {
        auto self = weak.lock();
        if (!self)
          return;
        // The new manager takes player_mode_ as it is now, not as it was when the switch was
        // deferred. Off, on, off during one stream therefore ends, after the disable, in one new
        // manager with player mode off.
        if (done.HasValue() && done.GetValue())
          self->CreateAudioControlManager();
        // Only the switch this continuation belongs to: a later one may
        // wait already.
        if (self->pending_generation_ == generation)
          self->pending_manager_change_.reset();
      });
}

void AudioControllerImpl::SetDelegate(AudioControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  delegate_ = delegate;
}

// A late clear from an earlier registrant has no effect: after SetDelegate(a) and SetDelegate(b),
// ClearDelegate(a) leaves b set.
void AudioControllerImpl::ClearDelegate(AudioControllerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "ClearDelegate");
  if (delegate_ == delegate)
    delegate_ = nullptr;
}

// Uses the same EnableMic as SetAudioMicOn, so a preview also changes what IsMicOn returns.
int32_t AudioControllerImpl::PreviewMicDevice(bool on) {
  CHECK_ON_LOOPER(checker_, "PreviewMicDevice");
  control_manager_->EnableMic(on);
  return 0;
}

int32_t AudioControllerImpl::RestartMic() {
  CHECK_ON_LOOPER(checker_, "RestartMic");
  return av::AudioManager::GetInstance()->RestartMic();
}

int32_t AudioControllerImpl::EnableAudioStream(bool enable) {
  CHECK_ON_LOOPER(checker_, "EnableAudioStream");
  // Held: a switch that goes ahead replaces the manager, and this one must
  // finish its own disable first.
  const auto manager = control_manager_;
  const int32_t ret = manager->Enable(enable);
  // The waiting switch goes ahead whatever the disable returned; the caller still gets that
  // result.
  if (!enable && pending_manager_change_ != nullptr)
    pending_manager_change_->SetValue(true);
  return ret;
}

int32_t AudioControllerImpl::SetAudioMicOn(bool on) {
  CHECK_ON_LOOPER(checker_, "SetAudioMicOn");
  return control_manager_->EnableMic(on);
}

bool AudioControllerImpl::IsMicOn() {
  CHECK_ON_LOOPER(checker_, "IsMicOn");
  return control_manager_->IsMicEnabled();
}

int32_t AudioControllerImpl::MuteAudioStream(bool mute) {
  CHECK_ON_LOOPER(checker_, "MuteAudioStream");
  control_manager_->UseFakeMic(mute);
  return 0;
}

int32_t AudioControllerImpl::MuteAudioInStream(bool mute) {
  CHECK_ON_LOOPER(checker_, "MuteAudioInStream");
  return control_manager_->MuteAudioIn(mute);
}

int32_t AudioControllerImpl::GetAudioStreamState() {
  CHECK_ON_LOOPER(checker_, "GetAudioStreamState");
  return control_manager_->GetStreamState();
}

bool AudioControllerImpl::IsPlayerMode() {
  CHECK_ON_LOOPER(checker_, "IsPlayerMode");
  return player_mode_;
}

bool AudioControllerImpl::IsPlayerRunning() {
  CHECK_ON_LOOPER(checker_, "IsPlayerRunning");
  return control_manager_->IsAudioPlayRunning();
}

void AudioControllerImpl::OnSpeakerStateUpdated(const std::string& source,
                                                bool on) {
  CHECK_ON_LOOPER(checker_, "OnSpeakerStateUpdated");
  if (delegate_ != nullptr)
    delegate_->OnAudioSpeakerStateUpdate(source, on);
}

// Shares OnAudioVolumeUpdate with the manager's player volume callback, so the delegate can tell
// the two apart only by source.
void AudioControllerImpl::OnAudioStreamVolumeUpdated(const std::string& source,
                                                     int32_t volume) {
  CHECK_ON_LOOPER(checker_, "OnAudioStreamVolumeUpdated");
  if (delegate_ != nullptr)
    delegate_->OnAudioVolumeUpdate(source, volume);
}

void AudioControllerImpl::OnMicVolumeUpdated(uint32_t level) {
  CHECK_ON_LOOPER(checker_, "OnMicVolumeUpdated");
  if (delegate_ != nullptr)
    delegate_->OnMicVolumeUpdate(level);
}

// The manager exists by the time a change is reported, so here the refresh may replace it.
void AudioControllerImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  if (key == kPlayerModeSwitchKey)
    RefreshAudioPlayModeIsPlayer(/*need_handle_change=*/true);
}

// Only an exact "vadStart" acts, with the same flush as FlushPlayer; any other intent returns 0
// and changes nothing.
int32_t AudioControllerImpl::HandleServerIntent(
    const std::string& intent,
    const base::variant::Variant& /*data*/,
    int32_t /*seq*/,
    int32_t /*command_id*/) {
  CHECK_ON_LOOPER(checker_, "HandleServerIntent");
  if (intent == kVadStartIntentName)
    return control_manager_->FlushAudioPlay();
  return 0;
}

int32_t AudioControllerImpl::FlushPlayer() {
  CHECK_ON_LOOPER(checker_, "FlushPlayer");
  return control_manager_->FlushAudioPlay();
}

// With player mode off there is no local player to pause, and the call still returns 0.
int32_t AudioControllerImpl::PauseAudioPlay(bool pause) {
  CHECK_ON_LOOPER(checker_, "PauseAudioPlay");
  KLOG(6) << "[audio controller] pause audio play, this = "
          << ControllerAddress(this) << ", pause = " << pause;
  return control_manager_->PauseAudioPlay(pause);
}

}  // namespace kevda
