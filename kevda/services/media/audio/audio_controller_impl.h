// The audio side of a call with the assistant: the call audio control of
// the audio/video engine (the assistant's audio stream, the microphone, the
// speaker) and the process-wide audio manager's device notifications, both
// reported to one AudioControllerDelegate.
//
// The playback mode follows "media.call.player_mode_switch" (false by
// default): the assistant's speech plays straight from the audio stream, or,
// switched on, through a local media player that can be paused, flushed when
// the user starts speaking and asked whether it runs. A change of the switch
// while the call's stream runs waits until that stream is disabled, so a
// running call keeps its mode and the next one gets the new one.
//
// Lives on kevda's main looper: the media service, the call controller and
// the business model call it there, the configuration service reports the
// switch there, and the engine's callbacks and the audio manager's
// notifications arrive there. Every entry checks it; no lock is taken. Made
// by Create and owned by a shared pointer: the engine's callbacks and the
// deferred mode switch hold it weakly and do nothing once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "base/threading/looper_checker.h"
#include "kevda/av/audio_manager.h"
#include "kevda/av/call_audio_control.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/media/audio_control_delegate.h"
#include "kevda/services/media/audio_controller.h"

namespace kevda {

inline constexpr char kPlayerModeSwitchKey[] = "media.call.player_mode_switch";

class AudioControllerImpl
    : public AudioController,
      public av::AudioManagerDelegate,
      public OnConfigChangeListener,
      public AudioControlDelegate,
      public std::enable_shared_from_this<AudioControllerImpl> {
 public:
  // Becomes the audio manager's delegate, follows the switch when there is
  // a network configuration service, and makes the call audio control of
  // the switch's mode.
  static std::shared_ptr<AudioControllerImpl> Create();

  // Use Create.
  AudioControllerImpl();
  ~AudioControllerImpl() override;
  AudioControllerImpl(const AudioControllerImpl&) = delete;
  AudioControllerImpl& operator=(const AudioControllerImpl&) = delete;

  // AudioController.
  void SetDelegate(AudioControllerDelegate* delegate) override;
  void ClearDelegate(AudioControllerDelegate* delegate) override;
  // The delegate now set, so that a registrant going away can clear it only
  // while it is still its own.
  AudioControllerDelegate* delegate() const { return delegate_; }
  // 0 whatever the engine says: a preview the engine refuses is no error of
  // the caller's.
  int32_t PreviewMicDevice(bool on) override;
  int32_t RestartMic() override;
  // Also lets a mode switch that waited for the stream go ahead once the
  // stream is disabled.
  int32_t EnableAudioStream(bool enable) override;
  int32_t SetAudioMicOn(bool on) override;
  bool IsMicOn() override;
  // The assistant's stream fed by the fake microphone (silence) instead of
  // the microphone. 0.
  int32_t MuteAudioStream(bool mute) override;
  int32_t MuteAudioInStream(bool mute) override;
  int32_t GetAudioStreamState() override;
  bool IsPlayerMode() override;
  bool IsPlayerRunning() override;

  // av::AudioManagerDelegate: forwarded while a delegate is set.
  void OnSpeakerStateUpdated(const std::string& source, bool on) override;
  void OnAudioStreamVolumeUpdated(const std::string& source,
                                  int32_t volume) override;
  void OnMicVolumeUpdated(uint32_t level) override;

  // OnConfigChangeListener: the player mode switch.
  void OnConfigChanged(const std::string& key) override;

  // AudioControlDelegate (the other four are AudioController's).
  int32_t HandleServerIntent(const std::string& intent,
                             const base::variant::Variant& data,
                             int32_t seq,
                             int32_t command_id) override;
  int32_t FlushPlayer() override;
  int32_t PauseAudioPlay(bool pause) override;

 private:
  void Start();
  // A new call audio control of the current mode replaces the old one.
  void CreateAudioControlManager();
  // Reads the switch; with `need_handle_change`, a changed mode changes the
  // call audio control (now, or once the stream is disabled).
  void RefreshAudioPlayModeIsPlayer(bool need_handle_change);
  void ChangedAudioControlManagerIfNeeded();

  AudioControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<av::CallAudioControlManager> control_manager_;
  bool player_mode_ = false;
  bool listening_ = false;
  // Set while a mode switch waits for the stream to be disabled. Replacing
  // it releases the old promise, whose continuation then never runs.
  std::unique_ptr<base::threading::Promise<bool>> pending_manager_change_;
  // Which switch pending_manager_change_ belongs to.
  uint64_t pending_generation_ = 0;
  base::threading::LooperChecker checker_{"AudioControllerImpl"};
};

}  // namespace kevda
