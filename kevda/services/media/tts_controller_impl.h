// The read-aloud controller the media service hands out: a thin layer over
// the read-aloud session manager. Before a play or a resume it lets the
// media service bring the audio/video channel back; it closes a session's
// quality record when the session is paused or stopped, and passes the
// session manager's events on to its delegate.
//
// Main looper: the application layer calls it there, and the session
// manager raises its events there; its entry points and those events
// check it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/media/channel_state_delegate.h"
#include "kevda/services/media/tts_controller.h"

namespace kevda {

namespace av {
class ITTSHandler;
}  // namespace av

class TTSManager;

// How the session manager reports a session's events to its owner, this
// controller. Called on kevda's main looper.
class TTSManagerDelegate {
 public:
  virtual ~TTSManagerDelegate() = default;
  virtual void PlayerOnCompletion(const std::string& session_id) = 0;
  virtual void PlayerOnPrepared(const std::string& session_id) = 0;
  virtual void PlayerOnError(const std::string& session_id,
                             int code,
                             const std::string& message) = 0;
  // The end of the session's stream is in its cache file: `error_type` is a
  // TTSErrorType value, `status` the server's (mapped) status or the
  // handler's own code.
  virtual void EOFStatus(const std::string& session_id,
                         uint32_t error_type,
                         int status,
                         const std::string& message) = 0;
  // A new play found an older session of the same content; the owner stops
  // the older one.
  virtual void DetectOldRepeatPlayer(const std::string& session_id) = 0;
  virtual void PlayerResourceLoaderError(const std::string& session_id,
                                         int code,
                                         const std::string& message) = 0;
};

class TTSControllerImpl : public TTSController, public TTSManagerDelegate {
 public:
  // `handler` as TTSManager takes it: null for the real synthesis handler.
  explicit TTSControllerImpl(
      std::shared_ptr<av::ITTSHandler> handler = nullptr);
  ~TTSControllerImpl() override;
  TTSControllerImpl(const TTSControllerImpl&) = delete;
  TTSControllerImpl& operator=(const TTSControllerImpl&) = delete;

  // TTSController.
  void SetDelegate(TTSControllerDelegate* delegate) override;
  bool PlayRealTime(const TTSUserConfig& config,
                    std::string* session_id) override;
  bool PlayHistory(const TTSUserConfig& config,
                   std::string* session_id) override;
  bool PlayText(const TTSUserConfig& config, std::string* session_id) override;
  bool PausePlay(const std::string& session_id) override;
  bool ResumePlay(const std::string& session_id) override;
  bool StopPlay(const std::string& session_id) override;
  bool UpdateVoice(const std::string& voice_type,
                   uint32_t voice_source) override;
  bool UpdatePlaySpeed(const std::string& session_id, double speed) override;
  bool UpdateAcceptCodecs(const std::string& codecs) override;
  bool UpdateShareVoice(bool share_voice) override;
  uint64_t GetDownloadTime(const std::string& session_id) override;
  int64_t GetPlayTime(const std::string& session_id) override;
  bool ReportIllegalArgumentException(const std::string& message) override;

  // The media service, seen as the channel's keeper; held weakly.
  void SetChannelStateDelegate(std::weak_ptr<ChannelStateDelegate> delegate);
  // The tiny id of the channel's authorisation, in decimal: the front part
  // of every session id made from now on.
  void SetTinyId(const std::string& tiny_id);

  // TTSManagerDelegate.
  void PlayerOnCompletion(const std::string& session_id) override;
  void PlayerOnPrepared(const std::string& session_id) override;
  void PlayerOnError(const std::string& session_id,
                     int code,
                     const std::string& message) override;
  void EOFStatus(const std::string& session_id,
                 uint32_t error_type,
                 int status,
                 const std::string& message) override;
  void DetectOldRepeatPlayer(const std::string& session_id) override;
  void PlayerResourceLoaderError(const std::string& session_id,
                                 int code,
                                 const std::string& message) override;

 private:
  const base::threading::LooperChecker checker_{"TTSController"};
  void ReconnectIfNeeded();
  // After a successful pause or stop: the play position (`position`, read
  // while the session still had its player) goes into the session's quality
  // record, which is then sent and closed.
  void CloseReport(const std::string& session_id, int64_t position);

  TTSControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<TTSManager> tts_manager_;
  std::string tiny_id_;
  std::weak_ptr<ChannelStateDelegate> channel_state_delegate_;
};

}  // namespace kevda
