#include "quenmark/models/call/call_timeout_logic_view_model_impl.h"

#include <cstdint>
#include <optional>
#include <utility>

#ifdef TAVELIN_CALL_IDLE_TICK_SWITCH
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#endif

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "quenmark/models/call/call_voice_events.h"

#define TIMEOUT_VM_LOG(level) KLOG(level) << "[call timeout logic vm] "

namespace tv::Call {
// Named: the unity build puts several files into one unit.
namespace call_timeout_logic_view_model_impl_detail {

#ifdef TAVELIN_CALL_IDLE_TICK_SWITCH
// Test builds only (the shipped build has no such switch): the tick of the
// idle watch in ms from TAVELIN_CALL_IDLE_TICK_MS, a whole number from 1 to
// the usual second. Anything else keeps the second, said in the log, so
// that a mistyped value cannot make a test pass on a watch that ticks at
// a pace nobody asked for.
uint64_t TickIntervalMs() {
  const char* text = std::getenv("TAVELIN_CALL_IDLE_TICK_MS");
  if (text == nullptr || *text == '\0')
    return CallTimeoutLogicViewModelImpl::kTickIntervalMs;
  const char* end = text + std::strlen(text);
  uint64_t ms = 0;
  const std::from_chars_result parsed = std::from_chars(text, end, ms);
  if (parsed.ec != std::errc() || parsed.ptr != end || ms == 0 ||
      ms > CallTimeoutLogicViewModelImpl::kTickIntervalMs) {
    TIMEOUT_VM_LOG(4) << "TAVELIN_CALL_IDLE_TICK_MS is no tick from 1 to "
                      << CallTimeoutLogicViewModelImpl::kTickIntervalMs
                      << " ms; the watch ticks every second";
    return CallTimeoutLogicViewModelImpl::kTickIntervalMs;
  }
  TIMEOUT_VM_LOG(6) << "the watch ticks every " << ms << " ms";
  return ms;
}
#else
constexpr uint64_t TickIntervalMs() {
  return CallTimeoutLogicViewModelImpl::kTickIntervalMs;
}
#endif

}  // namespace call_timeout_logic_view_model_impl_detail

CallTimeoutLogicViewModelImpl::CallTimeoutLogicViewModelImpl()
    : tick_interval_ms_(
          call_timeout_logic_view_model_impl_detail::TickIntervalMs()) {
  CHECK_ON_LOOPER(checker_, "CallTimeoutLogicViewModelImpl");
  TIMEOUT_VM_LOG(6) << "alloc, this = " << static_cast<const void*>(this);
}

CallTimeoutLogicViewModelImpl::~CallTimeoutLogicViewModelImpl() {
  CHECK_ON_LOOPER(checker_, "~CallTimeoutLogicViewModelImpl");
  TIMEOUT_VM_LOG(6) << "dealloc, this = " << static_cast<const void*>(this);
  // Destroying the timer cancels it; a tick already queued finds the view
  // model gone through its weak reference.
  timeout_timer_.reset();
}

void CallTimeoutLogicViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  kevda::ViewModel::OnCreate();
  TIMEOUT_VM_LOG(6) << "on create, this = " << static_cast<const void*>(this);
  // The three subscriptions below end with the view model's scope.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  // The legacy model fires on this looper, inside the scope's life; the
  // weak reference only guards a release without dispose.
  subscriptions.On(biz_methods::Call::Event::kMicStateChanged,
                   call_vm_detail::WhileAlive(
                       *this, &CallTimeoutLogicViewModelImpl::
                                  HandleCallEventForAudioMicStateChanged));
  subscriptions.On(
      biz_methods::Call::Event::kVoiceEvent,
      call_vm_detail::WhileAlive(
          *this, &CallTimeoutLogicViewModelImpl::HandleCallEventForVoiceEvent));
  subscriptions.On(
      biz_methods::Call::Event::kAudioInterruptionChanged,
      call_vm_detail::WhileAlive(
          *this,
          &CallTimeoutLogicViewModelImpl::HandleCallEventForAudioInterrupting));
}

void CallTimeoutLogicViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  TIMEOUT_VM_LOG(6) << "on dispose, this = " << static_cast<const void*>(this);
  StopTimeoutTimerForConnected();
  kevda::ViewModel::OnDispose();
}

void CallTimeoutLogicViewModelImpl::HandleContinueCall(ContinueCallArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleContinueCall");
  TIMEOUT_VM_LOG(6) << "handle continue call, this = "
                    << static_cast<const void*>(this);
  // The call main view model reconnects on the typed model's event; the new
  // count starts when the call is connected again.
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create())
    call->Reconnect({});
}

void CallTimeoutLogicViewModelImpl::HandleExitCall(ExitCallArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleExitCall");
  TIMEOUT_VM_LOG(6) << "handle exit call, this = "
                    << static_cast<const void*>(this);
  // The hang-up view model leaves the page on the typed model's event.
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create())
    call->ExitCallUI({});
}

void CallTimeoutLogicViewModelImpl::OnStateChanged() {
  CHECK_ON_LOOPER(checker_, "OnStateChanged");
  if (main_state() == kCallMainStateConnected)
    StartIfIdle();
  else
    StopAndReset();
}

void CallTimeoutLogicViewModelImpl::HandleCallEventForAudioMicStateChanged(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "HandleCallEventForAudioMicStateChanged");
  TIMEOUT_VM_LOG(6) << "audio mic state changed event, params = "
                    << kevda::VariantToString(params)
                    << ", this = " << static_cast<const void*>(this);
  // The user taking the microphone counts as dialogue; the timer runs on.
  if (params && params->GetBoolean("on", false))
    empty_dialogue_count_ = 0;
}

void CallTimeoutLogicViewModelImpl::HandleCallEventForVoiceEvent(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "HandleCallEventForVoiceEvent");
  if (!params)
    return;
  switch (static_cast<CallVoiceEventType>(params->GetInt32("type"))) {
    case CallVoiceEventType::kBackendActiveCallStart:
    case CallVoiceEventType::kVadStart:
    case CallVoiceEventType::kVoiceCallEnd:
    case CallVoiceEventType::kStopGenerateRsp:
    case CallVoiceEventType::kServiceAbnormalNotify:
      StartIfIdle();
      break;
    case CallVoiceEventType::kVadEnd:
      // The user just spoke: count the silence from here.
      empty_dialogue_count_ = 0;
      break;
    case CallVoiceEventType::kVoiceCallStart:
      // The assistant answers: no silence while it speaks.
      StopAndReset();
      break;
    default:
      break;
  }
}

void CallTimeoutLogicViewModelImpl::HandleCallEventForAudioInterrupting(
    const base::variant::Variant*) {
  CHECK_ON_LOOPER(checker_, "HandleCallEventForAudioInterrupting");
  kevda::BaseModel* legacy = LegacyCallModel();
  const bool interrupting =
      legacy && legacy->Call(biz_methods::Call::Sync::kIsAudioInterrupted,
                             nullptr, nullptr);
  TIMEOUT_VM_LOG(6) << "audio interrupting, value =  " << interrupting
                    << ", this = " << static_cast<const void*>(this);
  if (interrupting)
    StopAndReset();
  else
    StartIfIdle();
}

void CallTimeoutLogicViewModelImpl::StartIfIdle() {
  if (timeout_timer_)
    return;
  empty_dialogue_count_ = 0;
  StartTimeoutTimerForConnected();
}

void CallTimeoutLogicViewModelImpl::StopAndReset() {
  StopTimeoutTimerForConnected();
  empty_dialogue_count_ = 0;
}

void CallTimeoutLogicViewModelImpl::StartTimeoutTimerForConnected() {
  StopTimeoutTimerForConnected();
  // Weakly held: a tick after the view model is gone does nothing.
  timeout_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      call_vm_detail::WhileAlive(*this, &CallTimeoutLogicViewModelImpl::OnTick),
      FROM_HERE);
  TIMEOUT_VM_LOG(6) << "start timeout timer("
                    << static_cast<const void*>(timeout_timer_.get())
                    << "), this " << static_cast<const void*>(this);
  timeout_timer_->Start(tick_interval_ms_, /*repeat=*/true);
}

void CallTimeoutLogicViewModelImpl::StopTimeoutTimerForConnected() {
  if (!timeout_timer_)
    return;
  TIMEOUT_VM_LOG(6) << "stop timeout timer("
                    << static_cast<const void*>(timeout_timer_.get())
                    << "), this " << static_cast<const void*>(this);
  timeout_timer_->Stop();
  timeout_timer_.reset();
}

void CallTimeoutLogicViewModelImpl::OnTick() {
  CHECK_ON_LOOPER(checker_, "OnTick");
  ++empty_dialogue_count_;
  CheckTimeoutForNeedDisconnect();
}

void CallTimeoutLogicViewModelImpl::CheckTimeoutForNeedDisconnect() {
  if (empty_dialogue_count_ < kEmptyDialogueLimit)
    return;
  TIMEOUT_VM_LOG(6) << "long time empty dialogue, count = "
                    << empty_dialogue_count_
                    << ", this = " << static_cast<const void*>(this);
  // One time-out, one disconnect, one alert: the count ends here, whether or
  // not the disconnect below changes the call state.
  StopAndReset();
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    // Without event 11: the hang-up view model would leave the page, and
    // the user is to choose between continuing and leaving.
    base::variant::Variant args(base::variant::kVariantTypeMap);
    args.Set("need_fire_event", base::variant::Variant(false));
    legacy->Call(biz_methods::Call::Sync::kDisconnect, &args, nullptr);
  }
  UpdataShowTimeoutAlertInfo(kAlertTimeout);
}

void CallTimeoutLogicViewModelImpl::UpdataShowTimeoutAlertInfo(int64_t type) {
  TIMEOUT_VM_LOG(6) << "update alert info, from "
                    << show_timeout_alert_info_->value().type << " to " << type;
  // Through 0 first, so that the page sees every alert, also one of the
  // type it already shows.
  // (SetValue detaches the state from any source before it writes.)
  ShowTimeoutAlertInfo cleared;
  cleared.type = kAlertNone;
  show_timeout_alert_info_->SetValue(std::move(cleared));
  ShowTimeoutAlertInfo alert;
  alert.type = type;
  show_timeout_alert_info_->SetValue(std::move(alert));
}

}  // namespace tv::Call
