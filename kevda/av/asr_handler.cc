/*
 * Runs speech recognition sessions one at a time on the main looper. A session goes from kIdle to
 * kConnecting while the stream and devices are set up, and to kConnected once the stream runs.
 * Microphone frames are cached until then and sent directly afterwards; a retry sends a saved
 * recording instead, read on the file looper. A final message, an error, a time-out or a lost
 * channel ends in OnRecvCallback, which tells the delegate, returns to kIdle and reports the
 * outcome. UpdateState is the one place where the state changes, and going idle resets what the
 * next session must not inherit.
 */
#include "kevda/av/asr_handler.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/asr_audio_dump_manager.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"
#include "util/stringhelp/string_help.h"
#include "util/time/time_util.h"

namespace kevda::av {
namespace {

using base::json::JsonValue;
using base::threading::Looper;
using base::threading::LooperThread;

constexpr char kAsrSendDevice[] = "asr-send-device";
constexpr char kAsrRecvDevice[] = "asr-recv-device";
constexpr char kAsrAudioDataDevice[] = "asr-audio-data-device";
constexpr char kAsrSendStream[] = "newasr-send-stream";
// Matched as a substring of an event's source. The handler's own stream id does not contain it, so
// OnStreamEvent cannot switch off the stream in use.
constexpr char kAsrOldReplyStreamMark[] = "asr-reply-";
constexpr char kAsrResultEvent[] = "asr_vosket_result";

constexpr int32_t kAsrSourceData = 0;
constexpr int32_t kAsrSourcePcm = 4;
constexpr int32_t kAsrDataStreamType = 3;
constexpr int64_t kAsrStreamConnectTimeoutMs = 15000;

// Values compared with fields of incoming events. The ones equal to 2 are not interchangeable: the
// Event constants are checked against "type", while kAsrChannelConnected and kAsrStreamRunning are
// checked against "state".
constexpr int32_t kAsrDeviceCustomEvent = 7;
constexpr int32_t kAsrChannelUpdatedEvent = 2;
constexpr int32_t kAsrChannelConnected = 2;
constexpr int32_t kAsrStreamUpdatedEvent = 2;
constexpr int32_t kAsrStreamRunning = 2;

constexpr uint32_t kAsrMicMasterVolume = 100;
constexpr int32_t kAsrAudioProfile = 2;

// The server ends the stream with this when it heard nothing in time.
constexpr int32_t kAsrServerEofTimeout = 101;

// The digits are for log lines only. The switch has no default, so a compiler that warns about
// unhandled enumerators points out a newly added state; a value outside the enum gives "?".
const char* AsrStateName(ASRConnectState state) {
  switch (state) {
    case ASRConnectState::kIdle:
      return "0";
    case ASRConnectState::kConnecting:
      return "1";
    case ASRConnectState::kConnected:
      return "2";
  }
  return "?";
}

// Process-wide, main looper: 1 first, never 0.
uint64_t AsrNextTraceCounter() {
  // The wrap comes one step early: after max - 1 the next value is 1, so max itself is never
  // returned and the addition cannot overflow. The static is not synchronised, which is why
  // callers stay on one looper.
  static uint64_t counter = 0;
  counter =
      counter >= std::numeric_limits<uint64_t>::max() - 1 ? 1 : counter + 1;
  return counter;
}

}  // namespace

// Creates the devices and the stream once; sessions only switch them on and off. Sessions also
// need the object to be owned by a shared_ptr, because the close timer and the retry upload hold
// it through weak_from_this(), which is empty without such an owner.
ASRHandler::ASRHandler() {
  CHECK_ON_LOOPER(checker_, "ASRHandler");
  KLOG(6) << "[asr handler] alloc, this = " << static_cast<const void*>(this);
  const std::shared_ptr<VomrexDeviceManager> devices =
      VomrexDeviceManager::GetInstance();
  send_device_ =
      devices->CreateExtDeviceHandler({kAsrSendDevice, kAsrSourceData});
  recv_device_ =
      devices->CreateExtDeviceHandler({kAsrRecvDevice, kAsrSourceData});
  audio_data_device_ =
      devices->CreateExtDeviceHandler({kAsrAudioDataDevice, kAsrSourcePcm});
  audio_data_device_->set_delegate(this);
  audio_data_device_->Init();
  mic_ = devices->CreateMicDeviceHandler({"", kAsrSourceData});

  // One stream serves both directions: with_recv_stream lets the server's replies come back on the
  // stream that carries the audio. The id given here is the one OnStreamStateChange filters on, so
  // the two must stay the same.
  StreamCreateParam stream;
  stream.stream_id = kAsrSendStream;
  stream.stream_type = kAsrDataStreamType;
  stream.source_type = kAsrSourceData;
  stream.with_recv_stream = true;
  stream.connect_timeout_ms = kAsrStreamConnectTimeoutMs;
  send_stream_ =
      VomrexStreamManager::GetInstance()->CreateStreamHandler(stream);
  send_stream_->set_delegate(this);
  send_stream_->Init();

  message_manager_ = std::make_shared<ASRMessageManager>();
  message_manager_->SetSendDevice(send_device_);
  message_manager_->SetRecvDevice(recv_device_);
  message_manager_->SetDelegate(this);

  // HasListener is asked first so that this object is not registered twice and does not get each
  // event twice.
  if (!DeviceEventDispatcher::GetInstance()->HasListener(this))
    DeviceEventDispatcher::GetInstance()->AddListener(this);
  if (!StreamEventDispatcher::GetInstance()->HasListener(this))
    StreamEventDispatcher::GetInstance()->AddListener(this);
  if (!ChannelEventDispatcher::GetInstance()->HasListener(this))
    ChannelEventDispatcher::GetInstance()->AddListener(this);

  dump_manager_ = AsrAudioDumpManager::Create();

  if (!NetworkEventHandler::GetInstance()->HasListener(this))
    NetworkEventHandler::GetInstance()->AddListener(this);
}

// Order matters: the microphone is switched off while its handle still exists, and delegates are
// cleared before the handles are dropped, so a stream or device that someone else still holds
// cannot call into a half-destroyed object.
ASRHandler::~ASRHandler() {
  CHECK_ON_LOOPER(checker_, "~ASRHandler");
  KLOG(6) << "[asr handler] dealloc, this = " << static_cast<const void*>(this);
  // A session still under way does not leave the microphone open.
  if (connect_state_ != ASRConnectState::kIdle)
    SetupMicCapture(false);
  // An upload on the file looper compares this number before each chunk, so raising it makes the
  // upload stop before the devices it sends through are released.
  generation_->fetch_add(1);
  send_stream_->set_delegate(nullptr);
  audio_data_device_->set_delegate(nullptr);
  message_manager_->SetDelegate(nullptr);
  // A retry's upload may still hold the message manager on the file looper:
  // the devices go here, on the main looper.
  message_manager_->ReleaseDevices();
  send_device_.reset();
  recv_device_.reset();
  audio_data_device_.reset();
  mic_.reset();
  send_stream_.reset();
  message_manager_.reset();
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  close_timer_.Stop();
  if (auto* handler = NetworkEventHandler::GetInstanceIfExists())
    handler->RemoveListener(this);
  dump_manager_.reset();
  FreeCache();
}

ASRConnectState ASRHandler::connect_state() const {
  CHECK_ON_LOOPER(checker_, "connect_state");
  return connect_state_;
}

size_t ASRHandler::cached_chunk_count() const {
  CHECK_ON_LOOPER(checker_, "cached_chunk_count");
  return audio_cache_.size();
}

// ---- The controller's calls -------------------------------------------------

void ASRHandler::SetDelegate(ASRDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  delegate_ = delegate;
}

// A true return means the attempt has begun, not that the stream is running. Failed set-up steps
// are only logged, because OnChannelEvent repeats the set-up on each channel update while the
// state is kConnecting. False means another session is still active, and that session is left
// untouched.
bool ASRHandler::StartASR(const ASRSessionParam& param,
                          const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "StartASR");
  if (connect_state_ != ASRConnectState::kIdle) {
    KLOG(6) << "[asr handler] already connected";
    return false;
  }
  // Stored before the set-up, which reads the close time-out from session_.
  session_ = param;
  SetMasterVolume();
  if (!SetupStreamAndDevices(true))
    KLOG(3) << "[asr handler] stream setup failed";
  if (!SetupMicCapture(true))
    KLOG(3) << "[asr handler] mic setup failed";
  // Must come before the direct call to OnStreamStateChange below, which ignores reports in any
  // state but kConnecting.
  UpdateState(ASRConnectState::kConnecting);
  dump_manager_->InitDumpFile(session_id);
  // A stream that ran already when it was enabled reports no change.
  if (send_stream_->state() == kStreamConnected)
    OnStreamStateChange(kAsrSendStream, kStreamConnected, kStreamOk);
  return true;
}

// Ends the audio, not the session: the state stays as it is until a final message, an error or the
// close timer arrives. The return value only tells whether the microphone was switched off.
bool ASRHandler::StopASR(const std::string& session_id, bool by_self) {
  CHECK_ON_LOOPER(checker_, "StopASR");
  KLOG(6) << "[asr handler] stop asr session_id = " << session_id
          << ", by_self = " << by_self
          << ", this = " << static_cast<const void*>(this);
  if (connect_state_ == ASRConnectState::kIdle) {
    // Nothing to stop (the result came first): marked stopped, the next
    // session would drop its audio, and an owed end marker would end it.
    KLOG(4) << "[asr handler] no session to stop";
    return false;
  }
  // From here on OnOutputMediaframe drops frames, so no audio follows the end marker.
  stopped_ = true;
  // Bounds the wait for the server's answer. With a time-out of 3000, a server that stays silent
  // leads to OnCloseTimeout 3000 ms after the stop; with 0 no timer is started.
  if (by_self && close_timeout_ms_ != 0) {
    close_timer_.Start(close_timeout_ms_, weak_from_this(),
                       &ASRHandler::OnCloseTimeout);
  }
  // Before the stream runs, the end marker would go ahead of the cached audio. It is only noted
  // here, and OnASRConnected sends it after the cache.
  if (connect_state_ == ASRConnectState::kConnected)
    message_manager_->SendClose();
  else
    close_pending_ = true;
  return SetupMicCapture(false);
}

// Drops the session silently: unlike the other endings it bypasses OnRecvCallback, so the delegate
// gets no result and no quality event is reported.
void ASRHandler::CancelASR(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "CancelASR");
  KLOG(6) << "[asr handler] cancel asr session_id = " << session_id
          << ", this = " << static_cast<const void*>(this);
  if (connect_state_ == ASRConnectState::kIdle) {
    // No session: an end marker now would number the next session's first
    // frame 1.
    KLOG(4) << "[asr handler] no session to cancel";
    return;
  }
  // Sent before the state change, since going idle disables the stream and resets the message
  // manager.
  message_manager_->SendClose();
  UpdateState(ASRConnectState::kIdle);
}

// Sends the recording of an earlier session again. Both checks come before session_ is
// overwritten, so a refused retry changes nothing. The microphone is not started and no new dump
// file is opened.
bool ASRHandler::RetryASR(const ASRSessionParam& param) {
  CHECK_ON_LOOPER(checker_, "RetryASR");
  if (connect_state_ != ASRConnectState::kIdle) {
    KLOG(6) << "[asr handler] already connected";
    return false;
  }
  const std::string path = dump_manager_->GetFileUri(param.session_id);
  if (path.empty() || !util::file::IsFileExist(path)) {
    KLOG(3) << "[asr handler] no input file";
    return false;
  }
  session_ = param;
  // A non-empty input_file is what marks a session as a retry: OnASRConnected then uploads the
  // file, OnOutputMediaframe ignores live audio, and OnChannelEvent leaves the microphone off.
  session_.input_file = path;
  KLOG(6) << "[asr handler] session_id = " << session_.session_id
          << ", dump_file = " << path;
  SetMasterVolume();
  // Also copies the session's time-out into close_timeout_ms_, so it must run before the timer
  // below is started.
  const bool result = SetupStreamAndDevices(true);
  UpdateState(ASRConnectState::kConnecting);
  // A retry finishes within one close time-out.
  if (close_timeout_ms_ != 0) {
    // In a live session the timer starts at the stop; here it starts at once and covers
    // connecting, uploading and waiting for the answer.
    close_timer_.Stop();
    close_timer_.Start(close_timeout_ms_, weak_from_this(),
                       &ASRHandler::OnCloseTimeout);
  }
  if (send_stream_->state() == kStreamConnected)
    OnStreamStateChange(kAsrSendStream, kStreamConnected, kStreamOk);
  return result;
}

// ---- Set-up -----------------------------------------------------------------

void ASRHandler::SetMasterVolume() {
  vomrex::vomrex_data volume(vomrex_variant_uint32_alloc(kAsrMicMasterVolume));
  const int32_t ret =
      vomrex_set_property("device.mic.master-volume", volume.handle());
  KLOG(6) << "[asr handler] set master volume " << kAsrMicMasterVolume
          << ", ret = " << ret;
}

// Switches both data devices and the stream on or off together. It returns at the first step that
// fails and does not attempt the later ones; the log tells which step it was. It may be called
// with true more than once in a session, as OnChannelEvent does.
bool ASRHandler::SetupStreamAndDevices(bool on) {
  if (on) {
    close_timeout_ms_ = session_.timeout;
    KLOG(6) << "[asr handler] set close timeout: " << close_timeout_ms_;
    // The stream carries the handler's frames out and the server's back.
    send_stream_->BindInputDevice(send_device_->GetDeviceId());
    send_stream_->BindOutputDevice(recv_device_->GetDeviceId());
  }
  int32_t ret = send_device_->Preview(on);
  if (ret != 0) {
    KLOG(3) << "[asr handler] preview send device failed, ret = " << ret;
    return false;
  }
  ret = recv_device_->Preview(on);
  if (ret != 0) {
    KLOG(3) << "[asr handler] preview recv device failed, ret = " << ret;
    return false;
  }
  ret = send_stream_->Enable(on);
  if (ret != 0) {
    KLOG(3) << "[asr handler] enable asr ctrl stream failed, ret = " << ret;
    return false;
  }
  return true;
}

// Connects the microphone to the audio-data device and starts or stops both. The binding is made
// only when switching on and is not undone when switching off.
bool ASRHandler::SetupMicCapture(bool on) {
  int32_t ret = 0;
  if (on) {
    // The microphone's audio goes to the audio-data device, whose frames
    // reach the handler.
    ret = mic_->BindOutputDevice(audio_data_device_->GetDeviceId());
    if (ret != 0) {
      KLOG(3) << "[asr handler] bind output device failed, ret = " << ret;
      return false;
    }
  }
  ret = audio_data_device_->Preview(on);
  if (ret != 0) {
    KLOG(3) << "[asr handler] preview audio data device failed, ret = " << ret;
    return false;
  }
  if (on) {
    // A failure here is logged but does not fail the set-up: capture goes on without the profile.
    vomrex::vomrex_data profile(vomrex_variant_int32_alloc(kAsrAudioProfile));
    const int32_t profile_ret =
        vomrex_set_property("preference.audio.profile", profile.handle());
    KLOG(6) << "[asr handler] set audio profile " << kAsrAudioProfile
            << ", ret = " << profile_ret;
  }
  ret = mic_->Preview(on);
  if (ret != 0) {
    KLOG(3) << "[asr handler] preview mic device failed, ret = " << ret;
    return false;
  }
  return true;
}

// ---- State ------------------------------------------------------------------

void ASRHandler::UpdateState(ASRConnectState state) {
  // Makes a repeated change to the same state harmless, so the reset and the save run once per
  // session.
  if (state == connect_state_)
    return;
  KLOG(6) << "[asr handler] asr state change from "
          << AsrStateName(connect_state_) << " to " << AsrStateName(state)
          << ", session_id = " << session_.session_id;
  // Set before the switch because the work below can re-enter: OnASRConnected may fail and end the
  // session through OnRecvCallback, which calls UpdateState(kIdle) from inside this call.
  connect_state_ = state;
  switch (state) {
    case ASRConnectState::kIdle: {
      // Posted whatever the file looper has done so far: the save comes
      // after the dump's open and writes there, and finds out itself
      // whether there is a file to close.
      if (std::shared_ptr<Looper> file = LooperThread::FileLooper()) {
        // The id and the shared pointer are captured by value: by the time the task runs, session_
        // may belong to the next session and this handler may be gone.
        file->PostTask(FROM_HERE,
                       [dumps = dump_manager_, id = session_.session_id] {
                         dumps->SaveDumpFile(id);
                       });
      }
      ResetConnectState();
      break;
    }
    case ASRConnectState::kConnected:
      OnASRConnected();
      break;
    case ASRConnectState::kConnecting:
      break;
  }
}

// Clears what belongs to one session. session_ itself is kept, because OnVosketDataResport still
// logs its session_id after the state has become kIdle.
void ASRHandler::ResetConnectState() {
  SetupStreamAndDevices(false);
  SetupMicCapture(false);
  message_manager_->Reset();
  close_timer_.Stop();
  if (!audio_cache_.empty()) {
    KLOG(6) << "[asr handler] reset status, delete cached data "
            << static_cast<uint64_t>(audio_cache_.size());
    FreeCache();
  }
  stopped_ = false;
  close_pending_ = false;
  cache_full_logged_ = false;
  // The next session has no trace id until its stream runs: a late reply
  // of this one must not pass for its.
  trace_id_.clear();
  // What a retry's upload still has on its way belongs to this session.
  generation_->fetch_add(1);
}

// The chunks and the byte count are cleared together, as the limit in OnOutputMediaframe relies on
// cached_bytes_ being the sum of the cached chunk sizes.
void ASRHandler::FreeCache() {
  audio_cache_.clear();
  cached_bytes_ = 0;
}

// Sends what was waiting for the stream: a retry's recording or the cached live audio.
// OnStreamStateChange has already sent the configuration at this point.
void ASRHandler::OnASRConnected() {
  if (!session_.input_file.empty()) {
    std::shared_ptr<Looper> file = LooperThread::FileLooper();
    if (!file) {
      KLOG(1) << "[asr handler] no file looper, retry not sent";
      OnRecvCallback("", kASRNoInputData, "get input data failed", 0, 0);
      return;
    }
    // Reading the recording may take long, so it runs on the file looper. The task works on its
    // own captured copies and does not touch the handler's members there.
    file->PostTask(
        FROM_HERE,
        [weak = weak_from_this(), messages = message_manager_,
         dumps = dump_manager_, generation = generation_,
         expected = generation_->load(), session_id = session_.session_id,
         input_file = session_.input_file] {
          // Only expired() is asked here. Calling lock() could leave this looper holding the last
          // reference, and the destructor, which checks for its own looper, would then run on the
          // wrong one. The generation catches the other case, a handler that lives on with another
          // session: if expected is 5 and a cancel raises it to 6, the upload stops.
          if (weak.expired() || generation->load() != expected)
            return;
          KLOG(6) << "[asr handler] use input data = " << input_file;
          const std::vector<AudioDumpChunk> chunks =
              dumps->GetDumpFileData(session_id);
          for (const AudioDumpChunk& chunk : chunks) {
            // A session ended meanwhile: the rest is not its.
            if (generation->load() != expected)
              return;
            messages->SendMediaData(chunk.data.get(),
                                    static_cast<int32_t>(chunk.size));
          }
          std::shared_ptr<Looper> main = LooperThread::MainLooper();
          if (!main)
            return;
          const bool empty = chunks.empty();
          // Back on the main looper, where locking is allowed. Since this is posted after the
          // loop, the end marker follows the last chunk. The generation is compared again, because
          // the session may have ended while the task was queued.
          main->PostTask(
              FROM_HERE, [weak, generation, expected, session_id, empty] {
                std::shared_ptr<ASRHandler> handler = weak.lock();
                if (!handler || generation->load() != expected)
                  return;
                if (empty) {
                  handler->OnRecvCallback("", kASRNoInputData,
                                          "get input data failed", 0, 0);
                } else {
                  // The end marker; the close timer runs already.
                  handler->StopASR(session_id, false);
                }
              });
        });
  } else if (!audio_cache_.empty()) {
    KLOG(6) << "[asr handler] stream connected, send cached data "
            << static_cast<uint64_t>(audio_cache_.size());
    // Sent in order of arrival. New frames are delivered on this same looper, so none can slip in
    // between the cached ones.
    for (const std::string& chunk : audio_cache_) {
      message_manager_->SendMediaData(chunk.data(),
                                      static_cast<int32_t>(chunk.size()));
    }
    FreeCache();
  }
  if (close_pending_) {
    KLOG(6) << "[asr handler] cached close message, send it";
    message_manager_->SendClose();
    close_pending_ = false;
  }
}

// Builds the id that ties replies to this session. For session id "abc_42", random index 31, time
// 5000 and counter 7 it gives "abc_31_5000_7". Without an underscore in the session id, the user
// id takes the place of "abc". The counter keeps two ids made in the same millisecond apart.
void ASRHandler::GenAsrTraceId(const std::string& session_id) {
  const uint64_t counter = AsrNextTraceCounter();
  const size_t underscore = session_id.find('_');
  const std::string prefix = underscore == std::string::npos
                                 ? session_.user_id
                                 : session_id.substr(0, underscore);
  trace_id_ = prefix + "_" +
              std::to_string(util::crypto::GenerateRandomIndex(100)) + "_" +
              std::to_string(util::time::GetTimestampMsec()) + "_" +
              std::to_string(counter);
  KLOG(6) << "[asr handler] session id  = " << session_id
          << ", asr_trace_id = " << trace_id_;
}

// ---- Results ----------------------------------------------------------------

bool ASRHandler::IsForThisSession(const std::string& session,
                                  const char* what) const {
  // An active session that is still connecting has an empty trace_id_, so a reply that names any
  // session is dropped then as well.
  if (connect_state_ == ASRConnectState::kIdle) {
    KLOG(4) << "[asr handler] no session, " << what << " dropped";
    return false;
  }
  // A reply that names another session answers one that ended (a cancel, a
  // time-out) and arrived late: taken, it would be this session's result.
  // A server that names none is taken at its word.
  if (!session.empty() && session != trace_id_) {
    KLOG(4) << "[asr handler] " << what << " of ended session " << session
            << " dropped, asr_trace_id = " << trace_id_
            << ", session_id = " << session_.session_id;
    return false;
  }
  return true;
}

void ASRHandler::OnFinalMessageRecv(const std::string& text,
                                    uint32_t cost,
                                    int32_t backend_status,
                                    const std::string& session) {
  CHECK_ON_LOOPER(checker_, "OnFinalMessageRecv");
  // What the user said: its length at level 6, itself at level 7.
  KLOG(6) << "[asr handler] on final message recv, length = "
          << static_cast<uint64_t>(text.size())
          << ", session_id = " << session_.session_id;
  KLOG(7) << "[asr handler] on final message recv " << text
          << ", session_id = " << session_.session_id;
  if (!IsForThisSession(session, "final message"))
    return;
  // A recognised session leaves no recording behind.
  dump_manager_->RemoveDumpFile(session_.session_id);
  OnRecvCallback(text, kASRResultOk, "", static_cast<int32_t>(cost),
                 backend_status);
}

// Status 0 is no error and leaves the session waiting for its final message or the close timer.
// 101 is reported as kASREofTimeout, and any other value, say 7, is passed on as the error code
// itself. The server's message goes to the log only. The recording is not removed, so the session
// can be retried.
void ASRHandler::OnEof(int32_t status,
                       const std::string& message,
                       const std::string& session) {
  CHECK_ON_LOOPER(checker_, "OnEof");
  KLOG(6) << "[asr handler] on eof recv " << status
          << ", session_id = " << session_.session_id
          << ", message = " << message;
  if (!IsForThisSession(session, "eof"))
    return;
  if (status == kAsrServerEofTimeout)
    OnRecvCallback("", kASREofTimeout, "eof timeout", 0, 0);
  else if (status != 0)
    OnRecvCallback("", status, "server eof error", 0, 0);
}

void ASRHandler::OnCloseTimeout() {
  CHECK_ON_LOOPER(checker_, "OnCloseTimeout");
  KLOG(6) << "[asr handler] close timeout";
  // A time-out that finds the session already over reports nothing, so the delegate does not get a
  // second result.
  if (connect_state_ == ASRConnectState::kIdle)
    return;
  OnRecvCallback("", kASREofTimeout, "eof timeout", 0, 0);
}

// Needs no idle check, as OnStreamStateChange calls it only while connecting. The delegate gets
// the same code as for a close time-out; only the log tells them apart.
void ASRHandler::OnConnectTimeout() {
  KLOG(3) << "[asr handler] stream connect timeout, session_id = "
          << session_.session_id;
  OnRecvCallback("", kASREofTimeout, "eof timeout", 0, 0);
}

void ASRHandler::OnChannelLost() {
  KLOG(3) << "[asr handler] channel lost during the session, session_id = "
          << session_.session_id;
  OnRecvCallback("", kASREofTimeout, "eof timeout", 0, 0);
}

// The common end of a session, with or without a result. The delegate is called first, while
// trace_id_ is still set and the state is not yet kIdle, so a StartASR made directly from inside
// that callback is refused. Without a delegate the session is still ended and reported.
void ASRHandler::OnRecvCallback(const std::string& result,
                                int32_t err,
                                const std::string& errmsg,
                                int32_t cost,
                                int32_t backend_status) {
  if (delegate_ != nullptr) {
    JsonValue json(base::json::kJsonObject);
    json.SetJsonObject("session_id", session_.session_id);
    json.SetJsonObject("asr_trace_id", trace_id_);
    json.SetJsonObject("result", result);
    json.SetJsonObject("err", err);
    json.SetJsonObject("errmsg", errmsg);
    json.SetJsonObject("role", "asr");
    json.SetJsonObject("stage", 1);
    json.SetJsonObject("cost", cost);
    json.SetJsonObject("backend_status", backend_status);
    const std::string text = json.ToStyledString();
    const int32_t codec_type = IsOpusEncEnabled() ? 1 : 0;
    // The result is what the user said: level 6 has the rest and its
    // length, level 7 the whole.
    KLOG(6) << "[asr handler] on recv callback, session_id = "
            << session_.session_id << ", asr_trace_id = " << trace_id_
            << ", result = "
            << json.ToStyledString([](std::string_view key, const JsonValue&) {
                 return key != "result";
               })
            << ", result length = " << static_cast<uint64_t>(result.size())
            << ", codec_type = " << codec_type;
    KLOG(7) << "[asr handler] on recv callback, session_id = "
            << session_.session_id << ", result = " << text;
    delegate_->OnRecognitionResult(session_.session_id, text.c_str(),
                                   static_cast<uint32_t>(text.size()),
                                   codec_type);
  }
  // Clears trace_id_, so the JSON above has to be built before this.
  UpdateState(ASRConnectState::kIdle);
  OnVosketDataResport(result, err, errmsg);
}

// Reports the error code, its message, the text length and the latest fatal error as strings. An
// ending without text reports length 0.
void ASRHandler::OnVosketDataResport(const std::string& result,
                                     int32_t err,
                                     const std::string& errmsg) {
  const std::string fatal =
      std::to_string(static_cast<int32_t>(GetLatestFatalError()));
  const std::string code = std::to_string(err);
  // What the user said stays on the device: analytics gets how long it
  // was, in characters as the user sees them, never the words.
  const std::string length =
      std::to_string(util::stringhelp::StringToWString(result).size());
  KLOG(6) << "[asr handler] begin report for vinsora session_id = "
          << session_.session_id << ", params = {MV501:" << code
          << ",MV502:" << errmsg << ",MV503:" << length << ",MV504:" << fatal
          << "}";
  KLOG(7) << "[asr handler] begin report for vinsora session_id = "
          << session_.session_id << ", the text measured: " << result;
  utils::ReportQualityEvent(kAsrResultEvent, {{"MV501", code},
                                              {"MV502", errmsg},
                                              {"MV503", length},
                                              {"MV504", fatal}});
}

// ---- Events -----------------------------------------------------------------

void ASRHandler::OnStreamStateChange(const std::string& stream_id,
                                     StreamState state,
                                     StreamResultCode reason) {
  CHECK_ON_LOOPER(checker_, "OnStreamStateChange");
  // Reports count only while connecting. A second "connected" report in the same session is thus
  // ignored and cannot replace the trace id the server already knows. A disconnect for a reason
  // other than the connect time-out also changes nothing here.
  if (stream_id != kAsrSendStream ||
      connect_state_ != ASRConnectState::kConnecting) {
    return;
  }
  if (state == kStreamDisconnected && reason == kStreamConnectTimeout) {
    // The service was not reached: the session ends as at its close
    // time-out, instead of keeping the microphone open and its audio
    // piling up.
    OnConnectTimeout();
    return;
  }
  if (state != kStreamConnected)
    return;
  GenAsrTraceId(session_.session_id);
  ASRConfigureParam configure;
  configure.user_id = session_.user_id;
  configure.trace_id = trace_id_;
  configure.app_version = session_.app_version;
  configure.conversation_id = session_.conversation_id;
  configure.share_voice = session_.share_voice;
  configure.sdk_version = session_.sdk_version;
  configure.os_name = session_.os_name;
  // Has to go out before the change to kConnected, which immediately sends the cached audio; the
  // server needs the trace id and settings ahead of the first frame.
  message_manager_->SendConfigure(configure);
  KLOG(6) << "[asr handler] stream running, origin id" << session_.session_id
          << ", request id: " << trace_id_;
  UpdateState(ASRConnectState::kConnected);
}

// Takes each captured frame, sends or caches it, and records it. During a retry frames are
// ignored, so the recording being uploaded is not appended to.
void ASRHandler::OnOutputMediaframe(const std::string& device_id,
                                    const void* data,
                                    uint32_t size) {
  CHECK_ON_LOOPER(checker_, "OnOutputMediaframe");
  // Audio outside a session (the capture's last frames after it ended)
  // belongs to none.
  if (stopped_ || !session_.input_file.empty() ||
      connect_state_ == ASRConnectState::kIdle || data == nullptr ||
      size == 0 || device_id != audio_data_device_->GetDeviceId()) {
    return;
  }
  const char* bytes = static_cast<const char*>(data);
  if (connect_state_ == ASRConnectState::kConnecting) {
    // Frames are cached whole or not at all. With 100 bytes of room left, a 160-byte frame is
    // dropped while a later 80-byte one still fits. The flag limits the warning to one per
    // session.
    if (cached_bytes_ + size > kMaxCachedBytes) {
      if (!cache_full_logged_) {
        KLOG(4) << "[asr handler] stream not ready, cache full ("
                << static_cast<uint64_t>(audio_cache_.size())
                << " chunks), dropping further data";
        cache_full_logged_ = true;
      }
    } else {
      audio_cache_.emplace_back(bytes, size);
      cached_bytes_ += size;
      KLOG(6) << "[asr handler] stream not ready, add data to cache";
    }
  } else {
    message_manager_->SendMediaData(bytes, static_cast<int32_t>(size));
  }
  // The recording keeps everything, also what the full cache dropped.
  if (std::shared_ptr<Looper> file = LooperThread::FileLooper()) {
    // The frame is copied into the task because the buffer behind data is the caller's, while the
    // write happens later on another looper.
    file->PostTask(FROM_HERE, [dumps = dump_manager_, id = session_.session_id,
                               chunk = std::string(bytes, size)] {
      dumps->WriteDumpFile(id, chunk.data(),
                           static_cast<int32_t>(chunk.size()));
    });
  }
}

// Together with StopASR this bounds how long frames are barred: from the stop until the capture
// device reports that it no longer runs, or until the session is reset, whichever comes first.
void ASRHandler::OnDeviceStateChange(const std::string& device_id,
                                     bool running) {
  CHECK_ON_LOOPER(checker_, "OnDeviceStateChange");
  if (!running && device_id == audio_data_device_->GetDeviceId())
    stopped_ = false;
}

// Passes microphone events on to the delegate. It does not look at the connection state, so an
// event that arrives after a session has ended carries that last session's id.
void ASRHandler::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  if (event_fields::Int32Of(event, "type") != kAsrDeviceCustomEvent ||
      delegate_ == nullptr) {
    return;
  }
  std::string name;
  if (!event_fields::StringOf(event, "name", &name) || name.empty())
    return;
  // The core-audio names are acted on only when the event's class is the microphone, so the same
  // event from another kind of device does not change the capture state.
  const bool microphone =
      event_fields::Int32Of(event, "class") == VOMREX_DEVICE_MIC;
  if (name == "mic-volume") {
    delegate_->OnMicVolume(
        session_.session_id,
        static_cast<double>(
            event_fields::EntryOf(event, "volume_float").ToFloat()),
        event_fields::Uint32Of(event, "max-energy"));
  } else if (name == "core-audio-start-done" && microphone) {
    delegate_->OnMicCaptureStateChanged(
        session_.session_id, event_fields::Int32Of(event, "success") != 0);
  } else if (name == "core-audio-stop-done" && microphone) {
    delegate_->OnMicCaptureStateChanged(session_.session_id, false);
  }
}

// Switches off reply streams that follow the older naming as soon as they run. A source of
// "asr-reply-12" has its property "stream.asr-reply-12.enabled" set to false. This happens whether
// or not a session is active.
void ASRHandler::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  if (event_fields::Int32Of(event, "type") != kAsrStreamUpdatedEvent)
    return;
  const std::string source = event_fields::StringOr(event, "source");
  if (source.find(kAsrOldReplyStreamMark) == std::string::npos ||
      event_fields::Int32Of(event, "state") != kAsrStreamRunning) {
    return;
  }
  vomrex::vomrex_data enabled;
  enabled["enabled"] = false;
  const int32_t ret = vomrex::SetVomrexProperty("stream.%s.enabled", source,
                                                std::move(enabled));
  KLOG(6) << "[asr handler] close old vomrex reply stream, stream_id = "
          << source << ", ret = " << ret;
}

void ASRHandler::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  if (event_fields::Int32Of(event, "type") != kAsrChannelUpdatedEvent)
    return;
  // Only a connected session is ended by a lost channel. One that is still connecting has sent
  // nothing to the service yet and goes on to the renewed set-up below.
  if (connect_state_ == ASRConnectState::kConnected &&
      event_fields::Int32Of(event, "state") != kAsrChannelConnected) {
    // The channel's session is gone, and the service's recognition with
    // it: the session the channel joins next knows nothing of this one, so
    // its end marker would never be answered. It ends now, its recording
    // kept for a retry, instead of leaving the caller waiting.
    OnChannelLost();
    return;
  }
  if (connect_state_ != ASRConnectState::kConnecting)
    return;
  // Any channel update while connecting repeats the set-up, whatever state it names. The result is
  // not needed: a later update tries again, and the stream's own connect time-out ends the wait.
  SetupStreamAndDevices(true);
  // A retry sends its recording: the microphone stays off.
  if (session_.input_file.empty())
    SetupMicCapture(true);
}

}  // namespace kevda::av
