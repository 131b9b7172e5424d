// The audio devices and the audio stream of a call: the audio controller
// that the media service hands out, and the delegate it reports the
// engine's audio events to.
//
// The application layer calls the controller on kevda's main looper. The
// delegate is called on the thread on which the audio/video engine delivers
// its events, which need not be the main looper: an implementation posts
// what it must do there.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

class AudioControllerDelegate {
 public:
  AudioControllerDelegate() = default;
  AudioControllerDelegate(const AudioControllerDelegate&) = default;
  AudioControllerDelegate& operator=(const AudioControllerDelegate&) = default;
  virtual ~AudioControllerDelegate() = default;

  // 2: the audio stream is connected.
  virtual void OnAudioStreamStateChange(int32_t stream_state,
                                        int32_t error_code) = 0;
  virtual void OnAudioMicStateUpdate(bool is_mic_on) = 0;
  virtual void OnAudioSpeakerStateUpdate(const std::string& source,
                                         bool is_speaker_on) = 0;
  // The volume of an audio stream.
  virtual void OnAudioVolumeUpdate(const std::string& source,
                                   int32_t volume) = 0;
  // The microphone's level.
  virtual void OnMicVolumeUpdate(uint32_t level) = 0;
  // The assistant finished speaking.
  virtual void OnAudioDialogueEnd(const std::string& source) = 0;
};

class AudioController {
 public:
  AudioController() = default;
  AudioController(const AudioController&) = default;
  AudioController& operator=(const AudioController&) = default;
  virtual ~AudioController() = default;

  // Not owned; null clears it. The registrant clears it before it goes.
  virtual void SetDelegate(AudioControllerDelegate* delegate) = 0;
  // Clears the delegate only while it is still `delegate`: a registrant
  // that goes never takes a later registrant's delegate away.
  virtual void ClearDelegate(AudioControllerDelegate* delegate) = 0;
  // Switches the microphone for the device preview.
  virtual int32_t PreviewMicDevice(bool on) = 0;
  virtual int32_t RestartMic() = 0;
  // Switches the call's audio stream on or off.
  virtual int32_t EnableAudioStream(bool enable) = 0;
  virtual int32_t SetAudioMicOn(bool on) = 0;
  virtual bool IsMicOn() = 0;
  // Feeds the assistant's stream from silence instead of the microphone.
  virtual int32_t MuteAudioStream(bool mute) = 0;
  // Mutes the incoming audio through the speaker volume.
  virtual int32_t MuteAudioInStream(bool mute) = 0;
  // 2: the audio stream is connected.
  virtual int32_t GetAudioStreamState() = 0;
  // Whether the call's audio goes through the local player, and whether
  // that player runs.
  virtual bool IsPlayerMode() = 0;
  virtual bool IsPlayerRunning() = 0;
};

}  // namespace kevda
