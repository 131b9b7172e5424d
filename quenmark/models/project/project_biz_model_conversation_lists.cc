// The project model's conversation lists: loading them with the database
// cache (the home drawer's and each project's), the list events the pages
// follow, and the service's notifications that change them. On kevda's
// main looper.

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

}  // namespace

// --- conversation-list loading -----------------------------------------------

bool ProjectBizModel::OnGetConversationListWithCache(
    Service*,
    GetConversationListWithCacheArgs args,
    AsyncReply reply,
    Token token) {
  // Nothing has been changed at this point, so a checkout request without a position is refused
  // before the open project or its cached list is touched.
  bool checkout = args.route_source == 2;
  if (checkout && args.last_replied_at == 0) {
    KLOG(1) << "invalid input params, need last_replied_at";
    return false;
  }
  const std::string project_id = args.project_id;
  // Opening another project, or checking out within the same one, deactivates the list held so
  // far. With no project open the id is empty and ClearConversationCache returns at once.
  if (project_id != current_project_id_ || checkout)
    ClearConversationCache(true, current_project_id_);
  // This has to follow the clear above, which lowers the flag. OnProjectRemoved ignores a removal
  // while the flag is down.
  project_active_ = true;
  if (!current_project_id_.empty() && current_project_id_ != project_id)
    conversation_cache_.DeactiveProject(current_project_id_);
  current_project_id_ = project_id;
  conversation_cache_.InitOrActiveProject(project_id);
  // An empty agent id keeps the previous one. The refreshes started later by notifications load
  // with this stored value, as they carry no agent id of their own.
  if (!args.agent_id.empty())
    project_agent_id_ = args.agent_id;
  const uint64_t last_replied_at = args.last_replied_at;
  // A non-zero position alone is enough to take the checkout path. For example, route_source 0
  // with last_replied_at 1700 is handled like route_source 2, though the clear above did not count
  // it as a checkout; HandleCheckoutAnswer clears again when the page arrives.
  if (last_replied_at != 0 && !checkout) {
    KLOG(1) << "last_replied_at has value, but route_source is not same as "
               "kFromCheckOut, please check";
    KLOG(4) << "update route_source to kFromCheckOut";
    checkout = true;
  }
  const int32_t page_size = args.page_size;
  KLOG(6) << "get conversation list with cache, project id:" << project_id
          << ", checkout?" << project_model::Bit(checkout)
          << ", time:" << last_replied_at;
  // From here the callback owns the reply. The refusal above happens earlier, while the reply is
  // still unmoved.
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
  // With nothing cached there is no row to page back from, so the direction asked for is
  // overridden. A first call with direction false therefore loads a next page, from both database
  // and server.
  if (!conversation_cache_.HasCacheData(project_id))
    query.direction = true;
  const bool force_refresh = args.force_refresh;
  KLOG(6) << "direction(next page):" << project_model::Bit(query.direction)
          << ", force_refresh = " << project_model::Bit(force_refresh);
  // Three ways to load: a next page asks database and server; a previous page with force_refresh
  // reloads the top and replaces the cached list; a previous page without it asks the server
  // alone, the last argument turning the database off.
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

// Completes a checkout by starting the project's list afresh around the page received, instead of
// merging that page into the rows cached before. The requested project may have been left while
// the requester was working, so that is checked first.
void ProjectBizModel::HandleCheckoutAnswer(const ResultCallback& callback,
                                           const std::string& project_id,
                                           bool success,
                                           int32_t code,
                                           const std::string& msg,
                                           const Variant& data) {
  if (project_id != current_project_id_) {
    KLOG(4) << "last request project: " << project_id << " is different from "
            << current_project_id_ << ", skip";
    // The caller gets the list of the project that is open now, together with the outcome of its
    // own request. The page received is not put into any list.
    MakeAsyncCallback(callback, success,
                      BuildConversationListData(current_project_id_), code,
                      msg);
    return;
  }
  KLOG(6) << "receive info from checkout, clear cache";
  ClearConversationCache(true, current_project_id_);
  // ClearConversationCache has just lowered this flag although the project stays open, so it is
  // raised again before the list is set up anew.
  project_active_ = true;
  conversation_cache_.DeactiveProject(current_project_id_);
  current_project_id_ = project_id;
  conversation_cache_.InitOrActiveProject(project_id);
  // The page goes in as server data (from_db false). No force_refresh is needed, as the list was
  // reset just above.
  HandleLoadConversationWithCacheFinish(callback, success, code, msg, data,
                                        project_id, false, false);
}

// The home drawer's list is kept in the same cache under the empty project id. It doesn't touch
// current_project_id_ or project_active_, so it can be loaded while a project is open.
bool ProjectBizModel::OnGetHomeDrawerConversationListCache(
    Service*,
    GetHomeDrawerConversationListCacheArgs args,
    AsyncReply reply,
    Token token) {
  Params query;
  query.agent_id = args.agent_id;
  query.limit = args.page_size;
  query.project_id = "";
  // Kept for reloads that no page asked for: OnConversationAdd and OnConversationTopChange use it
  // when the project id is empty.
  home_drawer_agent_id_ = query.agent_id;
  conversation_cache_.InitOrActiveProject("");
  query.direction = args.direction;
  // As with a project's list, an empty cache turns any request into a next-page load.
  if (!conversation_cache_.HasCacheData(""))
    query.direction = true;
  KLOG(6) << "direction(next page):" << project_model::Bit(query.direction);
  if (query.direction) {
    LoadMoreConversationListWithDbCache(query, CallbackOf(std::move(reply)),
                                        std::move(token), true);
  } else {
    // A previous page goes through the top load without force, so the rows already cached stay and
    // the new ones are merged with them.
    LoadProjectConversationListTop("", query.agent_id,
                                   static_cast<uint32_t>(query.limit),
                                   CallbackOf(std::move(reply)), false);
  }
  return true;
}

// Sends up to two requests for one page. The database page is given no callback and reaches the
// pages as a list event; the server page answers the caller. A successful server answer cancels a
// database page that is still on its way, so older rows can't arrive on top of newer ones.
void ProjectBizModel::LoadMoreConversationListWithDbCache(
    Params query,
    ResultCallback callback,
    Token token,
    bool use_db) {
  ProjectBizService* service = kevda::QueryProjectBizService();
  // Leaving here drops the callback unanswered, and that is what makes it report the failure to
  // the caller.
  if (!service)
    return;
  const std::string project_id = query.project_id;
  const bool cached = conversation_cache_.IsActiveProject(project_id);
  if (cached) {
    // The database continues from the merged list, that is, from what the pages show, whichever
    // source the rows came from.
    const ConversationCursor cursor =
        conversation_cache_.GetCursorFromMergedData(project_id,
                                                    query.direction);
    query.top_time = cursor.top_time;
    query.last_replied_at = cursor.last_replied_at;
  }
  // Hashed after the cursor is filled in and before the server's cursor and limit replace it
  // below. Both completions capture this value, so the server's answer can find the database task
  // it belongs to.
  const std::string db_task = query.Hash();
  if (use_db) {
    pending_db_tasks_.insert(db_task);
    KLOG(6) << "get conv list from db : task hash = " << db_task
            << ", project_id = " << project_id;
    // The token is copied here because the server request below still needs it and moves it.
    service->GetConversationListFromDatabase(
        query,
        WeakCompletion<ProjectBizModel, bool, const GetConversationListResult&>(
            this, token,
            [project_id, db_task](ProjectBizModel& model, bool success,
                                  const GetConversationListResult& result) {
              // The task set, the hash map and the cache have no lock; they rely on both
              // completions running on the model's looper.
              CHECK_ON_LOOPER(project_model::kProjectBizModelLooper,
                              "database page");
              // The entry is gone if the server answered successfully first or HandleCacheClean
              // ran in between. The late database page is then dropped without an event.
              if (model.pending_db_tasks_.erase(db_task) == 0)
                return;
              // The empty callback means a failed database read stays silent; the server request
              // still answers the caller.
              model.HandleLoadConversationWithCacheFinish(
                  {}, success, result.code, result.message, result.data,
                  project_id, true, false);
            }));
  }
  if (cached) {
    // The server continues from the last row it delivered itself. Using the merged cursor here
    // could skip server rows lying behind rows known only from the database.
    const ConversationCursor cursor =
        conversation_cache_.GetCursorFromNetData(project_id, query.direction);
    query.top_time = cursor.top_time;
    query.last_replied_at = cursor.last_replied_at;
  }
  // The limit grows by the rows that came from the database, so the server's page can reach past
  // them. With a page size of 20 and 15 database rows, 35 are asked for.
  query.limit +=
      static_cast<int32_t>(conversation_cache_.GetDBDataCount(project_id));
  const std::string server_task = query.Hash();
  KLOG(6) << "get conv list from server : task hash = " << server_task
          << ", project_id = " << project_id;
  // One entry per list, overwritten by each paged load. If load A is followed by load B with
  // another hash, A's answer no longer matches and only its caller is told.
  last_server_tasks_[project_id] = server_task;
  service->GetConversationList(
      query,
      WeakCompletion<ProjectBizModel, bool, const GetConversationListResult&>(
          this, std::move(token),
          [callback = std::move(callback), project_id, db_task, server_task](
              ProjectBizModel& model, bool success,
              const GetConversationListResult& result) {
            CHECK_ON_LOOPER(project_model::kProjectBizModelLooper,
                            "server page");
            // The home drawer's list, with the empty id, is exempt: it stays valid whichever
            // project is open. A page for a project that has been left is kept out of the cache.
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
            // On failure the database task stays pending, so its page can still fill the list.
            // This comes before the overtaken check, so a server page that is too late for the
            // cache still cancels its own database page.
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

// Loads the newest end of a list through the requester. Without force the server cursor is sent
// along, so the load works from the rows already known; with force no position is sent. It sets no
// entry in last_server_tasks_, so a paged load under way for the same list still counts as the
// newest.
void ProjectBizModel::LoadProjectConversationListTop(
    const std::string& project_id,
    const std::string& agent_id,
    uint32_t page_size,
    ResultCallback callback,
    bool force_refresh) {
  // As in the paged load, dropping the callback here answers the caller with the failure.
  if (!kevda::QueryProjectBizService())
    return;
  KLOG(6) << "load top list or refresh";
  Variant request(base::variant::kVariantTypeMap);
  request.Set("direction", false);
  request.Set("agent_id", agent_id);
  request.Set("project_id", project_id);
  request.Set("page_size", static_cast<int32_t>(page_size));
  // An inactive list has no cursor to offer, so its request goes out without a position, just like
  // a forced one.
  if (!force_refresh && conversation_cache_.IsActiveProject(project_id)) {
    const ConversationCursor cursor =
        conversation_cache_.GetCursorFromNetData(project_id, false);
    request.Set("top_time", Variant(cursor.top_time));
    request.Set("last_replied_at", Variant(cursor.last_replied_at));
  }
  conversation_list_requester_->GetLastAndNextPageWithPosition(
      &request,
      WeakCompletion<ProjectBizModel, bool, int32_t, const std::string&,
                     Variant>(
          this, nullptr,
          [callback = std::move(callback), project_id, force_refresh](
              ProjectBizModel& model, bool success, int32_t code,
              const std::string& msg, Variant data) {
            CHECK_ON_LOOPER(project_model::kProjectBizModelLooper, "top page");
            // The same rule as for a server page: if another project has been opened meanwhile,
            // the caller gets that project's list and the cache is left alone.
            if (!project_id.empty() &&
                project_id != model.current_project_id_) {
              model.MakeAsyncCallback(
                  callback, success,
                  model.BuildConversationListData(model.current_project_id_),
                  code, msg);
              return;
            }
            if (success)
              data.Set("direction", false);
            model.HandleLoadConversationWithCacheFinish(callback, success, code,
                                                        msg, data, project_id,
                                                        false, force_refresh);
          }));
}

// The common end of every load. It puts the page into the cache, then delivers the result either
// as the caller's reply or as a list event, never both. Database pages and loads without a
// callback end as events; server pages with a callback end as replies.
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
          << ", data_form_db:" << project_model::Bit(from_db)
          << ", success:" << project_model::Bit(success)
          << ", force_refresh:" << project_model::Bit(force_refresh);
  // A failed load leaves the cache as it was. The caller is answered with the cached list, and its
  // success flag tells whether there is cached data: a load failing with code -1 over a filled
  // list is answered true, with -1 still in the code.
  if (!success) {
    if (callback) {
      Variant list = BuildConversationListData(project_id);
      BeforeNewCacheDataToView(project_id, list, from_db);
      MakeAsyncCallback(callback, conversation_cache_.HasCacheData(project_id),
                        list, code, msg);
    }
    return;
  }
  // Only a successful server answer moves the update time; a database page says nothing about how
  // fresh the list is.
  if (!from_db) {
    update_times_[project_id] =
        static_cast<uint64_t>(util::time::GetServerTimestamp(1));
  }
  // Done after the failure check, so a failed refresh keeps the old list, and before the put, so
  // the new page isn't merged with old rows.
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
    // The total is read back from the cache after the put instead of being taken from this page's
    // data.
    list.Set("total_count",
             Variant(conversation_cache_.GetTotalCount(project_id)));
    BeforeNewCacheDataToView(project_id, list, from_db);
    FireListEvent(project_id, list);
    return;
  }
  // What is left here is a server page with a callback. The put's own result becomes the reply,
  // after the view fields are added to it.
  if (put.ok) {
    BeforeNewCacheDataToView(project_id, put.result, false);
    MakeAsyncCallback(callback, success, std::move(put.result), code, msg);
    return;
  }
  // The cache did not take the page. The caller still gets an answer, with the list as it stands;
  // a load without a callback ends here with no event.
  if (callback) {
    Variant list = BuildConversationListData(project_id);
    BeforeNewCacheDataToView(project_id, list, from_db);
    MakeAsyncCallback(callback, conversation_cache_.HasCacheData(project_id),
                      list, code, msg);
  }
}

// Reads the merged database and server rows as they are now. The overtaken, project-left and
// failed paths use it to answer with a current list instead of the page they received.
Variant ProjectBizModel::BuildConversationListData(
    const std::string& project_id) const {
  Variant data(base::variant::kVariantTypeMap);
  data.Set("list", conversation_cache_.GetUIMergeData(project_id));
  data.Set("total_count",
           Variant(conversation_cache_.GetTotalCount(project_id)));
  return data;
}

// Adds the fields the pages need beside the list, for replies and events alike. It changes data in
// place, so it must run before data is moved or fired. from_db affects nothing but the log line.
void ProjectBizModel::BeforeNewCacheDataToView(const std::string& project_id,
                                               Variant& data,
                                               bool from_db) {
  const Variant& list = data.Get("list");
  KLOG(6) << "new conversation data to view : project_id = " << project_id
          << ", data_count = " << (list.IsArray() ? list.AsArray().size() : 0)
          << ", total_count = " << data.GetInt32("total_count", 0)
          << ", from_db = " << project_model::Bit(from_db);
  data.Set("project_id", project_id);
  // The home drawer has no project to start a conversation in, so its data goes out without this
  // field.
  if (!project_id.empty()) {
    data.Set("show_start_new_conv",
             conversation_cache_.ShouldShowStartNewConv(project_id));
  }
}

// Works by deactivating the project in the cache. The empty id is ignored, so the home drawer's
// list can't be cleared this way, and current_project_id_ is left for the caller to change.
// Without force, a project other than the open one is left alone.
void ProjectBizModel::ClearConversationCache(bool force,
                                             const std::string& project_id) {
  if (project_id.empty())
    return;
  KLOG(6) << "clear conversations cache, force:" << project_model::Bit(force)
          << ", target project id:" << project_id;
  if (!force && project_id != current_project_id_)
    return;
  project_active_ = false;
  conversation_cache_.DeactiveProject(project_id);
}

// The empty project id selects the home drawer's event; any other id selects the project list
// event.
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
  // Forgetting the tasks matters as much as emptying the cache: database pages still on their way
  // are dropped when they arrive, and paged server answers reach their callers without refilling
  // the lists.
  pending_db_tasks_.clear();
  last_server_tasks_.clear();
}

// Passes on the list and total it is given, without reading or changing the model's cache. With
// notify false it does nothing.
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

// Most types are turned straight into an event. Type 3, a change to one conversation, leaves the
// switch and is sorted by its reason below.
void ProjectBizModel::HandleProjectNotify(
    const kevda::project::CommonProjectNotify& notify) {
  KLOG(6) << "receive notify, type:" << notify.type
          << ", data:" << kevda::VariantToString(&notify.data);
  const Variant& data = notify.data;
  switch (notify.type) {
    // For these types the notification's number is also the event's number, so renumbering either
    // side would break the cast.
    case 1:
    case 4:
    case 5:
      FireEvent(static_cast<unsigned>(notify.type), &data);
      return;
    case 2:
      // Reason 2 is handled as a removal. The open project's state is dropped before the event
      // fires, so a page reacting to it no longer finds the project active.
      if (data.GetInt32("reason") == 2)
        OnProjectRemoved(data.GetString("project_id"));
      FireEvent(Methods::Event::kProjectChanged, &data);
      return;
    case 3:
      break;
    case 6: {
      ProjectBizService* service = kevda::QueryProjectBizService();
      // Without the service the event still fires, carrying an empty Variant in place of the list.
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
  // Fired for every reason, including ones not handled below, and before the cache or the history
  // model reacts. List events caused by this change come after it.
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
    // The notification's project id isn't used here: the conversation may be shown in the open
    // project's list, in the home drawer's, or in both. The empty check keeps the home drawer's
    // list from being renamed twice when no project is open.
    const std::string title = data.GetString("title");
    if (!current_project_id_.empty())
      OnConversationRename(current_project_id_, cid, title);
    OnConversationRename("", cid, title);
  } else if (reason == "top_changed") {
    OnConversationTopChange(project_id, cid);
  }
}

// The history model is told even when the list isn't active. For an active list the new row isn't
// built from the notification; the top 20 are loaded instead and reach the pages as a list event,
// since no callback is given.
void ProjectBizModel::OnConversationAdd(const std::string& project_id,
                                        const std::string& cid) {
  NotifyHistoryConversationChange(project_id, cid, true);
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

// The cache applies the move first, and the lookup afterwards shows whether it had the
// conversation. If it didn't and the target list is active, the row has to be fetched, which is
// done by treating the move as an add.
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
  NotifyHistoryConversationChange(project_id, cid, false);
  conversation_cache_.HandleConversationRemoved(project_id, cid);
}

// Does nothing for an inactive list or when the cache reports false. Otherwise the stored database
// row is deleted, so a later database page can't bring back the old title, and the top of the list
// is loaded again through the add path, which also informs the history model.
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

// Pinning or unpinning moves a conversation within its list, so two rows are fetched from where it
// should now stand and merged like any server page. The result goes out as a list event; a failure
// changes nothing.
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
  // The record counts only if it was found in the list being changed, as a position from another
  // list would not fit here.
  if (record.IsMap() && !record.AsMap().empty() &&
      found_project == project_id) {
    const uint64_t last_replied_at = record.GetUint64("last_replied_at");
    const uint64_t top_time = record.GetUint64("top_time");
    query.agent_id = record.GetString("agent_id");
    // The cached record still tells the state before the change. With top_time 900 and
    // last_replied_at 1700 it was pinned, so the query starts at OnePast(1700), its place by reply
    // time. With top_time 0 it was not pinned, and the query carries no position.
    query.last_replied_at = top_time != 0 && last_replied_at != 0
                                ? project_model::OnePast(last_replied_at)
                                : 0;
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

// Serves project lists alone: an empty id is turned away, so the home drawer's list isn't reloaded
// from here.
void ProjectBizModel::OnConversationRefreshNeeded(
    const std::string& project_id) {
  if (project_id.empty() || !conversation_cache_.IsActiveProject(project_id))
    return;
  KLOG(6) << "on conversation refresh needed : project_id: " << project_id;
  LoadProjectConversationListTop(project_id, project_agent_id_, 20, {}, false);
}

// Matters just for the project that is open and active. The id is emptied last because the clear
// still needs it; from then on, late server pages for the removed project no longer match the open
// one and stay out of the cache.
void ProjectBizModel::OnProjectRemoved(const std::string& project_id) {
  if (!project_active_ || project_id != current_project_id_)
    return;
  KLOG(6) << "project " << project_id << " has removed, clear local cache";
  ClearConversationCache(true, current_project_id_);
  current_project_id_.clear();
}

// The add flag separates an added conversation from a deleted one. The call is synchronous and its
// result is ignored.
void ProjectBizModel::NotifyHistoryConversationChange(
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

// Fire and forget: the outcome is only logged, and OnConversationRename goes on without waiting
// for it.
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
                    << project_model::Bit(success);
          }));
}

}  // namespace tv
