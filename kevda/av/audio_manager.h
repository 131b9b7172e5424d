// The process-wide audio manager: turns the audio/video library's speaker,
// microphone and stream events into three notifications for one delegate,
// and carries out three audio operations on the library (restart the
// microphone, set the server AI model's path, read the system's default
// speaker). It keeps no audio state of its own.
//
// Lives on kevda's main looper: events reach it there through the media
// event manager and the controllers call it there. GetInstance may be
// called from any thread (the manager then joins the dispatchers on the main
// looper), and so may GetSystemDefaultSpeaker, which only reads a library
// property (the audio engine's decode thread asks it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"

namespace kevda::av {

class AudioManagerDelegate {
 public:
  virtual ~AudioManagerDelegate() = default;
  // A speaker device was updated; `on` when its state is running (2).
  virtual void OnSpeakerStateUpdated(const std::string& source, bool on) = 0;
  // The voice-activity volume of an audio stream.
  virtual void OnAudioStreamVolumeUpdated(const std::string& source,
                                          int32_t volume) = 0;
  // The microphone's level.
  virtual void OnMicVolumeUpdated(uint32_t level) = 0;
};

class AudioManager : public IStreamEventListener,
                     public IChannelEventListener,
                     public IDeviceEventListener {
 public:
  // Made on the first call and kept until the process ends.
  static std::shared_ptr<AudioManager> GetInstance();

  // Sets "device.mic.restart"; the library's result.
  int32_t RestartMic();
  // Sets "preference.audio.server-ai-model-path"; a failure is only logged.
  void SetModelPath(const std::string& path);
  // "device.speaker.system-default", or the empty string when the library has
  // none. Any thread.
  std::string GetSystemDefaultSpeaker();

  // Not owned: the audio controller sets itself when it is made and clears
  // it before it goes.
  void set_delegate(AudioManagerDelegate* delegate);
  AudioManagerDelegate* delegate() const;

  // The custom stream event "voice-activity" (type 6): its volume.
  void OnStreamEvent(vomrex::vomrex_data& event) override;
  // Nothing to do.
  void OnChannelEvent(vomrex::vomrex_data& event) override;
  // Speaker updates (class 6, type 2) and the microphone's "mic-volume"
  // (class 5).
  void OnDeviceEvent(vomrex::vomrex_data& event) override;

  ~AudioManager() override;

 private:
  AudioManager();
  // Adds the three listeners to their dispatchers, each once.
  void AddListeners();
  void OnCustomStream(vomrex::vomrex_data& event);

  AudioManagerDelegate* delegate_ = nullptr;
  base::threading::LooperChecker checker_{"AudioManager"};
};

}  // namespace kevda::av
