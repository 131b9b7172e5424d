/*
 * Turns page calls about projects and their conversations into project service requests and keeps
 * the model's conversation cache in step with the answers. Init comes first: it hooks the
 * service's notices and the cache's refreshes to the model through weak pointers, and UnInit
 * detaches from the service before it closes the home list. A handler with nothing to do on
 * success passes its reply to Relay; one that must also change the model wraps its own completion,
 * which updates the model before it answers. Replies leave through MakeAsyncCallback in one common
 * form. Cache, current project and unsaved report are shared without a lock, so the work has to
 * stay on the model's looper.
 */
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
#include "quenmark/models/project/project_biz_model_support.h"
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

// Anything but an array gives an empty list, and elements that are not strings are dropped: ["a",
// 7, "b"] gives "a", "b". Callers therefore treat a missing list and a list without one usable id
// alike.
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

}  // namespace

// Takes in more than the project model: the history, support, push, upload, login and URL models
// are bound by the same call, so a runtime set up through it needs no separate call for them.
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
  // The members are read and written without a lock, which holds only as long as calls, notices
  // and service answers meet on this one looper.
  CHECK_ON_LOOPER(project_model::kProjectBizModelLooper, "Init");
  BaseModel::Init();
  KLOG(6) << "init";
  if (ProjectBizService* service = kevda::QueryProjectBizService()) {
    // Weak, because the service keeps these listeners: a strong pointer would let the service hold
    // the model alive for as long as it stays registered.
    std::weak_ptr<kevda::Model> weak = weak_from_this();
    // Wraps a listener so that it runs only while the model exists. The locked pointer is held
    // until `work` returns, so the model cannot go away in the middle of a notice; a notice that
    // comes later is dropped. The arguments are passed on as lvalues, so `work` takes them by
    // reference.
    auto with_model = [weak](auto work) {
      return [weak, work](auto&&... args) {
        if (auto strong = weak.lock()) {
          CHECK_ON_LOOPER(project_model::kProjectBizModelLooper,
                          "project service listener");
          work(static_cast<ProjectBizModel&>(*strong), args...);
        }
      };
    };
    service->RegisterProjectNotify(
        with_model([](ProjectBizModel& model,
                      const kevda::project::CommonProjectNotify& notify) {
          model.HandleProjectNotify(notify);
        }));
    // Conversations the service reports as removed leave the cached list of their project
    // directly, with no request from a page.
    service->RegisterConversationRemoveNotify(
        with_model([](ProjectBizModel& model, const std::string& project_id,
                      const std::vector<std::string>& ids) {
          model.conversation_cache_.RemoveConvListFromCache(project_id, ids);
        }));
    service->RegisterCacheCleanNotify(
        with_model([](ProjectBizModel& model) { model.HandleCacheClean(); }));
    // The pages say which conversations are not on this computer yet.
    service->RegisterUnsavedConversationsNotify(
        with_model([](ProjectBizModel& model, const Variant& unsaved) {
          // Stored before the event is fired, so that a page which answers the event by calling
          // OnGetUnsavedConversations gets this same report. The event carries its own copy, which
          // a newer report stored meanwhile cannot change.
          model.unsaved_ = unsaved;
          Variant data = unsaved;
          model.FireEvent(Methods::Event::kUnsavedConversationsChanged, &data);
        }));
  }
  // UnInit leaves both requesters in place, so a second Init goes on with the same ones, and with
  // them the calls still under way.
  if (!project_info_requester_)
    project_info_requester_ = std::make_shared<ProjectInfoRequester>();
  // Has to be owned by a shared pointer: its completions take weak_from_this(), which would lock
  // to null on an object not owned that way, and every reply would then be dropped.
  if (!conversation_list_requester_)
    conversation_list_requester_ =
        std::make_shared<ConversationListRequester>();
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // Set before the activation below, so that a refresh raised by the activation already finds its
  // receiver.
  conversation_cache_.SetRefreshCallback(
      [weak](const std::string& project_id, const Variant& list,
             uint64_t total_count, bool notify) {
        if (auto strong = weak.lock()) {
          static_cast<ProjectBizModel&>(*strong).HandleCacheRefresh(
              project_id, list, total_count, notify);
        }
      });
  // The empty id stands for the home list, which is thus active from the start, before a project
  // is opened. UnInit closes it under the same id.
  conversation_cache_.InitOrActiveProject("");
}

void ProjectBizModel::UnInit() {
  CHECK_ON_LOOPER(project_model::kProjectBizModelLooper, "UnInit");
  BaseModel::UnInit();
  KLOG(6) << "unInit";
  // Looked up again rather than remembered from Init; when there is no service any more, there is
  // nothing to detach from. An empty callback takes the place of the one Init registered.
  if (ProjectBizService* service = kevda::QueryProjectBizService()) {
    service->RegisterProjectNotify({});
    service->RegisterCacheCleanNotify({});
    service->RegisterUnsavedConversationsNotify({});
  }
  // The reverse of Init's order: the callback goes first, so closing the home list can no longer
  // reach HandleCacheRefresh on a model that is shutting down.
  conversation_cache_.SetRefreshCallback({});
  conversation_cache_.DeactiveProject("");
}

// --- answers -----------------------------------------------------------------

kevda::BaseModel::ResultCallback ProjectBizModel::CallbackOf(AsyncReply reply) {
  return [reply = std::move(reply).Share()](Variant&& answer) {
    reply.Answer(std::move(answer));
  };
}

// The common way out for replies, good or bad. An empty callback is no error: the call is logged
// and its data dropped. `data` is taken by value because the service's results arrive as const
// references, and the copy can then be moved into the reply.
void ProjectBizModel::MakeAsyncCallback(const ResultCallback& callback,
                                        bool success,
                                        Variant data,
                                        int32_t code,
                                        const std::string& msg) {
  if (!callback) {
    KLOG(6) << "callback is empty, skip make callback";
    return;
  }
  KLOG(6) << "project callback, result:" << project_model::Bit(success)
          << ", code:" << code << ", msg:" << msg;
  callback(MakeProjectReply(success, std::move(data), code, msg));
}

// The completion for requests whose answer needs no work in the model. Data, code and message go
// out as the service gave them, for a failure as well as for a success, so the page sees the
// service's own error code. A handler that has to change the cache cannot use it, as it offers no
// place for that step.
ProjectBizService::CB ProjectBizModel::Relay(AsyncReply reply, Token token) {
  return WeakCompletion<ProjectBizModel, bool, const CommonProjectResult&>(
      this, std::move(token),
      [callback = CallbackOf(std::move(reply))](
          ProjectBizModel& model, bool success,
          const CommonProjectResult& result) {
        CHECK_ON_LOOPER(project_model::kProjectBizModelLooper,
                        "service answer");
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
  // Looked up with find, so asking for an unknown id adds no entry. Such an id is refused with
  // false and leaves `*result` as it was, where OnGetUnsavedConversations makes up an empty answer
  // instead.
  auto it = update_times_.find(args.value);
  if (it == update_times_.end())
    return false;
  *result = Variant(it->second);
  return true;
}

bool ProjectBizModel::OnGetUnsavedConversations(Variant* result) {
  if (!result)
    return false;
  // Not a map until the service has sent its first report. Until then the page gets the same shape
  // with nothing in it, disk_full false and an empty conversations array, so it needs no special
  // case for the early call.
  if (unsaved_.IsMap()) {
    *result = unsaved_;
    return true;
  }
  Variant none(base::variant::kVariantTypeMap);
  none.Set("disk_full", Variant(false));
  none.Set("conversations", Variant(base::variant::kVariantTypeArray));
  *result = std::move(none);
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
  // Passes false where OnGetProjectListWithCache passes true; that other path is the one that
  // tells results with from_db set from the rest.
  service->GetProjectList(
      false, args.offset, args.page_size,
      [relay = Relay(std::move(reply), std::move(token))](
          bool success, const kevda::project::GetProjectListResult& result) {
        // The list result goes through the common completion, which reads only data, code and
        // message; other fields, from_db among them, do not reach the page.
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

// Changes nothing in the model itself. Project changes the service announces come in through the
// listener that hands them to HandleProjectNotify.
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
  // A given "direction" decides; "action" 1 is the older way pages ask for
  // the next page and counts only without it.
  if (!args.direction.IsNull() && !args.direction.IsBoolean()) {
    // Refused before anything is sent and before `reply` is used, so false is the whole outcome of
    // the call.
    KLOG(1) << "invalid params, direction is not a bool";
    return false;
  }
  Params query;
  query.agent_id = args.agent_id;
  query.project_id = args.project_id;
  // Direction true asks for the next page. Direction false with action 1 gives false, no direction
  // with action 1 gives true, and no direction with action 0 gives false.
  query.direction = args.direction.IsBoolean() ? args.direction.AsBoolean()
                                               : args.action == 1;
  // Sent just as the page gave it: 100 stays 100, whereas ConversationListRequester sends 101 when
  // it asks for the page after 100.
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
  // Copied out of `args`, which ends with this handler, while the completion may run later and
  // needs both ids.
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
            // A failed change leaves the model alone. After a success the model is told before the
            // page, so what OnConversationTopChange updates at once is in place when the reply is
            // heard.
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
  // Has its own completion instead of Relay because a result with from_db set must become an event
  // and not the reply. The page cannot choose a range here: it gets the first 20 from offset 0.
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
    // True although nothing was asked, because the failure has already been given through the
    // reply; false would refuse a call that has its answer.
    return true;
  }
  // Lives on this handler's stack and is passed by pointer, so the requester has to take what it
  // needs from it before the call returns.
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
            // Two conditions for touching the cache: the service made the move, and a project is
            // active in the model. Without an active project a successful move is still answered
            // as a success, only the local update is left out.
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
  KLOG(6) << "clear list cache, force:" << project_model::Bit(args.force)
          << ", project id:" << args.project_id;
  // Clears first and builds the answer afterwards, so the reply shows the list as the clearing
  // left it. No service is involved and the reply is given within this call, which is why the
  // token goes unused.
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
  // Type 0 means all selected and needs no ids. The test looks at the filtered list: type 1 with
  // [] or with [7] is refused, type 1 with ["c1"] and type 0 with [] go on.
  if (args.operation_type != 0 && ids.empty()) {
    KLOG(1) << "source_cids can be empty only if the type is all selected";
    return false;
  }
  // The home list is moved up to a time the caller must give.
  if (args.source_project_id.empty() && args.move_timestamp == 0) {
    // Zero counts as not given. An empty source with time 0 is refused here, while source "p1"
    // with time 0 goes on.
    KLOG(1) << "invalid params, move_timestamp is null";
    return false;
  }
  // What the cache needs once the move succeeded.
  Variant kept(base::variant::kVariantTypeMap);
  // A copy of its own, as `args` is gone when the answer comes. The ids are kept as the page's raw
  // array because the filtered list is moved into the request; ApplyBatchMoveResult filters them
  // again and arrives at the same ids.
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
            // The cache follows the service: a failed move changes nothing locally, and after a
            // success the cache is brought up to date before the page hears of it.
            if (success)
              model.ApplyBatchMoveResult(kept);
            model.MakeAsyncCallback(callback, success, result.data, result.code,
                                    result.message);
          }));
  return true;
}

bool ProjectBizModel::OnProjectPinOrUnpin(Service* service,
                                          ProjectPinOrUnpinArgs args,
                                          AsyncReply reply,
                                          Token token) {
  // Unlike the pinning of a conversation, a success here triggers no update in the model; the
  // service's answer is simply relayed.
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
  // Only the home list and the current project's list are changed. For another project whose list
  // is active the call still succeeds, without touching that list.
  if (project_id.empty() || project_id == current_project_id_) {
    // The same rule as for a batch move: type 0 works without ids, any other type with an empty
    // list has nothing to remove and is skipped.
    if (args.operation_type == 0 || !ids.empty()) {
      // Removal shares the cache's batch move: the target is empty and the fourth argument is 0,
      // where ApplyBatchMoveResult gives the real target and 1.
      conversation_cache_.BatchMoveOrDeleteConversationList(
          project_id, "", ids, 0, args.operation_type);
    }
  }
  // Success means that the list was active, not that a conversation was taken out of it.
  MakeAsyncCallback(CallbackOf(std::move(reply)), true, Variant(), 0, "");
  return true;
}

void ProjectBizModel::HandleProjectListFinish(
    const ResultCallback& callback,
    bool success,
    const kevda::project::GetProjectListResult& result) {
  KLOG(6) << "handle project list finish:" << result.ToString();
  ProjectBizService* service = kevda::QueryProjectBizService();
  // The page gets the service's cached list, not the one in `result`, for the event and the reply
  // alike. Without a service it is a null value.
  const Variant list = service ? service->GetCachedProjectList() : Variant();
  // A result from the database is announced as an event and leaves the callback unused, so the
  // call's reply is still there for the result that does not come from the database. Answering
  // here as well could give one call two replies.
  if (result.from_db) {
    FireEvent(Methods::Event::kProjectListChanged, &list);
    return;
  }
  // A failure is passed on with its code and message together with the cached list, not with an
  // empty one.
  MakeAsyncCallback(callback, success, list, result.code, result.message);
}

// Brings the cache in line after a move the service has confirmed; `args` is the map
// OnBatchMoveConversations kept. It either takes the conversations out of the current list, or
// reloads the list they went to, or does nothing.
void ProjectBizModel::ApplyBatchMoveResult(const Variant& args) {
  const std::string source = args.GetString("source_project_id");
  const std::string target = args.GetString("target_project_id");
  if (!conversation_cache_.IsActiveProject(source))
    return;
  // The source is active but not the current list, so it is not edited here; what matters is
  // whether the target is on view. With "p1" current, a move from home to "p1" reloads "p1". With
  // "p2" current, a move from "p1" to "p3" changes nothing, and one from "p1" to home reloads the
  // home list.
  if (source != current_project_id_) {
    if (target == current_project_id_ || target.empty()) {
      LoadProjectConversationListTop(target, project_agent_id_, 20, {}, false);
    }
    return;
  }
  // Left out, the type would read as 0, all selected, and the whole source list would be treated
  // as moved. The kept map therefore has to carry it, as OnBatchMoveConversations makes sure.
  const uint32_t operation_type = args.GetUint32("operation_type", 0);
  const std::vector<std::string> ids = StringsOf(args.Get("source_cids"));
  if (operation_type == 0 || !ids.empty()) {
    conversation_cache_.BatchMoveOrDeleteConversationList(
        source, target, ids, 1, static_cast<int32_t>(operation_type));
  }
}

}  // namespace tv
