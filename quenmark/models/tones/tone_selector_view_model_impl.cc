#include "quenmark/models/tones/tone_selector_view_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/agent/agent_type_models.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/models/call/call_view_models_detail.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/user_tones.h"
#include "util/networkinfo/network_info.h"

namespace tv::Tones {
// Named: the library builds several files into one unit.
namespace tone_selector_vm {

using NetworkDetect = biz_methods::NetworkDetect;
namespace call_vm_detail = ::tv::Call::call_vm_detail;

kevda::BaseModel* NetworkDetectModel() {
  return BizModelOf(NetworkDetect::kName);
}

uint64_t SubscriberKey(const void* owner) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
}

// The main agent, read under the holder's lock; empty without a holder.
std::string MainAgentId() {
  UserTones* user_tones = UserTones::GetInstance();
  return user_tones ? user_tones->agent_id() : std::string();
}

// The voice the user chose, read under the holder's lock.
UserTones::Tone ChosenTone() {
  UserTones* user_tones = UserTones::GetInstance();
  return user_tones ? user_tones->GetTone() : UserTones::Tone();
}

void ChooseTone(const std::string& tone_id, int32_t source) {
  if (UserTones* user_tones = UserTones::GetInstance())
    user_tones->SetTone(tone_id, source);
}

template <typename T>
bool IsTone(const T& tone, const UserTones::Tone& chosen) {
  return tone.tone_id == chosen.tone_id && tone.source == chosen.source;
}

std::vector<TTSTone> GeneralTones(const TonesBizModelProxy& tones) {
  auto answer = tones.GetTtsTones({});
  return answer ? std::move(answer->tones) : std::vector<TTSTone>();
}

std::vector<UserTTSTone> UserVoices(const TonesBizModelProxy& tones) {
  auto answer = tones.GetUserTtsTones({});
  return answer ? std::move(answer->tones) : std::vector<UserTTSTone>();
}

template <typename T>
ToneInfo RowOf(const T& tone, const UserTones::Tone& chosen) {
  ToneInfo row;
  row.tone_id = tone.tone_id;
  row.tone_name = tone.tone_name;
  row.sample_url = tone.sample;
  row.source = tone.source;
  row.is_checked = IsTone(tone, chosen);
  // Never animated, and every row separated, the last one too.
  row.show_animation = false;
  row.show_separator_line = true;
  return row;
}

}  // namespace tone_selector_vm

namespace selector_detail = tone_selector_vm;

ToneSelectorViewModelImpl::ToneSelectorViewModelImpl() = default;

ToneSelectorViewModelImpl::~ToneSelectorViewModelImpl() = default;

void ToneSelectorViewModelImpl::OnCreate() {
  ToneSelectorViewModelStub::OnCreate();
  CHECK_ON_LOOPER(checker_, "OnCreate");
  // Every subscription and request ends with the view model's scope.
  kevda::AsyncScope& scope = view_model_scope();
  std::optional<TonesBizModelProxy> tones = TonesBizModelProxy::Create();
  if (tones) {
    tones->SubscribeOnTonesInfoChangedEvent(
        scope,
        selector_detail::call_vm_detail::WhileAlive(
            *this, [](ToneSelectorViewModelImpl& vm,
                      const TonesBizModelStub::OnTonesInfoChangedEvent&) {
              KLOG(6) << "SubscribeOnTonesInfoChangedEvent";
              vm.UpdateToneList();
            }));
  }
  RequestUserAgentDetail();
  RequestTonesInfo();
  UpdateToneList();
  if (kevda::BaseModel* network = selector_detail::NetworkDetectModel()) {
    const uint64_t key = selector_detail::SubscriberKey(this);
    // The model keeps its subscribers until told otherwise: the key goes
    // when the scope ends, before the view model is freed.
    scope.MakeSubscription()->SetEndAction([key](kevda::Subscription&) {
      if (kevda::BaseModel* model = selector_detail::NetworkDetectModel())
        model->UnsubscribeAll(key);
    });
    network->SubscribeWithLocation(
        selector_detail::NetworkDetect::Event::kNetworkChanged, key,
        selector_detail::call_vm_detail::WhileAlive(
            *this,
            [](ToneSelectorViewModelImpl& vm, const base::variant::Variant*) {
              vm.OnNetworkConnectivityChanged();
            }),
        FROM_HERE);
  }
  if (tones) {
    tones->SubscribeOnPbConnnectedEvent(
        scope, selector_detail::call_vm_detail::WhileAlive(
                   *this, [](ToneSelectorViewModelImpl& vm,
                             const TonesBizModelStub::OnPbConnnectedEvent& e) {
                     vm.OnPbConnected(e.connected);
                   }));
  }
}

void ToneSelectorViewModelImpl::HandleSelectTone(SelectToneArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSelectTone");
  const ToneKey& key = args.tone_key;
  KLOG(6) << "tone_id = " << key.tone_id << ", source = " << key.source;
  std::optional<TonesBizModelProxy> tones = TonesBizModelProxy::Create();
  if (!tones)
    return;
  TonesBizModelStub::UpdateTtsConfigArgs update;
  // Sent as it stands, also while the main agent is not known yet.
  update.agent_id = selector_detail::MainAgentId();
  update.top = 0;
  update.tone_id = key.tone_id;
  update.source = key.source;
  if (auto job =
          tones->UpdateTtsConfig(view_model_scope(), std::move(update))) {
    job->OnResult(selector_detail::call_vm_detail::WhileAlive(
        *this, [](ToneSelectorViewModelImpl& vm,
                  const TonesBizModelStub::UpdateTtsConfigResult& result) {
          // A refused pick refreshes nothing: the choice stored below stays
          // shown as it is.
          if (!result.result.success)
            return;
          KLOG(6) << "UpdateTtsConfig OnResult";
          vm.UpdateToneList();
        }));
  }
  // Checked at once; the answer refreshes the rows again.
  selector_detail::ChooseTone(key.tone_id, key.source);
  UpdateToneList();
}

void ToneSelectorViewModelImpl::HandleDispose(DisposeArgs&&) {}

void ToneSelectorViewModelImpl::RequestTonesInfo() {
  KLOG(6) << "enter";
  const std::string agent_id = selector_detail::MainAgentId();
  if (agent_id.empty()) {
    KLOG(3) << "main_agent_id = " << agent_id;
    return;
  }
  std::optional<TonesBizModelProxy> tones = TonesBizModelProxy::Create();
  if (!tones)
    return;
  KLOG(6) << "RequestTonesInfo";
  TonesBizModelStub::RequestTonesInfoArgs args;
  args.agent_id = agent_id;
  // The answer comes back as the model's tones event.
  tones->RequestTonesInfo(view_model_scope(), std::move(args));
}

void ToneSelectorViewModelImpl::RequestUserAgentDetail() {
  KLOG(6) << "enter";
  const std::string agent_id = selector_detail::MainAgentId();
  if (agent_id.empty()) {
    KLOG(3) << "main_agent_id = " << agent_id;
    return;
  }
  std::optional<Agent::AgentDetailBizModelProxy> detail =
      Agent::AgentDetailBizModelProxy::Create();
  if (!detail)
    return;
  KLOG(6) << "RequestUserAgentDetail";
  Agent::AgentDetailBizModelStub::FetchUserAgentDetailArgs args;
  args.agent_id = agent_id;
  auto job = detail->FetchUserAgentDetail(view_model_scope(), std::move(args));
  if (!job)
    return;
  job->OnResult(selector_detail::call_vm_detail::WhileAlive(
      *this,
      [](ToneSelectorViewModelImpl& vm,
         const Agent::AgentDetailBizModelStub::FetchUserAgentDetailResult&
             result) {
        if (!result.result.success) {
          KLOG(3) << "fetch user agent detail result failed";
          return;
        }
        const Agent::TTSConfig& tone = result.agent_info.tts_config;
        KLOG(6) << "tone_id = " << tone.tone_id << ", source = " << tone.source;
        // A detail without a usable voice leaves the choice as it is.
        if (tone.tone_id.empty() || tone.source < 0 ||
            !TonesBizModelProxy::Create())
          return;
        selector_detail::ChooseTone(tone.tone_id, tone.source);
        vm.UpdateToneList();
      }));
}

void ToneSelectorViewModelImpl::UpdateSelectedToneInfo() {
  KLOG(6) << "enter";
  const UserTones::Tone chosen = selector_detail::ChosenTone();
  std::optional<TonesBizModelProxy> tones = TonesBizModelProxy::Create();
  if (tones) {
    // The first match wins, the general voices before the user's.
    for (const TTSTone& tone : selector_detail::GeneralTones(*tones)) {
      if (!selector_detail::IsTone(tone, chosen))
        continue;
      CurrentTone current;
      current.tone_id = tone.tone_id;
      current.source = tone.source;
      current.tone_name = tone.tone_name;
      current.sample = tone.sample;
      current.order = tone.order;
      current.tag = tone.tag;
      current.on_call_ui_type = tone.on_call_ui_type;
      current.speed = tone.speed;
      current.update_on_select = true;
      KLOG(6) << "current tone id is ->" << current.tone_id;
      current_tone_->SetValue(std::move(current));
      return;
    }
    for (const UserTTSTone& tone : selector_detail::UserVoices(*tones)) {
      if (!selector_detail::IsTone(tone, chosen))
        continue;
      CurrentTone current;
      current.tone_id = tone.tone_id;
      current.source = tone.source;
      current.tone_name = tone.tone_name;
      current.sample = tone.sample;
      current.update_on_select = true;
      KLOG(6) << "current tone id is ->" << current.tone_id;
      current_tone_->SetValue(std::move(current));
      return;
    }
  }
  KLOG(3) << "not find current_tone in tones list";
}

void ToneSelectorViewModelImpl::UpdateToneList() {
  CHECK_ON_LOOPER(checker_, "UpdateToneList");
  UpdateSelectedToneInfo();
  const UserTones::Tone chosen = selector_detail::ChosenTone();
  ToneList list;
  if (std::optional<TonesBizModelProxy> tones = TonesBizModelProxy::Create()) {
    for (const UserTTSTone& tone : selector_detail::UserVoices(*tones))
      list.tone_list.push_back(selector_detail::RowOf(tone, chosen));
    for (const TTSTone& tone : selector_detail::GeneralTones(*tones))
      list.tone_list.push_back(selector_detail::RowOf(tone, chosen));
  }
  KLOG(6) << "tone_list size = " << list.tone_list.size();
  tone_list_->SetValue(std::move(list));
}

void ToneSelectorViewModelImpl::OnNetworkConnectivityChanged() {
  CHECK_ON_LOOPER(checker_, "OnNetworkConnectivityChanged");
  if (util::networkinfo::GetActiveNetworkInfo()->GetNetworkType() ==
      util::networkinfo::kNetworkTypeNone) {
    return;
  }
  if (tones_retry_count_++ >= kMaxRetries)
    return;
  KLOG(6) << "OnNetworkConnectivityChanged";
  if (tone_list_->value().tone_list.empty())
    RequestTonesInfo();
  if (current_tone_->value().tone_id.empty())
    RequestUserAgentDetail();
}

void ToneSelectorViewModelImpl::OnPbConnected(bool connected) {
  CHECK_ON_LOOPER(checker_, "OnPbConnected");
  // A filled list uses up no attempt.
  if (!connected || !tone_list_->value().tone_list.empty())
    return;
  if (tones_retry_count_++ >= kMaxRetries)
    return;
  KLOG(6) << "try to get tones info.";
  RequestTonesInfo();
}

}  // namespace tv::Tones
