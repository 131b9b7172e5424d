/*
 * Boils the call down to one status number and publishes it with its side effects. Voice events
 * first update two remembered optional flags; then voice events, microphone changes and call-state
 * notifications all end in RefreshStatus, which asks the legacy model afresh and weighs the
 * answers against those flags. RefreshStatus then reports the phase being left, sets `state_`,
 * whose observer derives the click flag, and passes the status on to the typed "kCall". Microphone
 * volume and video events bypass that path and set their own flags directly. OnCreate has to run
 * before any of this, because it registers the observers and subscriptions.
 */
#include "quenmark/models/call/call_status_view_model_impl.h"

#include <string>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the library builds several files into one unit.
namespace call_status_vm {

using LegacyCall = biz_methods::Call;

// The toast of a paused call's status line.
constexpr int32_t kToastInterrupting = 4;

// What the typed "kCall" is told of each status.
constexpr int32_t kCallStatusOther = 1;
constexpr int32_t kCallStatusListening = 2;
constexpr int32_t kCallStatusThinking = 3;
constexpr int32_t kCallStatusReplying = 4;

// Codes of the connecting phase's report.
constexpr int32_t kConnectingCodeConnected = 0;
constexpr int32_t kConnectingCodeDisconnected = 1;
constexpr int32_t kConnectingCodeFailed = 2;
constexpr int32_t kConnectingCodeHungUp = 3;
// The thinking phase's report always carries this code.
constexpr int32_t kThinkingCode = 0;

bool IsReplying(StateDescType status) {
  return status == CallStatusViewModelImpl::kStatusReplying ||
         status == CallStatusViewModelImpl::kStatusReplyingAlt;
}

// Whole seconds from `since` to `now`; a clock that went back gives 0.
int64_t SecondsBetween(int64_t since, int64_t now) {
  // Fractions are cut off: 1999 ms gives 1 and 999 ms gives 0, which ReportPhaseEvent then sends
  // as an empty duration.
  return now > since ? (now - since) / 1000 : 0;
}

// The voice events of the legacy model, as this view model names them.
const char* VoiceEventName(int64_t type) {
  // Used for the log line in OnVoiceEvent only, so the names steer nothing. Types 1 and 4 share a
  // name as they share a branch there.
  switch (type) {
    case 1:
    case 4:
      return "kVoiceCallStart";
    case 2:
      return "kVadStart";
    case 3:
      return "kVadEnd";
    case 5:
      return "kVoiceCallEnd";
    case 6:
      return "kStopGenerateRsp";
    default:
      return "";
  }
}

// The legacy model's bool answer to a method without arguments.
bool Ask(kevda::BaseModel& legacy, int method) {
  // The bool comes straight from the model's Call. HandleClick also sends the stop command through
  // here and ignores the answer.
  return legacy.Call(method, nullptr, nullptr);
}

// Whether the current disconnect was the user's; `missing` when the model
// does not say.
bool InvokedDisconnect(kevda::BaseModel& legacy, bool missing) {
  // The callers choose opposite defaults. RefreshStatus passes false, so an unexplained end of the
  // call is shown as disconnected; ReportPhase passes true, so an unexplained end of connecting is
  // reported as hung up. An answer that is no map, or lacks "invoke", gives the default.
  const base::variant::Variant empty;
  base::variant::Variant answer;
  legacy.Call(LegacyCall::Sync::kGetInvokeDisconnect, &empty, &answer);
  if (!answer.IsMap() || !answer.Has("invoke"))
    return missing;
  return answer.GetBoolean("invoke", missing);
}

}  // namespace call_status_vm

CallStatusViewModelImpl::CallStatusViewModelImpl() = default;
CallStatusViewModelImpl::~CallStatusViewModelImpl() = default;

int64_t CallStatusViewModelImpl::NowMs() const {
  return util::time::GetTimestampMsec();
}

// The observers are registered before the first RefreshStatus, so that a status set there already
// reaches the click flag.
void CallStatusViewModelImpl::OnCreate() {
  CallStatusViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  alive_ = true;
  KLOG(6) << "[call status vm] on create, this = "
          << static_cast<const void*>(this);
  InitStateObserve();

  kevda::AsyncScope& scope = view_model_scope();
  call_vm_detail::FollowTonesUiStyle(scope, ui_style_);

  // The legacy model calls back with a plain pointer: the subscriptions
  // end with the scope, before this view model is freed.
  CallModelSubscription subscriptions(scope, CallModelSubscriberKey(this));
  subscriptions.On(
      call_status_vm::LegacyCall::Event::kVideoStateChanged,
      [this](const base::variant::Variant* payload) { OnVideoState(payload); });
  subscriptions.On(
      call_status_vm::LegacyCall::Event::kMicVolume,
      [this](const base::variant::Variant* payload) { OnMicVolume(payload); });
  subscriptions.On(
      call_status_vm::LegacyCall::Event::kVoiceEvent,
      [this](const base::variant::Variant* payload) { OnVoiceEvent(payload); });
  subscriptions.On(call_status_vm::LegacyCall::Event::kMicStateChanged,
                   [this](const base::variant::Variant* payload) {
                     OnMicStateChanged(payload);
                   });
  // `creating` matters only for an idle call without an error: the view model then keeps its
  // present status instead of showing a disconnect that never happened on this page.
  RefreshStatus(true);
}

void CallStatusViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[call status vm] on dispose, this = "
          << static_cast<const void*>(this);
  // Cleared before the base class disposes, so that a notification arriving during that work is
  // dropped by OnStateChanged.
  alive_ = false;
  CallStatusViewModelStub::OnDispose();
}

void CallStatusViewModelImpl::InitStateObserve() {
  // `last_reported_status_` starts as connecting, so the first evaluation may already report that
  // phase as left. Without this start time its duration would be counted from 0 on the clock.
  connecting_since_ms_ = NowMs();
  const uint64_t key = CallModelSubscriberKey(this);
  // This observer and those for the style and the video flag only log; the one on `state_` has an
  // effect.
  mic_ani_enable_->Observe(key, [this](const bool& value) {
    KLOG(6) << "[call mic vm] mic_ani_enable changed, value = " << value
            << ", current main state = " << main_state()
            << ", sub_state = " << sub_state();
  });
  // The click flag is derived here and nowhere else, so it needs no separate update when the
  // status changes. Values 3, 4 and 8 give true, all others false.
  state_->Observe(key, [this](const StateDescType& value) {
    const bool clickable =
        call_status_vm::IsReplying(value) || value == kStatusPaused;
    KLOG(6) << "[call mic vm] state_desc_type changed,  = "
            << static_cast<int64_t>(value) << ", click_enable = " << clickable
            << ", this = " << static_cast<const void*>(this);
    click_enable_->SetValue(clickable);
  });
  ui_style_->Observe(key, [this](const StatusUIStyle& value) {
    KLOG(6) << "[call mic vm] ui_style changed, value = "
            << static_cast<int64_t>(value)
            << ", this = " << static_cast<const void*>(this);
  });
  video_enable_->Observe(key, [this](const bool& value) {
    KLOG(6) << "[call mic vm] video enable changed, value = " << value
            << ", this = " << static_cast<const void*>(this);
  });
}

// Works the status out from scratch on each call. Without a legacy model it returns at once and
// leaves the status, the phase timers and the last reported status as they were.
void CallStatusViewModelImpl::RefreshStatus(bool creating) {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  const StateDescType old = state_->value();
  const bool mic = call_status_vm::Ask(
      *legacy, call_status_vm::LegacyCall::Sync::kAudioMicOn);
  const bool interrupting = call_status_vm::Ask(
      *legacy, call_status_vm::LegacyCall::Sync::kIsAudioInterrupted);
  const bool connected = call_status_vm::Ask(
      *legacy, call_status_vm::LegacyCall::Sync::kIsCallConnected);
  const int32_t main = main_state();
  const int32_t sub = sub_state();
  KLOG(6) << "[call_status] audio_mic_on[" << mic << "], interrupting["
          << interrupting << "] main_state[" << main << "] sub_state[" << sub
          << "] is_in_voice_call_.has_value()[" << is_in_voice_call_.has_value()
          << "] is_in_vad_.has_value()[" << is_in_vad_.has_value()
          << "] is_in_voice_call_.value()[" << is_in_voice_call_.value_or(false)
          << "]";

  // One reading of the clock serves the whole evaluation, so the phase being left ends at the very
  // moment the next one begins.
  const int64_t now = NowMs();
  // Listening, or microphone off when the user cannot be heard.
  auto listening = [&] {
    if (!mic)
      return kStatusMicOff;
    // Restarted even if the status was listening already. With speech starts at 0 and 1000 ms and
    // the speech end at 5000 ms, the phase is reported as 4 seconds, not 5. Microphone off has no
    // timer, and leaving it is not reported as a phase of its own.
    listening_since_ms_ = now;
    return kStatusListening;
  };
  StateDescType next = kStatusConnecting;
  switch (main) {
    case kCallMainStateConnecting:
      next = connected && interrupting ? kStatusPaused : kStatusConnecting;
      connecting_since_ms_ = now;
      break;
    case kCallMainStateConnected:
      // The order of these tests decides the status. A pause hides the voice flags without
      // clearing them, so a resume falls back to what they say: a call paused while thinking
      // returns to thinking. Ongoing speech comes next and wins over an answer.
      if (interrupting) {
        next = kStatusPaused;
      } else if (is_in_vad_.value_or(false)) {
        next = listening();
      } else if (is_in_voice_call_.has_value()) {
        // False is not the same as empty here: after a stopped answer it leads to listening, and
        // the thinking branch below is not tried.
        if (*is_in_voice_call_) {
          replying_since_ms_ = now;
          next = kStatusReplying;
        } else {
          next = listening();
        }
      } else if (is_in_vad_.has_value()) {
        // The speech flag can only be false at this point, since true was caught above: the user
        // has finished and no answer has begun.
        thinking_since_ms_ = now;
        next = kStatusThinking;
      } else {
        // Neither flag is set, as in a freshly connected call or after an answer has ended.
        next = listening();
      }
      break;
    case kCallMainStateIdle: {
      // A network error wins over everything else. Without an error, a disconnect by the user
      // keeps the status shown so far, while one by the other side, with `invoked` false, gives
      // disconnected.
      const bool invoked = call_status_vm::InvokedDisconnect(*legacy, false);
      if (sub == kCallSubStateNetError)
        next = kStatusConnectionFailed;
      else if (sub == kCallSubStateNoError && (invoked || creating))
        next = old;
      else
        next = kStatusDisconnected;
      break;
    }
    default:
      KLOG(1) << "no handle main state, state = " << main;
      next = kStatusConnecting;
      connecting_since_ms_ = now;
      break;
  }

  // Must run before `last_reported_status_` is overwritten, because the report needs the status
  // being left.
  ReportPhase(last_reported_status_, next, now);
  last_reported_status_ = next;

  KLOG(6) << "[call_status] update call status, this = "
          << static_cast<const void*>(this)
          << ", status = " << static_cast<int64_t>(next);
  state_->SetValue(next);

  // Told on every evaluation, changed or not.
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    const StateDescType shown = state_->value();
    // Connecting, microphone off, paused, failed and disconnected all go out as "other". Replying
    // gives main state 4 with sub state 1; a pause gives 1 and 0.
    int32_t status = call_status_vm::kCallStatusOther;
    if (shown == kStatusListening)
      status = call_status_vm::kCallStatusListening;
    else if (shown == kStatusThinking)
      status = call_status_vm::kCallStatusThinking;
    else if (shown == kStatusReplying)
      status = call_status_vm::kCallStatusReplying;
    CallBizModelStub::UpdateCallStatusArgs args;
    args.main_state = status;
    args.sub_state = status == call_status_vm::kCallStatusReplying ? 1 : 0;
    call->UpdateCallStatus(std::move(args));
  }
}

// The branches exclude each other, so one evaluation reports at most one phase. From listening to
// paused, listening is reported; from thinking to paused, the pause is.
void CallStatusViewModelImpl::ReportPhase(StateDescType previous,
                                          StateDescType next,
                                          int64_t now) {
  if (previous == kStatusConnecting) {
    if (next == kStatusConnecting)
      return;
    kevda::BaseModel* legacy = LegacyCallModel();
    // Asked whatever the next status is, and it outranks the failed and disconnected codes.
    // Without a legacy model the phase also counts as hung up.
    const bool invoked =
        legacy ? call_status_vm::InvokedDisconnect(*legacy, true) : true;
    int32_t code = call_status_vm::kConnectingCodeConnected;
    if (invoked)
      code = call_status_vm::kConnectingCodeHungUp;
    else if (next == kStatusConnectionFailed)
      code = call_status_vm::kConnectingCodeFailed;
    else if (next == kStatusDisconnected)
      code = call_status_vm::kConnectingCodeDisconnected;
    ReportPhaseEvent("OnPageMod#VoiceCallPage#main_mod#connecting",
                     connecting_since_ms_, now, code);
    return;
  }
  // Thinking is reported only when an answer follows. If it falls back to listening, nothing is
  // sent.
  if (previous == kStatusThinking && call_status_vm::IsReplying(next)) {
    ReportPhaseEvent("OnPageMod#VoiceCallPage#main_mod#thinking",
                     thinking_since_ms_, now, call_status_vm::kThinkingCode);
    return;
  }
  // A repeated answer start keeps the status equal and reports nothing, though RefreshStatus has
  // restarted the timer.
  if (call_status_vm::IsReplying(previous) && next != previous) {
    ReportPhaseEvent("OnPageMod#VoiceCallPage#main_mod#replying",
                     replying_since_ms_, now, std::nullopt);
    return;
  }
  if (previous == kStatusListening && next != kStatusListening) {
    ReportPhaseEvent("OnPageMod#VoiceCallPage#main_mod#listening",
                     listening_since_ms_, now, std::nullopt);
    return;
  }
  // A pause is reported as it begins: a call that stays paused is looked at
  // again on every voice, microphone or call-state event, and each of those
  // would count as another pause.
  if (next == kStatusPaused && previous != next)
    ReportPhaseEvent("OnPageMod#VoiceCallPage#main_mod#pause", now, now,
                     std::nullopt);
}

void CallStatusViewModelImpl::ReportPhaseEvent(const char* phase,
                                               int64_t since_ms,
                                               int64_t now,
                                               std::optional<int32_t> code) {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  const int64_t seconds = call_status_vm::SecondsBetween(since_ms, now);
  Properties properties;
  // Zero seconds becomes an empty string, which is also how a pause gets no duration: it passes
  // `now` twice. Code 0 is still sent as "0", distinct from no code, which is empty.
  properties["MV58"] = seconds == 0 ? std::string() : std::to_string(seconds);
  properties["MV59"] = code ? std::to_string(*code) : std::string();
  call_vm_detail::AddCallKeys(info, properties);
  call_vm_detail::ReportCallEvent(*call, phase, std::move(properties));
}

// Flags left over would colour the next call: an old answer flag would show replying as soon as it
// connects. `pending_interrupt_` stays, since it may be waiting for that very call.
void CallStatusViewModelImpl::UnInitStateWhenDisconnected() {
  KLOG(6) << "[call_status] uninit state when disconnected, this = "
          << static_cast<const void*>(this);
  is_in_vad_.reset();
  is_in_voice_call_.reset();
}

void CallStatusViewModelImpl::OnStateChanged() {
  CHECK_ON_LOOPER(checker_, "OnStateChanged");
  if (!alive_)
    return;
  const int32_t main = main_state();
  KLOG(6) << "[call status vm] state changed, main_state = " << main
          << ", sub_state = " << sub_state();
  // The held request goes out before RefreshStatus below, so the same evaluation can already see
  // the call as interrupted and go from connecting straight to paused.
  if (main == kCallMainStateConnected && pending_interrupt_) {
    const base::variant::Variant enable(*pending_interrupt_);
    // Emptied before the model is called, so a notification set off by that call cannot send the
    // request again.
    pending_interrupt_.reset();
    if (kevda::BaseModel* legacy = LegacyCallModel())
      legacy->Call(call_status_vm::LegacyCall::Sync::kAudioInterrupt, &enable,
                   nullptr);
  }
  if (main == kCallMainStateIdle)
    UnInitStateWhenDisconnected();
  RefreshStatus(false);
}

void CallStatusViewModelImpl::OnVoiceEvent(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnVoiceEvent");
  const int64_t type = payload ? payload->GetInteger("type", 0) : 0;
  const char* report = nullptr;
  switch (type) {
    case 1:
    case 4:
      is_in_voice_call_ = true;
      // A speech flag still true would win in RefreshStatus and show listening while the answer
      // runs.
      is_in_vad_.reset();
      report = "OnAgentChat#AllAgentPage#main_mod#null";
      break;
    case 2:
      is_in_vad_ = true;
      // An answer flag left at true would turn the coming speech end into replying instead of
      // thinking.
      is_in_voice_call_.reset();
      break;
    case 3:
      is_in_vad_ = false;
      report = "OnAgentSend#AllAgentPage#main_mod#null";
      break;
    case 5:
      is_in_vad_.reset();
      is_in_voice_call_.reset();
      report = "OnAgentFinish#AllAgentPage#main_mod#null";
      break;
    case 6:
      // Set to false rather than emptied, so that RefreshStatus picks listening even if a speech
      // end is still remembered.
      is_in_voice_call_ = false;
      break;
    case 7:
      is_in_vad_.reset();
      is_in_voice_call_.reset();
      break;
    default:
      break;
  }
  if (report) {
    if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
      const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
      Properties properties;
      properties["MV56"] = info.report_data.preview_page;
      properties["MV59"] = info.video_on ? "92" : "91";
      call_vm_detail::ReportCallEvent(*call, report, std::move(properties));
    }
  }
  KLOG(6) << "[call_status]event_type_str: "
          << call_status_vm::VoiceEventName(type);
  // Other types, and a missing payload, which counts as type 0, must not evaluate: that would
  // restart the running phase's timer and shorten its reported duration.
  if (type >= 1 && type <= 7)
    RefreshStatus(false);
}

void CallStatusViewModelImpl::OnMicVolume(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnMicVolume");
  const int32_t volume = payload ? payload->GetInt32("volume", 0) : 0;
  const int64_t now = NowMs();
  if (volume >= kLoudVolume) {
    mic_ani_enable_->SetValue(true);
    last_loud_ms_ = now;
    return;
  }
  // Checked only when a sample arrives; no timer runs. After a loud sample at 0 ms, a quiet one at
  // 1000 ms leaves the animation on and one at 1001 ms stops it.
  if (mic_ani_enable_->value() && now - last_loud_ms_ > kMicQuietMs)
    mic_ani_enable_->SetValue(false);
}

void CallStatusViewModelImpl::OnVideoState(
    const base::variant::Variant* payload) {
  CHECK_ON_LOOPER(checker_, "OnVideoState");
  const int32_t state = payload ? payload->GetInt32("state", 0) : 0;
  // On for state 2 alone; a missing payload counts as state 0 and turns the flag off.
  video_enable_->SetValue(state == 2);
}

// The payload is not needed, because RefreshStatus asks the model for the microphone itself.
void CallStatusViewModelImpl::OnMicStateChanged(const base::variant::Variant*) {
  CHECK_ON_LOOPER(checker_, "OnMicStateChanged");
  RefreshStatus(false);
}

void CallStatusViewModelImpl::HandleClick(ClickArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleClick");
  const StateDescType status = state_->value();
  KLOG(6) << "[call status vm] handle click, state desc type = "
          << static_cast<int64_t>(status)
          << ", this = " << static_cast<const void*>(this);
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  // The status is not changed here. The line moves to listening once voice event 6 comes in and is
  // evaluated.
  if (call_status_vm::IsReplying(status)) {
    call_status_vm::Ask(*legacy,
                        call_status_vm::LegacyCall::Sync::kStopGenerate);
    std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
    if (!call)
      return;
    const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
    Properties properties = call_vm_detail::TimedCallProperties(info, NowMs());
    properties["MV59"] = call_vm_detail::Flag(info.video_on);
    call_vm_detail::ReportCallEvent(
        *call, "OnPageClick#VoiceCallPage#main_mod#interrupt",
        std::move(properties));
    return;
  }
  // The shown status may lag behind the model, so the model is asked again and the toast appears
  // only if the audio is still interrupted.
  if (status == kStatusPaused &&
      call_status_vm::Ask(
          *legacy, call_status_vm::LegacyCall::Sync::kIsAudioInterrupted)) {
    call_vm_detail::ShowCallToast(call_status_vm::kToastInterrupting);
  }
}

void CallStatusViewModelImpl::HandleAudioInterrupt(AudioInterruptArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleAudioInterrupt");
  const bool enable = args.enable;
  KLOG(6) << "[call status vm] handle audio interrupt, enable = " << enable
          << ", this = " << static_cast<const void*>(this);
  // Reported at the request, before it is known whether it will be held, so a held pause is not
  // reported again when it is sent. A resume is not reported.
  if (enable) {
    call_vm_detail::ReportCallEvent("OnPageClick#VoiceCallPage#main_mod#null",
                                    {{"MV52", "pause"}});
  }
  if (main_state() == kCallMainStateConnected) {
    const base::variant::Variant value(enable);
    if (kevda::BaseModel* legacy = LegacyCallModel())
      legacy->Call(call_status_vm::LegacyCall::Sync::kAudioInterrupt, &value,
                   nullptr);
    return;
  }
  // Sent at the first notification of a connected call; a later request
  // replaces this one.
  pending_interrupt_ = enable;
}

}  // namespace tv::Call
