// The project service: its frame and life cycle, the conversation lists of
// projects, and the two local caches (project list and project conversation
// lists) under their remote-configuration switches.
//
// Main looper only: the models call it there, and the API client and the
// database managers answer there; the answer handlers check it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_cache_manager.h"
#include "kevda/services/project/project_cgi_common.h"
#include "kevda/services/project/project_conv_cgi_manager.h"
#include "kevda/services/project/project_folder_cgi_manager.h"
#include "kevda/services/project/project_push_manager.h"

namespace kevda::project {

// A declaration is enough here, as the class only takes this type by reference.
struct ProjectConvListResult;

// The text shown to the user for an error key; empty for an unknown key.
const std::string& GetProjectErrorText(const std::string& key);

// An answer of the request managers as the caller's result: the server's
// code and message after an HTTP 200, else -1 and the key's text.
void FillCommonProjectResult(const ProjectCommonCgiResult& answer,
                             CommonProjectResult& result,
                             const std::string& error_key);

// A successful search answer as the caller's data, its recency labels
// against `now`.
base::variant::Variant SearchResultData(const SearchConvInProjectResult& answer,
                                        const util::time::TimeStruct& now);

// Has to be owned by a std::shared_ptr: OnInit and OnConfigChanged call weak_from_this, and their
// callbacks do nothing if no shared owner exists. The three listener bases let the object register
// itself, as a raw pointer, with the account, configuration and localization services. Operations
// change or read the caches, and changes go out through the registered callbacks.
class ProjectBizServiceImpl
    : public std::enable_shared_from_this<ProjectBizServiceImpl>,
      public ProjectBizService,
      public AccountListener,
      public OnConfigChangeListener,
      public LocalizationChangeListener {
 public:
  ProjectBizServiceImpl();
  ~ProjectBizServiceImpl() override;
  // Not copyable, because the listener registrations are tied to one address and a copy would
  // receive no events.
  ProjectBizServiceImpl(const ProjectBizServiceImpl&) = delete;
  ProjectBizServiceImpl& operator=(const ProjectBizServiceImpl&) = delete;

  // OnInit and OnUnInit form a pair: each listener added by the first is removed by the second
  // under the same key and pointer. A new registration in one needs its counterpart in the other.
  void OnInit() override;
  void OnUnInit() override;

  // There is one slot, not a list: a second registration replaces the first, and an empty function
  // switches the notifications off.
  void RegisterProjectNotify(
      std::function<void(const CommonProjectNotify&)>&& notify) override;
  // Also a single slot, replaced by each call. The function is moved in, so the caller must not
  // count on its own object afterwards.
  void RegisterConversationRemoveNotify(
      std::function<void(const std::string&, const std::vector<std::string>&)>&&
          notify) override;
  // The callback takes no arguments and runs at the end of OnLogout, when the databases are closed
  // and the caches cleared.
  void RegisterCacheCleanNotify(std::function<void()>&& notify) override;
  // Unlike the other three, this callback is not kept in a member. It goes, wrapped, to the
  // conversation database manager, which is a process-wide instance, so OnUnInit has to clear it
  // there explicitly.
  void RegisterUnsavedConversationsNotify(
      std::function<void(const base::variant::Variant&)>&& notify) override;
  // Returns a reference and not a copy. Logout clears the project list cache, so a caller that
  // needs the list beyond that should take its own copy.
  const base::variant::Variant& GetCachedProjectList() override;

  // The operations take their callback as an rvalue: the caller passes a temporary or gives its
  // object up with std::move.
  void GetApplicationList(const std::string& agent_id, CB&& cb) override;
  void GetProjectList(bool use_cache,
                      int offset,
                      int limit,
                      ProjectListCallback&& cb) override;
  void CreateNormalProject(const std::string& name, CB&& cb) override;
  void CreateSystemProject(const std::string& project_id, CB&& cb) override;
  void DeleteProject(const std::string& project_id, CB&& cb) override;
  void ModifyProjectName(const std::string& project_id,
                         const std::string& name,
                         CB&& cb) override;
  void ModifyProjectType(const std::string& project_id,
                         int type,
                         CB&& cb) override;
  void ModifyProjectTop(const std::string& project_id,
                        PinOperationType operation,
                        CB&& cb) override;
  void GetProjectInfo(const std::string& project_id, CB&& cb) override;
  void GetConversationList(const GetConversationListParams& params,
                           ConversationListCallback&& cb) override;
  void GetConversationListFromDatabase(const GetConversationListParams& params,
                                       ConversationListCallback&& cb) override;
  void CreateConversation(const std::string& agent_id,
                          const std::string& unused,
                          CB&& cb) override;
  void DeleteConversations(const std::vector<std::string>& conversation_ids,
                           CB&& cb) override;
  void ModifyConversationName(const std::string& conversation_id,
                              const std::string& name,
                              CB&& cb) override;
  void ModifyConversationTop(const std::string& conversation_id,
                             const PinOperationType& operation,
                             CB&& cb) override;
  void CopyConversation(const std::string& agent_id,
                        const std::string& conversation_id,
                        const std::string& target_project_id,
                        CB&& cb) override;
  void MoveConversation(const std::string& agent_id,
                        const std::string& conversation_id,
                        const std::string& target_project_id,
                        CB&& cb) override;
  // The ids are taken as an rvalue too, so a caller that still needs its vector afterwards has to
  // pass a copy.
  void BatchMoveConversations(std::vector<std::string>&& conversation_ids,
                              const std::string& source_project_id,
                              const std::string& target_project_id,
                              unsigned int operation_type,
                              int64_t move_timestamp,
                              CB&& cb) override;
  void CancelProjectTask(const std::string& project_id,
                         const std::string& task_id,
                         CB&& cb) override;
  void GetProjectPrompt(const std::string& project_id, CB&& cb) override;
  void SetProjectPrompt(const SetTemplateListParams& params, CB&& cb) override;
  void GetProjectPromptTemplateList(const GetTemplateListParams& params,
                                    CB&& cb) override;
  void SearchProjectConversations(
      const SearchProjectConversationsParams& params,
      CB&& cb) override;
  bool ShouldShowProjectVelmoPartnerGuide() override;
  void SetDisableProjectVelmoPartnerGuideState() override;
  void InsertOrReplaceConversationListToDatabase(
      const std::string& project_id,
      const base::variant::Variant& conversations,
      CB&& cb) override;
  void DeleteConversationsByIdFromDatabase(
      const std::vector<std::string>& conversation_ids,
      CB&& cb) override;
  // Takes no callback, unlike the deletion by id above, so the caller is not told how it ended.
  void DeleteConversationsByProjectIdFromDatabase(
      const std::string& project_id) override;
  void DeleteExcessHistoryConversation(CB&& cb) override;
  void ModifyConversationsFromDatabase(const std::string& conversation_id,
                                       const std::string& title,
                                       CB&& cb) override;

  // The worker of GetProjectList and of reloads: `reload` skips the cache's
  // answer and its refresh limit.
  void GetProjectListLocal(bool reload,
                           bool use_cache,
                           int offset,
                           int limit,
                           ProjectListCallback&& cb);

  // One page from the history database; `key` names the query in the log.
  void LoadConversationListFromDatabase(const GetConversationListParams& params,
                                        ConversationListCallback&& cb,
                                        const std::string& key);
  // `interval`: "project_id" and the inclusive ranges "top_time_start/end"
  // and "last_replied_at_start/end"; the answer's data is the ids inside.
  void QueryConversationByTimeInterval(const base::variant::Variant& interval,
                                       CB&& cb);

  // AccountListener
  void OnLoginSucceeded(const AccountInfo& info) override;
  // Closes both databases before clearing the memory caches, then resets the partner guide flag.
  // That flag is a global in `detail`, not a member, so it would otherwise carry over to the next
  // account.
  void OnLogout() override;
  // OnConfigChangeListener
  void OnConfigChanged(const std::string& key) override;
  // LocalizationChangeListener
  void OnLanguageChanged(const std::string& language_tag) override;

 private:
  // Lets the tests reach the private handlers and switches without widening the public interface.
  friend class ProjectBizServiceTestPeer;

  // The single way out to `project_notify_`; going through it keeps the test for an empty callback
  // in one place.
  void HandleNotifyCallback(int32_t type, base::variant::Variant data);

  // Project operations.
  using AnswerData = std::function<void(const ProjectCommonCgiResult& answer,
                                        base::variant::Variant& data)>;
  // The answer handler of a request whose result is the common mapping and,
  // on success, the data `fill` makes.
  std::function<void(const ProjectCommonCgiResult*)>
  PlainAnswer(const char* error_key, AnswerData fill, CB&& cb);
  // `send` is handed the manager, the request scope and the answer callback, so it only has to
  // choose the request. `on_success` receives the service as an argument and so need not capture
  // `this`. `error_key` should be one that GetProjectErrorText knows, or a failed request carries
  // an empty message.
  void SendFolderOperation(
      const std::function<void(ProjectFolderCGIManager&,
                               cgi::HttpRequestScope&,
                               ProjectFolderCGIManager::Callback&&)>& send,
      const char* error_key,
      std::function<void(ProjectBizServiceImpl&, const ProjectFolderCgiResult&)>
          on_success,
      CB&& cb);
  // The request's own use_cache, offset and limit travel with the answer, so that it is handled by
  // the values it was sent with, even when other list requests are made meanwhile.
  void HandleProjectListAnswer(const ProjectFolderListCgiResult& answer,
                               bool use_cache,
                               int offset,
                               int limit,
                               ProjectListCallback&& cb);
  // One change of the project list, from an operation or a push.
  void HandleUpdateProjectList(int32_t type,
                               bool pushed,
                               const std::string& project_id,
                               const std::string& name);
  void NotifyProjectChanged(int32_t reason, const std::string& project_id);
  // The handlers of the project pushes.
  void RegisterPushManagerNotify();
  // The three parsers return nothing: their result is written into the Variant passed first.
  void ParseProjectFromCGI(base::variant::Variant& project,
                           const ProjectFolderInfo& folder);
  void ParseProjectListFromCGI(base::variant::Variant& data,
                               const ProjectFolderListCgiResult& answer);
  void ParseConversationListFromCGI(base::variant::Variant& data,
                                    const ProjectConvListResult& answer);
  void UpdateConversationDatabaseCacheByCgiData(
      const std::string& project_id,
      const base::variant::Variant& list,
      uint64_t top_time,
      uint64_t last_replied_at,
      bool direction);
  void CleanDbCacheAndSaveNewCgiData(const base::variant::Variant& interval,
                                     const std::string& project_id,
                                     const std::set<std::string>& page_ids,
                                     const base::variant::Variant& list);

  // The project database, under `enable_project_db_cache_`.
  void UpdateDatabaseAbility();
  // Sets `conversation_db_cache_enable_` and `per_project_limit_` but opens or closes nothing;
  // UpdateDatabaseAbility acts on the switch afterwards.
  void ParseDatabaseCacheConfig(const std::string& text);
  void LoadProjectListFromDatabase(int offset,
                                   int page_size,
                                   const ProjectListCallback& cb);
  void SaveProjectListToDatabase(int offset,
                                 int page_size,
                                 const base::variant::Variant& list);
  // Also run by the cache manager's removal callback, which OnInit sets, so a project dropped
  // there leaves the database as well.
  void DeleteProjectFromDatabase(const std::string& project_id);
  void ModifyProjectNameFromDatabase(const std::string& project_id,
                                     const std::string& name);
  void ModifyProjectTopStatusFromDatabase(const std::string& project_id,
                                          const uint64_t& top_time);

  // Created in the constructor, so it exists before OnInit and before any request can be made.
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  // Empty until someone registers, and emptied again as the first step of OnUnInit, so test it
  // before calling.
  std::function<void(const CommonProjectNotify&)> project_notify_;
  std::function<void(const std::string&, const std::vector<std::string>&)>
      conversation_remove_notify_;
  // May be empty; OnLogout tests it before the call.
  std::function<void()> cache_clean_notify_;
  // Holds the application cache and the project list cache. Logout clears both, a change of
  // language only the first.
  ProjectCacheManager cache_manager_;
  // Off until the configuration is read, where a missing value also counts as off. Being off means
  // that UpdateDatabaseAbility closes the project database.
  bool enable_project_db_cache_ = false;
  // Emptied at logout, so no entry of one account is met by the next.
  std::unordered_map<int, bool> project_list_tasks_;
  // Comes from the "db_cache_enable" field of a JSON setting, not from a plain boolean like the
  // project switch. A text without that field leaves the last value standing, so leaving it out
  // does not switch the cache off.
  bool conversation_db_cache_enable_ = false;
  // The 100 holds until the JSON setting brings an integer "per_project_limit". The value is
  // stored as it arrives, with no range check, so code that uses it has to allow for zero and
  // negative numbers.
  int64_t per_project_limit_ = 100;
  std::string last_project_id_;
  // Last, so that it goes first: its pushes reach a whole service.
  ProjectPushManager push_manager_;
};

}  // namespace kevda::project
