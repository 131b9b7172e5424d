/*
 * Ends the call on a user's hang-up, a service error or a video prompt, and raises one flag that
 * the page observes. OnCreate subscribes to the legacy model's disconnect and voice events and to
 * the typed model's exit event; OnVoiceEvent sorts the voice events by type. The three causes meet
 * in the legacy model's disconnect. The flag is not raised by the code that asks for it but by the
 * disconnect event coming back, so a call ended elsewhere raises it too. Each handler checks that
 * it runs on the expected looper.
 */
#include "quenmark/models/call/call_hang_up_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_hang_up_view_model_impl_detail {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

// Voice event types (the legacy model's event 12) handled here.
constexpr int32_t kVoiceSystemBusyRetry = 8;
constexpr int32_t kVoiceServiceUnavailable = 9;
constexpr int32_t kVoiceSensitivePrompt = 10;

constexpr int32_t kToastServiceError = 15;

constexpr char kHangUpClickEvent[] = "OnPageClick#VoiceCallPage#main_mod#end";

// Methods called without arguments and without reading a result; without
// arguments, Disconnect fires the disconnect event.
void CallLegacy(int method) {
  // Without a legacy model the request is dropped silently, and callers get no sign of it.
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(method, nullptr, nullptr);
}

// Missing params or a missing "type" read as 0, which matches none of the handled types, so such
// an event is ignored.
int32_t VoiceTypeOf(const Variant* params) {
  return params ? params->GetInt32("type", 0) : 0;
}

}  // namespace call_hang_up_view_model_impl_detail

namespace hang_up_detail = call_hang_up_view_model_impl_detail;

CallHangUpViewModelImpl::CallHangUpViewModelImpl() = default;

CallHangUpViewModelImpl::~CallHangUpViewModelImpl() = default;

void CallHangUpViewModelImpl::OnCreate() {
  CallHangUpViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  KLOG(6) << "[call hang up vm] on create, this = "
          << static_cast<const void*>(this);
  // Written before the subscriptions, so that an event arriving during them cannot be overwritten.
  // Every later write here sets true.
  haung_up_enable_->SetValue(false);
  // Every subscription of this view model to the legacy model ends with
  // its scope.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  subscriptions.On(
      hang_up_detail::LegacyCall::Event::kCallDisconnected,
      call_vm_detail::WhileAlive(*this, [](CallHangUpViewModelImpl& self,
                                           const hang_up_detail::Variant*) {
        self.OnDisConnectFinished();
      }));
  // WhileAlive passes the view model first and the event's params second, so a member function
  // pointer fits as well as a lambda.
  subscriptions.On(hang_up_detail::LegacyCall::Event::kVoiceEvent,
                   call_vm_detail::WhileAlive(
                       *this, &CallHangUpViewModelImpl::OnVoiceEvent));
  // The exit event is optional: without the typed model the view model still follows the legacy
  // events.
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    call->SubscribeOnExitCallUIEvent(
        view_model_scope(),
        call_vm_detail::WhileAlive(
            *this, [](CallHangUpViewModelImpl& self,
                      const CallBizModelStub::OnExitCallUIEvent&) {
              self.OnExitCallUIEvent();
            }));
  }
}

void CallHangUpViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[call hang up vm] on dispose, this = "
          << static_cast<const void*>(this);
  CallHangUpViewModelStub::OnDispose();
}

void CallHangUpViewModelImpl::HandleHangUp(HangUpArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleHangUp");
  // The state turns true inside this call, through the disconnect event.
  hang_up_detail::CallLegacy(hang_up_detail::LegacyCall::Sync::kDisconnect);
  // Sent after the disconnect, so reporting cannot delay the end of the call. The call's info is
  // therefore read once the call is down, and its trace time has to outlast the disconnect for the
  // seconds to be right.
  ReportHangUpClick(args.type);
  KLOG(6) << "[call hang up vm] handle hang up, this = "
          << static_cast<const void*>(this);
}

void CallHangUpViewModelImpl::OnDisConnectFinished() {
  CHECK_ON_LOOPER(checker_, "OnDisConnectFinished");
  KLOG(6) << "[call hang up vm] on disconnect finished, this = "
          << static_cast<const void*>(this);
  haung_up_enable_->SetValue(true);
}

void CallHangUpViewModelImpl::OnExitCallUIEvent() {
  CHECK_ON_LOOPER(checker_, "OnExitCallUIEvent");
  KLOG(6) << "[call hang up vm] on exit call ui event, this = "
          << static_cast<const void*>(this);
  haung_up_enable_->SetValue(true);
}

void CallHangUpViewModelImpl::OnVoiceEvent(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnVoiceEvent");
  const int32_t type = hang_up_detail::VoiceTypeOf(params);
  // Types 8 and 9 share the toast and the delayed disconnect, 10 has its own path, and other types
  // fall through without effect.
  if (type == hang_up_detail::kVoiceSystemBusyRetry ||
      type == hang_up_detail::kVoiceServiceUnavailable) {
    OnVoiceEventForServiceError(type);
  } else if (type == hang_up_detail::kVoiceSensitivePrompt) {
    OnVoiceEventForSensitvePrompt(params);
  }
}

// The dispatcher has filtered the type already. The check here means that a type newly routed to
// this method is logged and dropped until it is added to both conditions.
void CallHangUpViewModelImpl::OnVoiceEventForServiceError(int32_t type) {
  if (type != hang_up_detail::kVoiceSystemBusyRetry &&
      type != hang_up_detail::kVoiceServiceUnavailable) {
    KLOG(1) << "[call hang up vm] on voice event for service error failed, "
               "type = "
            << type;
    return;
  }
  KLOG(6) << "[call hang up vm] handle service error, type = " << type
          << ", this = " << static_cast<const void*>(this);
  call_vm_detail::ShowCallToast(hang_up_detail::kToastServiceError);
  // The user reads the toast first. Each error posts its own disconnect.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  // A second error neither replaces nor postpones the first task: errors at 0 ms and 500 ms ask
  // for disconnects at 2000 ms and 2500 ms.
  main->PostTask(
      FROM_HERE,
      call_vm_detail::WhileAlive(
          *this,
          [type](CallHangUpViewModelImpl& vm) {
            CHECK_ON_LOOPER(vm.checker_, "OnVoiceEventForServiceError task");
            KLOG(6) << "[call hang up vm] service error, will call "
                       "disconnect, type = "
                    << type << ", this = " << static_cast<const void*>(&vm);
            hang_up_detail::CallLegacy(
                hang_up_detail::LegacyCall::Sync::kDisconnect);
          }),
      kServiceErrorDisconnectDelayMs);
}

void CallHangUpViewModelImpl::OnVoiceEventForSensitvePrompt(
    const base::variant::Variant* params) {
  const int32_t type = hang_up_detail::VoiceTypeOf(params);
  if (type != hang_up_detail::kVoiceSensitivePrompt) {
    KLOG(1) << "[call hang up vm] on voice event for sensitve prompt failed, "
               "type = "
            << type;
    return;
  }
  const std::string reason = params ? params->GetString("reason") : "";
  KLOG(6) << "[call hang up vm] on voice event for sensitve prompt, reason = "
          << reason << ", params = " << kevda::VariantToString(params);
  // Generation is stopped whatever the reason. Only the exact text "video" goes on to the
  // disconnect, so a prompt without a reason, or with "text", leaves the call up.
  hang_up_detail::CallLegacy(hang_up_detail::LegacyCall::Sync::kStopGenerate);
  if (reason == "video")
    hang_up_detail::CallLegacy(hang_up_detail::LegacyCall::Sync::kDisconnect);
}

void CallHangUpViewModelImpl::ReportHangUpClick(int64_t type) const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  // The report needs the typed model; without it the click goes unreported, though the hang-up
  // itself has been asked for already.
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  // Counted on unsigned values, as the page's reports always were.
  const uint64_t now_ms = static_cast<uint64_t>(util::time::GetTimestampMsec());
  // Whole seconds, rounded down: a trace time of 1000 and a current time of 4900 give 3900 / 1000
  // = 3. With no trace time set, the count runs from 0 and is the full wall-clock time in seconds.
  const uint64_t seconds = (now_ms - static_cast<uint64_t>(info.trace_time)) /
                           static_cast<uint64_t>(1000);
  call_vm_detail::ReportProperties properties = {
      {"MV58", std::to_string(seconds)},
      {"MV59", std::to_string(type)},
      {"MV60", std::to_string(info.report_data.enter_type)},
  };
  // The call's keys join the click's own three before the map is moved into the report; nothing
  // can be added after that.
  call_vm_detail::AddCallKeys(info, properties);
  call_vm_detail::ReportCallEvent(*call, hang_up_detail::kHangUpClickEvent,
                                  std::move(properties));
}

}  // namespace tv::Call
