/*
 * Sits between the application layer and a TTSManager that runs the read-aloud sessions. Calls go
 * down: a play or resume first asks the channel to reconnect if needed, then the manager does the
 * work and its result is returned. Events come back up from the manager, which holds this
 * controller as its delegate, and are passed on to the delegate the application set, if there is
 * one. Along the way the controller fills the quality record kept under each session id in the
 * shared TTSDataReportManager. A successful pause or stop completes that record with the play
 * position and begins its report.
 */
#include "kevda/services/media/tts_controller_impl.h"

#include <cstdio>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/media/tts_data_report_manager.h"
#include "kevda/services/media/tts_manager.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

// Every line of the controller starts with its tag and address.
#define TTS_CONTROLLER_LOG(level) \
  KLOG(level) << "[tts controller] this = " << this << ", "

// Bad-argument reports carry the caller's bad-argument error type and code.
constexpr int32_t kTTSControllerArgumentErrorType = 1;
constexpr int32_t kTTSControllerArgumentErrorCode = 101;
// A player's errors go into the quality record as player errors.
constexpr int32_t kTTSControllerPlayerErrorType = 3;

const char* TTSControllerFlag(bool value) {
  return value ? "1" : "0";
}

// Two decimals for the log: 1.5 gives "1.50" and 1.256 gives "1.26". snprintf bounds the write to
// the 32 bytes, so an absurdly large speed is cut to 31 characters instead of running over the
// buffer.
std::string TTSControllerSpeed(double speed) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", speed);
  return text;
}

}  // namespace

TTSControllerImpl::TTSControllerImpl(std::shared_ptr<av::ITTSHandler> handler) {
  TTS_CONTROLLER_LOG(6) << "alloc";
  // Made here, on the main looper, so that it listens to the long
  // connection from the first session on.
  TTSDataReportManager::GetInstance();
  // `handler` is moved from here and must not be used below. The manager is given this controller
  // as a bare pointer, which the destructor has to take back.
  tts_manager_ = std::make_shared<TTSManager>(std::move(handler));
  tts_manager_->Init();
  tts_manager_->SetDelegate(this);
}

TTSControllerImpl::~TTSControllerImpl() {
  TTS_CONTROLLER_LOG(6) << "dealloc";
  // The manager may outlive this controller in a task that holds it.
  tts_manager_->SetDelegate(nullptr);
}

// Each event handler below tests this pointer when the event comes in, so a change takes effect
// with the next event. With null the events are still logged, and those that go into the quality
// record are still written there.
void TTSControllerImpl::SetDelegate(TTSControllerDelegate* delegate) {
  delegate_ = delegate;
}

// Held weakly: the controller does not keep the channel alive, and a channel that has gone needs
// no unregistering.
void TTSControllerImpl::SetChannelStateDelegate(
    std::weak_ptr<ChannelStateDelegate> delegate) {
  channel_state_delegate_ = std::move(delegate);
}

// The id goes to the manager's class, not to `tts_manager_`, so it is not bound to the one manager
// this controller owns.
void TTSControllerImpl::SetTinyId(const std::string& tiny_id) {
  TTS_CONTROLLER_LOG(6) << "set tiny id, id = " << tiny_id;
  tiny_id_ = tiny_id;
  TTSManager::SetTinyId(tiny_id);
}

// The locked pointer keeps the channel alive for the length of the call. With no channel set, or
// one already gone, nothing happens and the caller carries on with its play or resume.
void TTSControllerImpl::ReconnectIfNeeded() {
  if (std::shared_ptr<ChannelStateDelegate> channel =
          channel_state_delegate_.lock())
    channel->ReconnectIfNeeded();
}

// The reconnect request comes before the manager starts the session. It reports nothing back, so
// the play is tried whatever came of it, and success and `session_id` are the manager's alone.
bool TTSControllerImpl::PlayRealTime(const TTSUserConfig& config,
                                     std::string* session_id) {
  CHECK_ON_LOOPER(checker_, "PlayRealTime");
  TTS_CONTROLLER_LOG(6) << "play real time, trace = " << config.trace_id
                        << ", msg_id = " << config.msg_id
                        << ", speed = " << TTSControllerSpeed(config.speed)
                        << ", filter_think = "
                        << TTSControllerFlag(config.filter_think);
  ReconnectIfNeeded();
  return tts_manager_->PlayRealTime(config, session_id);
}

bool TTSControllerImpl::PlayHistory(const TTSUserConfig& config,
                                    std::string* session_id) {
  CHECK_ON_LOOPER(checker_, "PlayHistory");
  TTS_CONTROLLER_LOG(6) << "play history, msg_id = " << config.msg_id
                        << ", speed = " << TTSControllerSpeed(config.speed)
                        << ", index = " << config.index << ", filter_think = "
                        << TTSControllerFlag(config.filter_think);
  ReconnectIfNeeded();
  return tts_manager_->PlayHistory(config, session_id);
}

// Nothing is added to `config` to mark it as a text play: the manager receives it exactly as
// PlayHistory would pass it, so only its contents tell the two apart.
bool TTSControllerImpl::PlayText(const TTSUserConfig& config,
                                 std::string* session_id) {
  CHECK_ON_LOOPER(checker_, "PlayText");
  // The text may be what the user selected on a page: the trace line keeps
  // its length, and only the most detailed level shows the text itself.
  TTS_CONTROLLER_LOG(6) << "play text, trace = " << config.trace_id
                        << ", speed = " << TTSControllerSpeed(config.speed)
                        << ", filter_think = "
                        << TTSControllerFlag(config.filter_think)
                        << ", text length = " << config.text.size();
  TTS_CONTROLLER_LOG(7) << "play text, trace = " << config.trace_id
                        << ", text = " << config.text;
  ReconnectIfNeeded();
  // Text plays take the history path.
  return tts_manager_->PlayHistory(config, session_id);
}

bool TTSControllerImpl::PausePlay(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "PausePlay");
  TTS_CONTROLLER_LOG(6) << "pause play, session_id = " << session_id;
  if (!tts_manager_->PausePlay(session_id)) {
    TTS_CONTROLLER_LOG(3) << "pause play failed! session_id = " << session_id;
    return false;
  }
  // The position is read after the pause, as a paused session still has its player; StopPlay has
  // to read it beforehand. A session paused and later stopped comes through CloseReport twice
  // under the same id.
  CloseReport(session_id, tts_manager_->GetPlayTime(session_id));
  return true;
}

// The channel is asked to reconnect even when the resume then fails. The quality record is not
// touched here, neither on success nor on failure.
bool TTSControllerImpl::ResumePlay(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "ResumePlay");
  TTS_CONTROLLER_LOG(6) << "resume play, session_id = " << session_id;
  ReconnectIfNeeded();
  if (!tts_manager_->ResumePlay(session_id)) {
    TTS_CONTROLLER_LOG(3) << "resume play failed! session_id = " << session_id;
    return false;
  }
  return true;
}

bool TTSControllerImpl::StopPlay(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "StopPlay");
  TTS_CONTROLLER_LOG(6) << "stop play, session_id = " << session_id;
  // The position is read before the stop takes the player away.
  const int64_t position = tts_manager_->GetPlayTime(session_id);
  if (!tts_manager_->StopPlay(session_id)) {
    TTS_CONTROLLER_LOG(3) << "stop play failed! session_id = " << session_id;
    return false;
  }
  // Reached only when the stop succeeded: a refused stop, such as one for a session the manager
  // does not accept, leaves the quality record as it was.
  CloseReport(session_id, position);
  return true;
}

// Sets the total time before the report begins, so that the report includes it. The position is
// signed and the record's time is not: 3200 is stored as 3200, while -1 becomes 0, where a bare
// cast would give 18446744073709551615.
void TTSControllerImpl::CloseReport(const std::string& session_id,
                                    int64_t position) {
  TTSDataReportManager* report = TTSDataReportManager::GetInstance();
  report->SetTotalTime(session_id,
                       position > 0 ? static_cast<uint64_t>(position) : 0);
  report->BeginReport(session_id);
}

bool TTSControllerImpl::UpdateVoice(const std::string& voice_type,
                                    uint32_t voice_source) {
  CHECK_ON_LOOPER(checker_, "UpdateVoice");
  TTS_CONTROLLER_LOG(6) << "update voice, type = " << voice_type
                        << ", source = " << voice_source;
  return tts_manager_->UpdateVoice(voice_type, voice_source);
}

bool TTSControllerImpl::UpdatePlaySpeed(const std::string& session_id,
                                        double speed) {
  CHECK_ON_LOOPER(checker_, "UpdatePlaySpeed");
  TTS_CONTROLLER_LOG(6) << "update play speed, session_id = " << session_id
                        << ", speed = " << TTSControllerSpeed(speed);
  return tts_manager_->UpdatePlaySpeed(session_id, speed);
}

bool TTSControllerImpl::UpdateAcceptCodecs(const std::string& codecs) {
  TTS_CONTROLLER_LOG(6) << "update accept codecs, codecs = " << codecs;
  return tts_manager_->UpdateAcceptCodecs(codecs);
}

bool TTSControllerImpl::UpdateShareVoice(bool share_voice) {
  TTS_CONTROLLER_LOG(6) << "update share voice, share_voice = "
                        << TTSControllerFlag(share_voice);
  return tts_manager_->UpdateShareVoice(share_voice);
}

uint64_t TTSControllerImpl::GetDownloadTime(const std::string& session_id) {
  return tts_manager_->GetDownloadTime(session_id);
}

int64_t TTSControllerImpl::GetPlayTime(const std::string& session_id) {
  return tts_manager_->GetPlayTime(session_id);
}

// A bad call belongs to no session, so the record gets an id of its own: a random number, an
// underscore and the timestamp. The random part helps keep apart two reports made at the same
// timestamp.
bool TTSControllerImpl::ReportIllegalArgumentException(
    const std::string& message) {
  if (message.empty()) {
    TTS_CONTROLLER_LOG(1)
        << "report Illegal argument exception failed! message empty!";
    return false;
  }
  const std::string id =
      std::to_string(util::crypto::GenerateRandomIndex(100)) + "_" +
      std::to_string(util::time::GetTimestamp());
  TTSDataReportManager* report = TTSDataReportManager::GetInstance();
  // The item is created first, since the next two calls refer to it by id, and the error is filled
  // in before the report begins. The delegate hears nothing of this.
  report->CreateDataReportItem(id, TTSDataReportItem());
  report->SetErrorInfo(id, kTTSControllerArgumentErrorType,
                       kTTSControllerArgumentErrorCode, message);
  report->BeginReport(id);
  return true;
}

// Playing to the end does not complete the quality record here; within this class only PausePlay
// and StopPlay do that for a session.
void TTSControllerImpl::PlayerOnCompletion(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "PlayerOnCompletion");
  TTS_CONTROLLER_LOG(6) << "handle player on completion, session_id = "
                        << session_id;
  if (delegate_)
    delegate_->PlayerOnCompletion(session_id);
}

// The prepare time is marked before the delegate runs, so the delegate's own work does not delay
// the mark, and it is marked without a delegate too. The delegate's bool result is ignored.
void TTSControllerImpl::PlayerOnPrepared(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "PlayerOnPrepared");
  TTS_CONTROLLER_LOG(6) << "handle player on prepared, session_id = "
                        << session_id;
  TTSDataReportManager::GetInstance()->MarkPlayerPrepareTime(session_id);
  if (delegate_)
    delegate_->PlayerOnPrepared(session_id);
}

// The player's code is recorded unchanged under the player error type. This only fills the record;
// it does not begin the report or stop the session, and the delegate's result is not used.
void TTSControllerImpl::PlayerOnError(const std::string& session_id,
                                      int code,
                                      const std::string& message) {
  CHECK_ON_LOOPER(checker_, "PlayerOnError");
  TTS_CONTROLLER_LOG(6) << "handle player on error, session_id = " << session_id
                        << ", code = " << code << ", message = " << message;
  TTSDataReportManager::GetInstance()->SetErrorInfo(
      session_id, kTTSControllerPlayerErrorType, code, message);
  if (delegate_)
    delegate_->PlayerOnError(session_id, code, message);
}

// Runs for whatever status the stream ended with, and each one is written to the record. `message`
// goes to the log and the record only: the delegate receives just the type and the status.
void TTSControllerImpl::EOFStatus(const std::string& session_id,
                                  uint32_t error_type,
                                  int status,
                                  const std::string& message) {
  CHECK_ON_LOOPER(checker_, "EOFStatus");
  TTS_CONTROLLER_LOG(6) << "handle eof status, session_id = " << session_id
                        << ", status = " << status
                        << ", status_msg = " << message;
  TTSDataReportManager::GetInstance()->SetErrorInfo(
      session_id, static_cast<int32_t>(error_type), status, message);
  if (delegate_)
    delegate_->EOFStatus(session_id, error_type, status);
}

// Passed on directly in the thread that raises it, with no looper check, as is the event below.
// The controller does not stop the older session itself; that is left to the delegate.
void TTSControllerImpl::DetectOldRepeatPlayer(const std::string& session_id) {
  TTS_CONTROLLER_LOG(6) << "handle detect old repeat player, session_id = "
                        << session_id;
  if (delegate_)
    delegate_->DetectOldRepeatPlayer(session_id);
}

// Unlike PlayerOnError, this leaves the quality record alone: a data source that runs dry (code
// 300) shows up in the log and at the delegate, but not as an error of the session.
void TTSControllerImpl::PlayerResourceLoaderError(const std::string& session_id,
                                                  int code,
                                                  const std::string& message) {
  TTS_CONTROLLER_LOG(6) << "handle player resource loader error, session_id = "
                        << session_id << ", code = " << code
                        << ", message = " << message;
  if (delegate_)
    delegate_->PlayerResourceLoaderError(session_id, code, message);
}

}  // namespace kevda
