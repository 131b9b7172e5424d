#include "quenmark/models/project/project_biz_model.h"

#include <cassert>
#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/account/login_authorize_biz_model.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/conversation_support/conversation_push_biz_model.h"
#include "quenmark/models/conversation_support/conversation_support_biz_model.h"
#include "quenmark/models/history_conversation/history_conversation_biz_model.h"
#include "quenmark/models/open_url/open_url_biz_model.h"
#include "quenmark/models/project/conversation_list_requester.h"
#include "quenmark/models/project/project_info_requester.h"
#include "quenmark/models/upload/upload_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/time/time_util.h"

namespace tv {

namespace {

using Methods = biz_methods::Project;
using HistoryMethods = biz_methods::HistoryConversation;

using kevda::ProjectBizService;
using kevda::Variant;
using kevda::project::CommonProjectResult;
using kevda::project::GetConversationListResult;

// Model calls, service answers and notifications all belong on kevda's main
// looper; the model's state has no lock.
// Lives on kevda's main looper.
const base::threading::LooperChecker kProjectBizModelLooper("ProjectBizModel");

const char* Bit(bool value) {
  return value ? "1" : "0";
}

std::vector<std::string> StringsOf(const Variant& array) {
  std::vector<std::string> out;
  if (!array.IsArray())
    return out;
  for (const Variant& item : array.AsArray()) {
    if (item.IsString())
      out.push_back(item.AsStr());
  }
  return out;
}

uint64_t OnePast(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

}  // namespace

void RegisterProjectModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<ProjectBizModel>());
  bindings.BindBizModel(RegisterBizModel<HistoryConversationBizModel>());
  bindings.BindBizModel(RegisterBizModel<ConversationSupportBizModel>());
  bindings.BindBizModel(RegisterBizModel<ConversationPushBizModel>());
  bindings.BindBizModel(RegisterBizModel<UploadBizModel>());
  bindings.BindBizModel(RegisterBizModel<LoginAuthorizeBizModel>());
  bindings.BindBizModel(RegisterBizModel<OpenUrlBizModel>());
}

ProjectBizModel::ProjectBizModel() = default;
ProjectBizModel::~ProjectBizModel() = default;

// --- life cycle --------------------------------------------------------------

void ProjectBizModel::Init() {
  CHECK_ON_LOOPER(kProjectBizModelLooper, "Init");
  BaseModel::Init();
  KLOG(6) << "init";
  if (ProjectBizService* service = kevda::QueryProjectBizService()) {
    std::weak_ptr<kevda::Model> weak = weak_from_this();
    auto with_model = [weak](auto work) {
      return [weak, work](auto&&... args) {
        if (auto strong = weak.lock()) {
          CHECK_ON_LOOPER(kProjectBizModelLooper, "project service listener");
          work(static_cast<ProjectBizModel&>(*strong), args...);
        }
      };
    };
    service->RegisterProjectNotify(
        with_model([](ProjectBizModel& model,
                      const kevda::project::CommonProjectNotify& notify) {
          model.HandleProjectNotify(notify);
        }));
    service->RegisterConversationRemoveNotify(
        with_model([](ProjectBizModel& model, const std::string& project_id,
                      const std::vector<std::string>& ids) {
          model.conversation_cache_.RemoveConvListFromCache(project_id, ids);
        }));
    service->RegisterCacheCleanNotify(
        with_model([](ProjectBizModel& model) { model.HandleCacheClean(); }));
  }
  if (!project_info_requester_)
    project_info_requester_ = std::make_shared<ProjectInfoRequester>();
  if (!conversation_list_requester_)
    conversation_list_requester_ =
        std::make_shared<ConversationListRequester>();
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  conversation_cache_.SetRefreshCallback(
      [weak](const std::string& project_id, const Variant& list,
             uint64_t total_count, bool notify) {
        if (auto strong = weak.lock()) {
          static_cast<ProjectBizModel&>(*strong).HandleCacheRefresh(
              project_id, list, total_count, notify);
        }
      });
  conversation_cache_.InitOrActiveProject("");
}

void ProjectBizModel::UnInit() {
  CHECK_ON_LOOPER(kProjectBizModelLooper, "UnInit");
  BaseModel::UnInit();
  KLOG(6) << "unInit";
  if (ProjectBizService* service = kevda::QueryProjectBizService()) {
    service->RegisterProjectNotify({});
    service->RegisterCacheCleanNotify({});
  }
  conversation_cache_.SetRefreshCallback({});
  conversation_cache_.DeactiveProject("");
}

// --- answers -----------------------------------------------------------------

kevda::BaseModel::ResultCallback ProjectBizModel::CallbackOf(AsyncReply reply) {
  return [reply = std::move(reply).Share()](Variant&& answer) {
    reply.Answer(std::move(answer));
  };
}

void ProjectBizModel::MakeAsyncCallback(const ResultCallback& callback,
                                        bool success,
                                        Variant data,
                                        int32_t code,
                                        const std::string& msg) {
  if (!callback) {
    KLOG(6) << "callback is empty, skip make callback";
    return;
  }
  KLOG(6) << "project callback, result:" << Bit(success) << ", code:" << code
          << ", msg:" << msg;
  callback(MakeProjectReply(success, std::move(data), code, msg));
}

ProjectBizService::CB ProjectBizModel::Relay(AsyncReply reply, Token token) {
  return WeakCompletion<ProjectBizModel, bool, const CommonProjectResult&>(
      this, std::move(token),
      [callback = CallbackOf(std::move(reply))](
          ProjectBizModel& model, bool success,
          const CommonProjectResult& result) {
        CHECK_ON_LOOPER(kProjectBizModelLooper, "service answer");
        model.MakeAsyncCallback(callback, success, result.data, result.code,
                                result.message);
      });
}

// --- synchronous -------------------------------------------------------------

bool ProjectBizModel::OnGetConversationUpdateTime(
    const GetConversationUpdateTimeArgs& args,
    Variant* result) {
  if (!result)
    return false;
  auto it = update_times_.find(args.value);
  if (it == update_times_.end())
    return false;
  *result = Variant(it->second);
  return true;
}

// --- plain relays ------------------------------------------------------------

bool ProjectBizModel::OnGetApplicationList(Service* service,
                                           GetApplicationListArgs args,
                                           AsyncReply reply,
                                           Token token) {
  KLOG(6) << "start request application list";
  service->GetApplicationList(args.agent_id,
                              Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnGetProjectListInPage(Service* service,
                                             GetProjectListInPageArgs args,
                                             AsyncReply reply,
                                             Token token) {
  service->GetProjectList(
      false, args.offset, args.page_size,
      [relay = Relay(std::move(reply), std::move(token))](
          bool success, const kevda::project::GetProjectListResult& result) {
        relay(success, result);
      });
  return true;
}

bool ProjectBizModel::OnCreateProject(Service* service,
                                      CreateProjectArgs args,
                                      AsyncReply reply,
                                      Token token) {
  service->CreateNormalProject(args.name,
                               Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnDeleteProject(Service* service,
                                      DeleteProjectArgs args,
                                      AsyncReply reply,
                                      Token token) {
  service->DeleteProject(args.project_id,
                         Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnModifyProject(Service* service,
                                      ModifyProjectArgs args,
                                      AsyncReply reply,
                                      Token token) {
  service->ModifyProjectName(args.project_id, args.name,
                             Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnGetConversationList(Service* service,
                                            GetConversationListArgs args,
                                            AsyncReply reply,
                                            Token token) {
  Params query;
  query.agent_id = args.agent_id;
  query.project_id = args.project_id;
  // "action" 1 is the older way pages ask for the next page.
  query.direction = args.direction || args.action == 1;
  query.last_replied_at = args.last_replied_at;
  query.top_time = args.top_time;
  query.limit = args.page_size;
  service->GetConversationList(
      query, [relay = Relay(std::move(reply), std::move(token))](
                 bool success, const GetConversationListResult& result) {
        relay(success, result);
      });
  return true;
}

bool ProjectBizModel::OnConversationPinOrUnpin(Service* service,
                                               ConversationPinOrUnpinArgs args,
                                               AsyncReply reply,
                                               Token token) {
  const std::string cid = args.conversation_id;
  const std::string project_id = args.project_id;
  KLOG(6) << "ConversationPinOrUnpin : " << cid
          << ", top_operate : " << args.top_operate;
  service->ModifyConversationTop(
      cid, static_cast<kevda::project::PinOperationType>(args.top_operate),
      WeakCompletion<ProjectBizModel, bool, const CommonProjectResult&>(
          this, std::move(token),
          [callback = CallbackOf(std::move(reply)), project_id, cid](
              ProjectBizModel& model, bool success,
              const CommonProjectResult& result) {
            if (success)
              model.OnConversationTopChange(project_id, cid);
            model.MakeAsyncCallback(callback, success, result.data, result.code,
                                    result.message);
          }));
  return true;
}

bool ProjectBizModel::OnCancelProjectTask(Service* service,
                                          CancelProjectTaskArgs args,
                                          AsyncReply reply,
                                          Token token) {
  service->CancelProjectTask(args.meeting_id, args.cid,
                             Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnCopyConversation(Service* service,
                                         CopyConversationArgs args,
                                         AsyncReply reply,
                                         Token token) {
  service->CopyConversation(args.agent_id, args.cid, args.project_id,
                            Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnGetProjectPrompt(Service* service,
                                         GetProjectPromptArgs args,
                                         AsyncReply reply,
                                         Token token) {
  service->GetProjectPrompt(args.project_id,
                            Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnSetProjectPrompt(Service* service,
                                         SetProjectPromptArgs args,
                                         AsyncReply reply,
                                         Token token) {
  ProjectBizService::SetTemplateListParams params;
  params.project_id = args.project_id;
  params.prompt = args.prompt;
  params.prompt_title = args.prompt_title;
  // "default_scene" alone decides: true (also when left out) leaves the
  // scene to the server and none is sent, whatever "scene" holds; false
  // sends "scene", 0 when left out.
  params.default_scene = args.default_scene;
  if (!params.default_scene)
    params.scene = args.scene;
  params.template_type = args.template_type;
  params.template_id = args.template_id;
  params.extra_info = args.extra_info;
  service->SetProjectPrompt(params, Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnGetProjectPromptTemplateList(
    Service* service,
    GetProjectPromptTemplateListArgs args,
    AsyncReply reply,
    Token token) {
  ProjectBizService::GetTemplateListParams params;
  params.project_id = args.project_id;
  // Type 1 asks for the recommended templates (scene 1), anything else for
  // the full list (scene 2).
  params.recommend = args.type == 1;
  params.offset = args.offset;
  params.page_size = args.page_size;
  service->GetProjectPromptTemplateList(
      params, Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnGetProjectListWithCache(Service* service,
                                                AsyncReply reply,
                                                Token token) {
  service->GetProjectList(
      true, 0, 20,
      WeakCompletion<ProjectBizModel, bool,
                     const kevda::project::GetProjectListResult&>(
          this, std::move(token),
          [callback = CallbackOf(std::move(reply))](
              ProjectBizModel& model, bool success,
              const kevda::project::GetProjectListResult& result) {
            model.HandleProjectListFinish(callback, success, result);
          }));
  return true;
}

bool ProjectBizModel::OnGetProjectInfo(Service* service,
                                       GetProjectInfoArgs args,
                                       AsyncReply reply,
                                       Token token) {
  service->GetProjectInfo(args.project_id,
                          Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnSearchProjectConversations(
    Service* service,
    SearchProjectConversationsArgs args,
    AsyncReply reply,
    Token token) {
  ProjectBizService::SearchProjectConversationsParams params;
  params.project_id = args.project_id;
  params.keyword = args.keyword;
  params.page_index = args.page_index;
  params.page_size = args.page_size;
  service->SearchProjectConversations(
      params, Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnGetProjectInfoWithPromptAndTemplate(
    Service*,
    GetProjectInfoWithPromptAndTemplateArgs args,
    AsyncReply reply,
    Token token) {
  if (!project_info_requester_) {
    // Only before Init: the page still hears that nothing was asked.
    KLOG(4) << "project info requester is empty";
    MakeAsyncCallback(CallbackOf(std::move(reply)), false, Variant(), -1,
                      "project info requester is empty");
    return true;
  }
  Variant request(base::variant::kVariantTypeMap);
  request.Set("project_id", args.project_id);
  project_info_requester_->GetProjectInfoWithPromptAndTemplate(
      &request, WeakCompletion<ProjectBizModel, bool, int32_t,
                               const std::string&, const Variant&>(
                    this, std::move(token),
                    [callback = CallbackOf(std::move(reply))](
                        ProjectBizModel& model, bool success, int32_t code,
                        const std::string& msg, const Variant& data) {
                      model.MakeAsyncCallback(callback, success, data, code,
                                              msg);
                    }));
  return true;
}

bool ProjectBizModel::OnMoveConversation(Service* service,
                                         MoveConversationArgs args,
                                         AsyncReply reply,
                                         Token token) {
  const std::string cid = args.cid;
  const std::string project_id = args.project_id;
  service->MoveConversation(
      args.agent_id, cid, project_id,
      WeakCompletion<ProjectBizModel, bool, const CommonProjectResult&>(
          this, std::move(token),
          [callback = CallbackOf(std::move(reply)), cid, project_id](
              ProjectBizModel& model, bool success,
              const CommonProjectResult& result) {
            if (success && model.project_active_) {
              KLOG(6) << "move success, update local cache";
              model.OnConversationMoved(project_id, cid);
            }
            model.MakeAsyncCallback(callback, success, result.data, result.code,
                                    result.message);
          }));
  return true;
}

bool ProjectBizModel::OnClearConversationListCache(
    ClearConversationListCacheArgs args,
    AsyncReply reply,
    Token) {
  KLOG(6) << "clear list cache, force:" << Bit(args.force)
          << ", project id:" << args.project_id;
  ClearConversationCache(args.force, args.project_id);
  MakeAsyncCallback(CallbackOf(std::move(reply)), true,
                    BuildConversationListData(args.project_id), 0, "");
  return true;
}

bool ProjectBizModel::OnBatchMoveConversations(Service* service,
                                               BatchMoveConversationsArgs args,
                                               AsyncReply reply,
                                               Token token) {
  std::vector<std::string> ids = StringsOf(args.source_cids);
  if (args.operation_type != 0 && ids.empty()) {
    KLOG(1) << "source_cids can be empty only if the type is all selected";
    return false;
  }
  // The home list is moved up to a time the caller must give.
  if (args.source_project_id.empty() && args.move_timestamp == 0) {
    KLOG(1) << "invalid params, move_timestamp is null";
    return false;
  }
  // What the cache needs once the move succeeded.
  Variant kept(base::variant::kVariantTypeMap);
  kept.Set("source_project_id", args.source_project_id);
  kept.Set("target_project_id", args.target_project_id);
  kept.Set("operation_type", Variant(args.operation_type));
  kept.Set("source_cids", args.source_cids);
  service->BatchMoveConversations(
      std::move(ids), args.source_project_id, args.target_project_id,
      args.operation_type, args.move_timestamp,
      WeakCompletion<ProjectBizModel, bool, const CommonProjectResult&>(
          this, std::move(token),
          [callback = CallbackOf(std::move(reply)), kept = std::move(kept)](
              ProjectBizModel& model, bool success,
              const CommonProjectResult& result) {
            if (success)
              model.HandleBatchMoveConversationsFinish(kept);
            model.MakeAsyncCallback(callback, success, result.data, result.code,
                                    result.message);
          }));
  return true;
}

bool ProjectBizModel::OnProjectPinOrUnpin(Service* service,
                                          ProjectPinOrUnpinArgs args,
                                          AsyncReply reply,
                                          Token token) {
  KLOG(6) << "ProjectPinOrUnpin : " << args.project_id
          << ", top_operate : " << args.top_operate;
  service->ModifyProjectTop(
      args.project_id,
      static_cast<kevda::project::PinOperationType>(args.top_operate),
      Relay(std::move(reply), std::move(token)));
  return true;
}

bool ProjectBizModel::OnRemoveConversationsFromCache(
    RemoveConversationsFromCacheArgs args,
    AsyncReply reply,
    Token) {
  const std::string& project_id = args.project_id;
  const std::vector<std::string> ids = StringsOf(args.cid_list);
  // The history model calls this without a callback; a page that gives one
  // hears once whether the list was known.
  if (!conversation_cache_.IsActiveProject(project_id)) {
    MakeAsyncCallback(CallbackOf(std::move(reply)), false, Variant(), 0, "");
    return false;
  }
  if (project_id.empty() || project_id == current_project_id_) {
    if (args.operation_type == 0 || !ids.empty()) {
      conversation_cache_.BatchMoveOrDeleteConversationList(
          project_id, "", ids, 0, args.operation_type);
    }
  }
  MakeAsyncCallback(CallbackOf(std::move(reply)), true, Variant(), 0, "");
  return true;
}

void ProjectBizModel::HandleProjectListFinish(
    const ResultCallback& callback,
    bool success,
    const kevda::project::GetProjectListResult& result) {
  KLOG(6) << "handle project list finish:" << result.ToString();
  ProjectBizService* service = kevda::QueryProjectBizService();
  const Variant list = service ? service->GetCachedProjectList() : Variant();
  if (result.from_db) {
    FireEvent(Methods::Event::kProjectListChanged, &list);
    return;
  }
  MakeAsyncCallback(callback, success, list, result.code, result.message);
}

void ProjectBizModel::HandleBatchMoveConversationsFinish(const Variant& args) {
  const std::string source = args.GetString("source_project_id");
  const std::string target = args.GetString("target_project_id");
  if (!conversation_cache_.IsActiveProject(source))
    return;
  if (source != current_project_id_) {
    if (target == current_project_id_ || target.empty()) {
      LoadProjectConversationListTop(target, project_agent_id_, 20, {}, false);
    }
    return;
  }
  const uint32_t operation_type = args.GetUint32("operation_type", 0);
  const std::vector<std::string> ids = StringsOf(args.Get("source_cids"));
  if (operation_type == 0 || !ids.empty()) {
    conversation_cache_.BatchMoveOrDeleteConversationList(
        source, target, ids, 1, static_cast<int32_t>(operation_type));
  }
}

// --- conversation-list loading -----------------------------------------------

bool ProjectBizModel::OnGetConversationListWithCache(
    Service*,
    GetConversationListWithCacheArgs args,
    AsyncReply reply,
    Token token) {
  bool checkout = args.route_source == 2;
  if (checkout && args.last_replied_at == 0) {
    KLOG(1) << "invalid input params, need last_replied_at";
    return false;
  }
  const std::string project_id = args.project_id;
  if (project_id != current_project_id_ || checkout)
    ClearConversationCache(true, current_project_id_);
  project_active_ = true;
  if (!current_project_id_.empty() && current_project_id_ != project_id)
    conversation_cache_.DeactiveProject(current_project_id_);
  current_project_id_ = project_id;
  conversation_cache_.InitOrActiveProject(project_id);
  if (!args.agent_id.empty())
    project_agent_id_ = args.agent_id;
  const uint64_t last_replied_at = args.last_replied_at;
  if (last_replied_at != 0 && !checkout) {
    KLOG(1) << "last_replied_at has value, but route_source is not same as "
               "kFromCheckOut, please check";
    KLOG(4) << "update route_source to kFromCheckOut";
    checkout = true;
  }
  const int32_t page_size = args.page_size;
  KLOG(6) << "get conversation list with cache, project id:" << project_id
          << ", checkout?" << Bit(checkout) << ", time:" << last_replied_at;
  ResultCallback callback = CallbackOf(std::move(reply));
  if (checkout) {
    // The requester pages around the caller's position.
    Variant request(base::variant::kVariantTypeMap);
    request.Set("project_id", project_id);
    request.Set("agent_id", args.agent_id);
    request.Set("last_replied_at", Variant(last_replied_at));
    request.Set("top_time", Variant(args.top_time));
    request.Set("page_size", page_size);
    conversation_list_requester_->GetLastAndNextPageWithPosition(
        &request, WeakCompletion<ProjectBizModel, bool, int32_t,
                                 const std::string&, Variant>(
                      this, std::move(token),
                      [callback = std::move(callback), project_id](
                          ProjectBizModel& model, bool success, int32_t code,
                          const std::string& msg, Variant data) {
                        model.HandleCheckoutAnswer(callback, project_id,
                                                   success, code, msg, data);
                      }));
    return true;
  }
  Params query;
  query.agent_id = project_agent_id_;
  query.limit = page_size;
  query.project_id = project_id;
  query.direction = args.direction;
  if (!conversation_cache_.HasCacheData(project_id))
    query.direction = true;
  const bool force_refresh = args.force_refresh;
  KLOG(6) << "direction(next page):" << Bit(query.direction)
          << ", force_refresh = " << Bit(force_refresh);
  if (query.direction) {
    LoadMoreConversationListWithDbCache(query, std::move(callback),
                                        std::move(token), true);
  } else if (force_refresh) {
    LoadProjectConversationListTop(project_id, project_agent_id_,
                                   static_cast<uint32_t>(page_size),
                                   std::move(callback), true);
  } else {
    LoadMoreConversationListWithDbCache(query, std::move(callback),
                                        std::move(token), false);
  }
  return true;
}

void ProjectBizModel::HandleCheckoutAnswer(const ResultCallback& callback,
                                           const std::string& project_id,
                                           bool success,
                                           int32_t code,
                                           const std::string& msg,
                                           const Variant& data) {
  if (project_id != current_project_id_) {
    KLOG(4) << "last request project: " << project_id << " is different from "
            << current_project_id_ << ", skip";
    MakeAsyncCallback(callback, success,
                      BuildConversationListData(current_project_id_), code,
                      msg);
    return;
  }
  KLOG(6) << "receive info from checkout, clear cache";
  ClearConversationCache(true, current_project_id_);
  project_active_ = true;
  conversation_cache_.DeactiveProject(current_project_id_);
  current_project_id_ = project_id;
  conversation_cache_.InitOrActiveProject(project_id);
  HandleLoadConversationWithCacheFinish(callback, success, code, msg, data,
                                        project_id, false, false);
}

bool ProjectBizModel::OnGetHomeDrawerConversationListCache(
    Service*,
    GetHomeDrawerConversationListCacheArgs args,
    AsyncReply reply,
    Token token) {
  Params query;
  query.agent_id = args.agent_id;
  query.limit = args.page_size;
  query.project_id = "";
  home_drawer_agent_id_ = query.agent_id;
  conversation_cache_.InitOrActiveProject("");
  query.direction = args.direction;
  if (!conversation_cache_.HasCacheData(""))
    query.direction = true;
  KLOG(6) << "direction(next page):" << Bit(query.direction);
  if (query.direction) {
    LoadMoreConversationListWithDbCache(query, CallbackOf(std::move(reply)),
                                        std::move(token), true);
  } else {
    LoadProjectConversationListTop("", query.agent_id,
                                   static_cast<uint32_t>(query.limit),
                                   CallbackOf(std::move(reply)), false);
  }
  return true;
}

void ProjectBizModel::LoadMoreConversationListWithDbCache(
    Params query,
    ResultCallback callback,
    Token token,
    bool use_db) {
  ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  const std::string project_id = query.project_id;
  const bool cached = conversation_cache_.IsActiveProject(project_id);
  if (cached) {
    const ConversationCursor cursor =
        conversation_cache_.GetCursorFromMergedData(project_id,
                                                    query.direction);
    query.top_time = cursor.top_time;
    query.last_replied_at = cursor.last_replied_at;
  }
  const std::string db_task = query.Hash();
  if (use_db) {
    pending_db_tasks_.insert(db_task);
    KLOG(6) << "get conv list from db : task hash = " << db_task
            << ", project_id = " << project_id;
    service->GetConversationListFromDatabase(
        query,
        WeakCompletion<ProjectBizModel, bool, const GetConversationListResult&>(
            this, token,
            [project_id, db_task](ProjectBizModel& model, bool success,
                                  const GetConversationListResult& result) {
              CHECK_ON_LOOPER(kProjectBizModelLooper, "database page");
              if (model.pending_db_tasks_.erase(db_task) == 0)
                return;
              model.HandleLoadConversationWithCacheFinish(
                  {}, success, result.code, result.message, result.data,
                  project_id, true, false);
            }));
  }
  if (cached) {
    const ConversationCursor cursor =
        conversation_cache_.GetCursorFromNetData(project_id, query.direction);
    query.top_time = cursor.top_time;
    query.last_replied_at = cursor.last_replied_at;
  }
  query.limit +=
      static_cast<int32_t>(conversation_cache_.GetDBDataCount(project_id));
  const std::string server_task = query.Hash();
  KLOG(6) << "get conv list from server : task hash = " << server_task
          << ", project_id = " << project_id;
  last_server_tasks_[project_id] = server_task;
  service->GetConversationList(
      query,
      WeakCompletion<ProjectBizModel, bool, const GetConversationListResult&>(
          this, std::move(token),
          [callback = std::move(callback), project_id, db_task, server_task](
              ProjectBizModel& model, bool success,
              const GetConversationListResult& result) {
            CHECK_ON_LOOPER(kProjectBizModelLooper, "server page");
            if (!project_id.empty() &&
                project_id != model.current_project_id_) {
              KLOG(4) << "last request project: " << project_id
                      << " is different from " << model.current_project_id_
                      << ", skip";
              model.MakeAsyncCallback(
                  callback, success,
                  model.BuildConversationListData(model.current_project_id_),
                  result.code, result.message);
              return;
            }
            if (success)
              model.pending_db_tasks_.erase(db_task);
            if (model.last_server_tasks_[project_id] != server_task) {
              // A newer load of this list has gone out, or the lists were
              // cleaned: this page stays out of the cache, yet its caller
              // still hears how its load ended, with the list as it is.
              KLOG(4) << "server page overtaken : task hash = " << server_task
                      << ", project_id = " << project_id;
              model.MakeAsyncCallback(
                  callback, success,
                  model.BuildConversationListData(project_id), result.code,
                  result.message);
              return;
            }
            model.HandleLoadConversationWithCacheFinish(
                callback, success, result.code, result.message, result.data,
                project_id, false, false);
          }));
}

void ProjectBizModel::LoadProjectConversationListTop(
    const std::string& project_id,
    const std::string& agent_id,
    uint32_t page_size,
    ResultCallback callback,
    bool force_refresh) {
  if (!kevda::QueryProjectBizService())
    return;
  KLOG(6) << "load top list or refresh";
  Variant request(base::variant::kVariantTypeMap);
  request.Set("direction", false);
  request.Set("agent_id", agent_id);
  request.Set("project_id", project_id);
  request.Set("page_size", static_cast<int32_t>(page_size));
  if (!force_refresh && conversation_cache_.IsActiveProject(project_id)) {
    const ConversationCursor cursor =
        conversation_cache_.GetCursorFromNetData(project_id, false);
    request.Set("top_time", Variant(cursor.top_time));
    request.Set("last_replied_at", Variant(cursor.last_replied_at));
  }
  conversation_list_requester_->GetLastAndNextPageWithPosition(
      &request, WeakCompletion<ProjectBizModel, bool, int32_t,
                               const std::string&, Variant>(
                    this, nullptr,
                    [callback = std::move(callback), project_id, force_refresh](
                        ProjectBizModel& model, bool success, int32_t code,
                        const std::string& msg, Variant data) {
                      CHECK_ON_LOOPER(kProjectBizModelLooper, "top page");
                      if (!project_id.empty() &&
                          project_id != model.current_project_id_) {
                        model.MakeAsyncCallback(callback, success,
                                                model.BuildConversationListData(
                                                    model.current_project_id_),
                                                code, msg);
                        return;
                      }
                      if (success)
                        data.Set("direction", false);
                      model.HandleLoadConversationWithCacheFinish(
                          callback, success, code, msg, data, project_id, false,
                          force_refresh);
                    }));
}

void ProjectBizModel::HandleLoadConversationWithCacheFinish(
    const ResultCallback& callback,
    bool success,
    int32_t code,
    const std::string& msg,
    const Variant& data,
    const std::string& project_id,
    bool from_db,
    bool force_refresh) {
  KLOG(6) << "handle load conversation finish, code:" << code << ", msg:" << msg
          << ", data_form_db:" << Bit(from_db) << ", success:" << Bit(success)
          << ", force_refresh:" << Bit(force_refresh);
  if (!success) {
    if (callback) {
      Variant list = BuildConversationListData(project_id);
      BeforeNewCacheDataToView(project_id, list, from_db);
      MakeAsyncCallback(callback, conversation_cache_.HasCacheData(project_id),
                        list, code, msg);
    }
    return;
  }
  if (!from_db) {
    update_times_[project_id] =
        static_cast<uint64_t>(util::time::GetServerTimestamp(1));
  }
  if (force_refresh) {
    conversation_cache_.ClearCache(project_id);
    KLOG(6) << "force_refresh: clear cache data";
  }
  ConversationCache::PutResult put =
      conversation_cache_.PutConversationListLoadMoreDataToCache(
          project_id, data.Get("list"), data.GetUint32("total_count", 0),
          from_db);
  if (put.ok && (from_db || !callback)) {
    // The project's list data, made of the copy the cache just handed out.
    Variant list(base::variant::kVariantTypeMap);
    list.Set("list", std::move(put.result["list"]));
    list.Set("total_count",
             Variant(conversation_cache_.GetTotalCount(project_id)));
    BeforeNewCacheDataToView(project_id, list, from_db);
    FireListEvent(project_id, list);
    return;
  }
  if (put.ok) {
    BeforeNewCacheDataToView(project_id, put.result, false);
    MakeAsyncCallback(callback, success, std::move(put.result), code, msg);
    return;
  }
  if (callback) {
    Variant list = BuildConversationListData(project_id);
    BeforeNewCacheDataToView(project_id, list, from_db);
    MakeAsyncCallback(callback, conversation_cache_.HasCacheData(project_id),
                      list, code, msg);
  }
}

Variant ProjectBizModel::BuildConversationListData(
    const std::string& project_id) const {
  Variant data(base::variant::kVariantTypeMap);
  data.Set("list", conversation_cache_.GetUIMergeData(project_id));
  data.Set("total_count",
           Variant(conversation_cache_.GetTotalCount(project_id)));
  return data;
}

void ProjectBizModel::BeforeNewCacheDataToView(const std::string& project_id,
                                               Variant& data,
                                               bool from_db) {
  const Variant& list = data.Get("list");
  KLOG(6) << "new conversation data to view : project_id = " << project_id
          << ", data_count = " << (list.IsArray() ? list.AsArray().size() : 0)
          << ", total_count = " << data.GetInt32("total_count", 0)
          << ", from_db = " << Bit(from_db);
  data.Set("project_id", project_id);
  if (!project_id.empty()) {
    data.Set("show_start_new_conv",
             conversation_cache_.ShouldShowStartNewConv(project_id));
  }
}

void ProjectBizModel::ClearConversationCache(bool force,
                                             const std::string& project_id) {
  if (project_id.empty())
    return;
  KLOG(6) << "clear conversations cache, force:" << Bit(force)
          << ", target project id:" << project_id;
  if (!force && project_id != current_project_id_)
    return;
  project_active_ = false;
  conversation_cache_.DeactiveProject(project_id);
}

void ProjectBizModel::FireListEvent(const std::string& project_id,
                                    const Variant& data) {
  FireEvent(project_id.empty()
                ? Methods::Event::kHomeDrawerConversationListChanged
                : Methods::Event::kProjectConversationListChanged,
            &data);
}

// --- notifications
// -------------------------------------------------------------

void ProjectBizModel::HandleCacheClean() {
  KLOG(6) << "service notify clear cache";
  conversation_cache_.ClearAllCache();
  pending_db_tasks_.clear();
  last_server_tasks_.clear();
}

void ProjectBizModel::HandleCacheRefresh(const std::string& project_id,
                                         const Variant& list,
                                         uint64_t total_count,
                                         bool notify) {
  if (!notify)
    return;
  Variant data(base::variant::kVariantTypeMap);
  data.Set("list", list);
  data.Set("total_count", Variant(total_count));
  BeforeNewCacheDataToView(project_id, data, true);
  FireListEvent(project_id, data);
}

void ProjectBizModel::HandleProjectNotify(
    const kevda::project::CommonProjectNotify& notify) {
  KLOG(6) << "receive notify, type:" << notify.type
          << ", data:" << kevda::VariantToString(&notify.data);
  const Variant& data = notify.data;
  switch (notify.type) {
    case 1:
    case 4:
    case 5:
      FireEvent(static_cast<unsigned>(notify.type), &data);
      return;
    case 2:
      if (data.GetInt32("reason") == 2)
        OnProjectRemoved(data.GetString("project_id"));
      FireEvent(Methods::Event::kProjectChanged, &data);
      return;
    case 3:
      break;
    case 6: {
      ProjectBizService* service = kevda::QueryProjectBizService();
      const Variant list =
          service ? service->GetCachedProjectList() : Variant();
      FireEvent(Methods::Event::kProjectListChanged, &list);
      return;
    }
    case 7:
      OnConversationRefreshNeeded(data.GetString("last_project_id"));
      return;
    default:
      KLOG(4) << "unsupported notify type:" << notify.type;
      return;
  }
  FireEvent(Methods::Event::kConversationInfoPushed, &data);
  const std::string reason = data.GetString("reason");
  const std::string cid = data.GetString("cid");
  const std::string project_id = data.GetString("project_id");
  KLOG(6) << "receive conversation info notify, project:" << project_id
          << ", cid:" << cid << ", reason:" << reason;
  if (reason == "add") {
    update_times_[project_id] =
        static_cast<uint64_t>(util::time::GetServerTimestamp(1));
    OnConversationAdd(project_id, cid);
  } else if (reason == "moved") {
    OnConversationMoved(project_id, cid);
  } else if (reason == "delete") {
    OnConversationRemoved(project_id, cid);
  } else if (reason == "rename") {
    const std::string title = data.GetString("title");
    if (!current_project_id_.empty())
      OnConversationRename(current_project_id_, cid, title);
    OnConversationRename("", cid, title);
  } else if (reason == "top_changed") {
    OnConversationTopChange(project_id, cid);
  }
}

void ProjectBizModel::OnConversationAdd(const std::string& project_id,
                                        const std::string& cid) {
  NotifyHistoryConversationChanged(project_id, cid, true);
  if (!conversation_cache_.IsActiveProject(project_id))
    return;
  KLOG(6) << "current project receive an add event, refresh list, target cid:"
          << cid;
  KLOG(6) << "refresh conversation list top";
  LoadProjectConversationListTop(
      project_id,
      project_id.empty() ? home_drawer_agent_id_ : project_agent_id_, 20, {},
      false);
}

void ProjectBizModel::OnConversationMoved(const std::string& project_id,
                                          const std::string& cid) {
  NotifyHistoryConversationMoved(project_id, cid);
  conversation_cache_.HandleConversationMoved(project_id, cid);
  KLOG(6) << "move to my project, cid:" << cid << ", update with add event";
  const Variant record =
      conversation_cache_.FindConversationInCache(cid).second;
  if (conversation_cache_.IsActiveProject(project_id) && !record.IsMap())
    OnConversationAdd(project_id, cid);
}

void ProjectBizModel::OnConversationRemoved(const std::string& project_id,
                                            const std::string& cid) {
  NotifyHistoryConversationChanged(project_id, cid, false);
  conversation_cache_.HandleConversationRemoved(project_id, cid);
}

void ProjectBizModel::OnConversationRename(const std::string& project_id,
                                           const std::string& cid,
                                           const std::string& title) {
  if (!conversation_cache_.IsActiveProject(project_id))
    return;
  if (!conversation_cache_.HandleConversationRename(project_id, cid, title))
    return;
  DeleteDBConversationData(cid);
  KLOG(6) << "on conversation rename : delete conv : " << cid;
  OnConversationAdd(project_id, cid);
}

void ProjectBizModel::OnConversationTopChange(const std::string& project_id,
                                              const std::string& cid) {
  ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  auto [found_project, record] =
      conversation_cache_.FindConversationInCache(cid);
  Params query;
  query.project_id = project_id;
  query.direction = true;
  query.limit = 2;
  query.top_time = 0;
  if (record.IsMap() && !record.AsMap().empty() &&
      found_project == project_id) {
    const uint64_t last_replied_at = record.GetUint64("last_replied_at");
    const uint64_t top_time = record.GetUint64("top_time");
    query.agent_id = record.GetString("agent_id");
    query.last_replied_at =
        top_time != 0 && last_replied_at != 0 ? OnePast(last_replied_at) : 0;
  } else {
    KLOG(4) << "failed to get cid detail from the cache : " << cid;
    query.agent_id =
        project_id.empty() ? home_drawer_agent_id_ : project_agent_id_;
    query.last_replied_at = 0;
  }
  service->GetConversationList(
      query,
      WeakCompletion<ProjectBizModel, bool, const GetConversationListResult&>(
          this, nullptr,
          [project_id](ProjectBizModel& model, bool success,
                       const GetConversationListResult& result) {
            model.HandleLoadConversationWithCacheFinish(
                {}, success, result.code, result.message, result.data,
                project_id, false, false);
          }));
}

void ProjectBizModel::OnConversationRefreshNeeded(
    const std::string& project_id) {
  if (project_id.empty() || !conversation_cache_.IsActiveProject(project_id))
    return;
  KLOG(6) << "on conversation refresh needed : project_id: " << project_id;
  LoadProjectConversationListTop(project_id, project_agent_id_, 20, {}, false);
}

void ProjectBizModel::OnProjectRemoved(const std::string& project_id) {
  if (!project_active_ || project_id != current_project_id_)
    return;
  KLOG(6) << "project " << project_id << " has removed, clear local cache";
  ClearConversationCache(true, current_project_id_);
  current_project_id_.clear();
}

void ProjectBizModel::NotifyHistoryConversationChanged(
    const std::string& project_id,
    const std::string& cid,
    bool add) {
  kevda::BaseModel* history = BizModelOf(HistoryMethods::kName);
  if (!history)
    return;
  Variant args(base::variant::kVariantTypeMap);
  args.Set("project_id", project_id);
  args.Set("cid", cid);
  args.Set("add", add);
  history->Call(HistoryMethods::Sync::kConversationChanged, &args, nullptr);
}

void ProjectBizModel::NotifyHistoryConversationMoved(
    const std::string& project_id,
    const std::string& cid) {
  kevda::BaseModel* history = BizModelOf(HistoryMethods::kName);
  if (!history)
    return;
  Variant args(base::variant::kVariantTypeMap);
  args.Set("project_id", project_id);
  args.Set("cid", cid);
  history->Call(HistoryMethods::Sync::kRemoveCid, &args, nullptr);
}

void ProjectBizModel::DeleteDBConversationData(const std::string& cid) {
  ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  service->DeleteConversationsByIdFromDatabase(
      {cid},
      WeakCompletion<ProjectBizModel, bool, const CommonProjectResult&>(
          this, nullptr,
          [](ProjectBizModel&, bool success, const CommonProjectResult&) {
            KLOG(6) << "[ConversationDB] DeleteDBConversationData "
                       "CallBack success= "
                    << Bit(success);
          }));
}

}  // namespace tv
