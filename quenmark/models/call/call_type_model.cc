#include "quenmark/models/call/call_type_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/call_cgi_manager.h"
#include "kevda/services/media/call_controller.h"
#include "kevda/services/media/media_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/time/time_util.h"

// Three tags, as the call page's logs have always told these lines apart:
// the fetch, the configuration queries and everything else.
#define CALL_FETCH_LOG(level) KLOG(level) << "[call biz model] "
#define CALL_CONFIG_LOG(level) KLOG(level) << "[call biz bizmodel] "
#define CALL_IDL_LOG(level) KLOG(level) << "[cal idl bizmodel] "

namespace tv::Call {
namespace {

using base::variant::Variant;
using LegacyCall = biz_methods::Call;
using Analytics = biz_methods::Analytics;

constexpr char kLegacyCallName[] = "kCall";
constexpr char kAnalyticsName[] = "kAnalytics";

const char* Flag(bool value) {
  return value ? "1" : "0";
}

uint64_t SubscriberKey(const CallBizModelImpl* model) {
  return reinterpret_cast<uint64_t>(model);
}

kevda::CallController* CallControllerOrNull() {
  kevda::MediaService* media = kevda::QueryMediaService();
  return media ? media->GetCallController() : nullptr;
}

FetchResult ResultOf(const kevda::ResponseCommonInfo& reply) {
  FetchResult result;
  result.success = reply.success;
  result.status_code = reply.status_code;
  result.code = reply.biz_code;
  result.msg = reply.msg;
  return result;
}

// The legacy model's answer to GetVideoOn; false without the model or the
// key.
bool LegacyVideoOn() {
  kevda::BaseModel* legacy = BizModelOf(kLegacyCallName);
  if (!legacy)
    return false;
  Variant answer;
  if (!legacy->Call(LegacyCall::Sync::kGetVideoOn, nullptr, &answer))
    return false;
  return answer.IsMap() && answer.GetBoolean("video_on", false);
}

}  // namespace

CallBizModelImpl::CallBizModelImpl() = default;

CallBizModelImpl::~CallBizModelImpl() {
  // The provider may release the model without OnUnInitialize; the legacy
  // model must not keep calling into it.
  StopListeningToLegacyModel();
}

CallConfig CallBizModelImpl::ConfigFromResponse(
    const kevda::CallConfigResponse& reply) {
  CallConfig config;
  config.conversation_id = reply.conversation_id;
  config.voice_call_config.voice_call_id = reply.voice_call.voice_call_id;
  config.voice_call_config.tone_id = reply.voice_call.tone_id;
  config.voice_call_config.tone_name = reply.voice_call.tone_name;
  config.voice_call_config.source = reply.voice_call.source;
  config.voice_call_config.error_code = reply.voice_call.error_code;
  config.voice_call_config.error_message = reply.voice_call.error_message;
  config.tts_config.tone_id = reply.tts_config.tone_id;
  config.tts_config.tone_name = reply.tts_config.tone_name;
  config.tts_config.source = reply.tts_config.source;
  config.tts_config.autoplay = reply.tts_config.autoplay;
  config.phone_config.enable = reply.phone.enable;
  config.phone_config.auto_open = reply.phone.auto_open;
  config.phone_config.outer_display = reply.phone.outer_display;
  config.phone_config.support_miravel_o = reply.phone.support_mv_o;
  config.phone_config.media_types = reply.phone.media_type;
  config.video_phone_config.enable = reply.video_phone.enable;
  config.video_phone_config.auto_open = reply.video_phone.auto_open;
  config.video_phone_config.outer_display = reply.video_phone.outer_display;
  config.video_phone_config.media_types = reply.video_phone.media_type;
  return config;
}

void CallBizModelImpl::OnInitialize() {
  CallBizModelStub::OnInitialize();
  CHECK_ON_LOOPER(checker_, "OnInitialize");
  kevda::BaseModel* legacy = BizModelOf(kLegacyCallName);
  if (!legacy)
    return;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // A call that ended takes its suggestions with it.
  legacy->Subscribe(
      LegacyCall::Event::kCallDisconnected, SubscriberKey(this),
      [weak](const Variant*) {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        static_cast<CallBizModelImpl*>(self.get())->recommend_list_.clear();
      });
  legacy_call_ = legacy->weak_from_this();
}

void CallBizModelImpl::OnUnInitialize() {
  StopListeningToLegacyModel();
  CallBizModelStub::OnUnInitialize();
}

void CallBizModelImpl::StopListeningToLegacyModel() {
  // Held weakly: at shut-down the legacy model may already be gone, and
  // looking it up again would make a new one.
  std::shared_ptr<kevda::Model> legacy = legacy_call_.lock();
  legacy_call_.reset();
  if (legacy)
    static_cast<kevda::BaseModel*>(legacy.get())
        ->UnsubscribeAll(SubscriberKey(this));
}

const CallConfig* CallBizModelImpl::CachedConfig(
    const std::string& agent_id) const {
  if (call_configs_.empty())
    return nullptr;
  if (agent_id.empty()) {
    CALL_CONFIG_LOG(1) << "agent_id is empty";
    return nullptr;
  }
  auto found = call_configs_.find(agent_id);
  if (found == call_configs_.end()) {
    CALL_CONFIG_LOG(1) << "agent_id: " << agent_id << " not found";
    return nullptr;
  }
  return &found->second;
}

void CallBizModelImpl::OnInvokeAsyncCallFetchCallConfig(
    kevda::AsyncCall<FetchCallConfigArgs, FetchCallConfigResult&&> call) {
  CHECK_ON_LOOPER(checker_, "FetchCallConfig");
  std::string agent_id = call.args.agent_id;
  CALL_FETCH_LOG(6) << "agent_id: " << agent_id;
  kevda::CallController* controller = CallControllerOrNull();
  if (!controller) {
    // Answered at once: a caller waiting for a reply that cannot come would
    // show "connecting" with nothing to retry.
    CALL_FETCH_LOG(1) << kNoControllerMessage << ", agent_id: " << agent_id;
    FetchCallConfigResult result;
    result.result.success = false;
    result.result.status_code = kNoControllerCode;
    result.result.code = kNoControllerCode;
    result.result.msg = kNoControllerMessage;
    if (call.callback)
      call.callback(std::move(result));
    return;
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  auto callback = std::move(call.callback);
  controller->FetchCallConfig(
      agent_id, [weak, agent_id, callback = std::move(callback)](
                    const kevda::CallConfigResponse& reply) mutable {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        auto* model = static_cast<CallBizModelImpl*>(self.get());
        CHECK_ON_LOOPER(model->checker_, "FetchCallConfig reply");
        CALL_FETCH_LOG(6) << "FetchUserCallConfig success: "
                          << Flag(reply.success)
                          << ", status_code: " << reply.status_code
                          << ", code: " << reply.biz_code
                          << ", msg: " << reply.msg << "agent_id: " << agent_id;
        FetchCallConfigResult result;
        result.result = ResultOf(reply);
        if (reply.success) {
          result.config = ConfigFromResponse(reply);
          model->call_configs_[agent_id] = result.config;
          auto event = std::make_unique<OnCallConfigChangedEvent>();
          event->agent_id = agent_id;
          model->FireEvent(kEventOnCallConfigChangedEvent, std::move(event));
        }
        if (callback)
          callback(std::move(result));
      });
}

CallBizModelStub::ExitCallUIResult CallBizModelImpl::OnInvokeCallExitCallUI(
    ExitCallUIArgs&&) {
  CHECK_ON_LOOPER(checker_, "ExitCallUI");
  FireEvent(kEventOnExitCallUIEvent, std::make_unique<OnExitCallUIEvent>());
  return {};
}

CallBizModelStub::GetCurrentCallCommonInfoResult
CallBizModelImpl::OnInvokeCallGetCurrentCallCommonInfo(
    GetCurrentCallCommonInfoArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetCurrentCallCommonInfo");
  GetCurrentCallCommonInfoResult result;
  if (current_agent_id_.empty())
    return result;
  CallCommonInfo& info = result.info;
  if (std::optional<Tones::TonesBizModelProxy> tones =
          Tones::TonesBizModelProxy::Create()) {
    if (auto selected = tones->GetSelectTone({}))
      info.tone_id = selected->tts_config.tone_id;
  }
  info.agent_id = current_agent_id_;
  info.session_id = current_session_id_;
  info.trace_id = current_trace_id_;
  // The desktop call has no background-music or camera state of its own to
  // report here; the page learns them from the call itself.
  info.bgm_on = false;
  info.front_camera = false;
  info.video_on = LegacyVideoOn();
  auto found = call_configs_.find(current_agent_id_);
  if (found != call_configs_.end())
    info.support_miravel_o = found->second.phone_config.support_miravel_o;
  info.trace_time = trace_id_set_time_;
  info.report_data = current_report_data_;
  return result;
}

CallBizModelStub::MarkCallCreatedResult
CallBizModelImpl::OnInvokeCallMarkCallCreated(MarkCallCreatedArgs&&) {
  CHECK_ON_LOOPER(checker_, "MarkCallCreated");
  CALL_IDL_LOG(6) << "mark call created";
  FireEvent(kEventOnCallCreatedEvent, std::make_unique<OnCallCreatedEvent>());
  return {};
}

CallBizModelStub::MarkCallDisposedResult
CallBizModelImpl::OnInvokeCallMarkCallDisposed(MarkCallDisposedArgs&&) {
  CHECK_ON_LOOPER(checker_, "MarkCallDisposed");
  CALL_IDL_LOG(6) << "mark call disposed";
  FireEvent(kEventOnCallDisposedEvent, std::make_unique<OnCallDisposedEvent>());
  return {};
}

CallBizModelStub::PauseAudioPlayResult
CallBizModelImpl::OnInvokeCallPauseAudioPlay(PauseAudioPlayArgs&&) {
  CHECK_ON_LOOPER(checker_, "PauseAudioPlay");
  if (kevda::CallController* controller = CallControllerOrNull())
    controller->PauseAudioPlay();
  return {};
}

CallBizModelStub::ResumeAudioPlayResult
CallBizModelImpl::OnInvokeCallResumeAudioPlay(ResumeAudioPlayArgs&&) {
  CHECK_ON_LOOPER(checker_, "ResumeAudioPlay");
  if (kevda::CallController* controller = CallControllerOrNull())
    controller->ResumeAudioPlay();
  return {};
}

CallBizModelStub::SetCurrentCallSessionIdResult
CallBizModelImpl::OnInvokeCallSetCurrentCallSessionId(
    SetCurrentCallSessionIdArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetCurrentCallSessionId");
  current_session_id_ = std::move(args.session_id);
  CALL_IDL_LOG(6) << "set session id, value = " << current_session_id_;
  return {};
}

CallBizModelStub::SetCurrentCallTraceIdResult
CallBizModelImpl::OnInvokeCallSetCurrentCallTraceId(
    SetCurrentCallTraceIdArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetCurrentCallTraceId");
  current_trace_id_ = std::move(args.trace_id);
  trace_id_set_time_ = util::time::GetTimestampMsec();
  CALL_IDL_LOG(6) << "set trace id, value = " << current_trace_id_;
  return {};
}

CallBizModelStub::SetCurrentCallAgentIdResult
CallBizModelImpl::OnInvokeCallSetCurrentCallAgentId(
    SetCurrentCallAgentIdArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetCurrentCallAgentId");
  current_agent_id_ = std::move(args.agent_id);
  CALL_IDL_LOG(6) << "set agent id, value = " << current_agent_id_;
  return {};
}

CallBizModelStub::ShowToastResult CallBizModelImpl::OnInvokeCallShowToast(
    ShowToastArgs&& args) {
  CHECK_ON_LOOPER(checker_, "ShowToast");
  CALL_IDL_LOG(6) << "show toast, key = " << args.toast_key;
  // First a clear: the same toast asked for twice in a row still changes
  // the page's state, so it shows again.
  FireEvent(kEventOnShowToastEvent, std::make_unique<OnShowToastEvent>());
  auto event = std::make_unique<OnShowToastEvent>();
  event->toast_key = args.toast_key;
  event->toast_content = std::move(args.toast_content);
  FireEvent(kEventOnShowToastEvent, std::move(event));
  return {};
}

CallBizModelStub::SetCurrentReportDataResult
CallBizModelImpl::OnInvokeCallSetCurrentReportData(
    SetCurrentReportDataArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetCurrentReportData");
  current_report_data_.enter_type = args.enter_type;
  current_report_data_.widget_id = std::move(args.widget_id);
  current_report_data_.preview_page = std::move(args.preview_page);
  return {};
}

CallBizModelStub::ReportCallEventResult
CallBizModelImpl::OnInvokeCallReportCallEvent(ReportCallEventArgs&& args) {
  CHECK_ON_LOOPER(checker_, "ReportCallEvent");
  CALL_IDL_LOG(6) << "report call event : " << args.splicing_code;
  Variant properties(base::variant::kVariantTypeMap);
  properties.Set("MV20", Variant(current_agent_id_));
  properties.Set("MV54", Variant(current_session_id_));
  properties.Set("MV55", Variant(current_trace_id_));
  // A caller's key replaces the model's value.
  for (auto& [key, value] : args.properties)
    properties.Set(key, Variant(std::move(value)));
  Variant event(base::variant::kVariantTypeMap);
  event.Set("splicing_code", Variant(std::move(args.splicing_code)));
  event.Set("properties", std::move(properties));
  event.Set("agent_id", Variant(current_agent_id_));
  event.Set("conversation_id", Variant(current_session_id_));
  event.Set("trace_id", Variant(current_trace_id_));
  if (kevda::BaseModel* analytics = BizModelOf(kAnalyticsName))
    analytics->Call(Analytics::Sync::kLogBusinessEvent, &event, nullptr);
  return {};
}

CallBizModelStub::ReconnectResult CallBizModelImpl::OnInvokeCallReconnect(
    ReconnectArgs&&) {
  CHECK_ON_LOOPER(checker_, "Reconnect");
  FireEvent(kEventOnReconnectEvent, std::make_unique<OnReconnectEvent>());
  return {};
}

CallBizModelStub::GetRecommendListResult
CallBizModelImpl::OnInvokeCallGetRecommendList(GetRecommendListArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetRecommendList");
  GetRecommendListResult result;
  result.recommend_list = recommend_list_;
  return result;
}

CallBizModelStub::RecommendItemClickResult
CallBizModelImpl::OnInvokeCallRecommendItemClick(
    RecommendItemClickArgs&& args) {
  CHECK_ON_LOOPER(checker_, "RecommendItemClick");
  CALL_IDL_LOG(6) << "recommend item click, " << args.item_id;
  CALL_IDL_LOG(6) << static_cast<const void*>(this) << ", " << args.item_id;
  return {};
}

CallBizModelStub::SetRecommendVisibleResult
CallBizModelImpl::OnInvokeCallSetRecommendVisible(
    SetRecommendVisibleArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetRecommendVisible");
  auto event = std::make_unique<OnRecommendVisibleEvent>();
  event->visible = args.visible;
  FireEvent(kEventOnRecommendVisibleEvent, std::move(event));
  return {};
}

CallBizModelStub::GetIsMiravelOResult
CallBizModelImpl::OnInvokeCallGetIsMiravelO(GetIsMiravelOArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetIsMiravelO");
  return {};
}

CallBizModelStub::GetIsRecommendEnableResult
CallBizModelImpl::OnInvokeCallGetIsRecommendEnable(GetIsRecommendEnableArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetIsRecommendEnable");
  // Suggestions during a call are switched off.
  return {};
}

CallBizModelStub::UpdateCallStatusResult
CallBizModelImpl::OnInvokeCallUpdateCallStatus(UpdateCallStatusArgs&& args) {
  CHECK_ON_LOOPER(checker_, "UpdateCallStatus");
  main_state_ = args.main_state;
  if (kevda::CallController* controller = CallControllerOrNull())
    controller->SetIsInVoiceCall(args.sub_state != 0);
  return {};
}

CallBizModelStub::GetTTSConfigResult CallBizModelImpl::OnInvokeCallGetTTSConfig(
    GetTTSConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetTTSConfig");
  GetTTSConfigResult result;
  if (const CallConfig* config = CachedConfig(args.agent_id))
    result.config = config->tts_config;
  return result;
}

CallBizModelStub::GetVideoPhoneConfigResult
CallBizModelImpl::OnInvokeCallGetVideoPhoneConfig(
    GetVideoPhoneConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetVideoPhoneConfig");
  GetVideoPhoneConfigResult result;
  if (const CallConfig* config = CachedConfig(args.agent_id))
    result.config = config->video_phone_config;
  return result;
}

CallBizModelStub::GetVoiceCallConfigResult
CallBizModelImpl::OnInvokeCallGetVoiceCallConfig(
    GetVoiceCallConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetVoiceCallConfig");
  GetVoiceCallConfigResult result;
  if (const CallConfig* config = CachedConfig(args.agent_id))
    result.config = config->voice_call_config;
  return result;
}

CallBizModelStub::SetBgmFileConfigResult
CallBizModelImpl::OnInvokeCallSetBgmFileConfig(SetBgmFileConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "SetBgmFileConfig");
  kevda::CallController* controller = CallControllerOrNull();
  if (!controller)
    return {};
  controller->SetBgmFilePath(args.path);
  CALL_IDL_LOG(6) << "set bgm file path = " << args.path;
  return {};
}

}  // namespace tv::Call
