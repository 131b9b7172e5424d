#include "kevda/services/project/project_biz_service_impl.h"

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

namespace {

using base::variant::Variant;

constexpr char kProjectDbKey[] = "enable_project_db_cache";
constexpr char kConversationDbKey[] =
    "session.project.conversation_list_db_cache_map";
constexpr char kNetworkErrorKey[] = "project_network_error";
constexpr char kDisabled[] = "database cache disabled";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Whether the user is done with the partner-binding guide; process-wide, as
// the guide is. Signing out brings it back.
std::atomic<bool> g_velmo_partner_guide_disabled{false};

// Lives on kevda's main looper.
const base::threading::LooperChecker kProjectBizServiceLooper(
    "ProjectBizService");

Variant EmptyMap() {
  return Variant(base::variant::kVariantTypeMap);
}

// A database operation whose switch is off answers at once, so that no
// caller waits for a read that is never made.
CommonProjectResult DisabledResult(bool read) {
  KLOG(6) << kDisabled;
  CommonProjectResult result;
  result.code = -1;
  result.message = kDisabled;
  if (read)
    result.data = EmptyMap();
  return result;
}

GetConversationListResult DisabledListResult() {
  GetConversationListResult result;
  static_cast<CommonProjectResult&>(result) = DisabledResult(true);
  return result;
}

const char* Outcome(bool success) {
  return success ? "success!" : "failed!";
}

// Adds one to a cursor without wrapping: a cursor of MAX stays MAX.
uint64_t SaturatingNext(uint64_t value) {
  return value == kMax ? kMax : value + 1;
}

util::time::TimeStruct CalendarOf(uint64_t seconds) {
  return util::time::MakeTime(static_cast<int64_t>(seconds));
}

}  // namespace

const std::string& GetProjectErrorText(const std::string& key) {
  static const std::unordered_map<std::string, std::string> texts = {
      {"project_network_error", "网络异常，操作失败"},
      {"project_operation_error", "操作失败"},
  };
  static const std::string empty;
  auto it = texts.find(key);
  return it == texts.end() ? empty : it->second;
}

void FillCommonProjectResult(const ProjectCommonCgiResult& answer,
                             CommonProjectResult& result,
                             const std::string& error_key) {
  if (answer.status_code == 200) {
    result.code = answer.biz_code;
    result.message = answer.msg;
  } else {
    result.code = -1;
    result.message = GetProjectErrorText(error_key);
  }
}

ProjectBizServiceImpl::ProjectBizServiceImpl()
    : request_scope_(std::make_shared<cgi::HttpRequestScope>()) {
  KLOG(6) << "construct";
}

ProjectBizServiceImpl::~ProjectBizServiceImpl() {
  KLOG(6) << "destruct";
}

void ProjectBizServiceImpl::OnInit() {
  KLOG(6) << "init";
  push_manager_.Init();
  RegisterPushManagerNotify();
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kProjectDbKey, this);
    config->AddConfigChangeListener(kConversationDbKey, this);
    UpdateDatabaseAbility();
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->AddAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->AddLocalizationChangeListener(this);
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  cache_manager_.SetProjectRemovedCallback(
      [weak](const std::string& project_id) {
        if (auto self = weak.lock())
          self->DeleteProjectFromDatabase(project_id);
      });
}

void ProjectBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
  project_notify_ = nullptr;
  push_manager_.UnInit();
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->RemoveConfigChangeListener(kProjectDbKey, this);
    config->RemoveConfigChangeListener(kConversationDbKey, this);
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->RemoveAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->RemoveLocalizationChangeListener(this);
  // The databases end with the service: a write still queued in a router
  // holds its manager, which holds the router.
  ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
}

void ProjectBizServiceImpl::RegisterProjectNotify(
    std::function<void(const CommonProjectNotify&)>&& notify) {
  KLOG(6) << "register project notify " << (notify ? 1 : 0);
  project_notify_ = std::move(notify);
}

void ProjectBizServiceImpl::RegisterConversationRemoveNotify(
    std::function<void(const std::string&, const std::vector<std::string>&)>&&
        notify) {
  conversation_remove_notify_ = std::move(notify);
}

void ProjectBizServiceImpl::RegisterCacheCleanNotify(
    std::function<void()>&& notify) {
  KLOG(6) << "register cache clean notify " << (notify ? 1 : 0);
  cache_clean_notify_ = std::move(notify);
}

const base::variant::Variant& ProjectBizServiceImpl::GetCachedProjectList() {
  return cache_manager_.GetCachedProjectList();
}

void ProjectBizServiceImpl::HandleNotifyCallback(int32_t type, Variant data) {
  if (!project_notify_)
    return;
  KLOG(6) << "broadcast notify:" << type;
  CommonProjectNotify notify;
  notify.type = type;
  notify.data = std::move(data);
  project_notify_(notify);
}

void ProjectBizServiceImpl::OnLoginSucceeded(const AccountInfo&) {
  CHECK_ON_LOOPER(kProjectBizServiceLooper, "OnLoginSucceeded");
  KLOG(6) << "user login";
  UpdateDatabaseAbility();
}

void ProjectBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kProjectBizServiceLooper, "OnLogout");
  KLOG(6) << "user logout";
  ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
  cache_manager_.ClearApplicationCache();
  cache_manager_.ClearProjectListCache();
  project_list_tasks_.clear();
  g_velmo_partner_guide_disabled = false;
  if (cache_clean_notify_)
    cache_clean_notify_();
}

void ProjectBizServiceImpl::OnLanguageChanged(const std::string& language_tag) {
  KLOG(6) << "on lang change: " << language_tag;
  cache_manager_.ClearApplicationCache();
}

void ProjectBizServiceImpl::OnConfigChanged(const std::string& key) {
  KLOG(6) << "database ability changed, key:" << key;
  // The configuration service reports on the main looper; a report from
  // elsewhere is moved there, where the switches live.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
    main->PostTask(FROM_HERE, [weak] {
      if (auto self = weak.lock())
        self->UpdateDatabaseAbility();
    });
    return;
  }
  UpdateDatabaseAbility();
}

void ProjectBizServiceImpl::UpdateDatabaseAbility() {
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    enable_project_db_cache_ = config->GetBool(kProjectDbKey, false);
    ParseDatabaseCacheConfig(config->GetString(kConversationDbKey, ""));
    KLOG(6) << "enable project database cache:"
            << (enable_project_db_cache_ ? 1 : 0)
            << " enable conversation database cache:"
            << (conversation_db_cache_enable_ ? 1 : 0)
            << " conversation database per project limit:"
            << per_project_limit_;
  }
  if (enable_project_db_cache_) {
    KLOG(6) << "init project db by switch";
    ProjectDatabaseManager::GetInstance()->InitDatabaseManager();
  } else {
    KLOG(6) << "uninit project db by switch";
    ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  }
  if (conversation_db_cache_enable_) {
    KLOG(6) << "init conversation db by switch";
    ConversationDatabaseManager::GetInstance()->InitDatabaseManager();
  } else {
    KLOG(6) << "uninit db by switch";
    ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
  }
}

void ProjectBizServiceImpl::ParseDatabaseCacheConfig(const std::string& text) {
  base::json::JsonValue config;
  if (text.empty() || config.ParseFromJson(text, text.size()) != 0 ||
      !config.IsObject()) {
    return;
  }
  if (config.Contain("per_project_limit") &&
      config["per_project_limit"].IsInteger()) {
    per_project_limit_ = config["per_project_limit"].AsInteger();
  }
  if (config.Contain("db_cache_enable") &&
      config["db_cache_enable"].IsBoolean()) {
    conversation_db_cache_enable_ = config["db_cache_enable"].AsBoolean();
  }
}

// The project operations.

namespace {

constexpr char kOperationErrorKey[] = "project_operation_error";
constexpr int kReloadPageSize = 40;
constexpr int kDatabasePageRows = 100;
constexpr int32_t kNetworkFailure = -401;
// A refresh that pages on past this many pages is cut there: a server that
// answers every offset with a full page would otherwise chain requests
// without end.
constexpr int kMaxProjectListPages = 50;

// Whether the partner-binding guide may be shown; process-wide, as the guide
// is.
std::atomic<bool> g_show_velmo_partner_guide{false};

Variant ModelConfigMap(const ProjectModelFunctionConfig& config) {
  Variant map = EmptyMap();
  map.Set("chatModelId", config.chatModelId);
  map.Set("chatSubModelId", config.chatSubModelId);
  map.Set("internetSearch", config.internetSearch);
  map.Set("previousInternetSearch", config.previousInternetSearch);
  map.Set("preInitialized", config.preInitialized);
  return map;
}

Variant UploadConfigMap(const ProjectUploadConfig& config) {
  Variant map = EmptyMap();
  map.Set("max_batch_upload_count", config.max_batch_count);
  map.Set("max_upload_size", config.max_size);
  Variant formats(base::variant::kVariantTypeArray);
  for (const std::string& format : config.formats)
    formats.Add(Variant(format));
  map.Set("format_type", std::move(formats));
  return map;
}

int32_t KnowledgeParseResult(const ProjectFolderInfo& folder) {
  const int64_t total = folder.resource_count;
  const int64_t success = folder.parse_success_count;
  const int64_t failed =
      static_cast<int64_t>(folder.band_count) + folder.parse_fail_count;
  if (total == 0)
    return 0;
  if (total == success)
    return 1;
  if (total == failed)
    return 2;
  if (folder.parsing_count != 0)
    return 4;
  if (failed != 0)
    return 3;
  return 0;
}

Variant Segments(const std::vector<SearchAbstractSegment>& segments) {
  Variant list(base::variant::kVariantTypeArray);
  for (const SearchAbstractSegment& segment : segments) {
    Variant map = EmptyMap();
    map.Set("text", segment.text);
    map.Set("hit", segment.hit);
    list.Add(std::move(map));
  }
  return list;
}

// A conversation answer (copy, move) as the caller's data.
Variant ConvToProjectData(const ConvToProjectResult& answer,
                          const std::string& target_project_id) {
  Variant data = EmptyMap();
  data.Set("cid", answer.cid);
  data.Set("project_id", target_project_id);
  data.Set("last_replied_at", static_cast<uint64_t>(answer.last_replied_at));
  return data;
}

}  // namespace

void ProjectBizServiceImpl::GetProjectList(bool use_cache,
                                           int offset,
                                           int limit,
                                           ProjectListCallback&& cb) {
  KLOG(6) << "get project list with params: offset:" << offset
          << ", limit:" << limit << ", use cache:" << (use_cache ? 1 : 0);
  GetProjectListLocal(false, use_cache, offset, limit, std::move(cb));
}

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
      if (cb)
        cb(true, cached);
    }
    if (!cache_manager_.ShouldUpdateProjectListCache()) {
      KLOG(6) << "update project list is limited";
      return;
    }
  }
  KLOG(6) << "get project list with params: offset:" << offset
          << ", limit:" << limit << ", use cache:" << (use_cache ? 1 : 0)
          << ", reload:" << (reload ? 1 : 0);
  project_list_tasks_[offset] = false;
  // With the database cache off there is no page to read: the disabled
  // answer would reach the caller as a failed server page.
  if (use_cache && !cache_manager_.HasProjectListCache() &&
      enable_project_db_cache_) {
    LoadProjectListFromDatabase(offset, kDatabasePageRows, cb);
  }
  ProjectFolderListRequest request;
  request.offset = offset;
  request.page_size = static_cast<uint32_t>(limit < 0 ? 0 : limit);
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectFolderCGIManager::GetInstance()->GetProjectFolderList(
      *request_scope_, request,
      [weak, cb = std::move(cb), use_cache, offset,
       limit](const ProjectCommonCgiResult* common) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(kProjectBizServiceLooper, "GetProjectList answer");
        self->HandleProjectListAnswer(
            static_cast<const ProjectFolderListCgiResult&>(*common), use_cache,
            offset, limit, std::move(cb));
      });
}

void ProjectBizServiceImpl::HandleProjectListAnswer(
    const ProjectFolderListCgiResult& answer,
    bool use_cache,
    int offset,
    int limit,
    ProjectListCallback&& cb) {
  auto task = project_list_tasks_.find(offset);
  if (task == project_list_tasks_.end())
    KLOG(6) << "task has cleared";
  else if (!answer.success && enable_project_db_cache_)
    task->second = true;
  else
    project_list_tasks_.erase(task);

  GetProjectListResult result;
  FillCommonProjectResult(answer, result, kNetworkErrorKey);
  if (answer.success) {
    result.data = Variant(base::variant::kVariantTypeArray);
    ParseProjectListFromCGI(result.data, answer);
    const int count = static_cast<int>(result.data.AsArray().size());
    if (use_cache) {
      if (count >= limit && limit > 0) {
        // A page that brings no project the pages before it did not hold
        // (a server answering every offset alike), or a page past the
        // bound, ends the refresh as a last page would. Only the positions
        // before this page count: a refresh starts again at offset 0, and
        // its pages bring back what the list already held.
        std::set<std::string> held;
        const base::variant::VariantArray& cached =
            GetCachedProjectList().AsArray();
        const size_t before =
            std::min(cached.size(), static_cast<size_t>(offset));
        for (size_t i = 0; i < before; ++i)
          held.insert(cached[i].GetString("project_id"));
        bool adds = false;
        for (const Variant& project : result.data.AsArray())
          adds = adds || held.count(project.GetString("project_id")) == 0;
        const int page = offset / limit + 1;
        if (!adds || page >= kMaxProjectListPages) {
          KLOG(1) << "project list paging stopped at offset:" << offset
                  << ", page:" << page << ", new projects:" << (adds ? 1 : 0);
          if (adds) {
            SaveProjectListToDatabase(offset, limit, result.data);
            cache_manager_.UpdateProjectList(result.data, offset, count + 1,
                                             false);
          } else {
            // The repeated page is dropped; what the list holds behind it
            // stays, as nothing said it is gone.
            cache_manager_.FinishProjectListRefresh();
          }
          result.data = cache_manager_.GetCachedProjectList();
        } else {
          SaveProjectListToDatabase(offset, limit, result.data);
          cache_manager_.UpdateProjectList(result.data, offset, limit, false);
          // The next page belongs to this refresh: neither the cached answer
          // nor the refresh limit applies to it.
          KLOG(6) << "get next project page, offset:" << offset + count
                  << ", limit:" << limit;
          GetProjectListLocal(true, true, offset + count, limit, std::move(cb));
          return;
        }
      } else {
        SaveProjectListToDatabase(offset, limit, result.data);
        cache_manager_.UpdateProjectList(result.data, offset, limit, false);
        result.data = cache_manager_.GetCachedProjectList();
      }
    } else {
      SaveProjectListToDatabase(offset, limit, result.data);
    }
  } else if (use_cache) {
    result.data = cache_manager_.GetCachedProjectList();
    if (answer.status_code == kNetworkFailure) {
      result.code = 0;
      KLOG(6) << "network error, but local has cache, see as success";
    }
  }
  // The answer's own success decides, so that a page of business code 200
  // reaches the caller as the success it was for the cache; a network
  // failure answered from the cache counts as one too.
  const bool success =
      answer.success || (use_cache && answer.status_code == kNetworkFailure);
  if (cb)
    cb(success, result);
}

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
        FillCommonProjectResult(answer, result, kNetworkErrorKey);
        if (answer.success) {
          const ProjectFolderInfo& folder = answer.folder;
          self->ParseProjectFromCGI(result.data, folder);
          if (ProjectKnowledgeBizService* knowledge =
                  QueryProjectKnowledgeBizService()) {
            knowledge->UpdateKnowledgeBaseRestCapacity(
                folder.project_id,
                static_cast<uint64_t>(folder.library_remain_size));
          }
          if (folder.type == 1 && self->cache_manager_.AddSystemProjectToCache(
                                      folder.project_id, result.data)) {
            KLOG(6) << "add system project success, update project list";
            self->HandleUpdateProjectList(kOperationAdd, false,
                                          folder.project_id, folder.name);
          }
        }
        if (cb)
          cb(answer.success, result);
      });
}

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
        FillCommonProjectResult(answer, result, kOperationErrorKey);
        if (answer.success) {
          self->ParseProjectFromCGI(result.data, answer.folder);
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
      kOperationErrorKey, nullptr, std::move(cb));
}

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
      kNetworkErrorKey,
      [project_id](ProjectBizServiceImpl& self, const ProjectFolderCgiResult&) {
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
      kOperationErrorKey,
      [project_id, name](ProjectBizServiceImpl& self,
                         const ProjectFolderCgiResult&) {
        self.HandleUpdateProjectList(kOperationRename, false, project_id, name);
        self.ModifyProjectNameFromDatabase(project_id, name);
      },
      std::move(cb));
}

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
      kNetworkErrorKey, nullptr, std::move(cb));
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
      kOperationErrorKey,
      [project_id, operation](ProjectBizServiceImpl& self,
                              const ProjectFolderCgiResult& answer) {
        const uint64_t top_time =
            operation == kPinOperationUnpin
                ? 0
                : static_cast<uint64_t>(answer.folder.top_time);
        self.ModifyProjectTopStatusFromDatabase(project_id, top_time);
        self.HandleUpdateProjectList(kOperationReload, false, project_id, "");
      },
      std::move(cb));
}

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

void ProjectBizServiceImpl::HandleUpdateProjectList(
    int32_t type,
    bool pushed,
    const std::string& project_id,
    const std::string& name) {
  KLOG(6) << "handle project update push, op type:" << type
          << ", project id: " << project_id;
  KLOG(7) << "handle project update push, project id: " << project_id
          << ", name:" << name;
  if (type == kOperationAdd && !pushed) {
    KLOG(6) << "project: " << project_id << " is added";
    NotifyProjectChanged(kOperationAdd, project_id);
    return;
  }
  if (type == kOperationRemove) {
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
      true, true, 0, kReloadPageSize,
      [weak, type, project_id](bool, const GetProjectListResult& result) {
        auto self = weak.lock();
        if (!self || result.from_db)
          return;
        self->NotifyProjectChanged(type, project_id);
      });
}

void ProjectBizServiceImpl::NotifyProjectChanged(
    int32_t reason,
    const std::string& project_id) {
  Variant map = EmptyMap();
  map.Set("reason", reason);
  map.Set("project_id", project_id);
  if (!project_id.empty())
    HandleNotifyCallback(2, map);
  HandleNotifyCallback(6, std::move(map));
}

void ProjectBizServiceImpl::RegisterPushManagerNotify() {
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  push_manager_.SetSignalConnectedCallback([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    Variant data = EmptyMap();
    data.Set("last_project_id", self->last_project_id_);
    self->HandleNotifyCallback(7, std::move(data));
    self->HandleUpdateProjectList(kOperationReload, true, "", "");
  });
  auto conversation_data =
      [](const std::string& reason,
         const ProjectPushManager::ConversationItem& item) {
        Variant data = EmptyMap();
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
        Variant data = EmptyMap();
        data.Set("project_id", item.project_id);
        self->HandleNotifyCallback(5, std::move(data));
      });
  // The knowledge-base service takes these; without it the push is dropped.
  push_manager_.SetKnowledgeBaseUpdateCallback(
      [](unsigned int type, const ProjectPushManager::KnowledgeBaseItem& item) {
        ProjectKnowledgeBizService* knowledge =
            QueryProjectKnowledgeBizService();
        if (!knowledge) {
          KLOG(6) << "knowledge base update of project " << item.project_id
                  << " dropped: no knowledge-base service";
          return;
        }
        Variant info = EmptyMap();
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

void ProjectBizServiceImpl::ParseProjectListFromCGI(
    Variant& data,
    const ProjectFolderListCgiResult& answer) {
  for (const ProjectFolderInfo& folder : answer.folders) {
    Variant project = EmptyMap();
    ParseProjectFromCGI(project, folder);
    data.Add(std::move(project));
  }
}

void ProjectBizServiceImpl::ParseProjectFromCGI(
    Variant& project,
    const ProjectFolderInfo& folder) {
  if (!project.IsMap())
    project = EmptyMap();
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
  project.Set(
      "knowledge_parse_failed_count",
      static_cast<uint32_t>(folder.band_count + folder.parse_fail_count));
  project.Set("knowledge_library_parse_result", KnowledgeParseResult(folder));
  KLOG(6) << "Project Cgi Service project_id : " << folder.project_id
          << " library_parse_status : " << folder.library_parse_status;
  Variant project_config = EmptyMap();
  project_config.Set("model_func_config",
                     ModelConfigMap(folder.model_function_config));
  project.Set("project_config", std::move(project_config));
  Variant knowledge_config = EmptyMap();
  knowledge_config.Set("file_upload_config",
                       UploadConfigMap(folder.file_upload_config));
  knowledge_config.Set("image_upload_config",
                       UploadConfigMap(folder.image_upload_config));
  project.Set("knowledge_base_config", std::move(knowledge_config));
  if (folder.project_id == "velmo_contact") {
    if (!folder.need_project_guide) {
      g_show_velmo_partner_guide = false;
    } else if (g_velmo_partner_guide_disabled) {
      KLOG(3) << "[velmo_partner] ProjectId = velmo_contact "
                 "user_setting_complete, but server need_project_guide state "
                 "error.";
    } else {
      g_show_velmo_partner_guide = true;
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
    if (status == 1) {
      need_guide = is_guide_project;
      guidance->SetEnableShowGuidance(true);
    } else if (status == 0) {
      const bool available = guidance->IsGuidanceInfoAvailable();
      KLOG(6) << "is_guidance_info_available = " << (available ? 1 : 0)
              << ", project_item.need_project_guide = "
              << (folder.need_project_guide ? 1 : 0);
      need_guide = available && folder.need_project_guide;
      if (is_guide_project)
        guidance->SetEnableShowGuidance(need_guide);
    } else {
      guidance->SetEnableShowGuidance(false);
    }
  }
  project.Set("need_project_guide", need_guide);
}

// Prompts, templates and applications.

void ProjectBizServiceImpl::GetApplicationList(const std::string& agent_id,
                                               CB&& cb) {
  KLOG(6) << "get application list with agent it" << agent_id;
  bool answered = false;
  if (cache_manager_.HasApplicationListCache()) {
    CommonProjectResult cached;
    cached.data = cache_manager_.GetApplicationList();
    KLOG(6) << "cache is valid, use cache, data is:"
            << base::variant::VariantToStringWithout(&cached.data, {}, false);
    if (cb)
      cb(true, cached);
    answered = true;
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
        const auto& answer = static_cast<const ProjectAppListResult&>(*common);
        CommonProjectResult result;
        FillCommonProjectResult(answer, result, kNetworkErrorKey);
        if (answer.success) {
          result.data = Variant(base::variant::kVariantTypeArray);
          for (const ProjectApp& app : answer.applications) {
            Variant map = EmptyMap();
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
          self->cache_manager_.UpdateApplicationList(result.data);
        }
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
  ProjectAppCGIManager::GetInstance()->OstrelCancelTask(
      *request_scope_, request,
      PlainAnswer(kNetworkErrorKey, nullptr, std::move(cb)));
}

void ProjectBizServiceImpl::GetProjectPrompt(const std::string& project_id,
                                             CB&& cb) {
  KLOG(6) << "get project prompt, project_id:" << project_id;
  GetProjectPromptRequest request;
  request.project_id = project_id;
  ProjectFolderCGIManager::GetInstance()->GetProjectPrompt(
      *request_scope_, request,
      PlainAnswer(
          kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            const auto& answer =
                static_cast<const ProjectPromptCgiResult&>(common);
            data = EmptyMap();
            data.Set("prompt_key", answer.prompt_key);
            data.Set("content", answer.content);
            data.Set("update_time", static_cast<uint64_t>(answer.update_time));
            data.Set("template_type", answer.template_type);
            data.Set("template_id", answer.template_id);
            data.Set("extra_info", answer.extra_info);
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::SetProjectPrompt(
    const SetTemplateListParams& params,
    CB&& cb) {
  // The prompt and its title are the user's own text.
  KLOG(6) << "set project prompt, project_id:" << params.project_id;
  KLOG(7) << "set project prompt, project_id:" << params.project_id
          << ", prompt:" << params.prompt
          << ", prompt_title:" << params.prompt_title;
  SetProjectPromptRequest request;
  request.project_id = params.project_id;
  request.content = params.prompt;
  request.prompt_key = params.prompt_title;
  request.default_scene = params.default_scene;
  request.scene = params.scene;
  request.template_type = params.template_type;
  request.template_id = params.template_id;
  request.extra_info = params.extra_info;
  ProjectFolderCGIManager::GetInstance()->SetProjectPrompt(
      *request_scope_, request,
      PlainAnswer(kOperationErrorKey, nullptr, std::move(cb)));
}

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
  request.page_size = static_cast<uint32_t>(params.page_size);
  request.scene = params.recommend ? 1 : 2;
  ProjectFolderCGIManager::GetInstance()->GetProjectPromptTemplateList(
      *request_scope_, request,
      PlainAnswer(
          kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            const auto& answer =
                static_cast<const ProjectPromptTemplateListCgiResult&>(common);
            data = Variant(base::variant::kVariantTypeArray);
            KLOG(6) << "template_prompt_list size:" << answer.templates.size();
            for (const ProjectPromptTemplate& one : answer.templates) {
              Variant map = EmptyMap();
              map.Set("title", one.prompt_key);
              map.Set("content", one.content);
              map.Set("template_type", one.template_type);
              map.Set("light_icon", one.light_icon);
              map.Set("dark_icon", one.dark_icon);
              map.Set("introduction", one.introduction);
              map.Set("example_url", one.example_url);
              map.Set("dark_example_url", one.dark_example_url);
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

bool ProjectBizServiceImpl::ShouldShowProjectVelmoPartnerGuide() {
  return g_show_velmo_partner_guide;
}

void ProjectBizServiceImpl::SetDisableProjectVelmoPartnerGuideState() {
  KLOG(6) << "[velmo_partner] ProjectId = velmo_contact user_setting_complete";
  g_show_velmo_partner_guide = false;
  g_velmo_partner_guide_disabled = true;
}

std::function<void(const ProjectCommonCgiResult*)>
ProjectBizServiceImpl::PlainAnswer(const char* error_key,
                                   AnswerData fill,
                                   CB&& cb) {
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  return [weak, error_key, fill = std::move(fill),
          cb = std::move(cb)](const ProjectCommonCgiResult* answer) {
    auto self = weak.lock();
    if (!self)
      return;
    CommonProjectResult result;
    FillCommonProjectResult(*answer, result, error_key);
    if (answer->success && fill)
      fill(*answer, result.data);
    if (cb)
      cb(answer->success, result);
  };
}

// Conversation operations.

void ProjectBizServiceImpl::CreateConversation(const std::string& agent_id,
                                               const std::string&,
                                               CB&& cb) {
  KLOG(1) << "not impl, agent id:" << agent_id;
  if (cb)
    cb(false, CommonProjectResult());
}

void ProjectBizServiceImpl::DeleteConversations(
    const std::vector<std::string>& conversation_ids,
    CB&& cb) {
  DeleteConversationsByIdFromDatabase(conversation_ids, std::move(cb));
}

void ProjectBizServiceImpl::ModifyConversationName(
    const std::string& conversation_id,
    const std::string& name,
    CB&& cb) {
  KLOG(1) << "not impl, cid:" << conversation_id;
  KLOG(7) << "not impl, cid:" << conversation_id << ", name:" << name;
  if (cb)
    cb(false, CommonProjectResult());
}

void ProjectBizServiceImpl::ModifyConversationTop(
    const std::string& conversation_id,
    const PinOperationType& operation,
    CB&& cb) {
  ConvPinOrUnpinRequest request;
  request.conversation_id = conversation_id;
  request.operation = operation;
  // The pin has no error text of its own; a transport failure shows the
  // common one rather than an empty message.
  ProjectConvCGIManager::GetInstance()->ConvPinOrUnpin(
      *request_scope_, request,
      PlainAnswer(kOperationErrorKey, nullptr, std::move(cb)));
}

void ProjectBizServiceImpl::CopyConversation(
    const std::string& agent_id,
    const std::string& conversation_id,
    const std::string& target_project_id,
    CB&& cb) {
  KLOG(1) << "CopyConversation will delete";
  CopyConvToProjectRequest request;
  request.agent_id = agent_id;
  request.source_cid = conversation_id;
  request.target_project_id = target_project_id;
  ProjectConvCGIManager::GetInstance()->CopyConvToProject(
      *request_scope_, request,
      PlainAnswer(
          kNetworkErrorKey,
          [target_project_id](const ProjectCommonCgiResult& common,
                              Variant& data) {
            data = ConvToProjectData(
                static_cast<const ConvToProjectResult&>(common),
                target_project_id);
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::MoveConversation(
    const std::string& agent_id,
    const std::string& conversation_id,
    const std::string& target_project_id,
    CB&& cb) {
  KLOG(6) << "move conversation, cid:" << conversation_id
          << ", project_id:" << target_project_id;
  MoveConvToProjectRequest request;
  request.agent_id = agent_id;
  request.source_cid = conversation_id;
  request.target_project_id = target_project_id;
  ProjectConvCGIManager::GetInstance()->MoveConvToProject(
      *request_scope_, request,
      PlainAnswer(
          kNetworkErrorKey,
          [target_project_id](const ProjectCommonCgiResult& common,
                              Variant& data) {
            data = ConvToProjectData(
                static_cast<const ConvToProjectResult&>(common),
                target_project_id);
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::BatchMoveConversations(
    std::vector<std::string>&& conversation_ids,
    const std::string& source_project_id,
    const std::string& target_project_id,
    unsigned int operation_type,
    int64_t move_timestamp,
    CB&& cb) {
  BatchMoveConvToProjectRequest request;
  request.source_cids = std::move(conversation_ids);
  request.source_project_id = source_project_id;
  request.target_project_id = target_project_id;
  request.operation_type = operation_type;
  request.move_timestamp = move_timestamp;
  ProjectConvCGIManager::GetInstance()->BatchMoveConvToProject(
      *request_scope_, request,
      PlainAnswer(
          kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            const auto& answer =
                static_cast<const BatchMoveConvToProjectResult&>(common);
            data = EmptyMap();
            data.Set("last_cid", answer.last_cid);
            data.Set("last_reply_at",
                     static_cast<uint64_t>(answer.last_reply_at));
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::SearchProjectConversations(
    const SearchProjectConversationsParams& params,
    CB&& cb) {
  KLOG(6) << "search project conversations, project_id:" << params.project_id
          << ", page_index:" << params.page_index
          << ", page_size:" << params.page_size;
  KLOG(7) << "search project conversations, keyword:" << params.keyword;
  SearchConvInProjectRequest request;
  request.query = params.keyword;
  request.project_id = params.project_id;
  request.page = static_cast<uint32_t>(params.page_index);
  request.page_size = static_cast<uint32_t>(params.page_size);
  ProjectConvCGIManager::GetInstance()->SearchConvInProject(
      *request_scope_, request,
      PlainAnswer(
          kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            data = SearchResultData(
                static_cast<const SearchConvInProjectResult&>(common),
                util::time::MakeTime(util::time::GetTimestamp()));
          },
          std::move(cb)));
}

Variant SearchResultData(const SearchConvInProjectResult& answer,
                         const util::time::TimeStruct& now) {
  Variant list(base::variant::kVariantTypeArray);
  for (const SearchConvItem& item : answer.items) {
    Variant hit = EmptyMap();
    hit.Set("cid", item.conversation_id);
    hit.Set("agent_id", item.agent_id);
    hit.Set("msg_id", item.id);
    hit.Set("title", item.display_name);
    hit.Set("description", item.display_abstract);
    hit.Set("last_replied_at", static_cast<uint64_t>(item.last_replay_time));
    hit.Set(
        "last_replied_tag",
        MakeLastRepliedTag(now, util::time::MakeTime(item.last_replay_time)));
    hit.Set("source_text", item.source_text);
    hit.Set("source_icon_day", item.source_icon_day);
    hit.Set("source_icon_night", item.source_icon_night);
    hit.Set("title_abstract", Segments(item.title_abstract));
    hit.Set("desc_abstract", Segments(item.desc_abstract));
    Variant conv = EmptyMap();
    conv.Set("cid", item.conversation_id);
    conv.Set("agent_id", item.agent_id);
    conv.Set("speech_create_time",
             static_cast<uint64_t>(item.data.speech_create_time));
    conv.Set("speech_index", item.data.speech_index);
    conv.Set("speech_size", item.data.speech_size);
    conv.Set("index", item.data.index);
    conv.Set("chat_model_id", item.data.chat_model_id);
    hit.Set("msg_conv_data", std::move(conv));
    list.Add(std::move(hit));
  }
  Variant data = EmptyMap();
  data.Set("list", std::move(list));
  data.Set("has_next", answer.has_next);
  data.Set("more_text", answer.more_text);
  data.Set("type", answer.type);
  data.Set("name", answer.name);
  data.Set("priority", answer.priority);
  data.Set("trace_id", answer.trace_id);
  return data;
}

// The conversation lists of projects.

void ProjectBizServiceImpl::GetConversationList(
    const GetConversationListParams& params,
    ConversationListCallback&& cb) {
  KLOG(6) << "get conversation list with params: project:" << params.project_id
          << ", direction:" << (params.direction ? 1 : 0)
          << ", limit:" << params.limit
          << ", update time:" << params.last_replied_at;
  if (!params.project_id.empty())
    last_project_id_ = params.project_id;
  ProjectConvListRequest request;
  request.agent_id = params.agent_id;
  request.project_id = params.project_id;
  request.last_replied_at = params.last_replied_at;
  request.top_time = params.top_time;
  request.page_size = params.limit;
  request.action = params.direction ? 1 : 0;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectConvCGIManager::GetInstance()->GetProjectConvList(
      *request_scope_, request,
      [weak, cb = std::move(cb), direction = params.direction,
       project_id = params.project_id,
       request](const ProjectCommonCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(kProjectBizServiceLooper, "GetConversationList answer");
        const auto& answer = static_cast<const ProjectConvListResult&>(*common);
        GetConversationListResult result;
        FillCommonProjectResult(answer, result, kNetworkErrorKey);
        if (answer.malformed) {
          result.code = -1;
          result.message = GetProjectErrorText(kNetworkErrorKey);
        }
        result.data = EmptyMap();
        if (answer.success) {
          result.data.Set("project_id", project_id);
          result.data.Set("direction", direction);
          self->ParseConversationListFromCGI(result.data, answer);
          self->UpdateConversationDatabaseCacheByCgiData(
              project_id, result.data["list"], request.top_time,
              request.last_replied_at, direction);
        }
        if (cb)
          cb(answer.success, result);
      });
}

void ProjectBizServiceImpl::ParseConversationListFromCGI(
    Variant& data,
    const ProjectConvListResult& answer) {
  KLOG(6) << "total count:" << answer.total_count;
  const util::time::TimeStruct now =
      util::time::MakeTime(util::time::GetTimestamp());
  Variant list(base::variant::kVariantTypeArray);
  for (const ProjectConvItem& item : answer.list) {
    Variant conv(base::variant::kVariantTypeMap);
    conv.Set("id", item.id);
    conv.Set("title", item.title);
    conv.Set("model_id", item.model_id);
    conv.Set("model_version", item.model_version);
    conv.Set("agent_id", item.agent_id);
    conv.Set("agent_name", item.agent_name);
    conv.Set("chat_type", static_cast<int>(item.chat_type));
    conv.Set("first_replied_at", static_cast<uint64_t>(item.first_replied_at));
    conv.Set("last_replied_at", static_cast<uint64_t>(item.last_replied_at));
    conv.Set("last_replied_tag",
             MakeLastRepliedTag(
                 now, CalendarOf(static_cast<uint64_t>(item.last_replied_at))));
    conv.Set("deleted_at", static_cast<uint64_t>(item.deleted_at));
    conv.Set("data_time_tag", item.data_time_tag);
    conv.Set("top_time", static_cast<uint64_t>(item.top_time));
    conv.Set("chat_model_id", item.chat_model_id);
    conv.Set("chat_model_ext_info", item.chat_model_ext_info);
    conv.Set("description", item.last_reply_content);
    conv.Set("conversation_type", static_cast<int>(item.conversation_type));
    list.Add(std::move(conv));
  }
  data.Set("total_count", static_cast<int64_t>(answer.total_count));
  data.Set("list", std::move(list));
  data.Set("trace_id", answer.trace_id);
}

void ProjectBizServiceImpl::GetConversationListFromDatabase(
    const GetConversationListParams& params,
    ConversationListCallback&& cb) {
  GetConversationListParams copy = params;
  const std::string key = copy.Hash();
  LoadConversationListFromDatabase(copy, std::move(cb), key);
}

void ProjectBizServiceImpl::LoadConversationListFromDatabase(
    const GetConversationListParams& params,
    ConversationListCallback&& cb,
    const std::string& key) {
  if (!conversation_db_cache_enable_) {
    if (cb)
      cb(false, DisabledListResult());
    return;
  }
  ConversationReqInfo request;
  request.last_replied_at = params.last_replied_at;
  request.top_time = params.top_time;
  request.page_size = params.limit;
  request.direction = params.direction ? 1 : 0;
  request.project_id = params.project_id;
  request.agent_id = params.agent_id;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ConversationDatabaseManager::GetInstance()->QueryConversationInfoList(
      request,
      [weak, cb = std::move(cb), direction = params.direction,
       project_id = params.project_id, key](bool success, Variant& answer) {
        if (!weak.lock())
          return;
        CHECK_ON_LOOPER(kProjectBizServiceLooper,
                        "QueryConversationInfoList answer");
        if (success && answer.Get("data").IsArray()) {
          GetConversationListResult result;
          result.data = EmptyMap();
          result.data.Set("project_id", project_id);
          result.data.Set("direction", direction);
          const util::time::TimeStruct now =
              util::time::MakeTime(util::time::GetTimestamp());
          Variant list = answer.Get("data");
          for (Variant& entry : list.AsArray()) {
            entry["last_replied_tag"] = MakeLastRepliedTag(
                now, util::time::MakeTime(entry.GetInteger("last_replied_at")));
          }
          result.data.Set("total_count", answer.GetInt32("total_count"));
          result.data.Set("list", std::move(list));
          result.data.Set("trace_id", "");
          if (cb)
            cb(true, result);
          KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack ("
                  << key << ") success!";
          return;
        }
        KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack ("
                << key << ") failed!";
        GetConversationListResult result;
        result.data = EmptyMap();
        if (cb)
          cb(false, result);
      });
}

void ProjectBizServiceImpl::UpdateConversationDatabaseCacheByCgiData(
    const std::string& project_id,
    const Variant& list,
    uint64_t top_time,
    uint64_t last_replied_at,
    bool direction) {
  if (!list.IsArray())
    return;
  uint64_t top_start = kMax;
  uint64_t top_end = 0;
  uint64_t last_start = kMax;
  uint64_t last_end = 0;
  std::set<std::string> ids;
  for (const Variant& entry : list.AsArray()) {
    const uint64_t pinned_at = entry.GetUint64("top_time");
    const uint64_t replied_at = entry.GetUint64("last_replied_at");
    if (pinned_at != 0) {
      ids.insert(entry.GetString("id"));
      top_start = std::min(top_start, pinned_at);
      top_end = std::max(top_end, pinned_at);
    } else if (replied_at != 0) {
      ids.insert(entry.GetString("id"));
      // The first unpinned entry behind pinned ones: the unpinned part of
      // this page reaches up to the top of the unpinned list.
      if (last_start == kMax && top_start != kMax)
        last_end = kMax;
      last_start = std::min(last_start, replied_at);
      last_end = std::max(last_end, replied_at);
    } else {
      KLOG(1) << "invalid last_replied_at";
    }
  }
  const uint64_t t = top_time;
  const uint64_t l = last_replied_at;
  if (t != 0 && direction) {
    top_end = std::max(top_end, t - 1);
    if (top_start == kMax)
      top_start = 0;
  } else if (t != 0) {
    top_start = std::min(top_start, SaturatingNext(t));
    if (top_end == 0)
      top_end = kMax;
  } else if (l != 0 && direction) {
    last_end = std::max(last_end, l - 1);
    if (last_start == kMax)
      last_start = 0;
  } else if (l != 0) {
    last_start = std::min(last_start, SaturatingNext(l));
    if (last_end == 0)
      last_end = kMax;
  } else if (direction) {
    top_end = kMax;
    if (top_start == kMax) {
      top_start = 0;
      last_end = kMax;
      if (last_start == kMax)
        last_start = 0;
    }
  }
  if (top_start > top_end && top_start != kMax) {
    KLOG(1) << "invalid top time range : top_time_start = " << top_start
            << ", top_time_end = " << top_end;
  }
  if (last_start > last_end && last_start != kMax) {
    KLOG(1) << "invalid last_replied_at range : last_replied_at_start = "
            << last_start << ", last_replied_at_end = " << last_end;
  }
  KLOG(6) << "clear db data by time interval last_replied_at(" << last_start
          << " : " << last_end << "), top_time (" << top_start << " : "
          << top_end << ")"
          << ", direction:" << (direction ? 1 : 0)
          << ", fetch_last_replied_at:" << l << ", fetch_top_time:" << t
          << ", data_empty:" << (list.AsArray().empty() ? 1 : 0);
  Variant interval(base::variant::kVariantTypeMap);
  interval.Set("project_id", project_id);
  interval.Set("top_time_start", top_start);
  interval.Set("top_time_end", top_end);
  interval.Set("last_replied_at_start", last_start);
  interval.Set("last_replied_at_end", last_end);
  CleanDbCacheAndSaveNewCgiData(interval, project_id, ids, list);
}

void ProjectBizServiceImpl::CleanDbCacheAndSaveNewCgiData(
    const Variant& interval,
    const std::string& project_id,
    const std::set<std::string>& page_ids,
    const Variant& list) {
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  QueryConversationByTimeInterval(
      interval, [weak, page_ids, project_id, list](
                    bool success, const CommonProjectResult& result) {
        if (!success) {
          KLOG(3) << "[ConversationDB] QueryConversationByTimeInterval fail";
          return;
        }
        if (!result.data.IsArray())
          return;
        std::vector<std::string> removed;
        for (const Variant& id : result.data.AsArray()) {
          if (id.IsString() && page_ids.count(id.AsStr()) == 0)
            removed.push_back(id.AsStr());
        }
        auto self = weak.lock();
        if (!self)
          return;
        if (self->conversation_remove_notify_ && !removed.empty())
          self->conversation_remove_notify_(project_id, removed);
        KLOG(6) << "clear db data by time interval, remove size: "
                << removed.size() << ", update size: " << list.AsArray().size();
        self->DeleteConversations(
            removed, [](bool ok, const CommonProjectResult&) {
              if (!ok) {
                KLOG(3) << "[ConversationDB] Remove Db cids fail";
              }
            });
        self->InsertOrReplaceConversationListToDatabase(
            project_id, list, [](bool ok, const CommonProjectResult&) {
              if (!ok) {
                KLOG(3) << "[ConversationDB] save data to Db fail";
              }
            });
      });
}

void ProjectBizServiceImpl::QueryConversationByTimeInterval(
    const Variant& interval,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    if (cb)
      cb(false, DisabledResult(true));
    return;
  }
  if (!base::variant::IsValidMap(interval)) {
    KLOG(1) << "[ConversationDB] QueryConversationByTimeInterval failed, "
               "invalid params: "
            << VariantToString(&interval);
    return;
  }
  QueryConversationTimeIntervalReqInfo request;
  request.project_id = interval.GetString("project_id");
  request.top_time_start = interval.GetUint64("top_time_start");
  request.top_time_end = interval.GetUint64("top_time_end");
  request.last_replied_at_start = interval.GetUint64("last_replied_at_start");
  request.last_replied_at_end = interval.GetUint64("last_replied_at_end");
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ConversationDatabaseManager::GetInstance()->QueryConversationByTimeInterval(
      request, [weak, cb = std::move(cb)](bool success, Variant& data) {
        if (!weak.lock())
          return;
        CHECK_ON_LOOPER(kProjectBizServiceLooper,
                        "QueryConversationByTimeInterval answer");
        KLOG(6) << "[ConversationDB] QueryConversationByTimeInterval CallBack "
                << Outcome(success);
        CommonProjectResult result;
        result.data = data;
        if (cb)
          cb(success, result);
      });
}

namespace {

// The answer of a database write: the log line, then the caller's callback
// with an empty result, while the service lives.
ConversationDatabaseManager::Callback WriteAnswer(
    std::weak_ptr<ProjectBizServiceImpl> weak,
    const char* text,
    ProjectBizService::CB cb) {
  return [weak = std::move(weak), text, cb = std::move(cb)](bool success,
                                                            Variant&) {
    if (!weak.lock())
      return;
    CHECK_ON_LOOPER(kProjectBizServiceLooper, text);
    KLOG(6) << text << Outcome(success);
    if (cb)
      cb(success, CommonProjectResult());
  };
}

}  // namespace

void ProjectBizServiceImpl::InsertOrReplaceConversationListToDatabase(
    const std::string& project_id,
    const Variant& conversations,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    if (cb)
      cb(false, DisabledResult(false));
    return;
  }
  ConversationDatabaseManager::GetInstance()->InsertOrReplaceConversationInfo(
      project_id, conversations,
      WriteAnswer(weak_from_this(),
                  "[ConversationDB] InsertOrReplaceConversationInfo CallBack ",
                  std::move(cb)));
  DeleteExcessHistoryConversation([](bool success, const CommonProjectResult&) {
    KLOG(6) << "[ConversationDB] DeleteExcessHistoryConversation CallBack "
            << Outcome(success);
  });
}

void ProjectBizServiceImpl::DeleteConversationsByIdFromDatabase(
    const std::vector<std::string>& conversation_ids,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    if (cb)
      cb(false, DisabledResult(false));
    return;
  }
  ConversationDatabaseManager::GetInstance()->DeleteConversationById(
      conversation_ids,
      WriteAnswer(weak_from_this(),
                  "[ConversationDB] DeleteConversationById CallBack ",
                  std::move(cb)));
}

void ProjectBizServiceImpl::DeleteConversationsByProjectIdFromDatabase(
    const std::string& project_id) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << kDisabled;
    return;
  }
  ConversationDatabaseManager::GetInstance()->DeleteConversationByProjectId(
      {project_id},
      WriteAnswer(weak_from_this(),
                  "[ConversationDB] DeleteConversationByProjectId CallBack ",
                  nullptr));
}

void ProjectBizServiceImpl::DeleteExcessHistoryConversation(CB&& cb) {
  if (!conversation_db_cache_enable_) {
    if (cb)
      cb(false, DisabledResult(false));
    return;
  }
  DeleteExcessHistoryConversationReq request;
  request.per_project_limit =
      per_project_limit_ < 0 ? 0 : static_cast<uint64_t>(per_project_limit_);
  ConversationDatabaseManager::GetInstance()->DeleteExcessHistoryConversation(
      request,
      WriteAnswer(weak_from_this(),
                  "[ConversationDB] DeleteExcessHistoryConversation CallBack",
                  std::move(cb)));
}

void ProjectBizServiceImpl::ModifyConversationsFromDatabase(
    const std::string& conversation_id,
    const std::string& title,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    if (cb)
      cb(false, DisabledResult(false));
    return;
  }
  Variant rows(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("id", conversation_id);
  row.Set("title", title);
  rows.Add(std::move(row));
  ConversationDatabaseManager::GetInstance()->UpdateConversationInfo(
      rows, WriteAnswer(weak_from_this(),
                        "[ConversationDB] UpdateConversationInfo CallBack ",
                        std::move(cb)));
}

// The project database.

void ProjectBizServiceImpl::LoadProjectListFromDatabase(
    int offset,
    int page_size,
    const ProjectListCallback& cb) {
  if (!enable_project_db_cache_) {
    GetProjectListResult result;
    static_cast<CommonProjectResult&>(result) = DisabledResult(true);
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
        CHECK_ON_LOOPER(kProjectBizServiceLooper, "QueryProjectList answer");
        KLOG(6) << "[ProjectDB] query project from db " << Outcome(success);
        auto task = self->project_list_tasks_.find(offset);
        if (task == self->project_list_tasks_.end()) {
          KLOG(6) << "[ProjectDB] task of " << offset << " has canceled";
          return;
        }
        if (task->second)
          self->project_list_tasks_.erase(task);
        if (self->cache_manager_.HasProjectListCache()) {
          KLOG(6) << "cache has exists, skip apply db cache";
          return;
        }
        if (!success || !data.IsArray())
          return;
        Variant projects(base::variant::kVariantTypeArray);
        for (const Variant& project : data.AsArray()) {
          if (!project.GetString("project_id").empty())
            projects.Add(project);
        }
        self->cache_manager_.UpdateProjectList(projects, offset, page_size,
                                               /*from_db=*/true);
        GetProjectListResult result;
        result.data = std::move(projects);
        result.from_db = true;
        if (cb)
          cb(true, result);
      });
}

void ProjectBizServiceImpl::SaveProjectListToDatabase(int offset,
                                                      int page_size,
                                                      const Variant& list) {
  if (!enable_project_db_cache_) {
    KLOG(6) << kDisabled;
    return;
  }
  KLOG(6) << "save project list to db, offset:" << offset
          << ", page size:" << page_size;
  ProjectDatabaseManager::GetInstance()->InsertProjectInfo(
      list, WriteAnswer(weak_from_this(), "add project to db ", nullptr));
}

void ProjectBizServiceImpl::DeleteProjectFromDatabase(
    const std::string& project_id) {
  if (enable_project_db_cache_) {
    KLOG(6) << "delete project id " << project_id << " from database";
    Variant rows(base::variant::kVariantTypeArray);
    Variant row(base::variant::kVariantTypeMap);
    row.Set("project_id", project_id);
    rows.Add(std::move(row));
    ProjectDatabaseManager::GetInstance()->DeleteProjectInfo(
        rows, WriteAnswer(weak_from_this(), "delete project to db ", nullptr));
  } else {
    KLOG(6) << kDisabled;
  }
  // The project's stored conversations (titles, last replies) go whatever
  // the project switch says; their own switch decides.
  DeleteConversationsByProjectIdFromDatabase(project_id);
}

void ProjectBizServiceImpl::ModifyProjectNameFromDatabase(
    const std::string& project_id,
    const std::string& name) {
  if (!enable_project_db_cache_) {
    KLOG(6) << kDisabled;
    return;
  }
  Variant rows(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("project_id", project_id);
  row.Set("name", name);
  rows.Add(std::move(row));
  ProjectDatabaseManager::GetInstance()->UpdateProjectName(
      rows,
      WriteAnswer(weak_from_this(), "update project name to db ", nullptr));
}

void ProjectBizServiceImpl::ModifyProjectTopStatusFromDatabase(
    const std::string& project_id,
    const uint64_t& top_time) {
  if (!enable_project_db_cache_) {
    KLOG(6) << kDisabled;
    return;
  }
  Variant rows(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("project_id", project_id);
  row.Set("top_time", top_time);
  rows.Add(std::move(row));
  ProjectDatabaseManager::GetInstance()->UpdateProjectTopTime(
      rows, WriteAnswer(weak_from_this(), "update project top status to db ",
                        nullptr));
}

}  // namespace kevda::project

namespace kevda {

void RegisterProjectServices() {
  RegisterService<ProjectBizService, project::ProjectBizServiceImpl>();
}

}  // namespace kevda
