#include "quenmark/models/call/call_timeout_logic_view_model_impl.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_voice_events.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

#define TIMEOUT_VM_LOG(level) KLOG(level) << "[call timeout logic vm] "

namespace tv::Call {
namespace timeout_vm_detail {
namespace {

constexpr char kLegacyCallName[] = "kCall";

kevda::BaseModel* LegacyCallModel() {
  return BizModelOf(kLegacyCallName);
}

}  // namespace
}  // namespace timeout_vm_detail

CallTimeoutLogicViewModelImpl::CallTimeoutLogicViewModelImpl() {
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
  kevda::BaseModel* legacy = timeout_vm_detail::LegacyCallModel();
  if (!legacy)
    return;
  // The three subscriptions below end with the view model's scope.
  const uint64_t token = subscriber_token();
  view_model_scope().MakeSubscription()->SetEndAction(
      [token](kevda::Subscription&) {
        if (kevda::BaseModel* again = timeout_vm_detail::LegacyCallModel())
          again->UnsubscribeAll(token);
      });
  // The legacy model fires on this looper, inside the scope's life; the
  // weak reference only guards a release without dispose.
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  const auto bind = [weak](void (CallTimeoutLogicViewModelImpl::*handler)(
                        const base::variant::Variant*)) {
    return [weak, handler](const base::variant::Variant* params) {
      if (auto alive = std::dynamic_pointer_cast<CallTimeoutLogicViewModelImpl>(
              weak.lock())) {
        ((*alive).*handler)(params);
      }
    };
  };
  legacy->SubscribeWithLocation(
      biz_methods::Call::Event::kMicStateChanged, token,
      bind(&CallTimeoutLogicViewModelImpl::
               HandleCallEventForAudioMicStateChanged),
      FROM_HERE);
  legacy->SubscribeWithLocation(
      biz_methods::Call::Event::kVoiceEvent, token,
      bind(&CallTimeoutLogicViewModelImpl::HandleCallEventForVoiceEvent),
      FROM_HERE);
  legacy->SubscribeWithLocation(
      biz_methods::Call::Event::kAudioInterruptionChanged, token,
      bind(&CallTimeoutLogicViewModelImpl::HandleCallEventForAudioInterrupting),
      FROM_HERE);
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
  kevda::BaseModel* legacy = timeout_vm_detail::LegacyCallModel();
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
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  timeout_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak] {
        if (auto alive =
                std::dynamic_pointer_cast<CallTimeoutLogicViewModelImpl>(
                    weak.lock())) {
          alive->OnTick();
        }
      },
      FROM_HERE);
  TIMEOUT_VM_LOG(6) << "start timeout timer("
                    << static_cast<const void*>(timeout_timer_.get())
                    << "), this " << static_cast<const void*>(this);
  timeout_timer_->Start(kTickIntervalMs, /*repeat=*/true);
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
  if (kevda::BaseModel* legacy = timeout_vm_detail::LegacyCallModel()) {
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

uint64_t CallTimeoutLogicViewModelImpl::subscriber_token() const {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(
      static_cast<const CallTimeoutLogicViewModelStub*>(this)));
}

}  // namespace tv::Call
