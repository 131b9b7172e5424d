// The audio side of a voice call with the assistant inside the audio/video
// library: the AI audio stream "ai-audio-stream" that carries the user's
// microphone to the service, the microphone it is bound to (or the fake
// microphone "fake_mic_device" the library can be fed through instead), the
// microphone master volume, the library's audio profile, the channel's
// audio output and the default speaker's volume.
//
// Two variants, chosen by the player mode:
//   CallAudioControlManager        the assistant's speech comes back on the
//                                  AI audio stream's receive stream and plays
//                                  on the channel's audio output;
//   CallAudioControlPlayerManager  the AI audio stream only sends; the speech
//                                  arrives on the incoming stream
//                                  "ai-tts-stream-in" and is played by the
//                                  media player "call_ai_audio_player"
//                                  (pause, flush, running, volume and
//                                  dialogue-end notifications).
//
// Lives on kevda's main looper: the call media service calls there, and the
// stream and device notifications arrive there. Every entry point checks it;
// no lock is taken. Owned by a shared pointer (Create); the handlers'
// callbacks reach it through weak references, so notifications that come
// after it is gone are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"
#include "kevda/av/vomrex_handlers/vomrex_stream_handler.h"

namespace kevda::av {

class MediaPlayer;

inline constexpr char kAiAudioStreamId[] = "ai-audio-stream";
inline constexpr char kFakeMicDeviceId[] = "fake_mic_device";
inline constexpr char kAiTtsStreamInId[] = "ai-tts-stream-in";
inline constexpr char kCallAiAudioPlayerId[] = "call_ai_audio_player";

class CallAudioControlManager
    : public VomrexStreamHandlerDelegate,
      public VomrexDeviceHandlerDelegate,
      public std::enable_shared_from_this<CallAudioControlManager> {
 public:
  using StreamStateCallback =
      std::function<void(StreamState state, StreamResultCode code)>;
  // Whether the microphone is on: switched on, and there is a microphone.
  // Whether its capture runs at this moment does not count: the library
  // starts it with the stream, after the call has switched it on.
  using MicStateCallback = std::function<void(bool on)>;
  using PlayerVolumeCallback =
      std::function<void(const std::string source, int32_t volume)>;
  using DialogueEndCallback = std::function<void(const std::string source)>;

  // A CallAudioControlPlayerManager when `player_mode`, else the direct
  // variant. Nothing reaches the library until Init.
  static std::shared_ptr<CallAudioControlManager> Create(bool player_mode);

  // Use Create.
  CallAudioControlManager();
  // Stops being the handlers' delegate and uninitialises the AI audio
  // stream; the handlers' own destructors remove what they added.
  ~CallAudioControlManager() override;
  CallAudioControlManager(const CallAudioControlManager&) = delete;
  CallAudioControlManager& operator=(const CallAudioControlManager&) = delete;

  // The AI audio stream's state, to the stream state callback.
  void OnStreamStateChange(const std::string& stream_id,
                           StreamState state,
                           StreamResultCode code) override;

  // Makes the stream and device handlers and binds the microphone as the
  // AI audio stream's input (also once a microphone is found later). 0.
  virtual int32_t Init();
  // Audio profile 1 and the default speaker as the channel's output when
  // enabling, profile 2 and no output when disabling; the microphone's
  // preview follows, the speaker is unmuted either way. The AI audio
  // stream's enable result.
  virtual int32_t Enable(bool enable);
  // The default speaker's volume: 0 muted, 100 otherwise. -1 without writing
  // anything when the library names no default speaker.
  virtual int32_t MuteAudioIn(bool mute);
  // The AI audio stream's input: the fake microphone (true) or the
  // microphone (false). 0; the bind's result is only logged.
  virtual int32_t UseFakeMic(bool use_fake);
  // The microphone master volume (100 or 0), then the microphone state (also
  // when a microphone is found later while it is switched on).
  virtual int32_t EnableMic(bool enable);
  // Direct mode: nothing, 0.
  virtual int32_t FlushAudioPlay();
  virtual int32_t PreviewMic(bool preview);
  // Direct mode: nothing, 0.
  virtual int32_t PauseAudioPlay(bool pause);
  // Direct mode: false.
  virtual bool IsAudioPlayRunning();
  virtual bool IsMicEnabled();
  virtual StreamState GetStreamState();
  virtual int32_t UnInit();
  // Whether the assistant's speech returns on the AI audio stream (its
  // receive stream is asked for).
  virtual bool PlaysThroughAudioStream();

  // The microphone capture's running state: not part of the microphone
  // state, so nothing is reported.
  void OnDeviceStateChange(const std::string& device_id, bool running) override;
  void OnOutputMediaframe(const std::string& device_id,
                          const void* data,
                          uint32_t size) override;

  void SetStreamStateCallback(StreamStateCallback callback);
  void SetMicStateCallback(MicStateCallback callback);
  // Player mode only; in direct mode nothing calls them.
  void SetPlayerVolumeCallback(PlayerVolumeCallback callback);
  void SetDialogueEndCallback(DialogueEndCallback callback);

 protected:
  void ReportMicState();
  // The microphone handler read the default microphone again.
  void OnMicChanged(const std::string& id);

  std::shared_ptr<VomrexStreamHandler> stream_handler_;
  std::shared_ptr<VomrexMicDeviceHandler> mic_handler_;
  std::shared_ptr<VomrexExtDeviceHandler> fake_mic_handler_;
  StreamStateCallback stream_state_callback_;
  MicStateCallback mic_state_callback_;
  PlayerVolumeCallback player_volume_callback_;
  DialogueEndCallback dialogue_end_callback_;
  bool mic_enabled_ = false;
  // Whether the handler knows a microphone, as last read.
  bool mic_present_ = false;
  base::threading::LooperChecker checker_{"CallAudioControlManager"};
};

class CallAudioControlPlayerManager : public CallAudioControlManager {
 public:
  // Use Create.
  CallAudioControlPlayerManager();
  // Releases the media player and the incoming stream first.
  ~CallAudioControlPlayerManager() override;

  // The media player (previewing, fed by the incoming stream, energy events
  // on) and the incoming stream, then the direct mode's Init.
  int32_t Init() override;
  // The direct mode's Enable, the incoming stream and the player's preview;
  // the direct mode's result.
  int32_t Enable(bool enable) override;
  // The player's; 0 when there is no player.
  int32_t FlushAudioPlay() override;
  int32_t PauseAudioPlay(bool pause) override;
  bool IsAudioPlayRunning() override;
  bool PlaysThroughAudioStream() override;

 private:
  std::shared_ptr<InStreamHandler> in_stream_handler_;
  std::shared_ptr<MediaPlayer> media_player_;
};

}  // namespace kevda::av
