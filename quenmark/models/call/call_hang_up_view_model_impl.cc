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
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_hang_up_view_model_impl_detail {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

constexpr char kLegacyCallModel[] = "kCall";

// Voice event types (the legacy model's event 12) handled here.
constexpr int32_t kVoiceSystemBusyRetry = 8;
constexpr int32_t kVoiceServiceUnavailable = 9;
constexpr int32_t kVoiceSensitivePrompt = 10;

constexpr int32_t kToastServiceError = 15;

constexpr char kHangUpClickEvent[] = "OnPageClick#VoiceCallPage#main_mod#end";

uint64_t KeyOf(const void* owner) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
}

kevda::BaseModel* LegacyCallModel() {
  return BizModelOf(kLegacyCallModel);
}

// Methods called without arguments and without reading a result; without
// arguments, Disconnect fires the disconnect event.
void CallLegacy(int method) {
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->Call(method, nullptr, nullptr);
}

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
  haung_up_enable_->SetValue(false);
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  if (kevda::BaseModel* legacy = hang_up_detail::LegacyCallModel()) {
    const uint64_t key = hang_up_detail::KeyOf(this);
    // Every subscription of this view model to the legacy model ends with
    // its scope. The model is looked up again then: it may be gone at
    // shut-down.
    view_model_scope().MakeSubscription()->SetEndAction(
        [key](kevda::Subscription&) {
          if (kevda::BaseModel* again = hang_up_detail::LegacyCallModel())
            again->UnsubscribeAll(key);
        });
    legacy->Subscribe(
        hang_up_detail::LegacyCall::Event::kCallDisconnected, key,
        [weak](const hang_up_detail::Variant*) {
          if (std::shared_ptr<kevda::ViewModel> self = weak.lock())
            static_cast<CallHangUpViewModelImpl*>(self.get())
                ->OnDisConnectFinished();
        });
    legacy->Subscribe(
        hang_up_detail::LegacyCall::Event::kVoiceEvent, key,
        [weak](const hang_up_detail::Variant* params) {
          if (std::shared_ptr<kevda::ViewModel> self = weak.lock())
            static_cast<CallHangUpViewModelImpl*>(self.get())
                ->OnVoiceEvent(params);
        });
  }
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    call->SubscribeOnExitCallUIEvent(
        view_model_scope(), [weak](const CallBizModelStub::OnExitCallUIEvent&) {
          if (std::shared_ptr<kevda::ViewModel> self = weak.lock())
            static_cast<CallHangUpViewModelImpl*>(self.get())
                ->OnExitCallUIEvent();
        });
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
  if (type == hang_up_detail::kVoiceSystemBusyRetry ||
      type == hang_up_detail::kVoiceServiceUnavailable) {
    OnVoiceEventForServiceError(type);
  } else if (type == hang_up_detail::kVoiceSensitivePrompt) {
    OnVoiceEventForSensitvePrompt(params);
  }
}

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
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    CallBizModelStub::ShowToastArgs toast;
    toast.toast_key = hang_up_detail::kToastServiceError;
    call->ShowToast(std::move(toast));
  }
  // The user reads the toast first. Each error posts its own disconnect.
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  main->PostTask(
      FROM_HERE,
      [weak, type] {
        std::shared_ptr<kevda::ViewModel> self = weak.lock();
        if (!self)
          return;
        auto* vm = static_cast<CallHangUpViewModelImpl*>(self.get());
        CHECK_ON_LOOPER(vm->checker_, "OnVoiceEventForServiceError task");
        KLOG(6) << "[call hang up vm] service error, will call disconnect, "
                   "type = "
                << type << ", this = " << static_cast<const void*>(vm);
        hang_up_detail::CallLegacy(
            hang_up_detail::LegacyCall::Sync::kDisconnect);
      },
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
  hang_up_detail::CallLegacy(hang_up_detail::LegacyCall::Sync::kStopGenerate);
  if (reason == "video")
    hang_up_detail::CallLegacy(hang_up_detail::LegacyCall::Sync::kDisconnect);
}

void CallHangUpViewModelImpl::ReportHangUpClick(int64_t type) const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  CallCommonInfo info;
  if (auto answer = call->GetCurrentCallCommonInfo({}))
    info = std::move(answer->info);
  // Counted on unsigned values, as the page's reports always were.
  const uint64_t now_ms = static_cast<uint64_t>(util::time::GetTimestampMsec());
  const uint64_t seconds = (now_ms - static_cast<uint64_t>(info.trace_time)) /
                           static_cast<uint64_t>(1000);
  CallBizModelStub::ReportCallEventArgs args;
  args.splicing_code = hang_up_detail::kHangUpClickEvent;
  args.properties = {
      {"MV58", std::to_string(seconds)},
      {"MV59", std::to_string(type)},
      {"MV60", std::to_string(info.report_data.enter_type)},
      {"MV70", info.tone_id},
      {"MV71", info.support_miravel_o ? "e2e" : "chain"},
      {"MV85", info.video_on ? "video" : "voice"},
      {"MV86", info.front_camera ? "front" : "rear"},
  };
  call->ReportCallEvent(std::move(args));
}

}  // namespace tv::Call
