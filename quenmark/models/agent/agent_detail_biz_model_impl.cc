#include "quenmark/models/agent/agent_detail_biz_model_impl.h"

#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/service_accessors.h"

#define AGENT_DETAIL_LOG(level) KLOG(level) << "[agent detail bizmodel] "

namespace tv::Agent {
// Named: the unity build puts several sources into one unit.
namespace agent_detail_biz_model_impl_detail {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

FetchResult ResultOf(const kevda::ResponseCommonInfo& reply) {
  FetchResult result;
  result.success = reply.success;
  result.status_code = reply.status_code;
  result.code = reply.biz_code;
  result.msg = reply.msg;
  return result;
}

InputControlConfig ConfigOf(const kevda::InputControlConfig& config) {
  InputControlConfig out;
  out.enable = config.enable;
  out.auto_open = config.auto_open;
  out.outer_display = config.outer_display;
  out.support_mv_o = config.support_mvo;
  out.max_upload_image = config.max_upload_image;
  out.media_type = config.media_type;
  return out;
}

InputControl InputControlOf(const kevda::InputControl& control) {
  InputControl out;
  out.file_upload = ConfigOf(control.file_upload);
  out.image_upload = ConfigOf(control.image_upload);
  out.phone = ConfigOf(control.phone);
  out.video_phone = ConfigOf(control.video_phone);
  out.vl_file_upload = ConfigOf(control.vl_file_upload);
  out.halvenor_file_upload = ConfigOf(control.halvenor_file_upload);
  out.halvenor_file_export = ConfigOf(control.halvenor_file_export);
  out.snap_and_solve = ConfigOf(control.snap_and_solve);
  out.action.display_action = control.action.display_action;
  out.action.icon_url = control.action.icon_url;
  return out;
}

UgcComponent ComponentOf(const kevda::UgcComponent& component) {
  UgcComponent out;
  out.name = component.name;
  out.type = component.type;
  out.logo = component.logo;
  out.mini_program.appid = component.mini_program.appid;
  out.mini_program.path = component.mini_program.path;
  out.mini_program.user_name = component.mini_program.user_name;
  out.web_link.url = component.web_link.url;
  return out;
}

// The service groups a few settings differently from the page's record
// (the model flag with the platform's settings, the brightness, chat style
// and mask colour with the background image); each value goes to the field
// of its name.
OvandiExtInfo OvandiOf(const kevda::OvandiExtInfo& info) {
  OvandiExtInfo out;
  out.use_capsule_head = info.use_capsule_head;
  out.custom_protocols.name = info.custom_protocols.name;
  out.custom_protocols.url = info.custom_protocols.url;
  out.custom_protocols.third_party_model_using = info.third_party_model_using;
  out.background_image.landscape_image_url =
      info.background_image.landscape_image_url;
  out.background_image.portrait_image_url =
      info.background_image.portrait_image_url;
  out.brightness = info.background_image.brightness;
  out.chat_style = info.background_image.chat_style;
  out.mask_background_color = info.background_image.mask_background_color;
  out.chat_bubble.user_color = info.chat_bubble.user_color;
  out.navbar_style = info.navbar_style;
  out.lock_tts = info.lock_tts;
  out.voice_output = info.voice_output;
  out.page_type = info.page_type;
  return out;
}

}  // namespace agent_detail_biz_model_impl_detail

namespace agent_impl = agent_detail_biz_model_impl_detail;

AgentDetailBizModelImpl::AgentDetailBizModelImpl() = default;

AgentDetailBizModelImpl::~AgentDetailBizModelImpl() {
  // The provider may release the model without OnUnInitialize; the agent
  // service must not call into it afterwards.
  StopListening();
}

AgentInfo AgentDetailBizModelImpl::InfoFromService(
    const kevda::AgentInfo& info) {
  AgentInfo out;
  out.agent_id = info.agent_id;
  out.ext_agent_id = info.ext_agent_id;
  out.digital_human_id = info.digital_human_id;
  out.conversation_id = info.conversation_id;
  out.latest_conversation_id = info.latest_conversation_id;
  out.main_conversation_id = info.main_conversation_id;
  out.creator = info.creator;
  out.description = info.description;
  out.latest_msg = info.latest_msg;
  out.use_status = info.use_status;
  out.unread_count = info.unread_count;
  out.support_create_session = info.support_create_session;
  out.name = info.name;
  out.notice = info.notice;
  out.source_name = info.source_name;
  out.source = info.source;
  out.is_ugc_agent = info.is_ugc_agent;
  out.cover = info.cover;
  out.icon = info.icon;
  out.subscribe_status = info.subscribe_status;
  out.is_default_agent = info.is_default_agent;
  out.tts_config.tone_id = info.tts_config.tone_id;
  out.tts_config.tone_name = info.tts_config.tone_name;
  out.tts_config.source = info.tts_config.source;
  out.tts_config.auto_play = info.tts_config.auto_play;
  out.tts_config.gender = info.tts_config.gender;
  out.is_recommend_agent = info.is_recommend_agent;
  out.extend_config = info.extend_config;
  out.components.reserve(info.components.size());
  for (const kevda::UgcComponent& component : info.components)
    out.components.push_back(agent_impl::ComponentOf(component));
  out.tags = info.tags;
  out.prompts = info.prompts;
  out.status = info.status;
  out.agent_status = info.agent_status;
  out.top_time = info.top_time;
  out.created_at = info.created_at;
  out.updated_at = info.updated_at;
  out.last_use_time = info.last_use_time;
  out.subscription_num = info.subscription_num;
  out.is_from_recommend = info.is_from_recommend;
  out.is_official = info.is_official;
  out.is_cherry_pick = info.is_cherry_pick;
  out.chat_cnt = info.chat_cnt;
  out.heat_text = info.heat_text;
  out.min_app_version = info.min_app_version;
  out.tools = info.tools;
  out.media_type = info.media_type;
  out.private_hint_str = info.private_hint_str;
  out.suggestion_enable = info.suggestion_enable;
  out.suggestion_rule = info.suggestion_rule;
  out.agent_type = info.agent_type;
  out.global_agent_type = info.global_agent_type;
  out.web_url = info.web_url;
  out.input_control = agent_impl::InputControlOf(info.input_control);
  out.company_name = info.company_name;
  out.appid = info.appid;
  out.author = info.author;
  out.ovandi_ext_info = agent_impl::OvandiOf(info.ovandi_ext_info);
  out.use_capsule_head = info.use_capsule_head;
  out.navbar_style = info.navbar_style;
  out.visible_range = info.visible_range;
  return out;
}

void AgentDetailBizModelImpl::OnInitialize() {
  AgentDetailBizModelStub::OnInitialize();
  CHECK_ON_LOOPER(checker_, "OnInitialize");
  if (kevda::AgentService* service = kevda::QueryAgentService()) {
    service->AddListener(this);
    listening_ = true;
  }
}

void AgentDetailBizModelImpl::OnUnInitialize() {
  CHECK_ON_LOOPER(checker_, "OnUnInitialize");
  StopListening();
  AgentDetailBizModelStub::OnUnInitialize();
}

void AgentDetailBizModelImpl::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  // Looked up again: a service that is gone holds no listener any more.
  if (kevda::AgentService* service = kevda::QueryAgentService())
    service->RemoveListener(this);
}

void AgentDetailBizModelImpl::OnLogout() {
  CHECK_ON_LOOPER(checker_, "OnLogout");
  AGENT_DETAIL_LOG(6) << "user logout";
  agents_.clear();
}

void AgentDetailBizModelImpl::OnInvokeAsyncCallFetchUserAgentDetail(
    kevda::AsyncCall<FetchUserAgentDetailArgs, FetchUserAgentDetailResult&&>
        call) {
  CHECK_ON_LOOPER(checker_, "FetchUserAgentDetail");
  AGENT_DETAIL_LOG(6) << "agent_id: " << call.args.agent_id;
  kevda::AgentService* service = kevda::QueryAgentService();
  if (!service) {
    // Answered at once: a page waiting for a detail that cannot come would
    // never learn to give up.
    AGENT_DETAIL_LOG(1) << kNoServiceMessage
                        << ", agent_id: " << call.args.agent_id;
    FetchUserAgentDetailResult result;
    result.result.success = false;
    result.result.status_code = kNoServiceCode;
    result.result.code = kNoServiceCode;
    result.result.msg = kNoServiceMessage;
    if (call.callback)
      call.callback(std::move(result));
    return;
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->FetchUserAgentDetail(
      call.args.agent_id, [weak, callback = std::move(call.callback)](
                              const kevda::UserAgentDetailResponse& reply) {
        std::shared_ptr<kevda::Model> self = weak.lock();
        if (!self)
          return;
        auto* model = static_cast<AgentDetailBizModelImpl*>(self.get());
        CHECK_ON_LOOPER(model->checker_, "FetchUserAgentDetail reply");
        AGENT_DETAIL_LOG(6)
            << "FetchUserAgentDetail success: "
            << agent_impl::Flag(reply.success)
            << ", status_code: " << reply.status_code
            << ", code: " << reply.biz_code << ", msg: " << reply.msg;
        FetchUserAgentDetailResult result;
        result.result = agent_impl::ResultOf(reply);
        if (reply.success) {
          result.agent_info = InfoFromService(reply.agent_info);
          // Kept under the id the answer names, which is the agent the
          // detail describes.
          const std::string agent_id = result.agent_info.agent_id;
          model->agents_[agent_id] = result.agent_info;
          auto event = std::make_unique<OnUserAgentDetailChangedEvent>();
          event->agent_id = agent_id;
          model->FireEvent(kEventOnUserAgentDetailChangedEvent,
                           std::move(event));
        }
        if (callback)
          callback(std::move(result));
      });
}

const AgentInfo* AgentDetailBizModelImpl::Cached(
    const std::string& agent_id) const {
  if (agent_id.empty()) {
    AGENT_DETAIL_LOG(1) << "agent_id is empty";
    return nullptr;
  }
  auto found = agents_.find(agent_id);
  if (found == agents_.end()) {
    AGENT_DETAIL_LOG(1) << "agent_id: " << agent_id << " not found";
    return nullptr;
  }
  return &found->second;
}

AgentDetailBizModelStub::GetUserAgentDetailResult
AgentDetailBizModelImpl::OnInvokeCallGetUserAgentDetail(
    GetUserAgentDetailArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetUserAgentDetail");
  GetUserAgentDetailResult result;
  if (const AgentInfo* info = Cached(args.agent_id))
    result.agent_info = *info;
  return result;
}

AgentDetailBizModelStub::GetFileUploadConfigResult
AgentDetailBizModelImpl::OnInvokeCallGetFileUploadConfig(
    GetFileUploadConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetFileUploadConfig");
  GetFileUploadConfigResult result;
  if (const AgentInfo* info = Cached(args.agent_id))
    result.config = info->input_control.file_upload;
  return result;
}

AgentDetailBizModelStub::GetVideoPhoneConfigResult
AgentDetailBizModelImpl::OnInvokeCallGetVideoPhoneConfig(
    GetVideoPhoneConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetVideoPhoneConfig");
  GetVideoPhoneConfigResult result;
  if (const AgentInfo* info = Cached(args.agent_id))
    result.config = info->input_control.video_phone;
  return result;
}

AgentDetailBizModelStub::GetTTSConfigResult
AgentDetailBizModelImpl::OnInvokeCallGetTTSConfig(GetTTSConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetTTSConfig");
  GetTTSConfigResult result;
  if (const AgentInfo* info = Cached(args.agent_id))
    result.tts_config = info->tts_config;
  return result;
}

AgentDetailBizModelStub::GetPhoneConfigResult
AgentDetailBizModelImpl::OnInvokeCallGetPhoneConfig(GetPhoneConfigArgs&& args) {
  CHECK_ON_LOOPER(checker_, "GetPhoneConfig");
  GetPhoneConfigResult result;
  if (const AgentInfo* info = Cached(args.agent_id))
    result.config = info->input_control.phone;
  return result;
}

void FetchAgentTone(kevda::TypeModel* agent_detail,
                    const std::string& agent_id,
                    std::function<void(UserTones::Tone)> done,
                    std::shared_ptr<base::CancellationToken> token) {
  if (!agent_detail)
    return;
  AgentDetailBizModelStub::FetchUserAgentDetailArgs args;
  args.agent_id = agent_id;
  agent_detail->AsyncCall(
      AgentDetailBizModelStub::kMethodFetchUserAgentDetail, std::move(args),
      [done = std::move(done),
       token](std::unique_ptr<kevda::TypedActionResult> answer) {
        if (token && token->IsCancelled())
          return;
        UserTones::Tone tone;
        auto* typed =
            dynamic_cast<AgentDetailBizModelStub::FetchUserAgentDetailResult*>(
                answer.get());
        // A failed fetch carries the default detail: no tone.
        if (typed && typed->result.success) {
          tone.tone_id = typed->agent_info.tts_config.tone_id;
          tone.source = typed->agent_info.tts_config.source;
        }
        if (done)
          done(std::move(tone));
      },
      token);
}

}  // namespace tv::Agent

#undef AGENT_DETAIL_LOG
