#include "quenmark/models/tones/tones_biz_model_impl.h"

#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/media_service.h"
#include "quenmark/generated/call/call_type_models.h"

#define TONES_LOG(level) KLOG(level) << "[tones bizmodel] "

namespace tv::Tones {
// Named: the unity build puts several sources into one unit.
namespace tones_biz_model_impl_detail {

using CallProxy = Call::CallBizModelProxy;

const char* Flag(bool value) {
  return value ? "1" : "0";
}

kevda::TonesController* TonesControllerOrNull() {
  kevda::MediaService* media = kevda::QueryMediaService();
  return media ? media->GetTonesController() : nullptr;
}

RequestResult ResultOf(const kevda::ResponseCommonInfo& reply) {
  RequestResult result;
  result.success = reply.success;
  result.status_code = reply.status_code;
  result.code = reply.biz_code;
  result.msg = reply.msg;
  return result;
}

RequestResult NoControllerResult() {
  RequestResult result;
  result.success = false;
  result.status_code = TonesBizModelImpl::kNoControllerCode;
  result.code = TonesBizModelImpl::kNoControllerCode;
  result.msg = TonesBizModelImpl::kNoControllerMessage;
  return result;
}

// The agent of the call under way, from the typed "kCall"; empty without
// that model or a call.
std::string CurrentAgentId(const std::optional<CallProxy>& call) {
  if (!call)
    return "";
  std::unique_ptr<Call::CallBizModelStub::GetCurrentCallCommonInfoResult> info =
      call->GetCurrentCallCommonInfo({});
  return info ? info->info.agent_id : "";
}

GrayGuideWords GuideWordsOf(const kevda::GrayGuideWords& words) {
  GrayGuideWords out;
  out.index_page_words = words.index_page_words;
  out.on_call_words = words.on_call_words;
  for (const std::shared_ptr<kevda::ReplaceRule>& rule : words.replace_rules) {
    if (!rule)
      continue;
    ReplaceRule& copy = out.replace_rules.emplace_back();
    copy.text = rule->text;
    copy.color = rule->color;
    copy.dark_color = rule->dark_color;
  }
  out.red_dot = words.red_dot;
  out.tone_ids = words.tone_ids;
  return out;
}

OnCallTone OnCallToneOf(const kevda::OnCallTone& tone) {
  OnCallTone out;
  out.order = tone.order;
  out.tone_id = tone.tone_id;
  out.tone_name = tone.tone_name;
  out.tag = tone.tag;
  out.on_call_ui_type = tone.on_call_ui_type;
  out.source = tone.source;
  out.speed = tone.speed;
  out.call_tag = tone.call_tag;
  out.sample = tone.sample;
  out.update_on_select = tone.update_on_select;
  return out;
}

TTSTone TtsToneOf(const kevda::TTSTone& tone) {
  TTSTone out;
  out.order = tone.order;
  out.tone_id = tone.tone_id;
  out.tone_name = tone.tone_name;
  out.tag = tone.tag;
  out.on_call_ui_type = tone.on_call_ui_type;
  out.source = tone.source;
  out.speed = tone.speed;
  out.gender = tone.gender;
  out.call_type = tone.call_type;
  out.sample = tone.sample;
  return out;
}

UserTTSTone UserToneOf(const kevda::UserTTSConfig& tone) {
  UserTTSTone out;
  out.id = tone.id;
  out.autoplay = tone.autoplay;
  out.tone_id = tone.tone_id;
  out.source = tone.source;
  out.tone_name = tone.tone_name;
  out.input_text = tone.input_text;
  out.status = tone.status;
  out.sample = tone.sample;
  out.call_type = tone.call_type;
  return out;
}

TTSConfig AgentToneOf(const kevda::TTSConfig& tone) {
  TTSConfig out;
  out.autoplay = tone.autoplay;
  out.tone_id = tone.tone_id;
  out.source = tone.source;
  out.tone_name = tone.tone_name;
  return out;
}

template <typename Out, typename In, typename Convert>
std::vector<Out> ListOf(const std::vector<std::shared_ptr<In>>& list,
                        Convert convert) {
  std::vector<Out> out;
  out.reserve(list.size());
  for (const std::shared_ptr<In>& entry : list) {
    if (entry)
      out.push_back(convert(*entry));
  }
  return out;
}

template <typename T>
const T* FirstWithToneId(const std::vector<T>& list,
                         const std::string& tone_id) {
  for (const T& entry : list) {
    if (entry.tone_id == tone_id)
      return &entry;
  }
  return nullptr;
}

template <typename T>
TTSConfig KeyOf(const T& tone) {
  TTSConfig key;
  key.tone_id = tone.tone_id;
  key.source = tone.source;
  return key;
}

// The voice in effect for a call whose agent is configured with
// `remote_tone_id`: the first rule that applies decides; none gives the
// empty voice. Only `tone_id` and `source` are set.
TTSConfig CandidateTone(const std::string& remote_tone_id,
                        bool call_config_received,
                        const TTSConfig& user_selected_tone,
                        const std::optional<TonesInfo>& cache) {
  if (remote_tone_id.empty() || !call_config_received) {
    TONES_LOG(6) << "remote tone id is empty.";
    return {};
  }
  if (!user_selected_tone.tone_id.empty()) {
    TONES_LOG(6) << "[current_tone] find user select tone_id ->"
                 << user_selected_tone.tone_id;
    return KeyOf(user_selected_tone);
  }
  if (!cache) {
    TONES_LOG(6) << "[current_tone] no cache, find empty.";
    return {};
  }
  if (const OnCallTone* tone =
          FirstWithToneId(cache->on_call_tones, remote_tone_id)) {
    TONES_LOG(6) << "[current_tone] find on_call_tone found by tone_id. "
                    "tone_id->"
                 << tone->tone_id;
    return KeyOf(*tone);
  }
  // The configured voice is not offered in calls: one of its call category
  // is.
  std::string call_type;
  if (const TTSTone* tone = FirstWithToneId(cache->tts_tones, remote_tone_id)) {
    call_type = tone->call_type;
    TONES_LOG(6) << "[current_tone] find call type " << call_type
                 << " in tts_tones.";
  }
  if (call_type.empty()) {
    if (const UserTTSTone* tone =
            FirstWithToneId(cache->user_tts_tones, remote_tone_id)) {
      call_type = tone->call_type;
      TONES_LOG(6) << "[current_tone] find call type " << call_type
                   << " in user_tts_tones.";
    }
  }
  if (!call_type.empty()) {
    for (const OnCallTone& tone : cache->on_call_tones) {
      if (tone.call_tag == call_type) {
        TONES_LOG(6) << "[current_tone] find same call_type tone -> "
                     << tone.tone_id;
        return KeyOf(tone);
      }
    }
  }
  if (cache->on_call_tones.empty())
    return {};
  const OnCallTone& first = cache->on_call_tones.front();
  TONES_LOG(6) << "[current_tone] find first tone in on_call_tones -> "
               << first.tone_id;
  return KeyOf(first);
}

}  // namespace tones_biz_model_impl_detail

namespace tones_detail = tones_biz_model_impl_detail;

TonesBizModelImpl::TonesBizModelImpl() = default;

TonesBizModelImpl::~TonesBizModelImpl() {
  // The provider may release the model without OnUnInitialize: neither the
  // typed "kCall" nor the tones controller may call into it afterwards.
  scope_.reset();
  StopBeingDelegate();
}

TonesInfo TonesBizModelImpl::InfoFromService(const kevda::TonesInfo& info) {
  TonesInfo out;
  if (info.gray_guide_words)
    out.gray_guide_words = tones_detail::GuideWordsOf(*info.gray_guide_words);
  out.on_call_tones = tones_detail::ListOf<OnCallTone>(
      info.on_call_tones, tones_detail::OnCallToneOf);
  out.tts_tones =
      tones_detail::ListOf<TTSTone>(info.tts_tones, tones_detail::TtsToneOf);
  out.user_tts_tones = tones_detail::ListOf<UserTTSTone>(
      info.user_tts_tones, tones_detail::UserToneOf);
  out.agent_tts_tones = tones_detail::ListOf<TTSConfig>(
      info.agent_tts_tones, tones_detail::AgentToneOf);
  return out;
}

void TonesBizModelImpl::OnInitialize() {
  TonesBizModelStub::OnInitialize();
  CHECK_ON_LOOPER(checker_, "OnInitialize");
  scope_ = std::make_shared<kevda::AsyncScope>();
  if (std::optional<tones_detail::CallProxy> call =
          tones_detail::CallProxy::Create()) {
    std::weak_ptr<kevda::Model> weak = weak_from_this();
    call->SubscribeOnCallDisposedEvent(
        *scope_, [weak](const Call::CallBizModelStub::OnCallDisposedEvent&) {
          if (std::shared_ptr<kevda::Model> self = weak.lock())
            static_cast<TonesBizModelImpl*>(self.get())->OnCallDisposed();
        });
    call->SubscribeOnCallConfigChangedEvent(
        *scope_,
        [weak](const Call::CallBizModelStub::OnCallConfigChangedEvent&) {
          if (std::shared_ptr<kevda::Model> self = weak.lock())
            static_cast<TonesBizModelImpl*>(self.get())->OnCallConfigChanged();
        });
  }
  if (kevda::TonesController* controller =
          tones_detail::TonesControllerOrNull()) {
    controller->AddDelegate(this);
    delegate_ = true;
  }
}

void TonesBizModelImpl::OnUnInitialize() {
  CHECK_ON_LOOPER(checker_, "OnUnInitialize");
  StopBeingDelegate();
  // The call model's events end with this model.
  scope_.reset();
  TonesBizModelStub::OnUnInitialize();
}

void TonesBizModelImpl::StopBeingDelegate() {
  if (!delegate_)
    return;
  delegate_ = false;
  // Looked up again: a controller that is gone holds no delegate any more.
  if (kevda::TonesController* controller =
          tones_detail::TonesControllerOrNull())
    controller->RemoveDelegate(this);
}

void TonesBizModelImpl::OnCallDisposed() {
  CHECK_ON_LOOPER(checker_, "OnCallDisposed");
  TONES_LOG(6) << "reset tone cache";
  // The lists and the selector stay for the next call; what was picked and
  // in effect belongs to the call that ended.
  user_selected_tone_ = TTSConfig();
  actual_selected_tone_ = TTSConfig();
  call_config_received_ = false;
  ui_style_ = static_cast<int64_t>(UIStyle::kDefault);
}

void TonesBizModelImpl::OnCallConfigChanged() {
  CHECK_ON_LOOPER(checker_, "OnCallConfigChanged");
  TONES_LOG(6) << "update actual select tone by call config event";
  call_config_received_ = true;
  UpdateActualSelectTone();
}

void TonesBizModelImpl::OnInvokeAsyncCallRequestTonesInfo(
    kevda::AsyncCall<RequestTonesInfoArgs, RequestTonesInfoResult&&> call) {
  CHECK_ON_LOOPER(checker_, "RequestTonesInfo");
  TONES_LOG(6) << "agent_id: " << call.args.agent_id;
  kevda::TonesController* controller = tones_detail::TonesControllerOrNull();
  if (!controller) {
    TONES_LOG(1) << kNoControllerMessage
                 << ", agent_id: " << call.args.agent_id;
    RequestTonesInfoResult result;
    result.result = tones_detail::NoControllerResult();
    if (call.callback)
      call.callback(std::move(result));
    return;
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  controller->RequestTonesInfo(
      call.args.agent_id, [weak, callback = std::move(call.callback)](
                              const kevda::ResponseCommonInfo& reply,
                              const kevda::TonesInfo& info) mutable {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        static_cast<TonesBizModelImpl*>(self.get())
            ->OnTonesInfoAnswer(reply, info, std::move(callback));
      });
}

void TonesBizModelImpl::OnTonesInfoAnswer(
    const kevda::ResponseCommonInfo& reply,
    const kevda::TonesInfo& info,
    std::function<void(RequestTonesInfoResult&&)> callback) {
  CHECK_ON_LOOPER(checker_, "RequestTonesInfo reply");
  TONES_LOG(6) << "RequestTonesInfo success: "
               << tones_detail::Flag(reply.success)
               << ", status_code: " << reply.status_code
               << ", code: " << reply.biz_code << ", msg: " << reply.msg;
  RequestTonesInfoResult result;
  result.result = tones_detail::ResultOf(reply);
  result.tones_info = InfoFromService(info);
  if (!reply.success) {
    // One failed request must not empty the voices the pages show: the
    // cache keeps the last good answer and nothing is announced.
    if (callback)
      callback(std::move(result));
    return;
  }
  tones_cache_ = result.tones_info;
  if (callback)
    callback(std::move(result));
  FireEvent(kEventOnTonesInfoChangedEvent,
            std::make_unique<OnTonesInfoChangedEvent>());
  UpdateActualSelectTone();
}

void TonesBizModelImpl::OnInvokeAsyncCallUpdateTtsConfig(
    kevda::AsyncCall<UpdateTtsConfigArgs, UpdateTtsConfigResult&&> call) {
  CHECK_ON_LOOPER(checker_, "UpdateTtsConfig");
  const UpdateTtsConfigArgs& args = call.args;
  TONES_LOG(6) << "agent_id: " << args.agent_id << ", top: " << args.top
               << ", tone_id: " << args.tone_id << ", source: " << args.source;
  UpdateTone(args.agent_id, args.tone_id, args.source, args.top,
             std::move(call.callback));
}

void TonesBizModelImpl::UpdateTone(const std::string& agent_id,
                                   const std::string& tone_id,
                                   int32_t source,
                                   int32_t top,
                                   UpdateCallback callback) {
  TONES_LOG(6) << "UpdateTone agent_id[" << agent_id << "] tone_id[" << tone_id
               << "] source[" << source << "] top[" << top << "]";
  if (agent_id.empty() || tone_id.empty()) {
    TONES_LOG(1) << "invalid param";
    // The caller hears the refusal: a pick without an agent or a voice would
    // otherwise wait for an answer that never comes.
    UpdateTtsConfigResult result;
    result.result.success = false;
    result.result.status_code = kNoControllerCode;
    result.result.code = kNoControllerCode;
    result.result.msg = "invalid param";
    if (callback)
      callback(std::move(result));
    return;
  }
  kevda::TonesController* controller = tones_detail::TonesControllerOrNull();
  if (!controller) {
    TONES_LOG(1) << kNoControllerMessage << ", agent_id: " << agent_id;
    UpdateTtsConfigResult result;
    result.result = tones_detail::NoControllerResult();
    if (callback)
      callback(std::move(result));
    return;
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  controller->UpdateTtsConfig(
      agent_id, top, tone_id, source,
      [weak,
       callback = std::move(callback)](const kevda::ResponseCommonInfo& reply) {
        if (weak.expired())
          return;
        TONES_LOG(6) << "UpdateTtsConfig success: "
                     << tones_detail::Flag(reply.success)
                     << ", status_code: " << reply.status_code
                     << ", code: " << reply.biz_code << ", msg: " << reply.msg;
        UpdateTtsConfigResult result;
        result.result = tones_detail::ResultOf(reply);
        if (callback)
          callback(std::move(result));
      });
}

TonesBizModelStub::GetOnCallTonesResult
TonesBizModelImpl::OnInvokeCallGetOnCallTones(GetOnCallTonesArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetOnCallTones");
  GetOnCallTonesResult result;
  if (tones_cache_)
    result.tones = tones_cache_->on_call_tones;
  return result;
}

TonesBizModelStub::GetTtsTonesResult TonesBizModelImpl::OnInvokeCallGetTtsTones(
    GetTtsTonesArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetTtsTones");
  GetTtsTonesResult result;
  if (tones_cache_)
    result.tones = tones_cache_->tts_tones;
  return result;
}

TonesBizModelStub::GetUserTtsTonesResult
TonesBizModelImpl::OnInvokeCallGetUserTtsTones(GetUserTtsTonesArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetUserTtsTones");
  GetUserTtsTonesResult result;
  if (tones_cache_)
    result.tones = tones_cache_->user_tts_tones;
  return result;
}

TonesBizModelStub::GetAgentTtsTonesResult
TonesBizModelImpl::OnInvokeCallGetAgentTtsTones(GetAgentTtsTonesArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetAgentTtsTones");
  GetAgentTtsTonesResult result;
  if (tones_cache_)
    result.tones = tones_cache_->agent_tts_tones;
  return result;
}

TonesBizModelStub::GetAllTonesResult TonesBizModelImpl::OnInvokeCallGetAllTones(
    GetAllTonesArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetAllTones");
  GetAllTonesResult result;
  if (tones_cache_)
    result.tones_info = *tones_cache_;
  return result;
}

TonesBizModelStub::SetCallTonesSelectorExpandResult
TonesBizModelImpl::OnInvokeCallSetCallTonesSelectorExpand(
    SetCallTonesSelectorExpandArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetCallTonesSelectorExpand");
  TONES_LOG(6) << "SetCallTonesSelectorExpand -> "
               << tones_detail::Flag(args.expand);
  selector_expanded_ = args.expand;
  // Told every time, also unchanged: the page follows each toggle.
  auto event = std::make_unique<OnCallTonesSelectorExpandStateChangedEvent>();
  event->expand = args.expand;
  FireEvent(kEventOnCallTonesSelectorExpandStateChangedEvent, std::move(event));
  return {};
}

TonesBizModelStub::GetCallTonesSelectorExpandResult
TonesBizModelImpl::OnInvokeCallGetCallTonesSelectorExpand(
    GetCallTonesSelectorExpandArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetCallTonesSelectorExpand");
  GetCallTonesSelectorExpandResult result;
  result.expand = selector_expanded_;
  return result;
}

TonesBizModelStub::SetUserSelectToneResult
TonesBizModelImpl::OnInvokeCallSetUserSelectTone(SetUserSelectToneArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetUserSelectTone");
  const std::string agent_id =
      tones_detail::CurrentAgentId(tones_detail::CallProxy::Create());
  const TTSConfig tone = std::move(args.tts_config);
  // The pick counts at once, before the server has it, and is in place
  // before any answer: one that comes at once (no controller) must find
  // it.
  user_selected_tone_ = tone;
  UpdateActualSelectTone();
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  UpdateTone(agent_id, tone.tone_id, tone.source, 0,
             [weak](UpdateTtsConfigResult&& answer) {
               std::shared_ptr<kevda::Model> self = weak.lock();
               if (!self)
                 return;
               auto event = std::make_unique<OnSelectToneResponseEvent>();
               event->success = answer.result.success;
               event->status_code = answer.result.status_code;
               event->code = answer.result.code;
               event->msg = std::move(answer.result.msg);
               static_cast<TonesBizModelImpl*>(self.get())
                   ->FireEvent(kEventOnSelectToneResponseEvent,
                               std::move(event));
             });
  return {};
}

TonesBizModelStub::GetSelectToneResult
TonesBizModelImpl::OnInvokeCallGetSelectTone(GetSelectToneArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetSelectTone");
  GetSelectToneResult result;
  result.tts_config.tone_id = actual_selected_tone_.tone_id;
  result.tts_config.source = actual_selected_tone_.source;
  return result;
}

TonesBizModelStub::GetUIStyleResult TonesBizModelImpl::OnInvokeCallGetUIStyle(
    GetUIStyleArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetUIStyle");
  GetUIStyleResult result;
  result.ui_style = ui_style_;
  return result;
}

void TonesBizModelImpl::UpdateActualSelectTone() {
  std::string remote_tone_id;
  if (std::optional<tones_detail::CallProxy> call =
          tones_detail::CallProxy::Create()) {
    Call::CallBizModelStub::GetVoiceCallConfigArgs args;
    args.agent_id = tones_detail::CurrentAgentId(call);
    if (auto config = call->GetVoiceCallConfig(std::move(args)))
      remote_tone_id = config->config.tone_id;
  }

  const TTSConfig candidate = tones_detail::CandidateTone(
      remote_tone_id, call_config_received_, user_selected_tone_, tones_cache_);
  if (candidate.tone_id == actual_selected_tone_.tone_id &&
      candidate.source == actual_selected_tone_.source) {
    TONES_LOG(6) << "tone not found.";
    return;
  }
  TONES_LOG(6) << "actual selected tone change from "
               << actual_selected_tone_.tone_id << " to " << candidate.tone_id;
  actual_selected_tone_.tone_id = candidate.tone_id;
  actual_selected_tone_.source = candidate.source;
  UpdateUIStyle(candidate.tone_id);
  FireEvent(kEventOnSelectToneChangedEvent,
            std::make_unique<OnSelectToneChangedEvent>());
}

void TonesBizModelImpl::UpdateUIStyle(const std::string& tone_id) {
  if (!tones_cache_)
    return;
  const OnCallTone* tone =
      tones_detail::FirstWithToneId(tones_cache_->on_call_tones, tone_id);
  if (!tone)
    return;
  ui_style_ = static_cast<int64_t>(
      tone->on_call_ui_type != 0 ? UIStyle::kToneDefined : UIStyle::kDefault);
  // Told also when unchanged: each new voice in effect restates it.
  auto event = std::make_unique<OnUiStyleChangedEvent>();
  event->ui_style = ui_style_;
  FireEvent(kEventOnUiStyleChangedEvent, std::move(event));
}

void TonesBizModelImpl::OnTonesUpdateCompletion(
    const kevda::ResponseCommonInfo&) {
  // Updates are answered through their own callbacks.
}

void TonesBizModelImpl::OnSignalConnectedChanged(bool connected) {
  CHECK_ON_LOOPER(checker_, "OnSignalConnectedChanged");
  auto event = std::make_unique<OnPbConnnectedEvent>();
  event->connected = connected;
  FireEvent(kEventOnPbConnnectedEvent, std::move(event));
}

void TonesBizModelImpl::OnLanguageChanged(const std::string& language) {
  CHECK_ON_LOOPER(checker_, "OnLanguageChanged");
  TONES_LOG(6) << "on lang change: " << language;
  // The names are in the old language: the next request fills the cache.
  tones_cache_.reset();
}

}  // namespace tv::Tones

#undef TONES_LOG
