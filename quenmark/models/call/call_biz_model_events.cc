// The delegate half of "kCall": what the call, audio and video controllers
// and the platform's network information report, turned into the model's
// events 0 to 18, its call status and error pair, and the call data
// reports.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json_convert.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/media_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/models/call/call_data_report_manager.h"
#include "quenmark/models/call/call_voice_events.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

// Every line of the model begins with the call-context counter.
#define CALL_EVENT_LOG_FOR(model, level)                    \
  KLOG_WITH(level, "call_biz_model", ::base::log::PrintLog) \
      << "[call bizmodel] seq = " << (model).seq_ << ", "
// Member functions reach the model through this. Code that only holds a CallBizModel reference,
// such as the lambda in OnConnectivityChanged, has to use the _FOR form.
#define CALL_EVENT_LOG(level) CALL_EVENT_LOG_FOR(*this, level)

namespace tv {
// Named: the unity build puts several files into one unit.
namespace call_events {
namespace {

using base::variant::Variant;

// The audio-send stream of the voice service.
constexpr int32_t kAudioSendStreamType = 1;
// A report with this type names no stream. OnVosketTransState logs it but keeps it out of
// vosket_trans_state_map_.
constexpr int32_t kNoStreamType = -1;
// The controllers' "connected" for the call and for its audio stream.
constexpr int32_t kConnected = 2;
constexpr int32_t kDisconnected = 0;
// Volumes are gathered for at least this long before they go out as one log line, unless a flush
// or, for the stream, a change of source ends the window sooner.
constexpr int64_t kVolumeLogIntervalMs = 2000;

// Atomic because the clock can be replaced on one thread while a volume log reads it on another.
// The pointer is never null: Set turns null into the default.
std::atomic<int64_t (*)()> g_volume_clock{&util::time::GetTimestampMsec};

int64_t NowMs() {
  return g_volume_clock.load()();
}

kevda::MediaService* Media() {
  return kevda::QueryMediaService();
}

// Null when either the media service or its call controller is missing, so callers need just one
// check.
kevda::CallController* CallControllerQuiet() {
  kevda::MediaService* media = Media();
  return media ? media->GetCallController() : nullptr;
}

CallDataReportManager& Reports() {
  return *CallDataReportManager::GetInstance();
}

// With no active network there is no info object, and that counts as not connected.
bool ActiveNetworkConnected() {
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  return info && info->IsConnected();
}

// True when the caller is on kevda's main looper (or there is none) and may
// go on. Otherwise `again` is posted there, holding the model weakly, and
// the caller returns: a report from another thread reaches the model's
// members only on their own looper.
bool OnModelLooper(const base::Location& from,
                   CallBizModel* model,
                   std::function<void(CallBizModel&)> again) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // With no main looper the work runs on the caller's own thread, since there is nowhere to post
  // it.
  if (!main || main->IsCurrent())
    return true;
  // Callers pass a lambda that calls the same method again. On that second pass the looper is
  // current, so this function returns true and the method's body runs, once. The lambdas capture
  // their arguments by value because reference parameters may be gone by the time the task runs.
  PostToModelOnMainLooper<CallBizModel>(from, model, std::move(again));
  return false;
}

// The text of a control message without its frame head, or why it is none.
kevda::CallCommandFrameError Unframe(const std::string& message,
                                     std::string* text) {
  std::string_view json;
  const kevda::CallCommandFrameError error =
      kevda::ParseCallCommandFrame(message, &json);
  // The view owns no characters, so the text is copied out and the caller's string no longer
  // depends on the message's buffer. Callers look at the returned error before they use the text.
  text->assign(json);
  return error;
}

// The map starts empty. OnServerHello relies on that, as it takes any entry found later for a
// subscriber's answer.
Variant Map() {
  return Variant(base::variant::kVariantTypeMap);
}

}  // namespace
}  // namespace call_events

void CallVolumeLogClock::Set(int64_t (*now_ms)()) {
  // Passing null puts the real clock back, so NowMs can call the stored pointer without a check.
  call_events::g_volume_clock.store(now_ms ? now_ms
                                           : &util::time::GetTimestampMsec);
}

// --- Call status and the two event operations ---

bool CallBizModel::RefreshCallStatus() {
  // Both controllers are fetched before any member is written. If either is missing, the current
  // and the last status stay as the previous refresh left them.
  kevda::CallController* call = CallControllerOrLog(__func__);
  if (call == nullptr)
    return false;
  kevda::AudioController* audio = AudioControllerOrLog(__func__);
  if (audio == nullptr)
    return false;
  // The last status moves on with each completed refresh, changed or not. Two refreshes with the
  // same outcome therefore leave both values equal, and FireEventForConnectStatusChanged stays
  // silent unless forced.
  last_call_status_ = call_status_;
  const int32_t state = call->GetCallStatus();
  const int32_t audio_state = audio->GetAudioStreamState();
  // 1 stands for everything between the two ends. A call state of 2 with an audio state of 1 gives
  // 1, while a call state of 0 gives 0 whatever the audio says.
  int32_t status = 1;
  if (state == call_events::kDisconnected) {
    status = 0;
  } else if (state == call_events::kConnected &&
             audio_state == call_events::kConnected) {
    status = 2;
    // Runs on each refresh that finds call and audio connected, not just on the first, and before
    // the transport check below can lower the status.
    call->RefreshAudioMinDelay();
  }
  // A call whose audio cannot reach the voice service is no call.
  const auto send =
      vosket_trans_state_map_.find(call_events::kAudioSendStreamType);
  // No entry for the audio-send stream means the service has not reported on it yet, and the
  // status worked out above stands.
  if (send != vosket_trans_state_map_.end()) {
    // Only a status of 2 is lowered. With call and audio both at 2 and the stream not connected,
    // the status becomes 0 and the error pair 1 and 101. With a status of 1 the same entry changes
    // neither the status nor the pair.
    if (status == 2 && !send->second.connected) {
      error_type_ = 1;
      error_code_ = 101;
      status = 0;
    }
    CALL_EVENT_LOG(6) << "refresh call status, vosket trans state, found = "
                      << true << ", connected = " << send->second.connected;
  } else {
    CALL_EVENT_LOG(6) << "refresh call status, vosket trans state, "
                         "vosket_trans_state_map not exist "
                         "kCallVosketTransStreamTypeAudioSend";
  }
  call_status_ = status;
  CALL_EVENT_LOG(6) << "refresh call status, from " << last_call_status_
                    << " to " << status << ", states = " << state
                    << ", audio stream status = " << audio_state
                    << ", is_invoke_disconnect = " << is_invoke_disconnect_;
  // Compared with the last status so that repeated refreshes of a connected call report once.
  // Going from 2 to 0 and back to 2 reports again. The connect time is marked before the report
  // begins.
  if (status != last_call_status_ && status == 2) {
    // Connected: the connect-quality report goes out now.
    call_events::Reports().MarkConnectTime(trace_id_);
    call_events::Reports().BeginReport(trace_id_);
  }
  return true;
}

// The refresh must come first, because the notification compares the two status values it leaves
// behind. The result is true even when the refresh could not reach a controller.
bool CallBizModel::RefreshCallStatusAndNotify(bool force) {
  RefreshCallStatus();
  FireEventForConnectStatusChanged(force);
  return true;
}

bool CallBizModel::FireEventForConnectStatusChanged(bool force) {
  CALL_EVENT_LOG(6) << "fire event for connect status changed, call status = "
                    << call_status_ << ", old = " << last_call_status_;
  // A forced call repeats the current status although nothing changed. The payload holds the new
  // status alone, not the old one.
  if (call_status_ != last_call_status_ || force) {
    Variant payload = call_events::Map();
    payload.Set("status", call_status_);
    FireCallStatusChanged(payload);
  }
  return true;
}

// Tells the page about an error without storing it: error_type_ and error_code_ are left to the
// caller. `force` matters only together with `refresh`. With `refresh` set the model is used again
// after subscribers have run, so the caller must keep it alive.
void CallBizModel::FireEventForError(int32_t type,
                                     int32_t code,
                                     const std::string& msg,
                                     bool refresh,
                                     bool force) {
  CALL_EVENT_LOG(6) << "fire event for error, code = " << code
                    << ", message = " << msg;
  Variant payload = call_events::Map();
  payload.Set("type", type);
  payload.Set("code", code);
  payload.Set("msg", msg);
  FireCallErrorOccurred(payload);
  if (refresh)
    RefreshCallStatusAndNotify(force);
}

// --- kevda::CallControllerDelegate ---

void CallBizModel::OnCallIntent(int32_t intent_type,
                                const base::variant::Variant& data) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [intent_type, data](CallBizModel& model) {
                                    model.OnCallIntent(intent_type, data);
                                  })) {
    return;
  }
  // The controller hands on the intents of any session; those of another
  // call are as foreign here as its messages are to event 0.
  if (data.GetString("sessionId") != trace_id_) {
    KLOG_WITH(1, "call_biz_model", ::base::log::PrintLog)
        << "call intent receive, but session id not match";
    return;
  }
  // A copy, because `data` is const and the event needs its own "type". Any "type" already in the
  // data is overwritten.
  Variant event = data;
  const std::optional<CallIntentEntry> entry = FindCallIntent(intent_type);
  if (!entry)
    CALL_EVENT_LOG(1) << "convert intnt type failed! need check logic!!!";
  // An intent type without an entry is still told to the page, as kUnknown, but it is not
  // reported.
  const CallVoiceEventType type =
      entry ? entry->voice_event_type : CallVoiceEventType::kUnknown;
  event.Set("type", static_cast<int32_t>(type));
  // Comes after "type" is set, so the report and the page get the same event.
  if (entry && entry->reported)
    call_events::Reports().ReportIntent(event);
  FireVoiceEvent(event);
}

void CallBizModel::OnServerMessageReceive(const std::string& message) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [message](CallBizModel& model) {
                                    model.OnServerMessageReceive(message);
                                  })) {
    return;
  }
  // A message that arrives after the call ended, or was on its way to this
  // looper when it did, belongs to no call the page shows.
  kevda::CallController* call = call_events::CallControllerQuiet();
  // A missing controller is treated like a call that has ended.
  if (call == nullptr || call->GetCallStatus() == call_events::kDisconnected) {
    CALL_EVENT_LOG(4) << "server message receive, no call under way, drop: "
                      << "length = " << message.size();
    return;
  }
  // The controller's own check: what it drops, the page never sees.
  std::string text;
  const kevda::CallCommandFrameError error =
      call_events::Unframe(message, &text);
  // The log line gives the reason and the length but not the content, since a message that fails
  // here may still hold the call's words.
  if (error != kevda::CallCommandFrameError::kNone) {
    CALL_EVENT_LOG(1) << "server message receive, drop: "
                      << kevda::CallCommandFrameErrorText(error)
                      << ", length = " << message.size();
    return;
  }
  const Variant value = base::json::JsonStrToVariant(text);
  // The session id sits inside "data", while "intent" is at the top level. OnAudioDialogueEnd
  // builds its message in the same shape.
  const std::string session_id = value.Get("data").GetString("sessionId");
  if (session_id != trace_id_) {
    KLOG_WITH(1, "call_biz_model", ::base::log::PrintLog)
        << "server message receive, but session id not match";
    return;
  }
  const std::string intent = value.GetString("intent");
  // The call's words stay out of the ordinary log levels.
  CALL_EVENT_LOG(6) << "server message receive, intent = " << intent
                    << ", length = " << text.size();
  CALL_EVENT_LOG(7) << "server message receive, content = " << text;
  // When the controller asks for it, the server's own end of turn is dropped here.
  // OnAudioDialogueEnd sends the page a "voiceCallEnd" of its own once the dialogue has played
  // out.
  if (intent == "voiceCallEnd") {
    kevda::CallController* call = call_events::CallControllerQuiet();
    if (call != nullptr && call->ShouldIgnoreVoiceCallEnd()) {
      CALL_EVENT_LOG(6) << "ignore voiceCallEnd intent when player mode.";
      return;
    }
  }
  Variant payload = call_events::Map();
  // The page gets the JSON text as it came, without the frame head and not as a parsed map. The
  // move empties `text`, so it has to stay below the log lines that read its size and content.
  payload.Set("data", std::move(text));
  FireServerMessageReceived(payload);
}

void CallBizModel::OnSendMessage(const std::string& message) {
  // The counterpart of OnServerMessageReceive for outgoing messages. It checks the frame but
  // neither the call status nor the session id, and the parsed value serves just to log the
  // intent.
  if (!call_events::OnModelLooper(
          FROM_HERE, this,
          [message](CallBizModel& model) { model.OnSendMessage(message); })) {
    return;
  }
  std::string text;
  const kevda::CallCommandFrameError error =
      call_events::Unframe(message, &text);
  if (error != kevda::CallCommandFrameError::kNone) {
    CALL_EVENT_LOG(1) << "server message send, not a frame: "
                      << kevda::CallCommandFrameErrorText(error)
                      << ", length = " << message.size();
    return;
  }
  const Variant value = base::json::JsonStrToVariant(text);
  CALL_EVENT_LOG(6) << "server message send, intent = "
                    << value.GetString("intent")
                    << ", length = " << text.size();
  CALL_EVENT_LOG(7) << "server message send, content = " << text;
  Variant payload = call_events::Map();
  payload.Set("data", std::move(text));
  FireMessageSent(payload);
}

void CallBizModel::OnConnectStatusChange(int32_t status, int32_t code) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [status, code](CallBizModel& model) {
                                    model.OnConnectStatusChange(status, code);
                                  })) {
    return;
  }
  // A subscriber may let the model go; the events below still need it.
  std::shared_ptr<kevda::Model> keep = weak_from_this().lock();
  CALL_EVENT_LOG(6) << "status changed, status = " << status
                    << ", error_code = " << code
                    << ", trace_id = " << trace_id_;
  CallDataReportManager& reports = call_events::Reports();
  bool error_changed = false;
  // Set on each report, so any status other than 0 opens the call again. OnVosketTransState reads
  // it to decide whether a transport state is still told to the page.
  call_ended_ = status == call_events::kDisconnected;
  if (status == call_events::kDisconnected) {
    // Any code other than 0 is reported here, -1 included, although -1 does not count as a failure
    // for the page below.
    if (code != 0) {
      reports.SetErrorInfo(trace_id_, 4, code, "");
      reports.BeginReport(trace_id_);
    }
    if (kevda::CallController* call = call_events::CallControllerQuiet())
      reports.SetCallInfoForSeq(trace_id_, call->GetSeq());
    reports.BeginReportCallInfo(trace_id_);
    reports.BeginReportVosketErrorSummary(trace_id_);
    // Codes 0 and -1 end the call without an error and set the pair to 0 and 0. Any other code,
    // say 7, sets it to 4 and 200; the code itself goes just to the data report.
    const bool failed = code != 0 && code != -1;
    // Must be worked out before error_code_ is overwritten. With error_code_ at 0, a first failure
    // gives true and a second one in a row gives false. A plain end after 101 also gives true, so
    // the page hears that the error is gone.
    error_changed = error_code_ != (failed ? 200 : 0);
    error_type_ = failed ? 4 : 0;
    error_code_ = failed ? 200 : 0;
  } else if (status == call_events::kConnected) {
    // Both items are created when the call connects. The disconnect branch above begins the
    // reports of the same two kinds for this trace id.
    reports.CreateReportCallInfoItem(trace_id_);
    reports.CreateReportVosketErrorSummaryItem(trace_id_);
  }
  // A connect that failed before it ever reported connecting (one that
  // waited for the channel in vain) leaves the status as it was: the
  // error's change is told all the same, or the page would offer no
  // reconnect for it.
  RefreshCallStatusAndNotify(error_changed);
  // Goes out for every status reported here, even when the refresh above found no change to tell.
  // It follows the status event, so subscribers hear of the new status first.
  FireEvent(biz_methods::Call::Event::kConnectStatusNotified, nullptr);
}

void CallBizModel::OnCallError(int32_t type,
                               int32_t code,
                               int32_t original_code,
                               const std::string& msg) {
  if (!call_events::OnModelLooper(
          FROM_HERE, this,
          [type, code, original_code, msg](CallBizModel& model) {
            model.OnCallError(type, code, original_code, msg);
          })) {
    return;
  }
  std::shared_ptr<kevda::Model> keep = weak_from_this().lock();
  CALL_EVENT_LOG(6) << "on call error, type = " << type << ", code = " << code
                    << ", original_code = " << original_code
                    << ", msg = " << msg;
  // No refresh is asked for, so an error by itself causes no status event. Code 0 is told to the
  // page too, but ends here without touching the report or the stored pair.
  FireEventForError(type, code, msg, false, false);
  if (code == 0)
    return;
  // The original code survives only in the text: original_code 12 with the message "timeout" gives
  // "code:12, timeout".
  call_events::Reports().SetErrorInfo(
      trace_id_, type, code,
      "code:" + std::to_string(original_code) + ", " + msg);
  // The pair lasts until something else sets it. A later OnConnectStatusChange with status 0
  // replaces it with 0 and 0 or with 4 and 200.
  error_type_ = type;
  error_code_ = code;
}

void CallBizModel::OnChannelConnected() {
  if (!call_events::OnModelLooper(FROM_HERE, this, [](CallBizModel& model) {
        model.OnChannelConnected();
      })) {
    return;
  }
  CALL_EVENT_LOG(6) << "on channel connected";
  // Always later: the connect that waited must not run inside the
  // controller's own report of the join.
  PostToModelOnMainLooper<CallBizModel>(
      FROM_HERE, this,
      [](CallBizModel& model) { model.ReconnectWhenChannelJoined(); });
}

void CallBizModel::OnServerHello() {
  if (!call_events::OnModelLooper(FROM_HERE, this, [](CallBizModel& model) {
        model.OnServerHello();
      })) {
    return;
  }
  std::shared_ptr<kevda::Model> keep = weak_from_this().lock();
  // A question to the subscribers: one that holds the start of the call
  // back writes an entry of its own into the map, which is why the map is
  // a non-const object here (subscribers see it as const Variant* and may
  // cast that away) and is read again once they have all answered.
  Variant ask = call_events::Map();
  // The map must be the same object before and after the event, as it carries the answers back.
  // The event runs its subscribers before the next line reads the map.
  FireNeedStartCallIntercept(ask);
  // Any entry counts as a hold. Neither its key nor its value is looked at.
  if (!ask.AsMap().empty())
    FireEvent(biz_methods::Call::Event::kStartCallIntercepted, nullptr);
}

void CallBizModel::OnSelfNetworkInfo(bool broken, uint32_t state) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [broken, state](CallBizModel& model) {
                                    model.OnSelfNetworkInfo(broken, state);
                                  })) {
    return;
  }
  // This report is only logged. It changes no member and fires no event.
  CALL_EVENT_LOG(6) << "on self network broken info, broken = " << broken
                    << ", state = " << state << ", connected = "
                    << call_events::ActiveNetworkConnected();
}

void CallBizModel::OnVosketTransState(
    const kevda::CallVosketTransState& state) {
  if (!call_events::OnModelLooper(
          FROM_HERE, this,
          [state](CallBizModel& model) { model.OnVosketTransState(state); })) {
    return;
  }
  // A service that goes on after the call ended (a stream it says runs
  // again, one it stops): the transport's state is kept for the next
  // call's status, and neither told to the page nor taken for this call's.
  if (call_ended_) {
    // The latest state of each type replaces the one before. A type 1 state stored here with
    // connected false makes the next RefreshCallStatus turn a 2 into 0 until a connected one
    // arrives.
    if (state.type != call_events::kNoStreamType)
      vosket_trans_state_map_[state.type] = state;
    CALL_EVENT_LOG(7) << "vosket trans state after the call ended, not told: "
                      << "type = " << state.type
                      << ", connected = " << state.connected;
    return;
  }
  std::shared_ptr<kevda::Model> keep = weak_from_this().lock();
  CALL_EVENT_LOG(6) << "on vosket trans state, id = " << state.id
                    << ", type = " << state.type
                    << ", connected = " << state.connected
                    << ", err_code = " << state.err_code;
  if (state.type != call_events::kNoStreamType) {
    // Stored before the refresh below, which reads this very entry to decide the status.
    vosket_trans_state_map_[state.type] = state;
    Variant payload = call_events::Map();
    payload.Set("type", state.type);
    payload.Set("connected", state.connected);
    FireVosketTransState(payload);
  }
  if (state.type == call_events::kAudioSendStreamType) {
    // Forced, so each report on the audio-send stream repeats the status to the page even when it
    // stays the same. Other stream types cause no refresh.
    RefreshCallStatusAndNotify(true);
    // Each unconnected report on this stream begins and counts one more error, including repeated
    // ones.
    if (!state.connected) {
      CallDataReportManager& reports = call_events::Reports();
      reports.BeginReportVosketErrorForAudioSend(trace_id_);
      reports.IncrementVosketErrorForAudioSend(trace_id_);
    }
  }
}

// --- kevda::AudioControllerDelegate ---

void CallBizModel::OnAudioStreamStateChange(int32_t stream_state,
                                            int32_t error_code) {
  if (!call_events::OnModelLooper(
          FROM_HERE, this, [stream_state, error_code](CallBizModel& model) {
            model.OnAudioStreamStateChange(stream_state, error_code);
          })) {
    return;
  }
  CALL_EVENT_LOG(6) << "audio stream state updated, stream_state = "
                    << stream_state << ", error_code = " << error_code;
  // A state of 0 with no error code is an ordinary stop and just leads to the refresh. With a
  // code, the report gets type 3 and the code itself, while the page's pair becomes 4 and 200, the
  // same as for a failed connect.
  if (stream_state == 0 && error_code != 0) {
    CallDataReportManager& reports = call_events::Reports();
    reports.SetErrorInfo(trace_id_, 3, error_code, "");
    reports.BeginReport(trace_id_);
    error_type_ = 4;
    error_code_ = 200;
  }
  // The pair is set before this, so a subscriber to the status event already finds the new error.
  // Not forced: an unchanged status is not repeated.
  RefreshCallStatusAndNotify(false);
}

void CallBizModel::OnAudioMicStateUpdate(bool is_mic_on) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [is_mic_on](CallBizModel& model) {
                                    model.OnAudioMicStateUpdate(is_mic_on);
                                  })) {
    return;
  }
  CALL_EVENT_LOG(6) << "audio mic state updated, is_mic_on = " << is_mic_on;
  Variant payload = call_events::Map();
  payload.Set("on", is_mic_on);
  FireMicStateChanged(payload);
}

void CallBizModel::OnAudioSpeakerStateUpdate(const std::string& source,
                                             bool is_speaker_on) {
  if (!call_events::OnModelLooper(
          FROM_HERE, this, [source, is_speaker_on](CallBizModel& model) {
            model.OnAudioSpeakerStateUpdate(source, is_speaker_on);
          })) {
    return;
  }
  CALL_EVENT_LOG(6) << "audio speaker state updated, source = " << source
                    << ", is_speaker_on = " << is_speaker_on;
  Variant payload = call_events::Map();
  payload.Set("source", source);
  payload.Set("on", is_speaker_on);
  FireSpeakerStateChanged(payload);
}

void CallBizModel::OnAudioVolumeUpdate(const std::string& source,
                                       int32_t volume) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [source, volume](CallBizModel& model) {
                                    model.OnAudioVolumeUpdate(source, volume);
                                  })) {
    return;
  }
  // The source is used for the log alone; the event below carries just the volume.
  RecordAudioStreamVolumeInfoLog(source, volume, false);
  Variant payload = call_events::Map();
  payload.Set("volume", volume);
  FireStreamVolume(payload);
}

void CallBizModel::OnMicVolumeUpdate(uint32_t level) {
  if (!call_events::OnModelLooper(
          FROM_HERE, this,
          [level](CallBizModel& model) { model.OnMicVolumeUpdate(level); })) {
    return;
  }
  // The event and the log take a signed 32-bit volume, as they do for the audio stream.
  const int32_t volume = static_cast<int32_t>(level);
  RecordMicVolumeInfoLog(volume, false);
  Variant payload = call_events::Map();
  payload.Set("volume", volume);
  FireMicVolume(payload);
}

void CallBizModel::OnAudioDialogueEnd(const std::string& source) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [source](CallBizModel& model) {
                                    model.OnAudioDialogueEnd(source);
                                  })) {
    return;
  }
  kevda::MediaService* media = call_events::Media();
  kevda::CallController* call = media ? media->GetCallController() : nullptr;
  kevda::AudioController* audio = media ? media->GetAudioController() : nullptr;
  // Both controllers are needed, and without either one the page hears neither of the two events.
  if (call == nullptr || audio == nullptr)
    return;
  std::shared_ptr<kevda::Model> keep = weak_from_this().lock();
  CALL_EVENT_LOG(6) << "on audio dialogue end, source = " << source
                    << ", mode = " << audio->IsPlayerMode()
                    << ", running = " << audio->IsPlayerRunning();
  // The played-out dialogue ends the turn as the server's "voiceCallEnd"
  // would: the page hears it as that message, then as the voice event.
  Variant data = call->GetPlayerModeCommandData();
  Variant message = call_events::Map();
  message.Set("intent", "voiceCallEnd");
  message.Set("data", data);
  Variant payload = call_events::Map();
  // Sent as JSON text under "data", because that is the form in which OnServerMessageReceive hands
  // over a real server message.
  payload.Set("data", base::json::VariantToJsonStr(message));
  // Fired directly, not through OnServerMessageReceive, which would drop a "voiceCallEnd" while
  // the controller asks for it to be ignored.
  FireServerMessageReceived(payload);
  // Already on the model's looper, so this runs at once, after the message event. OnCallIntent
  // still compares the session id in `data` with trace_id_ before it fires.
  OnCallIntent(kCallVoiceCallEndIntentType, data);
}

// --- kevda::VideoControllerDelegate ---

void CallBizModel::OnVideoStateUpdate(int32_t state, int32_t error_code) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [state, error_code](CallBizModel& model) {
                                    model.OnVideoStateUpdate(state, error_code);
                                  })) {
    return;
  }
  std::shared_ptr<kevda::Model> keep = weak_from_this().lock();
  CALL_EVENT_LOG(6) << "video state updated, state = " << state
                    << ", error_code = " << error_code;
  Variant payload = call_events::Map();
  payload.Set("state", state);
  payload.Set("error_code", error_code);
  FireVideoStateChanged(payload);
  // An error is reported whatever the state. Without one only the connected state is reported, and
  // the states in between leave no report.
  if (error_code != 0) {
    call_events::Reports().ReportVideoConnectStatus(state, error_code,
                                                    "video connect failed");
  } else if (state == call_events::kConnected) {
    call_events::Reports().ReportVideoConnectStatus(call_events::kConnected, 0,
                                                    "");
  }
  const bool on = state == call_events::kConnected;
  // The command goes out on changes only. From video_on_ false, the states 1, 2, 2, 0 lead to
  // VideoCall(true) at the first 2 and VideoCall(false) at 0.
  if (on == video_on_)
    return;
  // Updated before the command, so a state report that arrives from within VideoCall is compared
  // with the new value and does not send the command twice.
  video_on_ = on;
  if (kevda::CallController* call = CallControllerOrLog(__func__)) {
    CALL_EVENT_LOG(6) << "video status changed, send command: " << on;
    call->VideoCall(on);
  }
}

void CallBizModel::OnSelectedCameraUpdate(const std::string& camera_id) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [camera_id](CallBizModel& model) {
                                    model.OnSelectedCameraUpdate(camera_id);
                                  })) {
    return;
  }
  CALL_EVENT_LOG(6) << "select camera updated, camera_id = " << camera_id;
  Variant payload = call_events::Map();
  payload.Set("camera_id", camera_id);
  FireSelectedCameraChanged(payload);
}

void CallBizModel::OnPreviewCamera(const std::string& source, bool preview_on) {
  if (!call_events::OnModelLooper(FROM_HERE, this,
                                  [source, preview_on](CallBizModel& model) {
                                    model.OnPreviewCamera(source, preview_on);
                                  })) {
    return;
  }
  CALL_EVENT_LOG(6) << "camera state updated, source = " << source
                    << ", preview_on = " << preview_on;
  Variant payload = call_events::Map();
  payload.Set("source", source);
  payload.Set("on", preview_on);
  FireCameraPreviewStateChanged(payload);
}

// --- util::networkinfo::INetworkListener ---

void CallBizModel::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  // Reported on the network adapter's thread; `info` lives only for this
  // call, so its answer travels by value.
  const bool connected = info != nullptr && info->IsConnected();
  // Takes the model as a parameter and does not capture this, so the posted copy reaches it
  // through the weak hold. One lambda serves both paths, since calling this method again would
  // need `info`, which is gone by then.
  auto log = [connected](CallBizModel& model) {
    CALL_EVENT_LOG_FOR(model, 6)
        << "network state changed, connect status = " << connected;
  };
  // The lambda is copied into the call, not moved, so it can still be run here when the caller is
  // already on the right looper.
  if (call_events::OnModelLooper(FROM_HERE, this, log))
    log(*this);
}

// --- The throttled volume logs ---

void CallBizModel::RecordAudioStreamVolumeInfoLog(const std::string& source,
                                                  int32_t volume,
                                                  bool flush) {
  // An empty stored source means that no volume has been recorded yet, so the first update does
  // not count as a change.
  const bool changed =
      !stream_volume_source_.empty() && stream_volume_source_ != source;
  const int64_t now = call_events::NowMs();
  // 0 means no window has been opened. The first call opens one at the current time, and the
  // elapsed time starts from 0 instead of the whole clock value.
  if (stream_volume_log_time_ == 0)
    stream_volume_log_time_ = now;
  // A flush only writes out what was gathered; its volume argument is not added.
  if (!flush) {
    if (!stream_volume_log_.empty())
      stream_volume_log_ += ",";
    stream_volume_log_ += std::to_string(volume);
  }
  // With one source, volumes 10 at the start of the window and 20 after 2000 ms give the single
  // line "10,20". A flush ends the window at any age.
  if (now - stream_volume_log_time_ >= call_events::kVolumeLogIntervalMs ||
      changed || flush) {
    if (!stream_volume_log_.empty()) {
      CALL_EVENT_LOG(6) << "audio stream volume updated, source = "
                        << stream_volume_source_
                        << ", volume = " << stream_volume_log_;
    }
    stream_volume_log_time_ = now;
    stream_volume_log_.clear();
    // A flush also leaves the stored source alone, so its source argument has no effect.
    if (flush)
      return;
  }
  stream_volume_source_ = source;
}

// Works like the stream log but has no source to compare, so only time or a flush ends the window.
void CallBizModel::RecordMicVolumeInfoLog(int32_t volume, bool flush) {
  if (!flush) {
    if (!mic_volume_log_.empty())
      mic_volume_log_ += ",";
    mic_volume_log_ += std::to_string(volume);
  }
  const int64_t now = call_events::NowMs();
  if (mic_volume_log_time_ == 0)
    mic_volume_log_time_ = now;
  // Until the interval has passed, the volume just stays in the gathered text.
  if (now - mic_volume_log_time_ < call_events::kVolumeLogIntervalMs &&
      !flush) {
    return;
  }
  // A flush with nothing gathered writes no line but still starts a new window below.
  if (!mic_volume_log_.empty()) {
    CALL_EVENT_LOG(6) << "audio mic volume updated, volume = "
                      << mic_volume_log_;
  }
  mic_volume_log_time_ = now;
  mic_volume_log_.clear();
}

}  // namespace tv

#undef CALL_EVENT_LOG
#undef CALL_EVENT_LOG_FOR
