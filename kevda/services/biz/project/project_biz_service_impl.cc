/*
 * Serves project and conversation-list requests, with a local database cache beside the server's
 * answers. A fetched conversation page goes to the caller and is also turned into a time interval;
 * stored rows in that interval which the page lacks are removed, then the page is saved. Two
 * configuration switches decide whether the project and conversation databases are used, and they
 * are read again at start, at login and on configuration changes. Asynchronous answers hold a weak
 * pointer to the service and are dropped once it is gone. The shared state has no lock of its own,
 * so work belongs on the main looper, which most answers assert.
 */
#include "kevda/services/biz/project/project_biz_service_impl.h"

#include <atomic>
#include <cassert>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/src/mvvm/variant_text.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "kevda/services/biz/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/biz/project/database/project_database_manager.h"
#include "kevda/services/biz/project/project_conv_cgi_manager.h"
#include "kevda/services/core/network/network_config_service.h"
#include "util/time/time_util.h"

namespace kevda::project {

namespace {

using base::variant::Variant;

// Both keys are used twice, to listen for changes and to read the value. A renamed key must
// therefore change in one place only, here, or the service would watch one key and read another.
constexpr char kProjectDbKey[] = "enable_project_db_cache";
// Unlike the project switch, which is a plain boolean, the value under this key is JSON text
// holding both the conversation switch and the row limit per project.
constexpr char kConversationDbKey[] =
    "session.project.conversation_list_db_cache_map";
// Must match a key in the table of GetProjectErrorText; a key that the table lacks gives the user
// an empty message.
constexpr char kNetworkErrorKey[] = "project_network_error";
constexpr char kDisabled[] = "database cache disabled";
// Plays two parts in the interval code: as an end it means "no upper bound", and as a start it
// means "no entry seen yet".
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Whether the user is done with the partner-binding guide; process-wide, as
// the guide is. Signing out brings it back.
std::atomic<bool> g_velmo_partner_guide_disabled{false};

// The log line is written in every build, but assert vanishes when NDEBUG is defined, so such a
// build logs the wrong looper and carries on. With no main looper the check is skipped, as there
// is nothing to compare with.
void AssertOnMainLooper(const char* what) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    KLOG(1) << what << " called off kevda's main looper";
    assert(false && "project service used off the main looper");
  }
}

Variant EmptyMap() {
  return Variant(base::variant::kVariantTypeMap);
}

// Operations that come with the project operations: a plain refusal, never
// a success.
CommonProjectResult NotBuiltResult(const char* operation) {
  KLOG(1) << operation << " not built";
  CommonProjectResult result;
  result.code = -1;
  result.message = "not built";
  result.data = EmptyMap();
  return result;
}

// Runs the callback before the calling operation returns, so a caller must be ready for an answer
// while it is still inside its own call. The callback may be empty.
void AnswerNotBuilt(const char* operation, ProjectBizService::CB& cb) {
  CommonProjectResult result = NotBuiltResult(operation);
  if (cb)
    cb(false, result);
}

// A database operation whose switch is off answers at once, so that no
// caller waits for a read that is never made.
CommonProjectResult DisabledResult(bool read) {
  KLOG(6) << kDisabled;
  CommonProjectResult result;
  result.code = -1;
  result.message = kDisabled;
  // Reads get an empty map, so that callers can look up keys in the data without first checking
  // its type; for writes the data stays at its default.
  if (read)
    result.data = EmptyMap();
  return result;
}

GetConversationListResult DisabledListResult() {
  GetConversationListResult result;
  // Assigns just the base part of the result through the cast; the fields that the list type adds
  // keep their defaults.
  static_cast<CommonProjectResult&>(result) = DisabledResult(true);
  return result;
}

const char* Outcome(bool success) {
  return success ? "success!" : "failed!";
}

// Adds one to a cursor without wrapping: a cursor of MAX stays MAX.
uint64_t SaturatingNext(uint64_t value) {
  // A wrapped cursor would become 0, and as a lower bound 0 would take in the whole list. For
  // example 41 gives 42, while MAX gives MAX.
  return value == kMax ? kMax : value + 1;
}

util::time::TimeStruct CalendarOf(uint64_t seconds) {
  return util::time::MakeTime(static_cast<int64_t>(seconds));
}

}  // namespace

const std::string& GetProjectErrorText(const std::string& key) {
  // Both the table and the empty string are static, so the returned reference stays valid after
  // the call, for unknown keys too. The table is built once, on the first call.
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
  // The HTTP status decides whose words are used. Status 200 with business code 5 gives code 5 and
  // the server's own message, so a 200 can still carry a refusal. Status 500 gives code -1 and the
  // local text for error_key, and the server's message is ignored.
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

// Set-up that needs weak_from_this has to happen here and not in the constructor, where no
// shared_ptr owns the object yet and the weak pointer would be empty. The listeners are added with
// a plain this, which does not keep the service alive, so OnUnInit has to take them off again.
void ProjectBizServiceImpl::OnInit() {
  KLOG(6) << "init";
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kProjectDbKey, this);
    config->AddConfigChangeListener(kConversationDbKey, this);
    // Listeners report changes only, so the current values are read once here; otherwise the
    // switches would keep their initial values until the next change or login.
    UpdateDatabaseAbility();
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->AddAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->AddLocalizationChangeListener(this);
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  // A project dropped from the memory cache is dropped from the databases too. The pointer is weak
  // because the service owns the cache manager, which holds this callback: a shared pointer in it
  // would make a cycle, and the service would never be destroyed.
  cache_manager_.SetProjectRemovedCallback(
      [weak](const std::string& project_id) {
        if (auto self = weak.lock())
          self->DeleteProjectFromDatabase(project_id);
      });
}

void ProjectBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
  // Cleared first, so that HandleNotifyCallback sends nothing more while the rest is taken down.
  project_notify_ = nullptr;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    // The keys and the pointer must be the same as those given in OnInit. A listener added there
    // needs its counterpart here.
    config->RemoveConfigChangeListener(kProjectDbKey, this);
    config->RemoveConfigChangeListener(kConversationDbKey, this);
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->RemoveAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->RemoveLocalizationChangeListener(this);
}

void ProjectBizServiceImpl::RegisterProjectNotify(
    std::function<void(const CommonProjectNotify&)>&& notify) {
  KLOG(6) << "register project notify " << (notify ? 1 : 0);
  // There is one slot: a new function replaces the former one, and an empty function turns the
  // broadcasts off.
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

// Hands out a reference instead of a copy, so a caller that keeps it may see later changes of the
// cache.
const base::variant::Variant& ProjectBizServiceImpl::GetCachedProjectList() {
  return cache_manager_.GetCachedProjectList();
}

// Events are not queued. One that comes while no function is registered is dropped, and a later
// registration does not get it.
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
  KLOG(6) << "user login";
  // OnLogout shuts both database managers down, so a login has to bring them up again even when no
  // switch has changed.
  UpdateDatabaseAbility();
}

void ProjectBizServiceImpl::OnLogout() {
  KLOG(6) << "user logout";
  // Stored and cached data belong to the user who leaves, so databases, memory caches and pending
  // tasks all go. The registered function is called last, so that whoever reacts to it finds the
  // caches already empty.
  ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
  ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
  cache_manager_.ClearApplicationCache();
  cache_manager_.ClearProjectListCache();
  // A project read still under way finds no task under its offset when it answers and stops there,
  // so rows of the former user do not refill the cache cleared above.
  project_list_tasks_.clear();
  g_velmo_partner_guide_disabled = false;
  if (cache_clean_notify_)
    cache_clean_notify_();
}

void ProjectBizServiceImpl::OnLanguageChanged(const std::string& language_tag) {
  KLOG(6) << "on lang change: " << language_tag;
  // Only the application cache is emptied on a language change; the project list and the databases
  // stay as they are.
  cache_manager_.ClearApplicationCache();
}

void ProjectBizServiceImpl::OnConfigChanged(const std::string& key) {
  KLOG(6) << "database ability changed, key:" << key;
  // The configuration service reports on the main looper; a report from
  // elsewhere is moved there, where the switches live.
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // With no main looper the update runs in place. The posted task holds a weak pointer because the
  // service may be gone by the time the looper reaches it.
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

// Reads both switches whichever key changed, then brings the managers in line with them. Without a
// configuration service the reading is skipped and the values already held are applied. Init and
// uninit are called on every pass, even when a switch has not moved, so both managers have to cope
// with repeated calls.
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

// Takes over just the fields that are present and of the right type; the others keep their values.
// With {"per_project_limit": 20, "db_cache_enable": "yes"} the limit becomes 20, while the switch
// stays as it was because "yes" is not a boolean. Text that is empty, broken or not an object
// changes nothing, so a bad configuration does not by itself flip the switch.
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

// The operations below come with the project operations.

void ProjectBizServiceImpl::GetApplicationList(const std::string&, CB&& cb) {
  AnswerNotBuilt("GetApplicationList", cb);
}

void ProjectBizServiceImpl::GetProjectList(bool,
                                           int,
                                           int,
                                           ProjectListCallback&& cb) {
  GetProjectListResult result;
  static_cast<CommonProjectResult&>(result) = NotBuiltResult("GetProjectList");
  if (cb)
    cb(false, result);
}

void ProjectBizServiceImpl::CreateNormalProject(const std::string&, CB&& cb) {
  AnswerNotBuilt("CreateNormalProject", cb);
}

void ProjectBizServiceImpl::CreateSystemProject(const std::string&, CB&& cb) {
  AnswerNotBuilt("CreateSystemProject", cb);
}

void ProjectBizServiceImpl::DeleteProject(const std::string&, CB&& cb) {
  AnswerNotBuilt("DeleteProject", cb);
}

void ProjectBizServiceImpl::ModifyProjectName(const std::string&,
                                              const std::string&,
                                              CB&& cb) {
  AnswerNotBuilt("ModifyProjectName", cb);
}

void ProjectBizServiceImpl::ModifyProjectType(const std::string&,
                                              int,
                                              CB&& cb) {
  AnswerNotBuilt("ModifyProjectType", cb);
}

void ProjectBizServiceImpl::ModifyProjectTop(const std::string&,
                                             PinOperationType,
                                             CB&& cb) {
  AnswerNotBuilt("ModifyProjectTop", cb);
}

void ProjectBizServiceImpl::GetProjectInfo(const std::string&, CB&& cb) {
  AnswerNotBuilt("GetProjectInfo", cb);
}

void ProjectBizServiceImpl::CreateConversation(const std::string&,
                                               const std::string&,
                                               CB&& cb) {
  AnswerNotBuilt("CreateConversation", cb);
}

void ProjectBizServiceImpl::DeleteConversations(
    const std::vector<std::string>& conversation_ids,
    CB&& cb) {
  // Works on the local database alone. CleanDbCacheAndSaveNewCgiData uses this to drop rows that
  // the server's page no longer holds, so a server call added here would also run on each such
  // clean-up.
  DeleteConversationsByIdFromDatabase(conversation_ids, std::move(cb));
}

void ProjectBizServiceImpl::ModifyConversationName(const std::string&,
                                                   const std::string&,
                                                   CB&& cb) {
  AnswerNotBuilt("ModifyConversationName", cb);
}

void ProjectBizServiceImpl::ModifyConversationTop(const std::string&,
                                                  const PinOperationType&,
                                                  CB&& cb) {
  AnswerNotBuilt("ModifyConversationTop", cb);
}

void ProjectBizServiceImpl::CopyConversation(const std::string&,
                                             const std::string&,
                                             const std::string&,
                                             CB&& cb) {
  AnswerNotBuilt("CopyConversation", cb);
}

void ProjectBizServiceImpl::MoveConversation(const std::string&,
                                             const std::string&,
                                             const std::string&,
                                             CB&& cb) {
  AnswerNotBuilt("MoveConversation", cb);
}

void ProjectBizServiceImpl::BatchMoveConversations(std::vector<std::string>&&,
                                                   const std::string&,
                                                   const std::string&,
                                                   unsigned int,
                                                   int64_t,
                                                   CB&& cb) {
  AnswerNotBuilt("BatchMoveConversations", cb);
}

void ProjectBizServiceImpl::CancelProjectTask(const std::string&,
                                              const std::string&,
                                              CB&& cb) {
  AnswerNotBuilt("CancelProjectTask", cb);
}

void ProjectBizServiceImpl::GetProjectPrompt(const std::string&, CB&& cb) {
  AnswerNotBuilt("GetProjectPrompt", cb);
}

void ProjectBizServiceImpl::SetProjectPrompt(const SetTemplateListParams&,
                                             CB&& cb) {
  AnswerNotBuilt("SetProjectPrompt", cb);
}

void ProjectBizServiceImpl::GetProjectPromptTemplateList(
    const GetTemplateListParams&,
    CB&& cb) {
  AnswerNotBuilt("GetProjectPromptTemplateList", cb);
}

void ProjectBizServiceImpl::SearchProjectConversations(
    const SearchProjectConversationsParams&,
    CB&& cb) {
  AnswerNotBuilt("SearchProjectConversations", cb);
}

bool ProjectBizServiceImpl::ShouldShowProjectVelmoPartnerGuide() {
  KLOG(1) << "ShouldShowProjectVelmoPartnerGuide not built";
  return false;
}

void ProjectBizServiceImpl::SetDisableProjectVelmoPartnerGuideState() {
  KLOG(1) << "SetDisableProjectVelmoPartnerGuideState not built";
}

// The conversation lists of projects.

void ProjectBizServiceImpl::GetConversationList(
    const GetConversationListParams& params,
    ConversationListCallback&& cb) {
  KLOG(6) << "get conversation list with params: project:" << params.project_id
          << ", direction:" << (params.direction ? 1 : 0)
          << ", limit:" << params.limit
          << ", update time:" << params.last_replied_at;
  // A request without a project leaves the last known project id in place.
  if (!params.project_id.empty())
    last_project_id_ = params.project_id;
  ProjectConvListRequest request;
  request.agent_id = params.agent_id;
  request.project_id = params.project_id;
  request.last_replied_at = params.last_replied_at;
  request.top_time = params.top_time;
  request.page_size = params.limit;
  // A true direction asks for entries behind the cursor, with smaller times; false asks for those
  // ahead of it. UpdateConversationDatabaseCacheByCgiData relies on the same meaning, so the two
  // have to change together.
  request.action = params.direction ? 1 : 0;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  // The request is captured by value as well as passed on, because its cursors are needed again
  // when the answer comes, to work out which interval the page covers. If the service is gone by
  // then, the caller gets no answer at all.
  ProjectConvCGIManager::GetInstance()->GetProjectConvList(
      *request_scope_, request,
      [weak, cb = std::move(cb), direction = params.direction,
       project_id = params.project_id,
       request](const ProjectCommonCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        AssertOnMainLooper("GetConversationList answer");
        // The cast is not checked at run time. It holds only as long as GetProjectConvList passes
        // a non-null ProjectConvListResult to its callback.
        const auto& answer = static_cast<const ProjectConvListResult&>(*common);
        GetConversationListResult result;
        FillCommonProjectResult(answer, result, kNetworkErrorKey);
        // Must follow FillCommonProjectResult, as it overrides it: status 200 with business code 0
        // but an unreadable body would otherwise be reported with code 0.
        if (answer.malformed) {
          result.code = -1;
          result.message = GetProjectErrorText(kNetworkErrorKey);
        }
        result.data = EmptyMap();
        // On failure the data stays an empty map and the database is left alone; a failed fetch
        // says nothing about which conversations still exist.
        if (answer.success) {
          result.data.Set("project_id", project_id);
          result.data.Set("direction", direction);
          // Has to run before the database update, which takes its rows from the "list" entry that
          // is filled here.
          self->ParseConversationListFromCGI(result.data, answer);
          self->UpdateConversationDatabaseCacheByCgiData(
              project_id, result.data["list"], request.top_time,
              request.last_replied_at, direction);
        }
        if (cb)
          cb(answer.success, result);
      });
}

// Turns the typed answer into the map that callers and the conversation database share, so a
// renamed key here also affects the interval code, which reads "id", "top_time" and
// "last_replied_at". The names are not always those of the item: last_reply_content goes out as
// "description".
void ProjectBizServiceImpl::ParseConversationListFromCGI(
    Variant& data,
    const ProjectConvListResult& answer) {
  KLOG(6) << "total count:" << answer.total_count;
  // Taken once for the whole page, so that all tags are reckoned from the same moment even if
  // midnight passes during the loop.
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

// Gives the same map layout as a server fetch, so callers can treat both alike. The key serves to
// tell requests apart in the log. An empty stored list counts as a success; a failed read, or an
// answer without an array under "data", gives false and an empty map.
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
        AssertOnMainLooper("QueryConversationInfoList answer");
        if (success && answer.Get("data").IsArray()) {
          GetConversationListResult result;
          result.data = EmptyMap();
          result.data.Set("project_id", project_id);
          result.data.Set("direction", direction);
          const util::time::TimeStruct now =
              util::time::MakeTime(util::time::GetTimestamp());
          Variant list = answer.Get("data");
          for (Variant& entry : list.AsArray()) {
            // The tag depends on the current time, so it is worked out afresh on each read; a
            // stored one would go stale as days pass.
            entry["last_replied_tag"] = MakeLastRepliedTag(
                now, util::time::MakeTime(entry.GetInteger("last_replied_at")));
          }
          result.data.Set("total_count", answer.GetInt32("total_count"));
          result.data.Set("list", std::move(list));
          // No server request stands behind this answer, but the key is set so that the layout
          // matches that of ParseConversationListFromCGI.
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

// Works out which stretch of the pinned and unpinned lists a page speaks for, so that stored rows
// in it but not on the page can be removed. Example, first page with a true direction: pins at 50
// and 40, then replies at 900 and 800. The pinned range becomes 40 to MAX and the unpinned one 800
// to MAX, since nothing can stand ahead of a first page.
void ProjectBizServiceImpl::UpdateConversationDatabaseCacheByCgiData(
    const std::string& project_id,
    const Variant& list,
    uint64_t top_time,
    uint64_t last_replied_at,
    bool direction) {
  if (!list.IsArray())
    return;
  // Start at MAX and end at 0 form an empty range that the first min and max replace. A range left
  // this way has its start above its end and so matches no time.
  uint64_t top_start = kMax;
  uint64_t top_end = 0;
  uint64_t last_start = kMax;
  uint64_t last_end = 0;
  std::set<std::string> ids;
  for (const Variant& entry : list.AsArray()) {
    const uint64_t pinned_at = entry.GetUint64("top_time");
    const uint64_t replied_at = entry.GetUint64("last_replied_at");
    // A nonzero top_time marks a pinned entry, which counts for the pinned range alone; its reply
    // time must not widen the unpinned range.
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
  // Going back from a pinned cursor, the page covers everything just below it. With t = 40 and
  // pins at 30 and 20 the range is 20 to 39; with no pins it is 0 to 39, as nothing older is left.
  // The cursor entry itself stays outside, and t - 1 cannot wrap because t is not 0. The pinned
  // cursor is tested first, so it wins when both are set.
  if (t != 0 && direction) {
    top_end = std::max(top_end, t - 1);
    if (top_start == kMax)
      top_start = 0;
  } else if (t != 0) {
    // Going forward from a pinned cursor, the range begins just above it. With t = 40 and pins at
    // 60 and 50 it is 41 to 60; an empty page leaves it open, 41 to MAX.
    top_start = std::min(top_start, SaturatingNext(t));
    if (top_end == 0)
      top_end = kMax;
  } else if (l != 0 && direction) {
    // The same reckoning for the unpinned list: l = 800 with replies at 700 and 600 gives 600 to
    // 799, and an empty page gives 0 to 799.
    last_end = std::max(last_end, l - 1);
    if (last_start == kMax)
      last_start = 0;
  } else if (l != 0) {
    // For l = 800 and replies at 950 and 900 the range is 801 to 950, or 801 to MAX when the page
    // is empty.
    last_start = std::min(last_start, SaturatingNext(l));
    if (last_end == 0)
      last_end = kMax;
  } else if (direction) {
    // A first page, without cursors. If it holds no pins, no pinned rows should remain, so the
    // pinned range is 0 to MAX and the unpinned one reaches up to MAX. If it is empty altogether,
    // both ranges are 0 to MAX and the project's stored list is cleared. Without cursors and with
    // a false direction, the ranges stay as the entries made them.
    top_end = kMax;
    if (top_start == kMax) {
      top_start = 0;
      last_end = kMax;
      if (last_start == kMax)
        last_start = 0;
    }
  }
  // This is a log line only; the query is made with the range as it is. A start still at MAX is
  // the untouched empty range and not worth a warning.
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

// Three steps: ask for the stored ids in the interval, remove those the page lacks, then save the
// page. With a, b and c stored in the interval and a, c and d on the page, b is removed and a, c
// and d are written. If the query fails, or the conversation switch is off, nothing is removed or
// saved.
void ProjectBizServiceImpl::CleanDbCacheAndSaveNewCgiData(
    const Variant& interval,
    const std::string& project_id,
    const std::set<std::string>& page_ids,
    const Variant& list) {
  // The page, its ids and the project id are captured by value, as the caller's references may be
  // gone when the query answers.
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
        // The shared pointer keeps the service alive for the rest of the callback, so that the
        // registered function cannot destroy it between the steps below.
        auto self = weak.lock();
        if (!self)
          return;
        // Told before the rows are deleted, and whether or not the deletion later succeeds,
        // because the list is already out of date. An empty list is not announced.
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
        // Sent without waiting for the deletion's answer, so a failed deletion does not keep the
        // page from being saved.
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
  // The interval comes as a map from UpdateConversationDatabaseCacheByCgiData, and the keys read
  // below must match those set there.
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
        AssertOnMainLooper("QueryConversationByTimeInterval answer");
        KLOG(6) << "[ConversationDB] QueryConversationByTimeInterval CallBack "
                << Outcome(success);
        CommonProjectResult result;
        // On success the data is expected to be an array of id strings;
        // CleanDbCacheAndSaveNewCgiData checks both the array and each element before using them.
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
  // The text is kept as a bare pointer, so callers must pass a string literal or something else
  // that outlives the write. A null callback is allowed and leaves just the log line.
  return [weak = std::move(weak), text, cb = std::move(cb)](bool success,
                                                            Variant&) {
    if (!weak.lock())
      return;
    AssertOnMainLooper(text);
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
  // Each save may push a project over its limit, so trimming is asked for right after it. The trim
  // has its own callback: its outcome is logged and does not change what the caller hears about
  // the save.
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
  // Has its own check because DeleteProjectFromDatabase calls it even when the project switch is
  // off.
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
  // A negative limit must not be cast as it is: -1 would turn into the largest 64-bit number, in
  // effect no limit. It becomes 0 instead.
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
  // The manager takes an array of rows, so a single change is wrapped as an array of one. The row
  // carries just the id and the new title, so no other field is passed for the update.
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
        AssertOnMainLooper("QueryProjectList answer");
        KLOG(6) << "[ProjectDB] query project from db " << Outcome(success);
        // Tasks are kept by offset, and a missing entry means that the read was cancelled or that
        // the user signed out. An entry whose value is true is used up by this answer; one with
        // false stays in the map.
        auto task = self->project_list_tasks_.find(offset);
        if (task == self->project_list_tasks_.end()) {
          KLOG(6) << "[ProjectDB] task of " << offset << " has canceled";
          return;
        }
        if (task->second)
          self->project_list_tasks_.erase(task);
        // A list already in memory takes precedence, as stored rows could be older and would
        // overwrite it. This has to be checked here and not when the read starts, since the list
        // may arrive in between.
        if (self->cache_manager_.HasProjectListCache()) {
          KLOG(6) << "cache has exists, skip apply db cache";
          return;
        }
        if (!success || !data.IsArray())
          return;
        Variant projects(base::variant::kVariantTypeArray);
        for (const Variant& project : data.AsArray()) {
          // Rows without a project id are left out, as nothing could refer to them later. The page
          // passed on may thus be shorter than page_size.
          if (!project.GetString("project_id").empty())
            projects.Add(project);
        }
        // Must come before the list is moved into the result below, or the cache would be given a
        // moved-from value.
        self->cache_manager_.UpdateProjectList(projects, offset, page_size,
                                               /*from_db=*/true);
        GetProjectListResult result;
        result.data = std::move(projects);
        result.from_db = true;
        if (cb)
          cb(true, result);
      });
}

// The offset and page size go into the log only; what is written is decided by the list alone.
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

// Reached through the callback set in OnInit when the cache manager drops a project, and callable
// directly as well. Neither deletion reports back to the caller; their outcomes go to the log.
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

// Changes the stored name alone and touches neither the server nor the memory cache. With the
// switch off it does nothing but log.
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

// Like the rename, it sends one row holding the id and the changed field, and the outcome is only
// logged.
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

// Ties the interface to this implementation in the service factory, so that users need to know
// just ProjectBizService.
void RegisterProjectServices() {
  RegisterService<ProjectBizService, project::ProjectBizServiceImpl>();
}

}  // namespace kevda
