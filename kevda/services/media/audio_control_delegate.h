// What the call controller asks of the call's audio: the audio stream, the
// incoming audio's mute, the server's intents that touch playback, and the
// local player of the player mode. The audio controller implements it; the
// call controller holds it weakly and skips every call once it is gone.
//
// Main looper only.
#pragma once

#include <cstdint>
#include <string>

#include "base/variant/variant.h"

namespace kevda {

class AudioControlDelegate {
 public:
  virtual int32_t EnableAudioStream(bool enable) = 0;
  virtual int32_t MuteAudioInStream(bool mute) = 0;
  // An intent of the call's command channel. "vadStart" (the user started
  // speaking) drops what the local player still holds; the data, the
  // sequence number and the command id are not needed for that.
  virtual int32_t HandleServerIntent(const std::string& intent,
                                     const base::variant::Variant& data,
                                     int32_t seq,
                                     int32_t command_id) = 0;
  // Drops the audio the local player holds; 0 without a player.
  virtual int32_t FlushPlayer() = 0;
  virtual int32_t PauseAudioPlay(bool pause) = 0;
  virtual bool IsPlayerMode() = 0;
  virtual bool IsPlayerRunning() = 0;

 protected:
  // Not deleted through this interface: the audio controller's owner holds
  // the controller itself.
  ~AudioControlDelegate() = default;
};

}  // namespace kevda
