#include "quenmark/models/call/call_tone_selector_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

namespace tv::Call {
// Named: the library builds several files into one unit.
namespace call_tone_selector_vm {

using TonesStub = Tones::TonesBizModelStub;

constexpr char kSelectToneEvent[] =
    "OnPageClick#VoiceCallPage#main_mod#select_tone";
constexpr char kVoiceSettingEvent[] =
    "OnPageClick#AllAgentPage#setting_mod#voice";

// The tone in use as the tones model tells it (its id and source); empty
// without an answer.
Tones::TTSConfig SelectedTone(const Tones::TonesBizModelProxy& tones) {
  auto answer = tones.GetSelectTone({});
  return answer ? std::move(answer->tts_config) : Tones::TTSConfig();
}

// The call's tones, in the model's order.
std::vector<Tones::OnCallTone> OnCallTones(
    const Tones::TonesBizModelProxy& tones) {
  auto answer = tones.GetOnCallTones({});
  return answer ? std::move(answer->tones) : std::vector<Tones::OnCallTone>();
}

// A tone is its id and its source together.
bool IsTone(const Tones::OnCallTone& tone, const Tones::TTSConfig& selected) {
  return tone.tone_id == selected.tone_id && tone.source == selected.source;
}

CurrentTone CurrentToneOf(const Tones::OnCallTone& tone) {
  CurrentTone current;
  current.tone_id = tone.tone_id;
  current.tone_name = tone.tone_name;
  current.sample = tone.sample;
  current.source = tone.source;
  current.order = tone.order;
  current.tag = tone.tag;
  current.on_call_ui_type = tone.on_call_ui_type;
  current.speed = tone.speed;
  current.call_tag = tone.call_tag;
  current.update_on_select = tone.update_on_select;
  return current;
}

void MuteAudioStream(bool mute) {
  if (std::optional<AudioBizModelProxy> audio = AudioBizModelProxy::Create()) {
    AudioBizModelStub::MuteAudioStreamArgs args;
    args.mute = mute;
    audio->MuteAudioStream(std::move(args));
  }
}

void MuteAudioInStream(bool mute) {
  if (std::optional<AudioBizModelProxy> audio = AudioBizModelProxy::Create()) {
    AudioBizModelStub::MuteAudioInStreamArgs args;
    args.mute = mute;
    audio->MuteAudioInStream(std::move(args));
  }
}

}  // namespace call_tone_selector_vm

namespace tone_selector_detail = call_tone_selector_vm;

CallToneSelectorViewModelImpl::CallToneSelectorViewModelImpl() = default;

CallToneSelectorViewModelImpl::~CallToneSelectorViewModelImpl() = default;

int64_t CallToneSelectorViewModelImpl::NowMs() const {
  return util::time::GetTimestampMsec();
}

void CallToneSelectorViewModelImpl::OnCreate() {
  CallToneSelectorViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (tones) {
    // The tones model keeps the flag for the tone name control's arrow.
    tone_selector_detail::TonesStub::SetCallTonesSelectorExpandArgs expand;
    expand.expand = true;
    tones->SetCallTonesSelectorExpand(std::move(expand));
    // Both subscriptions end with the view model's scope.
    kevda::AsyncScope& scope = view_model_scope();
    tones->SubscribeOnTonesInfoChangedEvent(
        scope,
        call_vm_detail::WhileAlive(
            *this, [](CallToneSelectorViewModelImpl& vm,
                      const tone_selector_detail::TonesStub::
                          OnTonesInfoChangedEvent&) { vm.UpdateToneList(); }));
    tones->SubscribeOnSelectToneChangedEvent(
        scope,
        call_vm_detail::WhileAlive(
            *this, [](CallToneSelectorViewModelImpl& vm,
                      const tone_selector_detail::TonesStub::
                          OnSelectToneChangedEvent&) { vm.UpdateToneList(); }));
  }
  UpdateToneList();
}

void CallToneSelectorViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  CallToneSelectorViewModelStub::OnDispose();
  ReportVoiceSettingClick();
  if (std::optional<Tones::TonesBizModelProxy> tones =
          Tones::TonesBizModelProxy::Create()) {
    tone_selector_detail::TonesStub::SetCallTonesSelectorExpandArgs expand;
    expand.expand = false;
    tones->SetCallTonesSelectorExpand(std::move(expand));
  }
  // A page that let the list go without closing it still gets its sound.
  HandleDispose(DisposeArgs());
}

void CallToneSelectorViewModelImpl::UpdateSelectedToneInfo() {
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  if (!tones)
    return;
  const Tones::TTSConfig selected = tone_selector_detail::SelectedTone(*tones);
  // Every match is published in turn: of two equal entries the later stays.
  for (const Tones::OnCallTone& tone :
       tone_selector_detail::OnCallTones(*tones)) {
    if (!tone_selector_detail::IsTone(tone, selected))
      continue;
    KLOG(6) << "current tone id is ->" << tone.tone_id;
    current_tone_->SetValue(tone_selector_detail::CurrentToneOf(tone));
  }
}

void CallToneSelectorViewModelImpl::UpdateToneList() {
  CHECK_ON_LOOPER(checker_, "UpdateToneList");
  UpdateSelectedToneInfo();
  std::optional<Tones::TonesBizModelProxy> tones =
      Tones::TonesBizModelProxy::Create();
  ToneList list;
  if (tones) {
    const Tones::TTSConfig selected =
        tone_selector_detail::SelectedTone(*tones);
    const std::vector<Tones::OnCallTone> call_tones =
        tone_selector_detail::OnCallTones(*tones);
    for (size_t i = 0; i < call_tones.size(); ++i) {
      const Tones::OnCallTone& tone = call_tones[i];
      ToneInfo row;
      row.tone_id = tone.tone_id;
      row.tone_name = tone.tone_name;
      row.sample_url = tone.sample;
      row.source = tone.source;
      row.is_checked = tone_selector_detail::IsTone(tone, selected);
      row.show_animation = row.is_checked && !initial_show_;
      row.show_separator_line = i + 1 < call_tones.size();
      row.update_on_select = tone.update_on_select;
      list.tone_list.push_back(std::move(row));
    }
  }
  // Also when empty: the page then shows no rows.
  tone_list_->SetValue(std::move(list));
}

void CallToneSelectorViewModelImpl::HandleSelectTone(SelectToneArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSelectTone");
  initial_show_ = false;
  bool audio_on = false;
  if (std::optional<AudioBizModelProxy> audio = AudioBizModelProxy::Create()) {
    if (auto answer = audio->GetAudioOnStatus({}))
      audio_on = answer->audio_on;
  }
  KLOG(6) << call_vm_detail::Flag(audio_on);
  tone_selector_detail::MuteAudioStream(true);
  // Stored on the next turn, and the list refreshed then; a page that let
  // the view model go meanwhile stores nothing.
  if (std::shared_ptr<base::threading::Looper> main =
          base::threading::LooperThread::MainLooper()) {
    main->PostTask(
        FROM_HERE,
        call_vm_detail::WhileAlive(
            *this, [key = args.tone_key](CallToneSelectorViewModelImpl& vm) {
              CHECK_ON_LOOPER(vm.checker_, "SelectTone task");
              if (std::optional<Tones::TonesBizModelProxy> tones =
                      Tones::TonesBizModelProxy::Create()) {
                tone_selector_detail::TonesStub::SetUserSelectToneArgs select;
                select.tts_config.tone_id = key.tone_id;
                select.tts_config.source = key.source;
                tones->SetUserSelectTone(std::move(select));
              }
              vm.UpdateToneList();
            }));
  }
  tone_selector_detail::MuteAudioInStream(true);
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create())
    call->PauseAudioPlay({});
  ReportSelectToneClick(args.tone_key.tone_id);
}

void CallToneSelectorViewModelImpl::HandleDispose(DisposeArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleDispose");
  // The task needs nothing of the view model: it runs after a disposal too.
  if (std::shared_ptr<base::threading::Looper> main =
          base::threading::LooperThread::MainLooper()) {
    main->PostTask(FROM_HERE,
                   [] { tone_selector_detail::MuteAudioStream(false); });
  }
  tone_selector_detail::MuteAudioInStream(false);
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create())
    call->ResumeAudioPlay({});
}

void CallToneSelectorViewModelImpl::ReportSelectToneClick(
    const std::string& tone_id) {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  if (info.agent_id != kReportedAgentId)
    return;
  call_vm_detail::ReportProperties properties =
      call_vm_detail::TimedCallProperties(info, NowMs());
  properties["MV59"] = info.video_on ? "92" : "91";
  properties["MV70"] = tone_id.empty() ? info.tone_id : tone_id;
  call_vm_detail::ReportCallEvent(*call, tone_selector_detail::kSelectToneEvent,
                                  std::move(properties));
}

void CallToneSelectorViewModelImpl::ReportVoiceSettingClick() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = call_vm_detail::CurrentCallCommonInfo(*call);
  call_vm_detail::ReportCallEvent(
      *call, tone_selector_detail::kVoiceSettingEvent,
      {{"MV50", "VoiceCallPage"},
       {"MV51", "setting_mod"},
       {"MV58", util::crypto::Encode64(current_tone_->value().tone_name)},
       {"MV60", std::to_string(info.report_data.enter_type)}});
}

}  // namespace tv::Call
