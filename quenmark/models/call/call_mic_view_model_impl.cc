/*
 * Keeps the view model's state and the legacy call model in step through two one-way paths.
 * Clicks, the first connect and disposal send a wanted value to the model through SetMicOn, which
 * leaves state_ alone. The model's microphone event comes back through
 * OnEventAudioMicStateChanged, which writes state_. The one other write is in OnCreate, which
 * seeds state_ from the model before it subscribes. The lifecycle, click and event handlers check
 * that they run on the looper.
 */
#include "quenmark/models/call/call_mic_view_model_impl.h"

#include <cstdint>
#include <optional>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/networkinfo/network_info.h"

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_mic_view_model_impl_detail {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

constexpr char kSubtitleModel[] = "kSubtitle";

// Toast keys the call page shows texts for.
constexpr int32_t kToastInterrupting = 4;
constexpr int32_t kToastNoNetwork = 14;

// The parts after "#" travel as report parameters: "main_mod" arrives as MV51 and "mic" as MV52.
constexpr char kMicClickEvent[] = "OnPageClick#VoiceCallPage#main_mod#mic";

}  // namespace call_mic_view_model_impl_detail

namespace mic_detail = call_mic_view_model_impl_detail;

CallMicViewModelImpl::CallMicViewModelImpl() = default;

CallMicViewModelImpl::~CallMicViewModelImpl() = default;

void CallMicViewModelImpl::OnCreate() {
  CallMicViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  kevda::TypeModel* subtitle = TypeModelOf(mic_detail::kSubtitleModel);
  KLOG(6) << "[call mic vm] on create, this = "
          << static_cast<const void*>(this) << "subtitle_biz_model"
          << static_cast<const void*>(subtitle);
  state_->Observe(CallModelSubscriberKey(this), [](const MicState& value) {
    KLOG(6) << "[call mic vm] state changed, value = "
            << static_cast<int64_t>(value);
  });
  // The event reports changes only, so a button created in mid-call has to ask for the current
  // value. Without this it could show off over a live microphone until the next change.
  state_->SetValue(IsAudioMicOn() ? kMicOn : kMicOff);

  // Every subscription of this view model to the legacy model ends with its
  // scope.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  subscriptions.On(
      mic_detail::LegacyCall::Event::kMicStateChanged,
      call_vm_detail::WhileAlive(
          *this, &CallMicViewModelImpl::OnEventAudioMicStateChanged));
  subscriptions.On(mic_detail::LegacyCall::Event::kConnectStarted,
                   call_vm_detail::WhileAlive(
                       *this, &CallMicViewModelImpl::OnEventWillConnect));
}

void CallMicViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[call mic vm] on dispose, this = "
          << static_cast<const void*>(this);
  // The microphone is shared by all buttons on the same model, so releasing one of two switches it
  // off for the other as well.
  SetMicOn(false);
  CallMicViewModelStub::OnDispose();
}

void CallMicViewModelImpl::HandleClickMicButton(ClickMicButtonArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleClickMicButton");
  // Checked before the model is touched, so an offline click sends no interruption even when
  // audio_interruption is true.
  if (!util::networkinfo::GetActiveNetworkInfo()->IsAvailable()) {
    KLOG(6) << "[call mic vm] handle click mic button, current network is "
               "unavailable, show toast then return, this = "
            << static_cast<const void*>(this);
    call_vm_detail::ShowCallToast(mic_detail::kToastNoNetwork);
    return;
  }
  kevda::BaseModel* legacy = LegacyCallModel();
  // The flag is sent on every online click, false included, and before the interruption query
  // below, so that the query's answer already reflects this click.
  if (legacy) {
    const mic_detail::Variant interruption(args.audio_interruption);
    legacy->Call(mic_detail::LegacyCall::Sync::kAudioInterrupt, &interruption,
                 nullptr);
  }
  // Read from the model rather than state_, which may lag until the event arrives. One reading
  // serves the log, the switch and the report, so they agree.
  const bool on = IsAudioMicOn();
  KLOG(6) << "[call mic vm] click mic button, this = "
          << static_cast<const void*>(this)
          << ", state = " << static_cast<int64_t>(state_->value())
          << ", audio_mic_on = " << call_vm_detail::Flag(on)
          << ", audio_interrupt = "
          << call_vm_detail::Flag(args.audio_interruption);
  // While the user talks over the assistant the microphone is the call's:
  // the click only told the model to interrupt.
  legacy = LegacyCallModel();
  if (legacy && legacy->Call(mic_detail::LegacyCall::Sync::kIsAudioInterrupted,
                             nullptr, nullptr)) {
    call_vm_detail::ShowCallToast(mic_detail::kToastInterrupting);
    return;
  }
  // The state follows when the model reports the new microphone state.
  SetMicOn(!on);
  // Reports the state asked for: with the microphone on, !on is false and the click counts as
  // "mute".
  ReportMicClick(!on);
}

void CallMicViewModelImpl::OnEventAudioMicStateChanged(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnEventAudioMicStateChanged");
  KLOG(6) << "[call mic vm] audio mic state changed event, params = "
          << kevda::VariantToString(params)
          << ", this = " << static_cast<const void*>(this);
  // Null params or a missing "on" both count as off.
  const bool on = params && params->GetBoolean("on", false);
  state_->SetValue(on ? kMicOn : kMicOff);
}

void CallMicViewModelImpl::OnEventWillConnect(const base::variant::Variant*) {
  CHECK_ON_LOOPER(checker_, "OnEventWillConnect");
  // Unset and false both pass; the value lasts as long as this view model, so a new one switches
  // the microphone on at its own first connect.
  if (mic_on_for_connect_.value_or(false))
    return;
  KLOG(6) << "[call mic vm] handle will connect event, this = "
          << static_cast<const void*>(this);
  mic_on_for_connect_ = true;
  SetMicOn(true);
}

// Without a legacy model the microphone reads as off.
bool CallMicViewModelImpl::IsAudioMicOn() const {
  kevda::BaseModel* legacy = LegacyCallModel();
  return legacy && legacy->Call(mic_detail::LegacyCall::Sync::kAudioMicOn,
                                nullptr, nullptr);
}

// Without a legacy model the request is dropped silently. Callers must not expect state_ to have
// changed on return.
void CallMicViewModelImpl::SetMicOn(bool on) const {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  const mic_detail::Variant wanted(on);
  legacy->Call(mic_detail::LegacyCall::Sync::kSetAudioMicOn, &wanted, nullptr);
}

void CallMicViewModelImpl::ReportMicClick(bool on) const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  // Without a proxy only the report is lost; the switch was already requested.
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  // For example, unmuting with video_on, support_miravel_o and front_camera all false sends
  // "unmute", "0", the tone id, "chain" and "rear".
  call_vm_detail::ReportCallEvent(
      *call, mic_detail::kMicClickEvent,
      {
          {"MV58", on ? "unmute" : "mute"},
          {"MV59", call_vm_detail::Flag(info.video_on)},
          {"MV70", info.tone_id},
          {"MV71", info.support_miravel_o ? "e2e" : "chain"},
          {"MV86", info.front_camera ? "front" : "rear"},
      });
}

}  // namespace tv::Call
