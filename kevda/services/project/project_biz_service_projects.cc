// The project service's operations on projects: the list (from the server,
// its pushes and the cache), one project, create, delete, rename, pin, and
// the project database behind the list. On kevda's main looper.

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

// The entry for outside callers. It passes reload as false, so a cached list is answered at once
// and the refresh limit applies, neither of which holds for the follow-up pages of a refresh.
void ProjectBizServiceImpl::GetProjectList(bool use_cache,
                                           int offset,
                                           int limit,
                                           ProjectListCallback&& cb) {
  KLOG(6) << "get project list with params: offset:" << offset
          << ", limit:" << limit << ", use cache:" << (use_cache ? 1 : 0);
  GetProjectListLocal(false, use_cache, offset, limit, std::move(cb));
}

// Answers from what is at hand and then asks the server. A callback may therefore run more than
// once: first with the cached list or a database page, later with the server's result. With
// use_cache false neither local source is read. With reload true the cached answer and the refresh
// limit are skipped, as the next page of a running refresh needs.
void ProjectBizServiceImpl::GetProjectListLocal(bool reload,
                                                bool use_cache,
                                                int offset,
                                                int limit,
                                                ProjectListCallback&& cb) {
  if (!reload && use_cache) {
    if (cache_manager_.HasProjectListCache()) {
      KLOG(6) << "cache is valid, use project list cache";
      GetProjectListResult cached;
      cached.data = cache_manager_.GetCachedProjectList();
      // The callback is called here but not moved away, because the request further down still
      // needs it for the server's answer.
      if (cb)
        cb(true, cached);
    }
    // The limit holds back the request to the server, not the answer: a caller with a cached list
    // has already been served above.
    if (!cache_manager_.ShouldUpdateProjectListCache()) {
      KLOG(6) << "update project list is limited";
      return;
    }
  }
  KLOG(6) << "get project list with params: offset:" << offset
          << ", limit:" << limit << ", use cache:" << (use_cache ? 1 : 0)
          << ", reload:" << (reload ? 1 : 0);
  // Must stand before the database read and the request, since both answers look up their offset
  // here. False means that the server page is still running. The assignment also resets a true
  // mark left by an earlier failure at the same offset.
  project_list_tasks_[offset] = false;
  // With the database cache off there is no page to read: the disabled
  // answer would reach the caller as a failed server page.
  if (use_cache && !cache_manager_.HasProjectListCache() &&
      enable_project_db_cache_) {
    // Passes the callback by const reference, so that the database read keeps a copy while the
    // request below takes the original. The page size is the database's own and not the caller's
    // limit.
    LoadProjectListFromDatabase(offset, detail::kDatabasePageRows, cb);
  }
  ProjectFolderListRequest request;
  request.offset = offset;
  // A negative limit becomes 0. Cast directly, -1 would turn into a page size of 4294967295.
  request.page_size = static_cast<uint32_t>(limit < 0 ? 0 : limit);
  // The answer may come after the service has gone. The weak pointer does not keep the service
  // alive, and in that case the answer is dropped without calling the callback.
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectFolderCGIManager::GetInstance()->GetProjectFolderList(
      *request_scope_, request,
      [weak, cb = std::move(cb), use_cache, offset,
       limit](const ProjectCommonCgiResult* common) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(detail::kProjectBizServiceLooper,
                        "GetProjectList answer");
        // The answer arrives as a pointer to the common base. The static_cast relies on the list
        // request being answered with a list result, and nothing checks this at run time.
        self->HandleProjectListAnswer(
            static_cast<const ProjectFolderListCgiResult&>(*common), use_cache,
            offset, limit, std::move(cb));
      });
}

// Settles the task of this offset, merges the page into the cache and the database, and either
// asks for the next page or answers the caller. With 250 projects and a limit of 100 the pages
// bring 100, 100 and 50: the first two each start another request, and the third ends the refresh
// and answers with the whole list.
void ProjectBizServiceImpl::HandleProjectListAnswer(
    const ProjectFolderListCgiResult& answer,
    bool use_cache,
    int offset,
    int limit,
    ProjectListCallback&& cb) {
  // The entry decides what a late database page may do. After a success it is erased, so the older
  // database rows are ignored. After a failure with the database cache on it is set to true, so
  // the page may still be used and then removes the entry itself. If the entry is already gone,
  // for instance after a sign-out, there is nothing to settle.
  auto task = project_list_tasks_.find(offset);
  if (task == project_list_tasks_.end())
    KLOG(6) << "task has cleared";
  else if (!answer.success && enable_project_db_cache_)
    task->second = true;
  else
    project_list_tasks_.erase(task);

  GetProjectListResult result;
  FillCommonProjectResult(answer, result, detail::kNetworkErrorKey);
  if (answer.success) {
    result.data = Variant(base::variant::kVariantTypeArray);
    ParseProjectListFromCGI(result.data, answer);
    const int count = static_cast<int>(result.data.AsArray().size());
    if (use_cache) {
      // A full page suggests that more follow. With exactly 200 projects and a limit of 100, a
      // third, empty page is fetched and ends the refresh. The test for limit > 0 also protects
      // the division that computes the page number.
      if (count >= limit && limit > 0) {
        // A page that brings no project the pages before it did not hold
        // (a server answering every offset alike), or a page past the
        // bound, ends the refresh as a last page would. Only the positions
        // before this page count: a refresh starts again at offset 0, and
        // its pages bring back what the list already held.
        std::set<std::string> held;
        const base::variant::VariantArray& cached =
            GetCachedProjectList().AsArray();
        // The cached list can be shorter than the offset, so the loop is bounded by both. At
        // offset 0 nothing counts as held, and a non-empty first page always adds something.
        const size_t before =
            std::min(cached.size(), static_cast<size_t>(offset));
        for (size_t i = 0; i < before; ++i)
          held.insert(cached[i].GetString("project_id"));
        bool adds = false;
        for (const Variant& project : result.data.AsArray())
          adds = adds || held.count(project.GetString("project_id")) == 0;
        // Pages are counted from 1: offset 200 with a limit of 100 is page 3. The bound keeps a
        // server that always returns new full pages from extending the refresh forever.
        const int page = offset / limit + 1;
        if (!adds || page >= detail::kMaxProjectListPages) {
          KLOG(1) << "project list paging stopped at offset:" << offset
                  << ", page:" << page << ", new projects:" << (adds ? 1 : 0);
          if (adds) {
            SaveProjectListToDatabase(offset, limit, result.data);
            // Passing count + 1 as the limit makes this full page look short, which is how a last
            // page looks. A page of 100 projects is handed over with a limit of 101, so the cache
            // does not expect another one.
            cache_manager_.UpdateProjectList(result.data, offset, count + 1,
                                             false);
          } else {
            // The repeated page is dropped; what the list holds behind it
            // stays, as nothing said it is gone.
            cache_manager_.FinishProjectListRefresh();
          }
          // The caller receives the merged list and not just the last page, here as in the branch
          // for a short page.
          result.data = cache_manager_.GetCachedProjectList();
        } else {
          SaveProjectListToDatabase(offset, limit, result.data);
          // Has to happen before the next page is requested: the check for repeated pages compares
          // the next page with the positions stored here.
          cache_manager_.UpdateProjectList(result.data, offset, limit, false);
          // The next page belongs to this refresh: neither the cached answer
          // nor the refresh limit applies to it.
          KLOG(6) << "get next project page, offset:" << offset + count
                  << ", limit:" << limit;
          // The callback moves on with the request, so the server pages in the middle of a refresh
          // do not reach the caller. The next offset grows by the number of projects received, and
          // it gets a task entry of its own.
          GetProjectListLocal(true, true, offset + count, limit, std::move(cb));
          return;
        }
      } else {
        SaveProjectListToDatabase(offset, limit, result.data);
        cache_manager_.UpdateProjectList(result.data, offset, limit, false);
        result.data = cache_manager_.GetCachedProjectList();
      }
    } else {
      // Without use_cache the page is stored in the database and handed to the caller as it came.
      // The list in memory is not touched.
      SaveProjectListToDatabase(offset, limit, result.data);
    }
  } else if (use_cache) {
    // After a failure the caller still gets the list in memory. If the network was the cause, the
    // code is set to 0 as well; for other failures the error code stays beside the cached data.
    result.data = cache_manager_.GetCachedProjectList();
    if (answer.status_code == detail::kNetworkFailure) {
      result.code = 0;
      KLOG(6) << "network error, but local has cache, see as success";
    }
  }
  // The answer's own success decides, so that a page of business code 200
  // reaches the caller as the success it was for the cache; a network
  // failure answered from the cache counts as one too.
  const bool success =
      answer.success ||
      (use_cache && answer.status_code == detail::kNetworkFailure);
  if (cb)
    cb(success, result);
}

// Fetches one project and, besides answering, passes on what it learned: the knowledge-base
// service gets the remaining capacity, and a system project may enter the cached list. Both happen
// before the callback, so a caller that reads the list there sees the new state.
void ProjectBizServiceImpl::GetProjectInfo(const std::string& project_id,
                                           CB&& cb) {
  KLOG(6) << "get project info " << project_id;
  ProjectFolderInfoRequest request;
  request.project_id = project_id;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectFolderCGIManager::GetInstance()->GetProjectFolderInfo(
      *request_scope_, request,
      [weak, cb = std::move(cb)](const ProjectCommonCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        const auto& answer =
            static_cast<const ProjectFolderCgiResult&>(*common);
        CommonProjectResult result;
        FillCommonProjectResult(answer, result, detail::kNetworkErrorKey);
        if (answer.success) {
          const ProjectFolderInfo& folder = answer.folder;
          self->ParseProjectFromCGI(result.data, folder);
          if (ProjectKnowledgeBizService* knowledge =
                  QueryProjectKnowledgeBizService()) {
            knowledge->UpdateKnowledgeBaseRestCapacity(
                folder.project_id,
                static_cast<uint64_t>(folder.library_remain_size));
          }
          // Type 1 is treated as a system project. The change is announced just when the cache
          // reports that it added the project, so fetching one it does not add raises no
          // notification.
          if (folder.type == 1 && self->cache_manager_.AddSystemProjectToCache(
                                      folder.project_id, result.data)) {
            KLOG(6) << "add system project success, update project list";
            // With pushed set to false an add merely notifies: the project is already in the
            // cache, and no new list is requested.
            self->HandleUpdateProjectList(kOperationAdd, false,
                                          folder.project_id, folder.name);
          }
        }
        if (cb)
          cb(answer.success, result);
      });
}

// The new project's id and details come from the server's answer, so nothing is added locally
// before that. It does not use SendFolderOperation, since it also has to fill the result's data
// for the caller.
void ProjectBizServiceImpl::CreateNormalProject(const std::string& name,
                                                CB&& cb) {
  // Project names are the user's: only the debug level writes them.
  KLOG(6) << "create normal project, name size:" << name.size();
  KLOG(7) << "create normal project name:" << name;
  ProjectFolderCreateRequest request;
  request.name = name;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectFolderCGIManager::GetInstance()->CreateProjectFolder(
      *request_scope_, request,
      [weak, cb = std::move(cb)](const ProjectCommonCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        const auto& answer =
            static_cast<const ProjectFolderCgiResult&>(*common);
        CommonProjectResult result;
        FillCommonProjectResult(answer, result, detail::kOperationErrorKey);
        if (answer.success) {
          self->ParseProjectFromCGI(result.data, answer.folder);
          // The cache is updated before the notification, so that a listener that reads the list
          // in response finds the new project.
          self->cache_manager_.AddNormalProjectToCache(answer.folder.project_id,
                                                       result.data);
          self->HandleUpdateProjectList(kOperationAdd, false,
                                        answer.folder.project_id,
                                        answer.folder.name);
        }
        if (cb)
          cb(answer.success, result);
      });
}

// The caller supplies the id here, while a normal project sends just a name. No success step is
// passed, so the answer changes neither the cache nor the database, and the caller's result
// carries no project data.
void ProjectBizServiceImpl::CreateSystemProject(const std::string& project_id,
                                                CB&& cb) {
  KLOG(6) << "create system project id:" << project_id;
  ProjectFolderCreateRequest request;
  request.is_system = true;
  request.project_id = project_id;
  SendFolderOperation(
      [request](ProjectFolderCGIManager& manager, cgi::HttpRequestScope& scope,
                ProjectFolderCGIManager::Callback&& callback) {
        manager.CreateProjectFolder(scope, request, std::move(callback));
      },
      detail::kOperationErrorKey, nullptr, std::move(cb));
}

// Nothing local is removed until the server has confirmed the delete. After a failure the project
// stays in the list and in the database, and the caller gets the network text.
void ProjectBizServiceImpl::DeleteProject(const std::string& project_id,
                                          CB&& cb) {
  KLOG(6) << "delete project with id:" << project_id;
  ProjectFolderDeleteRequest request;
  request.project_id = project_id;
  SendFolderOperation(
      [request](ProjectFolderCGIManager& manager, cgi::HttpRequestScope& scope,
                ProjectFolderCGIManager::Callback&& callback) {
        manager.DeleteProjectFolder(scope, request, std::move(callback));
      },
      detail::kNetworkErrorKey,
      [project_id](ProjectBizServiceImpl& self, const ProjectFolderCgiResult&) {
        // The list goes first, then the database, which also takes the project's stored
        // conversations. The name is empty because a removal looks at the id alone.
        self.HandleUpdateProjectList(kOperationRemove, false, project_id, "");
        self.DeleteProjectFromDatabase(project_id);
      },
      std::move(cb));
}

void ProjectBizServiceImpl::ModifyProjectName(const std::string& project_id,
                                              const std::string& name,
                                              CB&& cb) {
  KLOG(6) << "modify project " << project_id << " name, size:" << name.size();
  KLOG(7) << "modify project " << project_id << " to name:" << name;
  ProjectFolderUpdateRequest request;
  request.project_id = project_id;
  request.name = name;
  SendFolderOperation(
      [request](ProjectFolderCGIManager& manager, cgi::HttpRequestScope& scope,
                ProjectFolderCGIManager::Callback&& callback) {
        manager.UpdateProjectFolder(scope, request, std::move(callback));
      },
      detail::kOperationErrorKey,
      [project_id, name](ProjectBizServiceImpl& self,
                         const ProjectFolderCgiResult&) {
        // The two copies are updated independently: the notification depends on whether the cached
        // list changed, while the database row is updated in either case.
        self.HandleUpdateProjectList(kOperationRename, false, project_id, name);
        self.ModifyProjectNameFromDatabase(project_id, name);
      },
      std::move(cb));
}

// Sends the type alone and has no success step, so the cached list keeps the type it had until a
// list or project answer brings the new one.
void ProjectBizServiceImpl::ModifyProjectType(const std::string& project_id,
                                              int type,
                                              CB&& cb) {
  KLOG(6) << "modify project " << project_id << " to type:" << type;
  ProjectFolderUpdateRequest request;
  request.project_id = project_id;
  request.type = type;
  SendFolderOperation(
      [request](ProjectFolderCGIManager& manager, cgi::HttpRequestScope& scope,
                ProjectFolderCGIManager::Callback&& callback) {
        manager.UpdateProjectFolder(scope, request, std::move(callback));
      },
      detail::kNetworkErrorKey, nullptr, std::move(cb));
}

void ProjectBizServiceImpl::ModifyProjectTop(const std::string& project_id,
                                             PinOperationType operation,
                                             CB&& cb) {
  ProjectFolderUpdateRequest request;
  request.project_id = project_id;
  request.top_operate = static_cast<int32_t>(operation);
  SendFolderOperation(
      [request](ProjectFolderCGIManager& manager, cgi::HttpRequestScope& scope,
                ProjectFolderCGIManager::Callback&& callback) {
        manager.UpdateProjectFolder(scope, request, std::move(callback));
      },
      detail::kOperationErrorKey,
      [project_id, operation](ProjectBizServiceImpl& self,
                              const ProjectFolderCgiResult& answer) {
        // The time of a pin is the server's and not this machine's clock. An unpin stores 0
        // whatever the answer carries, because 0 is the value of an unpinned project.
        const uint64_t top_time =
            operation == kPinOperationUnpin
                ? 0
                : static_cast<uint64_t>(answer.folder.top_time);
        self.ModifyProjectTopStatusFromDatabase(project_id, top_time);
        // The list is fetched again from offset 0 rather than patched, so the notification follows
        // when that refresh answers and not at once. The caller's own callback does not wait for
        // it.
        self.HandleUpdateProjectList(kOperationReload, false, project_id, "");
      },
      std::move(cb));
}

// The shared path of the operations that change a project. send runs at once and starts the
// request; on_success and the callback wait for the answer. on_success runs first and on success
// alone, so the callback sees the local changes already made. error_key is kept as a bare pointer
// until the answer, so it must point to text that lives that long, such as a constant.
void ProjectBizServiceImpl::SendFolderOperation(
    const std::function<void(ProjectFolderCGIManager&,
                             cgi::HttpRequestScope&,
                             ProjectFolderCGIManager::Callback&&)>& send,
    const char* error_key,
    std::function<void(ProjectBizServiceImpl&, const ProjectFolderCgiResult&)>
        on_success,
    CB&& cb) {
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  send(*ProjectFolderCGIManager::GetInstance(), *request_scope_,
       [weak, error_key, on_success = std::move(on_success),
        cb = std::move(cb)](const ProjectCommonCgiResult* common) {
         // If the service has gone, both the success step and the callback are skipped.
         auto self = weak.lock();
         if (!self)
           return;
         const auto& answer =
             static_cast<const ProjectFolderCgiResult&>(*common);
         CommonProjectResult result;
         FillCommonProjectResult(answer, result, error_key);
         if (answer.success && on_success)
           on_success(*self, answer);
         if (cb)
           cb(answer.success, result);
       });
}

// Brings the cached list in line with one change, whether it was made here or pushed by the
// server. A local add is just announced, a removal or a new name is patched into the cache, and
// the rest, including a pushed add, fetches the list again and announces the change afterwards.
void ProjectBizServiceImpl::HandleUpdateProjectList(
    int32_t type,
    bool pushed,
    const std::string& project_id,
    const std::string& name) {
  KLOG(6) << "handle project update push, op type:" << type
          << ", project id: " << project_id;
  KLOG(7) << "handle project update push, project id: " << project_id
          << ", name:" << name;
  // The two kinds of add differ in what is known. After a local one the cache already holds the
  // project; a push brings just an id and a title, too little for a list entry, and falls through
  // to the refresh.
  if (type == kOperationAdd && !pushed) {
    KLOG(6) << "project: " << project_id << " is added";
    NotifyProjectChanged(kOperationAdd, project_id);
    return;
  }
  if (type == kOperationRemove) {
    // Notifies only if the cache reports a removal. A delete made here may be followed by a push
    // for the same project, and a second removal that finds nothing then stays silent.
    if (cache_manager_.RemoveProjectFromCache(project_id))
      NotifyProjectChanged(kOperationRemove, project_id);
    return;
  }
  if (type == kOperationRename) {
    if (cache_manager_.ModifyProjectNameFromCache(project_id, name))
      NotifyProjectChanged(kOperationRename, project_id);
    return;
  }
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  GetProjectListLocal(
      true, true, 0, detail::kReloadPageSize,
      [weak, type, project_id](bool, const GetProjectListResult& result) {
        auto self = weak.lock();
        // The refresh may answer twice, first from the database and then from the server. Skipping
        // the database answer leaves one notification, after the server's. The success flag is
        // ignored, so listeners are told after a failed refresh too.
        if (!self || result.from_db)
          return;
        self->NotifyProjectChanged(type, project_id);
      });
}

// Sends up to two notifications with the same content: 2 for the project concerned and 6 for the
// list. Without an id, as after a reconnect, 2 is left out. The map is passed as a copy the first
// time because the second call moves it.
void ProjectBizServiceImpl::NotifyProjectChanged(
    int32_t reason,
    const std::string& project_id) {
  Variant map = detail::EmptyMap();
  map.Set("reason", reason);
  map.Set("project_id", project_id);
  if (!project_id.empty())
    HandleNotifyCallback(2, map);
  HandleNotifyCallback(6, std::move(map));
}

// Connects the push manager's callbacks to the listener's notification types: 7 for a connection,
// 3 and 4 for conversations, 5 for a prompt, while project updates go through
// HandleUpdateProjectList. The callbacks that need the service hold it weakly, so being registered
// does not keep it alive.
void ProjectBizServiceImpl::RegisterPushManagerNotify() {
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  push_manager_.SetSignalConnectedCallback([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    Variant data = detail::EmptyMap();
    data.Set("last_project_id", self->last_project_id_);
    self->HandleNotifyCallback(7, std::move(data));
    // A new connection triggers a full refresh, which picks up changes made while no push could
    // arrive. The empty id means that listeners later get 6 but not 2.
    self->HandleUpdateProjectList(kOperationReload, true, "", "");
  });
  // Shared by the info and content updates, so both carry the same four keys. It captures nothing,
  // so each callback can keep its own copy.
  auto conversation_data =
      [](const std::string& reason,
         const ProjectPushManager::ConversationItem& item) {
        Variant data = detail::EmptyMap();
        data.Set("reason", reason);
        data.Set("cid", item.conversation_id);
        data.Set("title", item.title);
        data.Set("project_id", item.project_id);
        return data;
      };
  push_manager_.SetConversationInfoUpdateCallback(
      [weak, conversation_data](
          const std::string& reason,
          const ProjectPushManager::ConversationItem& item) {
        auto self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "receive conversation update, project id:" << item.project_id
                << ", cid:" << item.conversation_id << ", reason:" << reason;
        self->HandleNotifyCallback(3, conversation_data(reason, item));
      });
  push_manager_.SetConversationContentUpdateCallback(
      [weak, conversation_data](
          const std::string& reason,
          const ProjectPushManager::ConversationItem& item) {
        if (auto self = weak.lock())
          self->HandleNotifyCallback(4, conversation_data(reason, item));
      });
  push_manager_.SetProjectUpdateCallback(
      [weak](OperationType type, const ProjectPushManager::ProjectItem& item) {
        auto self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "receive project update, project id : " << item.project_id
                << ", type : " << static_cast<int32_t>(type);
        KLOG(7) << "receive project update, project id : " << item.project_id
                << ", project title : " << item.title;
        // The pushed flag is true here, which makes an add fetch the list instead of being
        // announced as already cached.
        self->HandleUpdateProjectList(type, true, item.project_id, item.title);
      });
  push_manager_.SetProjectPromptUpdateCallback(
      [weak](OperationType, const ProjectPushManager::ProjectItem& item) {
        auto self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "receive project Prompt update, project id : "
                << item.project_id;
        KLOG(7) << "receive project Prompt update, project id : "
                << item.project_id << ", project title : " << item.title;
        // Listeners get the id and no prompt text, so they have to fetch the new prompt
        // themselves.
        Variant data = detail::EmptyMap();
        data.Set("project_id", item.project_id);
        self->HandleNotifyCallback(5, std::move(data));
      });
  // The knowledge-base service takes these; without it the push is dropped.
  push_manager_.SetKnowledgeBaseUpdateCallback(
      [](unsigned int type, const ProjectPushManager::KnowledgeBaseItem& item) {
        // The service is looked up on every push and not kept, so it may appear or go away between
        // two pushes.
        ProjectKnowledgeBizService* knowledge =
            QueryProjectKnowledgeBizService();
        if (!knowledge) {
          KLOG(6) << "knowledge base update of project " << item.project_id
                  << " dropped: no knowledge-base service";
          return;
        }
        Variant info = detail::EmptyMap();
        info.Set("project_id", item.project_id);
        info.Set("resource_id", item.resource_id);
        info.Set("resource_total_cnt", Variant(item.resource_total_cnt));
        info.Set("rest_capacity", Variant(item.rest_capacity));
        info.Set("library_parse_status", Variant(item.library_parse_status));
        info.Set("library_parse_fail_count",
                 Variant(item.library_parse_fail_count));
        info.Set("library_parsing_count", Variant(item.library_parsing_count));
        info.Set("library_band_count", Variant(item.library_band_count));
        info.Set("library_parse_success_count",
                 Variant(item.library_parse_success_count));
        info.Set("parse_progress", Variant(item.parse_progress));
        info.Set("parse_remain_time", Variant(item.parse_remain_time));
        info.Set("status", Variant(item.status));
        knowledge->NotifyKnowledgeBaseInfoUpdate(type, info);
      });
}

// Appends to the given Variant, which must already be an array, and keeps the server's order. An
// empty answer leaves the array as it was.
void ProjectBizServiceImpl::ParseProjectListFromCGI(
    Variant& data,
    const ProjectFolderListCgiResult& answer) {
  for (const ProjectFolderInfo& folder : answer.folders) {
    Variant project = detail::EmptyMap();
    ParseProjectFromCGI(project, folder);
    data.Add(std::move(project));
  }
}

// Turns a server record into the map that the list, the callers and the database share. It also
// has side effects: it updates the partner-guide flag and the novice-guidance service, so parsing
// a list page can change what those show.
void ProjectBizServiceImpl::ParseProjectFromCGI(
    Variant& project,
    const ProjectFolderInfo& folder) {
  // GetProjectInfo and CreateNormalProject hand in the data of a fresh result, which need not be a
  // map yet. An existing map is kept, and its keys are overwritten.
  if (!project.IsMap())
    project = detail::EmptyMap();
  project.Set("project_id", folder.project_id);
  project.Set("name", folder.name);
  project.Set("type", static_cast<uint32_t>(folder.type));
  project.Set("create_time", static_cast<uint64_t>(folder.create_time));
  project.Set("update_time", static_cast<uint64_t>(folder.update_time));
  project.Set("show_knowledge_base_entrance", folder.knowledge_gray);
  project.Set("knowledge_base_total",
              static_cast<uint32_t>(folder.resource_count));
  project.Set("knowledge_base_rest_capacity",
              static_cast<uint64_t>(folder.library_remain_size));
  project.Set("library_parse_status", folder.library_parse_status);
  project.Set("knowledge_parsing_count",
              static_cast<uint32_t>(folder.parsing_count));
  project.Set("knowledge_parse_success_count",
              static_cast<uint32_t>(folder.parse_success_count));
  // Two counters are reported as one failure count: a band_count of 2 and a parse_fail_count of 3
  // are shown as 5.
  project.Set(
      "knowledge_parse_failed_count",
      static_cast<uint32_t>(folder.band_count + folder.parse_fail_count));
  project.Set("knowledge_library_parse_result",
              detail::KnowledgeParseResult(folder));
  KLOG(6) << "Project Cgi Service project_id : " << folder.project_id
          << " library_parse_status : " << folder.library_parse_status;
  Variant project_config = detail::EmptyMap();
  project_config.Set("model_func_config",
                     detail::ModelConfigMap(folder.model_function_config));
  project.Set("project_config", std::move(project_config));
  Variant knowledge_config = detail::EmptyMap();
  knowledge_config.Set("file_upload_config",
                       detail::UploadConfigMap(folder.file_upload_config));
  knowledge_config.Set("image_upload_config",
                       detail::UploadConfigMap(folder.image_upload_config));
  project.Set("knowledge_base_config", std::move(knowledge_config));
  // The server's flag is not followed blindly. If no guide is needed, the shared flag is cleared.
  // If one is needed but was disabled here, the flag is left alone and the conflict is logged.
  // Otherwise it is set. Other projects do not touch it.
  if (folder.project_id == "velmo_contact") {
    if (!folder.need_project_guide) {
      detail::g_show_velmo_partner_guide = false;
    } else if (detail::g_velmo_partner_guide_disabled) {
      KLOG(3) << "[velmo_partner] ProjectId = velmo_contact "
                 "user_setting_complete, but server need_project_guide state "
                 "error.";
    } else {
      detail::g_show_velmo_partner_guide = true;
    }
    KLOG(6) << "[velmo_partner] ProjectId = velmo_contact need_project_guide = "
            << (folder.need_project_guide ? 1 : 0);
  }
  project.Set("top_time", static_cast<uint64_t>(folder.top_time));
  // The novice-guidance service decides the guide of a project; without it
  // no project shows one.
  bool need_guide = false;
  if (ProjectNoviceGuidanceBizService* guidance =
          QueryProjectNoviceGuidanceBizService()) {
    const bool is_guide_project = folder.project_id == "newer_guide";
    const int32_t status = guidance->GetNoviceGuidanceStatus();
    // With status 1 the guide belongs to newer_guide alone, whatever the server says about other
    // projects, and showing guidance is switched on.
    if (status == 1) {
      need_guide = is_guide_project;
      guidance->SetEnableShowGuidance(true);
    } else if (status == 0) {
      const bool available = guidance->IsGuidanceInfoAvailable();
      KLOG(6) << "is_guidance_info_available = " << (available ? 1 : 0)
              << ", project_item.need_project_guide = "
              << (folder.need_project_guide ? 1 : 0);
      // With status 0 a project needs both the guidance info and the server's flag. Just
      // newer_guide may move the general switch here; otherwise the last project of a page would
      // decide it for all.
      need_guide = available && folder.need_project_guide;
      if (is_guide_project)
        guidance->SetEnableShowGuidance(need_guide);
    } else {
      guidance->SetEnableShowGuidance(false);
    }
  }
  project.Set("need_project_guide", need_guide);
}

// The project database.

void ProjectBizServiceImpl::LoadProjectListFromDatabase(
    int offset,
    int page_size,
    const ProjectListCallback& cb) {
  if (!enable_project_db_cache_) {
    KLOG(6) << detail::kDisabled;
    GetProjectListResult result;
    // The base part of the result is assigned alone, which leaves the list result's from_db at its
    // default. This answer comes before the function returns.
    static_cast<CommonProjectResult&>(result) = detail::DisabledResult(true);
    if (cb)
      cb(false, result);
    return;
  }
  KLOG(6) << "query project list from db, offset:" << offset
          << ", page_size:" << page_size;
  ProjectReqInfo request;
  request.page_size = page_size;
  request.offset = offset;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectDatabaseManager::GetInstance()->QueryProjectList(
      request, [weak, cb, offset, page_size](bool success, Variant& data) {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(detail::kProjectBizServiceLooper,
                        "QueryProjectList answer");
        KLOG(6) << "[ProjectDB] query project from db "
                << detail::Outcome(success);
        auto task = self->project_list_tasks_.find(offset);
        // No entry means that the server's page has already succeeded or that the tasks were
        // cleared, for example by a sign-out. Applying the rows now would put old data over newer
        // data, or bring back a signed-out account's projects.
        if (task == self->project_list_tasks_.end()) {
          KLOG(6) << "[ProjectDB] task of " << offset << " has canceled";
          return;
        }
        // True means that the server's page has failed and will not come back for the entry, so it
        // is removed here. False means that the server is still to answer, and the entry has to
        // stay for it.
        if (task->second)
          self->project_list_tasks_.erase(task);
        if (self->cache_manager_.HasProjectListCache()) {
          KLOG(6) << "cache has exists, skip apply db cache";
          return;
        }
        // A failed read is not reported to the caller: the server's answer for the same offset
        // reaches the same callback.
        if (!success || !data.IsArray())
          return;
        Variant projects(base::variant::kVariantTypeArray);
        for (const Variant& project : data.AsArray()) {
          // Rows without an id are left out, since the cache finds projects by id. Of three rows
          // with one empty id, two are applied and answered.
          if (!project.GetString("project_id").empty())
            projects.Add(project);
        }
        // The page is marked as coming from the database so that the cache can tell it from a
        // server page.
        self->cache_manager_.UpdateProjectList(projects, offset, page_size,
                                               /*from_db=*/true);
        GetProjectListResult result;
        result.data = std::move(projects);
        result.from_db = true;
        if (cb)
          cb(true, result);
      });
}

// Writes the projects of one page. The offset and page size serve the log alone, so rows that the
// server no longer lists are not removed by this call.
void ProjectBizServiceImpl::SaveProjectListToDatabase(int offset,
                                                      int page_size,
                                                      const Variant& list) {
  if (!enable_project_db_cache_) {
    KLOG(6) << detail::kDisabled;
    return;
  }
  KLOG(6) << "save project list to db, offset:" << offset
          << ", page size:" << page_size;
  // With no callback the outcome goes nowhere but the log, as "add project to db " followed by the
  // result. The tests wait for that text, so changing it breaks them.
  ProjectDatabaseManager::GetInstance()->InsertProjectInfo(
      list,
      detail::WriteAnswer(weak_from_this(), "add project to db ", nullptr));
}

// The project's row is deleted under the project switch, its conversations regardless of that
// switch. For this reason the disabled case logs and carries on, where the other writes return.
void ProjectBizServiceImpl::DeleteProjectFromDatabase(
    const std::string& project_id) {
  if (enable_project_db_cache_) {
    KLOG(6) << "delete project id " << project_id << " from database";
    // The database manager takes a list of rows, so a single delete is wrapped as an array with
    // one map that holds just the id.
    Variant rows(base::variant::kVariantTypeArray);
    Variant row(base::variant::kVariantTypeMap);
    row.Set("project_id", project_id);
    rows.Add(std::move(row));
    ProjectDatabaseManager::GetInstance()->DeleteProjectInfo(
        rows, detail::WriteAnswer(weak_from_this(), "delete project to db ",
                                  nullptr));
  } else {
    KLOG(6) << detail::kDisabled;
  }
  // The project's stored conversations (titles, last replies) go whatever
  // the project switch says; their own switch decides.
  DeleteConversationsByProjectIdFromDatabase(project_id);
}

// The row carries the id and the new name alone, so the stored times and pin stay as they are.
void ProjectBizServiceImpl::ModifyProjectNameFromDatabase(
    const std::string& project_id,
    const std::string& name) {
  if (!enable_project_db_cache_) {
    KLOG(6) << detail::kDisabled;
    return;
  }
  Variant rows(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("project_id", project_id);
  row.Set("name", name);
  rows.Add(std::move(row));
  ProjectDatabaseManager::GetInstance()->UpdateProjectName(
      rows, detail::WriteAnswer(weak_from_this(), "update project name to db ",
                                nullptr));
}

// Stores the time that marks a project as pinned; 0 unpins it. The caller has already chosen
// between the server's time and 0, so the value is written as given.
void ProjectBizServiceImpl::ModifyProjectTopStatusFromDatabase(
    const std::string& project_id,
    const uint64_t& top_time) {
  if (!enable_project_db_cache_) {
    KLOG(6) << detail::kDisabled;
    return;
  }
  Variant rows(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("project_id", project_id);
  row.Set("top_time", top_time);
  rows.Add(std::move(row));
  ProjectDatabaseManager::GetInstance()->UpdateProjectTopTime(
      rows, detail::WriteAnswer(weak_from_this(),
                                "update project top status to db ", nullptr));
}

}  // namespace kevda::project
