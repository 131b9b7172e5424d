// Reading answers aloud: the read-aloud controller that the media service
// hands out, and the delegate through which it reports each session's
// player and stream events to the application layer.
//
// The application layer calls the controller on kevda's main looper. The
// delegate is called on the thread on which the read-aloud session manager
// raises the event, kevda's main looper for the player's events and the
// end of stream.
//
// A play operation makes a new session and writes its id to `session_id`;
// that id names the session in every later call and callback.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/av/media_records.h"

namespace kevda {

class TTSControllerDelegate {
 public:
  TTSControllerDelegate() = default;
  TTSControllerDelegate(const TTSControllerDelegate&) = default;
  TTSControllerDelegate& operator=(const TTSControllerDelegate&) = default;
  virtual ~TTSControllerDelegate() = default;

  // The session's audio has been played to the end.
  virtual void PlayerOnCompletion(const std::string& session_id) = 0;
  // The session's player is ready and starts playing.
  virtual bool PlayerOnPrepared(const std::string& session_id) = 0;
  virtual bool PlayerOnError(const std::string& session_id,
                             int32_t code,
                             const std::string& message) = 0;
  // The end of the session's audio stream was reached or refused; `type` is
  // the error type of the end, `status` its code.
  virtual bool EOFStatus(const std::string& session_id,
                         uint32_t type,
                         int32_t status) = 0;
  // A new request found an older session for the same answer still
  // playing; the delegate stops that one.
  virtual void DetectOldRepeatPlayer(const std::string& session_id) = 0;
  // An event of the session's data source: 300 it ran out of data, 301 data
  // came again, 302 the lack lasted too long.
  virtual void PlayerResourceLoaderError(const std::string& session_id,
                                         int32_t code,
                                         const std::string& message) = 0;
};

class TTSController {
 public:
  TTSController() = default;
  TTSController(const TTSController&) = default;
  TTSController& operator=(const TTSController&) = default;
  virtual ~TTSController() = default;

  // Not owned; null clears it. The registrant clears it before it goes.
  virtual void SetDelegate(TTSControllerDelegate* delegate) = 0;
  // Reads an answer aloud while it is still being generated.
  virtual bool PlayRealTime(const TTSUserConfig& config,
                            std::string* session_id) = 0;
  // Reads a finished answer of the history (`msg_id`, `index`).
  virtual bool PlayHistory(const TTSUserConfig& config,
                           std::string* session_id) = 0;
  // Reads `config.text`.
  virtual bool PlayText(const TTSUserConfig& config,
                        std::string* session_id) = 0;
  virtual bool PausePlay(const std::string& session_id) = 0;
  virtual bool ResumePlay(const std::string& session_id) = 0;
  virtual bool StopPlay(const std::string& session_id) = 0;
  // The voice of the sessions made from now on.
  virtual bool UpdateVoice(const std::string& voice_type,
                           uint32_t voice_source) = 0;
  virtual bool UpdatePlaySpeed(const std::string& session_id, double speed) = 0;
  // The audio codecs the client accepts, as one text.
  virtual bool UpdateAcceptCodecs(const std::string& codecs) = 0;
  virtual bool UpdateShareVoice(bool share_voice) = 0;
  // Milliseconds of the session's audio received so far.
  virtual uint64_t GetDownloadTime(const std::string& session_id) = 0;
  // The session's play position in milliseconds; 0 without a player.
  virtual int64_t GetPlayTime(const std::string& session_id) = 0;
  // Records a call with bad arguments in the read-aloud quality report;
  // false, and nothing recorded, for an empty message.
  virtual bool ReportIllegalArgumentException(const std::string& message) = 0;
};

}  // namespace kevda
