#include "quenmark/models/call/call_tone_name_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/util/report_util.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the library builds several files into one unit.
namespace call_tone_name_vm {

using LegacyCall = biz_methods::Call;
using TonesStub = Tones::TonesBizModelStub;

constexpr char kToneSettingsClickEvent[] =
    "OnPageClick#VoiceCallPage#main_mod#tone_settings";
constexpr char kVoiceGuideEvent[] = "OnPageMod#AllAgentPage#main_mod#null";

// The legacy model's video state of a running camera, and its call status
// of a connected call.
constexpr int32_t kVideoStateOn = 2;
constexpr int64_t kCallStatusConnected = 2;

ToneItem ToneItemOf(const Tones::OnCallTone& tone) {
  ToneItem item;
  item.order = tone.order;
  item.tone_id = tone.tone_id;
  item.tone_name = tone.tone_name;
  item.tag = tone.tag;
  item.on_call_ui_type = tone.on_call_ui_type;
  item.source = tone.source;
  item.speed = static_cast<float>(tone.speed);
  item.call_tag = tone.call_tag;
  item.sample = tone.sample;
  item.update_on_select = tone.update_on_select;
  return item;
}

GuideWords GuideWordsOf(const Tones::GrayGuideWords& words) {
  GuideWords guide;
  guide.index_page_words = words.index_page_words;
  guide.on_call_words = words.on_call_words;
  for (const Tones::ReplaceRule& rule : words.replace_rules) {
    ReplaceRule copy;
    copy.text = rule.text;
    copy.color = rule.color;
    copy.dark_color = rule.dark_color;
    guide.replace_rules.push_back(std::move(copy));
  }
  guide.red_dot = words.red_dot;
  guide.tone_ids = words.tone_ids;
  return guide;
}

}  // namespace call_tone_name_vm

namespace tone_name_detail = call_tone_name_vm;

CallToneNameViewModelImpl::CallToneNameViewModelImpl() = default;

CallToneNameViewModelImpl::~CallToneNameViewModelImpl() = default;

int64_t CallToneNameViewModelImpl::NowMs() const {
  return util::time::GetTimestampMsec();
}

void CallToneNameViewModelImpl::OnCreate() {
  CallToneNameViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  KLOG(6) << "tone name vm create";
  // Every subscription ends with the view model's scope.
  kevda::AsyncScope& scope = view_model_scope();
  using Stub = tone_name_detail::TonesStub;
  if (std::optional<Tones::TonesBizModelProxy> tones =
          Tones::TonesBizModelProxy::Create()) {
    tones->SubscribeOnTonesInfoChangedEvent(
        scope, call_vm_detail::WhileAlive(
                   *this, [](CallToneNameViewModelImpl& vm,
                             const Stub::OnTonesInfoChangedEvent&) {
                     vm.RefreshTonesData();
                   }));
    tones->SubscribeOnCallTonesSelectorExpandStateChangedEvent(
        scope,
        call_vm_detail::WhileAlive(
            *this, [](CallToneNameViewModelImpl& vm,
                      const Stub::OnCallTonesSelectorExpandStateChangedEvent&) {
              vm.RefreshSelectorExpand();
            }));
    tones->SubscribeOnSelectToneChangedEvent(
        scope, call_vm_detail::WhileAlive(
                   *this, [](CallToneNameViewModelImpl& vm,
                             const Stub::OnSelectToneChangedEvent&) {
                     vm.RefreshTonesData();
                   }));
    tones->SubscribeOnSelectToneResponseEvent(
        scope, call_vm_detail::WhileAlive(
                   *this, [](CallToneNameViewModelImpl&,
                             const Stub::OnSelectToneResponseEvent& event) {
                     if (!event.success)
                       call_vm_detail::ShowCallToast(kToastToneRefused);
                   }));
    tones->SubscribeOnPbConnnectedEvent(
        scope, call_vm_detail::WhileAlive(
                   *this, [](CallToneNameViewModelImpl& vm,
                             const Stub::OnPbConnnectedEvent& event) {
                     if (event.connected)
                       vm.OnPbConnected();
                   }));
  }
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    call->SubscribeOnCallConfigChangedEvent(
        scope,
        call_vm_detail::WhileAlive(
            *this, [](CallToneNameViewModelImpl& vm,
                      const CallBizModelStub::OnCallConfigChangedEvent&) {
              vm.RefreshTonesData();
            }));
  }
  CallModelSubscription legacy(scope, CallModelSubscriberKey(this));
  legacy.On(tone_name_detail::LegacyCall::Event::kVideoStateChanged,
            call_vm_detail::WhileAlive(
                *this, &CallToneNameViewModelImpl::OnVideoState));
  legacy.On(tone_name_detail::LegacyCall::Event::kCallStatusChanged,
            call_vm_detail::WhileAlive(
                *this, &CallToneNameViewModelImpl::OnCallStatus));
  RefreshTonesData();
  RefreshSelectorExpand();
  ReportToneSettingsExposure();
  call_vm_detail::FollowTonesUiStyle(scope, ui_style_);
}

void CallToneNameViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  CallToneNameViewModelStub::OnDispose();
  KLOG(6) << "tone name vm dispose";
}

void CallToneNameViewModelImpl::HandleSetAgentID(SetAgentIDArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSetAgentID");
  KLOG(6) << "handle set agent id -> " << args.agent_id;
  agent_id_ = std::move(args.agent_id);
  RequestTonesData(agent_id_);
}

void CallToneNameViewModelImpl::HandleClick(ClickArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleClick");
  KLOG(6) << "handle click self.";
  ReportToneSettingsClick();
}

void CallToneNameViewModelImpl::HandleShowVoiceGuideReport(
    ShowVoiceGuideReportArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleShowVoiceGuideReport");
  call_vm_detail::ReportCallEvent(tone_name_detail::kVoiceGuideEvent,
                                  {{"MV51", "tips"}});
}

void CallToneNameViewModelImpl::RequestTonesData(const std::string& agent_id) {
  if (agent_id.empty()) {
    KLOG(1) << "agent_id is empty.";
    return;
  }
  KLOG(6) << "request tones data, agent_id is " << agent_id;
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return;
  tone_name_detail::TonesStub::RequestTonesInfoArgs args;
  args.agent_id = agent_id;
  // The job ends with the view model's scope; the refresh reads the model
  // again rather than the answer's copy.
  auto job = tones->RequestTonesInfo(view_model_scope(), std::move(args));
  if (!job)
    return;
  job->OnResult(call_vm_detail::WhileAlive(
      *this,
      [](CallToneNameViewModelImpl& vm,
         const tone_name_detail::TonesStub::RequestTonesInfoResult& result) {
        KLOG(6) << "request tones complete, success ->"
                << call_vm_detail::Flag(result.result.success);
        if (result.result.success)
          vm.RefreshTonesData();
      }));
}

void CallToneNameViewModelImpl::OnPbConnected() {
  KLOG(6) << "request tones data by pb connected event";
  RetryReuqest();
}

void CallToneNameViewModelImpl::RetryReuqest() {
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return;
  auto answer = tones->GetOnCallTones({});
  if (answer && !answer->tones.empty())
    return;
  // Counted per empty list, whether or not a request can go out.
  if (retry_count_++ >= kMaxRetries)
    return;
  KLOG(6) << "try to get tones info.";
  RequestTonesData(agent_id_);
}

void CallToneNameViewModelImpl::RefreshTonesData() {
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return;
  auto all = tones->GetAllTones({});
  const Tones::TonesInfo info =
      all ? std::move(all->tones_info) : Tones::TonesInfo();
  OnCallTonesData data;
  data.guide_words = tone_name_detail::GuideWordsOf(info.gray_guide_words);
  for (const Tones::OnCallTone& tone : info.on_call_tones)
    data.tones.push_back(tone_name_detail::ToneItemOf(tone));
  on_call_tones_data_->SetValue(std::move(data));

  auto answer = tones->GetSelectTone({});
  const Tones::TTSConfig selected =
      answer ? std::move(answer->tts_config) : Tones::TTSConfig();
  // The first entry of the tone in use names it; none keeps the last name.
  for (const Tones::OnCallTone& tone : info.on_call_tones) {
    if (tone.tone_id != selected.tone_id || tone.source != selected.source)
      continue;
    UiData ui;
    ui.theme_type = 0;
    ui.tone_name = tone.tone_name;
    ui.tone_id = tone.tone_id;
    ui.source = tone.source;
    ui.on_call_ui_type = 0;
    ui_data_->SetValue(std::move(ui));
    break;
  }
  is_visible_->SetValue(!info.on_call_tones.empty());
}

void CallToneNameViewModelImpl::RefreshSelectorExpand() {
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return;
  auto answer = tones->GetCallTonesSelectorExpand({});
  is_arrow_points_up_->SetValue(answer && answer->expand);
}

void CallToneNameViewModelImpl::OnVideoState(
    const base::variant::Variant* payload) {
  const auto state =
      static_cast<int32_t>(payload ? payload->GetInteger("state", 0) : 0);
  is_video_on_->SetValue(state == tone_name_detail::kVideoStateOn);
}

void CallToneNameViewModelImpl::OnCallStatus(
    const base::variant::Variant* payload) {
  const int64_t status = payload ? payload->GetInteger("status", 0) : 0;
  // Raised once the call is connected, and never lowered: the page decides
  // whether and how often it shows the guide.
  if (status == tone_name_detail::kCallStatusConnected)
    guide_if_needed_->SetValue(true);
}

void CallToneNameViewModelImpl::ReportToneSettingsExposure() {
  kevda::utils::ReportBusinessEvent("OnPageMod", {{"MV50", "VoiceCallPage"},
                                                  {"MV51", "main_mod"},
                                                  {"MV52", "tone_settings"}});
}

void CallToneNameViewModelImpl::ReportToneSettingsClick() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportProperties properties =
      call_vm_detail::TimedCallProperties(info, NowMs());
  properties["MV59"] = info.video_on ? "92" : "91";
  call_vm_detail::ReportCallEvent(
      *call, tone_name_detail::kToneSettingsClickEvent, std::move(properties));
}

}  // namespace tv::Call
