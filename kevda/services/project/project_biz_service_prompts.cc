// The project service's prompts, prompt templates and applications, and
// the partner-binding guide. On kevda's main looper.

#include "kevda/services/project/project_biz_service_impl.h"
#include "kevda/services/project/project_biz_service_support.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/project/database/project_database_manager.h"
#include "kevda/services/project/project_app_cgi_manager.h"
#include "kevda/services/project/project_conv_cgi_manager.h"
#include "kevda/services/project/project_folder_cgi_manager.h"
#include "kevda/services/project/project_knowledge_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "util/time/time_util.h"

namespace kevda::project {

using base::variant::Variant;

// Sends the service's application, task and prompt requests to the CGI managers and turns their
// answers into the Variant maps and arrays that callers receive. Prompt and cancel calls copy
// their parameters into a request and pass a callback built by PlainAnswer, which fills the result
// and then runs the caller's callback. The application list has its own callback, because it may
// answer from cache_manager_ first and stores a fresh list there. The partner guide pair makes no
// request and works on process-wide flags. Answers hold the service weakly, so one that arrives
// after the service is gone is dropped and its caller hears nothing.
void ProjectBizServiceImpl::GetApplicationList(const std::string& agent_id,
                                               CB&& cb) {
  KLOG(6) << "get application list with agent it" << agent_id;
  // Copied into the answer lambda so that cb runs at most once. With a cached list and an update
  // due, cb gets the cached list now, and the later answer only refreshes the cache.
  bool answered = false;
  if (cache_manager_.HasApplicationListCache()) {
    CommonProjectResult cached;
    cached.data = cache_manager_.GetApplicationList();
    KLOG(6) << "cache is valid, use cache, data is:"
            << base::variant::VariantToStringWithout(&cached.data, {}, false);
    // Runs inside this call, before any request is made. cb is not moved here, since the lambda
    // below still takes it over.
    if (cb)
      cb(true, cached);
    answered = true;
    // Asked only when a cached list exists; without one the request always goes out, however
    // recent the last attempt was.
    if (!cache_manager_.ShouldUpdateApplicationListCache()) {
      KLOG(6) << "update app list is limited, skip update cache";
      return;
    }
  }
  ProjectAppListRequest request;
  request.agent_id = agent_id;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectAppCGIManager::GetInstance()->GetApplicationList(
      *request_scope_, request,
      [weak, answered,
       cb = std::move(cb)](const ProjectCommonCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        // The cast is unchecked: the manager must pass a non-null ProjectAppListResult for this
        // request.
        const auto& answer = static_cast<const ProjectAppListResult&>(*common);
        CommonProjectResult result;
        // Done for both outcomes, so a failure also reaches cb with a filled result, only without
        // the list.
        FillCommonProjectResult(answer, result, detail::kNetworkErrorKey);
        if (answer.success) {
          // Made before the loop, so an answer with no applications gives an empty array and not
          // an unset value.
          result.data = Variant(base::variant::kVariantTypeArray);
          for (const ProjectApp& app : answer.applications) {
            Variant map = detail::EmptyMap();
            map.Set("application_id", app.application_id);
            map.Set("name", app.name);
            map.Set("desc", app.desc);
            map.Set("tag", app.tag);
            map.Set("shortcut", app.shortcut);
            map.Set("icon", app.icon);
            map.Set("dark_icon", app.dark_icon);
            map.Set("light_icon", app.light_icon);
            map.Set("placeholder", app.placeholder);
            result.data.Add(std::move(map));
          }
          // Only a successful answer replaces the cached list; a failed refresh leaves the old one
          // in place.
          self->cache_manager_.UpdateApplicationList(result.data);
        }
        // A caller already served from the cache is told neither the new list nor a failed
        // refresh; it sees the new list on a later call.
        if (!answered && cb)
          cb(answer.success, result);
      });
}

void ProjectBizServiceImpl::CancelProjectTask(
    const std::string& meeting_id,
    const std::string& conversation_id,
    CB&& cb) {
  KLOG(6) << "cancel task, meeting id:" << meeting_id
          << ", conversation id:" << conversation_id;
  ProjectAppOstrelCancelRequest request;
  request.meeting_id = meeting_id;
  request.cid = conversation_id;
  // The null filler means the caller learns the outcome but gets no data.
  ProjectAppCGIManager::GetInstance()->OstrelCancelTask(
      *request_scope_, request,
      PlainAnswer(detail::kNetworkErrorKey, nullptr, std::move(cb)));
}

void ProjectBizServiceImpl::GetProjectPrompt(const std::string& project_id,
                                             CB&& cb) {
  KLOG(6) << "get project prompt, project_id:" << project_id;
  GetProjectPromptRequest request;
  request.project_id = project_id;
  ProjectFolderCGIManager::GetInstance()->GetProjectPrompt(
      *request_scope_, request,
      PlainAnswer(
          detail::kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            const auto& answer =
                static_cast<const ProjectPromptCgiResult&>(common);
            data = detail::EmptyMap();
            data.Set("prompt_key", answer.prompt_key);
            data.Set("content", answer.content);
            data.Set("update_time", static_cast<uint64_t>(answer.update_time));
            data.Set("template_type", answer.template_type);
            data.Set("template_id", answer.template_id);
            data.Set("extra_info", answer.extra_info);
          },
          std::move(cb)));
}

// Failures are reported under the operation error key, where the other requests here use the
// network one.
void ProjectBizServiceImpl::SetProjectPrompt(
    const SetTemplateListParams& params,
    CB&& cb) {
  // The prompt and its title are the user's own text.
  KLOG(6) << "set project prompt, project_id:" << params.project_id;
  // The prompt and title appear only at this level; the line above keeps to the project id.
  KLOG(7) << "set project prompt, project_id:" << params.project_id
          << ", prompt:" << params.prompt
          << ", prompt_title:" << params.prompt_title;
  SetProjectPromptRequest request;
  request.project_id = params.project_id;
  request.content = params.prompt;
  // The title travels as prompt_key. GetProjectPrompt hands it back under that name, while the
  // template list calls it title.
  request.prompt_key = params.prompt_title;
  request.default_scene = params.default_scene;
  request.scene = params.scene;
  request.template_type = params.template_type;
  request.template_id = params.template_id;
  request.extra_info = params.extra_info;
  ProjectFolderCGIManager::GetInstance()->SetProjectPrompt(
      *request_scope_, request,
      PlainAnswer(detail::kOperationErrorKey, nullptr, std::move(cb)));
}

// Fetches a single page; the caller moves offset on for the next one.
void ProjectBizServiceImpl::GetProjectPromptTemplateList(
    const GetTemplateListParams& params,
    CB&& cb) {
  KLOG(6) << "get project prompt template list, project_id:"
          << params.project_id << ", offset:" << params.offset
          << ", page_size:" << params.page_size
          << ", recommend:" << (params.recommend ? "1" : "0");
  GetProjectPromptTemplateListRequest request;
  request.project_id = params.project_id;
  request.offset = params.offset;
  // No range check is made, so page_size must already fit an unsigned 32-bit value.
  request.page_size = static_cast<uint32_t>(params.page_size);
  // Recommended templates are asked for with 1 and the others with 2; 0 is never sent.
  request.scene = params.recommend ? 1 : 2;
  ProjectFolderCGIManager::GetInstance()->GetProjectPromptTemplateList(
      *request_scope_, request,
      PlainAnswer(
          detail::kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            const auto& answer =
                static_cast<const ProjectPromptTemplateListCgiResult&>(common);
            data = Variant(base::variant::kVariantTypeArray);
            KLOG(6) << "template_prompt_list size:" << answer.templates.size();
            for (const ProjectPromptTemplate& one : answer.templates) {
              Variant map = detail::EmptyMap();
              map.Set("title", one.prompt_key);
              map.Set("content", one.content);
              map.Set("template_type", one.template_type);
              map.Set("light_icon", one.light_icon);
              map.Set("dark_icon", one.dark_icon);
              map.Set("introduction", one.introduction);
              map.Set("example_url", one.example_url);
              map.Set("dark_example_url", one.dark_example_url);
              // A template without questions still carries the key, with an empty array.
              Variant questions(base::variant::kVariantTypeArray);
              for (const std::string& question : one.questions)
                questions.Add(Variant(question));
              map.Set("questions", std::move(questions));
              map.Set("template_id", one.template_id);
              map.Set("extra_info", one.extra_info);
              data.Add(std::move(map));
            }
          },
          std::move(cb)));
}

// The flag starts false, so the guide stays hidden until something turns it on.
bool ProjectBizServiceImpl::ShouldShowProjectVelmoPartnerGuide() {
  return detail::g_show_velmo_partner_guide;
}

// Hides the guide and also records that the user is done with it. These are two separate atomic
// stores, so another thread may see the first without the second.
void ProjectBizServiceImpl::SetDisableProjectVelmoPartnerGuideState() {
  KLOG(6) << "[velmo_partner] ProjectId = velmo_contact user_setting_complete";
  detail::g_show_velmo_partner_guide = false;
  detail::g_velmo_partner_guide_disabled = true;
}

std::function<void(const ProjectCommonCgiResult*)>
ProjectBizServiceImpl::PlainAnswer(const char* error_key,
                                   AnswerData fill,
                                   CB&& cb) {
  // Works only while a shared_ptr owns the service; otherwise the weak pointer is empty and every
  // answer would be dropped.
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  // error_key is kept as a bare pointer until the answer comes, so it must outlive the request;
  // the callers pass constants.
  return [weak, error_key, fill = std::move(fill),
          cb = std::move(cb)](const ProjectCommonCgiResult* answer) {
    // Holding self keeps the service alive until cb returns, even if cb releases the last other
    // reference.
    auto self = weak.lock();
    if (!self)
      return;
    CommonProjectResult result;
    FillCommonProjectResult(*answer, result, error_key);
    // Fillers run only on success and may rely on that; on failure data stays as
    // FillCommonProjectResult left it.
    if (answer->success && fill)
      fill(*answer, result.data);
    if (cb)
      cb(answer->success, result);
  };
}

}  // namespace kevda::project
