#include "quenmark/models/call/call_bgm_view_model_impl.h"

#include <cstdint>
#include <optional>

#include "base/log/log_writer.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"

namespace tv::Call {
// Named: the unity build puts several call view models into one unit.
namespace call_bgm_view_model_impl_detail {

using Variant = base::variant::Variant;
using LegacyCall = biz_methods::Call;

constexpr int64_t kBgmNeverStored = -1;
constexpr int64_t kBgmOn = 1;
constexpr int64_t kVideoStateOn = 2;

constexpr char kMusicShownEvent[] = "OnPageMod#VoiceCallPage#main_mod#null";
constexpr char kMusicClickEvent[] = "OnPageClick#VoiceCallPage#main_mod#music";

}  // namespace call_bgm_view_model_impl_detail

namespace bgm_detail = call_bgm_view_model_impl_detail;

CallBgmViewModelImpl::CallBgmViewModelImpl() = default;

CallBgmViewModelImpl::~CallBgmViewModelImpl() = default;

void CallBgmViewModelImpl::OnCreate() {
  CallBgmViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  RefreshVideoOnState();
  RefreshBgmEnableState();
  style_->SetValue(kStyleShown);
  is_visible_->SetValue(false);

  if (std::optional<Tones::TonesBizModelProxy> tones =
          Tones::TonesBizModelProxy::Create()) {
    // The scope holds the subscription and ends it with the view model.
    tones->SubscribeOnUiStyleChangedEvent(
        view_model_scope(),
        call_vm_detail::WhileAlive(*this,
                                   &CallBgmViewModelImpl::OnUIStyleChanged));
    // Only the style: the control stays hidden until the tones model says
    // it changed.
    if (auto style = tones->GetUIStyle({}))
      style_->SetValue(static_cast<BgmUIStyle>(style->ui_style));
  }

  // Every subscription of this view model to the legacy model ends with its
  // scope.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  subscriptions.On(bgm_detail::LegacyCall::Event::kVideoStateChanged,
                   call_vm_detail::WhileAlive(
                       *this, &CallBgmViewModelImpl::OnVideoStateChanged));
}

void CallBgmViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  CallBgmViewModelStub::OnDispose();
}

void CallBgmViewModelImpl::HandleSwitchMode(SwitchModeArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleSwitchMode");
  const bool on = !is_music_on_->value();
  KLOG(6) << "switch bgm on state: " << call_vm_detail::Flag(on);
  SetBgmEnable(on);
  // What the model stored is shown, not what was asked for.
  RefreshBgmEnableState();
  ReportMusicClick(on);
}

void CallBgmViewModelImpl::HandleInitDefaultValue(InitDefaultValueArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleInitDefaultValue");
  const int64_t stored = BgmEnableState();
  KLOG(6) << "default bgm on state from ui: "
          << call_vm_detail::Flag(args.is_muisc_on)
          << ", from kevda:" << stored;
  // The page's default only fills a setting the user never made.
  if (stored != bgm_detail::kBgmNeverStored)
    return;
  SetBgmEnable(args.is_muisc_on);
  RefreshBgmEnableState();
}

void CallBgmViewModelImpl::OnUIStyleChanged(
    const Tones::TonesBizModelStub::OnUiStyleChangedEvent& event) {
  CHECK_ON_LOOPER(checker_, "OnUIStyleChanged");
  style_->SetValue(static_cast<BgmUIStyle>(event.ui_style));
  const bool visible = static_cast<BgmUIStyle>(event.ui_style) == kStyleShown;
  KLOG(6) << "bgm vm OnUIStyleChanged, visible: "
          << call_vm_detail::Flag(visible) << " style: " << event.ui_style;
  if (visible)
    ReportMusicShown();
  is_visible_->SetValue(visible);
}

void CallBgmViewModelImpl::OnVideoStateChanged(
    const base::variant::Variant* params) {
  CHECK_ON_LOOPER(checker_, "OnVideoStateChanged");
  const bool on =
      params && params->GetInteger("state", 0) == bgm_detail::kVideoStateOn;
  is_video_on_->SetValue(on);
}

void CallBgmViewModelImpl::SetBgmEnable(bool enable) const {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return;
  bgm_detail::Variant args(base::variant::kVariantTypeMap);
  args.Set("enable", bgm_detail::Variant(enable));
  legacy->Call(bgm_detail::LegacyCall::Sync::kUpdateBgmConfig, &args, nullptr);
}

int64_t CallBgmViewModelImpl::BgmEnableState() const {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return 0;
  // A failed call leaves the answer null, which reads as 0.
  bgm_detail::Variant answer;
  legacy->Call(bgm_detail::LegacyCall::Sync::kGetBgmEnableState, nullptr,
               &answer);
  return answer.AsInteger();
}

void CallBgmViewModelImpl::RefreshBgmEnableState() {
  is_music_on_->SetValue(BgmEnableState() == bgm_detail::kBgmOn);
}

void CallBgmViewModelImpl::RefreshVideoOnState() {
  bool on = false;
  if (kevda::BaseModel* legacy = LegacyCallModel()) {
    bgm_detail::Variant answer;
    legacy->Call(bgm_detail::LegacyCall::Sync::kGetVideoOn, nullptr, &answer);
    on = answer.GetBoolean("video_on", false);
  }
  is_video_on_->SetValue(on);
}

void CallBgmViewModelImpl::ReportMusicClick(bool on) const {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  // The voice goes under "MV71" in this report, unlike the page's others.
  call_vm_detail::ReportCallEvent(
      *call, bgm_detail::kMusicClickEvent,
      {
          {"MV58", call_vm_detail::Flag(on)},
          {"MV59", call_vm_detail::Flag(info.video_on)},
          {"MV71", info.tone_id},
          {"MV86", info.front_camera ? "front" : "rear"},
      });
}

void CallBgmViewModelImpl::ReportMusicShown() const {
  call_vm_detail::ReportCallEvent(bgm_detail::kMusicShownEvent,
                                  {{"MV52", "music"}, {"MV58", "1"}});
}

}  // namespace tv::Call
