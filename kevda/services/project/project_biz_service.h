// The project service (business service 8): projects, their conversation
// lists and their local caches, for the project models of quenmark. The
// records here are what the models receive and build; they travel by value.
//
// Main looper only: the models call it there, and every answer comes back
// there, from the API client or the database managers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace util::time {
struct TimeStruct;
}

namespace kevda::project {

// The answer of most project operations. `code` is the server's business
// code after an HTTP 200, -1 when no such reply came.
struct CommonProjectResult {
  CommonProjectResult();
  CommonProjectResult(const CommonProjectResult&);
  CommonProjectResult(CommonProjectResult&&) noexcept;
  CommonProjectResult& operator=(const CommonProjectResult&);
  CommonProjectResult& operator=(CommonProjectResult&&) noexcept;
  ~CommonProjectResult();

  // "err code:<code>, msg:<message>, data:<data>".
  virtual std::string ToString() const;

  int32_t code = 0;
  std::string message;
  base::variant::Variant data;
};

struct GetProjectListResult : CommonProjectResult {
  GetProjectListResult();
  GetProjectListResult(const GetProjectListResult&);
  GetProjectListResult(GetProjectListResult&&) noexcept;
  GetProjectListResult& operator=(const GetProjectListResult&);
  GetProjectListResult& operator=(GetProjectListResult&&) noexcept;
  ~GetProjectListResult();

  // "from db:<0|1>," followed by the common text.
  std::string ToString() const override;

  // The page was read from the local project database.
  bool from_db = false;
};

struct GetConversationListResult : CommonProjectResult {
  GetConversationListResult();
  GetConversationListResult(const GetConversationListResult&);
  GetConversationListResult(GetConversationListResult&&) noexcept;
  GetConversationListResult& operator=(const GetConversationListResult&);
  GetConversationListResult& operator=(GetConversationListResult&&) noexcept;
  ~GetConversationListResult();
};

// The knowledge-base answers share the layout but not the type.
struct CommonProjectKnowledgeResult {
  CommonProjectKnowledgeResult();
  CommonProjectKnowledgeResult(const CommonProjectKnowledgeResult&);
  CommonProjectKnowledgeResult(CommonProjectKnowledgeResult&&) noexcept;
  CommonProjectKnowledgeResult& operator=(const CommonProjectKnowledgeResult&);
  CommonProjectKnowledgeResult& operator=(
      CommonProjectKnowledgeResult&&) noexcept;
  ~CommonProjectKnowledgeResult();

  virtual std::string ToString() const;

  int32_t code = 0;
  std::string message;
  base::variant::Variant data;
};

struct FileListResult : CommonProjectKnowledgeResult {};
struct DeleteKnowledgeResult : CommonProjectKnowledgeResult {};
struct BindingKnowledgeResult : CommonProjectKnowledgeResult {};

// What the project listener is told; `data` is a map whose keys depend on
// `type` (2 to 7).
struct CommonProjectNotify {
  CommonProjectNotify();
  CommonProjectNotify(const CommonProjectNotify&);
  CommonProjectNotify(CommonProjectNotify&&) noexcept;
  CommonProjectNotify& operator=(const CommonProjectNotify&);
  CommonProjectNotify& operator=(CommonProjectNotify&&) noexcept;
  ~CommonProjectNotify();

  int32_t type = 0;
  base::variant::Variant data;
};

// 2 unpins; any other value goes to the server as the pin operation.
enum PinOperationType : int32_t {
  kPinOperationPin = 1,
  kPinOperationUnpin = 2,
};

// A project-list change: 1 added, 2 removed, 3 renamed; anything else
// reloads the list.
enum OperationType : int32_t {
  kOperationAdd = 1,
  kOperationRemove = 2,
  kOperationRename = 3,
  kOperationReload = 4,
};

// The recency label of a conversation: the reply's "%H:%M" on the same
// calendar day, "thisWeek" in the same ISO week, "thisMonth" in the same
// month, else "earlier". Both times must come from the same conversion.
std::string MakeLastRepliedTag(const util::time::TimeStruct& now,
                               const util::time::TimeStruct& replied);

}  // namespace kevda::project

namespace kevda {

class ProjectBizService : public BizService {
 public:
  using CB = std::function<void(bool success,
                                const project::CommonProjectResult& result)>;
  using ProjectListCallback =
      std::function<void(bool success,
                         const project::GetProjectListResult& result)>;
  using ConversationListCallback =
      std::function<void(bool success,
                         const project::GetConversationListResult& result)>;

  // One page of a project's conversations, by cursor.
  struct GetConversationListParams {
    GetConversationListParams();
    GetConversationListParams(const GetConversationListParams&);
    GetConversationListParams(GetConversationListParams&&) noexcept;
    GetConversationListParams& operator=(const GetConversationListParams&);
    GetConversationListParams& operator=(GetConversationListParams&&) noexcept;
    ~GetConversationListParams();

    // The query's cache key: 16 lower-case hex digits of the 64-bit FNV-1a
    // of "agent_project_lastreplied_toptime_limit". Both directions of one
    // cursor share it.
    std::string Hash() const;

    // true: the page after the cursor in list order; false: before it.
    bool direction = false;
    int32_t limit = 20;
    uint64_t last_replied_at = 0;
    uint64_t top_time = 0;
    std::string agent_id;
    std::string project_id;
  };

  // One page of prompt templates; `recommend` asks for the recommended ones.
  struct GetTemplateListParams {
    bool recommend = false;
    int32_t offset = 0;
    int32_t page_size = 20;
    std::string project_id;
  };

  // A project's prompt; `default_scene` sends no scene.
  struct SetTemplateListParams {
    std::string prompt_title;
    std::string prompt;
    std::string project_id;
    bool default_scene = true;
    int64_t scene = 0;
    int64_t template_type = 0;
    std::string template_id;
    std::string extra_info;
  };

  // Pages count from 1.
  struct SearchProjectConversationsParams {
    int32_t page_index = 1;
    int32_t page_size = 20;
    std::string keyword;
    std::string project_id;
  };

  ~ProjectBizService() override = default;

  // One listener of each kind; an empty function removes it.
  virtual void RegisterProjectNotify(
      std::function<void(const project::CommonProjectNotify&)>&& notify) = 0;
  virtual void RegisterConversationRemoveNotify(
      std::function<void(const std::string& project_id,
                         const std::vector<std::string>& conversation_ids)>&&
          notify) = 0;
  virtual void RegisterCacheCleanNotify(std::function<void()>&& notify) = 0;
  // Told each time the conversations the history database could not take
  // yet change: {"disk_full": bool, "conversations": [{"id", "title"}]},
  // the last time with an empty list once all are written.
  virtual void RegisterUnsavedConversationsNotify(
      std::function<void(const base::variant::Variant&)>&& notify) = 0;
  // The projects of the memory cache; valid until the cache changes.
  virtual const base::variant::Variant& GetCachedProjectList() = 0;

  virtual void GetApplicationList(const std::string& agent_id, CB&& cb) = 0;
  virtual void GetProjectList(bool use_cache,
                              int offset,
                              int limit,
                              ProjectListCallback&& cb) = 0;
  virtual void CreateNormalProject(const std::string& name, CB&& cb) = 0;
  virtual void CreateSystemProject(const std::string& project_id, CB&& cb) = 0;
  virtual void DeleteProject(const std::string& project_id, CB&& cb) = 0;
  virtual void ModifyProjectName(const std::string& project_id,
                                 const std::string& name,
                                 CB&& cb) = 0;
  virtual void ModifyProjectType(const std::string& project_id,
                                 int type,
                                 CB&& cb) = 0;
  virtual void ModifyProjectTop(const std::string& project_id,
                                project::PinOperationType operation,
                                CB&& cb) = 0;
  virtual void GetProjectInfo(const std::string& project_id, CB&& cb) = 0;
  // One page from the server, reconciled into the history database.
  virtual void GetConversationList(const GetConversationListParams& params,
                                   ConversationListCallback&& cb) = 0;
  // The same page form, read from the history database.
  virtual void GetConversationListFromDatabase(
      const GetConversationListParams& params,
      ConversationListCallback&& cb) = 0;
  virtual void CreateConversation(const std::string& agent_id,
                                  const std::string& unused,
                                  CB&& cb) = 0;
  virtual void DeleteConversations(
      const std::vector<std::string>& conversation_ids,
      CB&& cb) = 0;
  virtual void ModifyConversationName(const std::string& conversation_id,
                                      const std::string& name,
                                      CB&& cb) = 0;
  virtual void ModifyConversationTop(const std::string& conversation_id,
                                     const project::PinOperationType& operation,
                                     CB&& cb) = 0;
  virtual void CopyConversation(const std::string& agent_id,
                                const std::string& conversation_id,
                                const std::string& target_project_id,
                                CB&& cb) = 0;
  virtual void MoveConversation(const std::string& agent_id,
                                const std::string& conversation_id,
                                const std::string& target_project_id,
                                CB&& cb) = 0;
  virtual void BatchMoveConversations(
      std::vector<std::string>&& conversation_ids,
      const std::string& source_project_id,
      const std::string& target_project_id,
      unsigned int operation_type,
      int64_t move_timestamp,
      CB&& cb) = 0;
  virtual void CancelProjectTask(const std::string& project_id,
                                 const std::string& task_id,
                                 CB&& cb) = 0;
  virtual void GetProjectPrompt(const std::string& project_id, CB&& cb) = 0;
  virtual void SetProjectPrompt(const SetTemplateListParams& params,
                                CB&& cb) = 0;
  virtual void GetProjectPromptTemplateList(const GetTemplateListParams& params,
                                            CB&& cb) = 0;
  virtual void SearchProjectConversations(
      const SearchProjectConversationsParams& params,
      CB&& cb) = 0;
  virtual bool ShouldShowProjectVelmoPartnerGuide() = 0;
  virtual void SetDisableProjectVelmoPartnerGuideState() = 0;

  // The history database, under its switch: with the switch off each answers
  // at once (false, -1, "database cache disabled").
  virtual void InsertOrReplaceConversationListToDatabase(
      const std::string& project_id,
      const base::variant::Variant& conversations,
      CB&& cb) = 0;
  virtual void DeleteConversationsByIdFromDatabase(
      const std::vector<std::string>& conversation_ids,
      CB&& cb) = 0;
  virtual void DeleteConversationsByProjectIdFromDatabase(
      const std::string& project_id) = 0;
  virtual void DeleteExcessHistoryConversation(CB&& cb) = 0;
  virtual void ModifyConversationsFromDatabase(
      const std::string& conversation_id,
      const std::string& title,
      CB&& cb) = 0;
};

// Puts the project service into the registry's factory table.
void RegisterProjectServices();

}  // namespace kevda
