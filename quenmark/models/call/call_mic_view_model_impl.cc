#include "quenmark/models/call/call_mic_view_model_impl.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/networkinfo/network_info.h"

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_mic_view_model_impl_detail {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

constexpr char kLegacyCallModel[] = "kCall";
constexpr char kSubtitleModel[] = "kSubtitle";

// Toast keys the call page shows texts for.
constexpr int32_t kToastInterrupting = 4;
constexpr int32_t kToastNoNetwork = 14;

constexpr char kMicClickEvent[] = "OnPageClick#VoiceCallPage#main_mod#mic";

const char* Flag(bool value) {
  return value ? "1" : "0";
}

uint64_t KeyOf(const void* owner) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
}

kevda::BaseModel* LegacyCallModel() {
  return BizModelOf(kLegacyCallModel);
}

void ShowToast(int32_t key) {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  CallBizModelStub::ShowToastArgs args;
  args.toast_key = key;
  call->ShowToast(std::move(args));
}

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
  state_->Observe(mic_detail::KeyOf(this), [](const MicState& value) {
    KLOG(6) << "[call mic vm] state changed, value = "
            << static_cast<int64_t>(value);
  });
  state_->SetValue(IsAudioMicOn() ? kMicOn : kMicOff);

  kevda::BaseModel* legacy = mic_detail::LegacyCallModel();
  if (!legacy)
    return;
  const uint64_t key = mic_detail::KeyOf(this);
  // Every subscription of this view model to the legacy model ends with its
  // scope. The model is looked up again then: it may be gone at shut-down.
  view_model_scope().MakeSubscription()->SetEndAction(
      [key](kevda::Subscription&) {
        if (kevda::BaseModel* again = mic_detail::LegacyCallModel())
          again->UnsubscribeAll(key);
      });
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  legacy->Subscribe(mic_detail::LegacyCall::Event::kMicStateChanged, key,
                    [weak](const mic_detail::Variant* params) {
                      if (std::shared_ptr<kevda::ViewModel> self = weak.lock())
                        static_cast<CallMicViewModelImpl*>(self.get())
                            ->OnEventAudioMicStateChanged(params);
                    });
  legacy->Subscribe(mic_detail::LegacyCall::Event::kConnectStarted, key,
                    [weak](const mic_detail::Variant* params) {
                      if (std::shared_ptr<kevda::ViewModel> self = weak.lock())
                        static_cast<CallMicViewModelImpl*>(self.get())
                            ->OnEventWillConnect(params);
                    });
}

void CallMicViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  KLOG(6) << "[call mic vm] on dispose, this = "
          << static_cast<const void*>(this);
  SetMicOn(false);
  CallMicViewModelStub::OnDispose();
}

void CallMicViewModelImpl::HandleClickMicButton(ClickMicButtonArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleClickMicButton");
  if (!util::networkinfo::GetActiveNetworkInfo()->IsAvailable()) {
    KLOG(6) << "[call mic vm] handle click mic button, current network is "
               "unavailable, show toast then return, this = "
            << static_cast<const void*>(this);
    mic_detail::ShowToast(mic_detail::kToastNoNetwork);
    return;
  }
  kevda::BaseModel* legacy = mic_detail::LegacyCallModel();
  if (legacy) {
    const mic_detail::Variant interruption(args.audio_interruption);
    legacy->Call(mic_detail::LegacyCall::Sync::kAudioInterrupt, &interruption,
                 nullptr);
  }
  const bool on = IsAudioMicOn();
  KLOG(6) << "[call mic vm] click mic button, this = "
          << static_cast<const void*>(this)
          << ", state = " << static_cast<int64_t>(state_->value())
          << ", audio_mic_on = " << mic_detail::Flag(on)
          << ", audio_interrupt = "
          << mic_detail::Flag(args.audio_interruption);
  // While the user talks over the assistant the microphone is the call's:
  // the click only told the model to interrupt.
  legacy = mic_detail::LegacyCallModel();
  if (legacy && legacy->Call(mic_detail::LegacyCall::Sync::kIsAudioInterrupted,
                             nullptr, nullptr)) {
    mic_detail::ShowToast(mic_detail::kToastInterrupting);
    return;
  }
  // The state follows when the model reports the new microphone state.
  SetMicOn(!on);
  ReportMicClick(!on);
}

void CallMicViewModelImpl::OnEventAudioMicStateChanged(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnEventAudioMicStateChanged");
  KLOG(6) << "[call mic vm] audio mic state changed event, params = "
          << kevda::VariantToString(params)
          << ", this = " << static_cast<const void*>(this);
  const bool on = params && params->GetBoolean("on", false);
  state_->SetValue(on ? kMicOn : kMicOff);
}

void CallMicViewModelImpl::OnEventWillConnect(const base::variant::Variant*) {
  CHECK_ON_LOOPER(checker_, "OnEventWillConnect");
  if (mic_on_for_connect_.value_or(false))
    return;
  KLOG(6) << "[call mic vm] handle will connect event, this = "
          << static_cast<const void*>(this);
  mic_on_for_connect_ = true;
  SetMicOn(true);
}

bool CallMicViewModelImpl::IsAudioMicOn() const {
  kevda::BaseModel* legacy = mic_detail::LegacyCallModel();
  return legacy && legacy->Call(mic_detail::LegacyCall::Sync::kAudioMicOn,
                                nullptr, nullptr);
}

void CallMicViewModelImpl::SetMicOn(bool on) const {
  kevda::BaseModel* legacy = mic_detail::LegacyCallModel();
  if (!legacy)
    return;
  const mic_detail::Variant wanted(on);
  legacy->Call(mic_detail::LegacyCall::Sync::kSetAudioMicOn, &wanted, nullptr);
}

void CallMicViewModelImpl::ReportMicClick(bool on) const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  CallCommonInfo info;
  if (auto answer = call->GetCurrentCallCommonInfo({}))
    info = std::move(answer->info);
  CallBizModelStub::ReportCallEventArgs args;
  args.splicing_code = mic_detail::kMicClickEvent;
  args.properties = {
      {"MV58", on ? "unmute" : "mute"},
      {"MV59", mic_detail::Flag(info.video_on)},
      {"MV70", info.tone_id},
      {"MV71", info.support_miravel_o ? "e2e" : "chain"},
      {"MV86", info.front_camera ? "front" : "rear"},
  };
  call->ReportCallEvent(std::move(args));
}

}  // namespace tv::Call
