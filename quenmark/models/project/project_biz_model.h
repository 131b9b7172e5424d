// "kProject": projects and their conversation lists for the pages. The
// asynchronous methods 1-26 reach the project service (answers in the
// project reply map: "success", "data", "code", "msg"); methods 21 (a
// project's list) and 26 (the home drawer's list) page through the model's
// conversation cache, asking the history database and the server together
// and keeping only the newest answer of each list. Service notifications and
// cache changes become events 1-8; added, deleted and moved conversations
// are told to "kHistoryConversation" when it exists.
//
// Every asynchronous call is answered exactly once: the generated dispatch
// reads the arguments by the table's rule and answers a call they break
// (false, no data, -1, "") and refuses it; a call that needs the project
// service while it is absent is answered (false, no data, -1, "project
// service not found").
//
// Everything runs on kevda's main looper: calls come there through the
// exports, and the project service answers and notifies there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/services/project/project_biz_service.h"
#include "quenmark/generated/biz_models/project_biz_model_base.h"
#include "quenmark/models/project/conversation_cache.h"

namespace tv {

class ModelBindings;
class ConversationListRequester;
class ProjectInfoRequester;

// Binds "kProject" and the conversation models beside it:
// "kHistoryConversation", "kConversationSupport", "kConversationPush",
// "kUpload", "kLoginAuthorize" and "kOpenUrl".
void RegisterProjectModels(ModelBindings& bindings);

class ProjectBizModel : public biz_dispatch::ProjectBase {
 public:
  ProjectBizModel();
  ~ProjectBizModel() override;

  void Init() override;
  void UnInit() override;

 protected:
  bool OnGetConversationUpdateTime(const GetConversationUpdateTimeArgs& args,
                                   Variant* result) override;
  // {"disk_full", "conversations"} as the unsaved-conversations event last
  // carried it; an empty list before any.
  bool OnGetUnsavedConversations(Variant* result) override;

  bool OnGetApplicationList(Service* service,
                            GetApplicationListArgs args,
                            AsyncReply reply,
                            Token token) override;
  bool OnGetProjectListInPage(Service* service,
                              GetProjectListInPageArgs args,
                              AsyncReply reply,
                              Token token) override;
  bool OnCreateProject(Service* service,
                       CreateProjectArgs args,
                       AsyncReply reply,
                       Token token) override;
  bool OnDeleteProject(Service* service,
                       DeleteProjectArgs args,
                       AsyncReply reply,
                       Token token) override;
  bool OnModifyProject(Service* service,
                       ModifyProjectArgs args,
                       AsyncReply reply,
                       Token token) override;
  bool OnGetConversationList(Service* service,
                             GetConversationListArgs args,
                             AsyncReply reply,
                             Token token) override;
  bool OnConversationPinOrUnpin(Service* service,
                                ConversationPinOrUnpinArgs args,
                                AsyncReply reply,
                                Token token) override;
  bool OnCancelProjectTask(Service* service,
                           CancelProjectTaskArgs args,
                           AsyncReply reply,
                           Token token) override;
  bool OnCopyConversation(Service* service,
                          CopyConversationArgs args,
                          AsyncReply reply,
                          Token token) override;
  bool OnGetProjectPrompt(Service* service,
                          GetProjectPromptArgs args,
                          AsyncReply reply,
                          Token token) override;
  bool OnSetProjectPrompt(Service* service,
                          SetProjectPromptArgs args,
                          AsyncReply reply,
                          Token token) override;
  bool OnGetProjectPromptTemplateList(Service* service,
                                      GetProjectPromptTemplateListArgs args,
                                      AsyncReply reply,
                                      Token token) override;
  bool OnGetProjectListWithCache(Service* service,
                                 AsyncReply reply,
                                 Token token) override;
  bool OnGetProjectInfo(Service* service,
                        GetProjectInfoArgs args,
                        AsyncReply reply,
                        Token token) override;
  bool OnSearchProjectConversations(Service* service,
                                    SearchProjectConversationsArgs args,
                                    AsyncReply reply,
                                    Token token) override;
  bool OnGetProjectInfoWithPromptAndTemplate(
      Service* service,
      GetProjectInfoWithPromptAndTemplateArgs args,
      AsyncReply reply,
      Token token) override;
  bool OnMoveConversation(Service* service,
                          MoveConversationArgs args,
                          AsyncReply reply,
                          Token token) override;
  bool OnGetConversationListWithCache(Service* service,
                                      GetConversationListWithCacheArgs args,
                                      AsyncReply reply,
                                      Token token) override;
  bool OnClearConversationListCache(ClearConversationListCacheArgs args,
                                    AsyncReply reply,
                                    Token token) override;
  bool OnBatchMoveConversations(Service* service,
                                BatchMoveConversationsArgs args,
                                AsyncReply reply,
                                Token token) override;
  bool OnProjectPinOrUnpin(Service* service,
                           ProjectPinOrUnpinArgs args,
                           AsyncReply reply,
                           Token token) override;
  bool OnRemoveConversationsFromCache(RemoveConversationsFromCacheArgs args,
                                      AsyncReply reply,
                                      Token token) override;
  bool OnGetHomeDrawerConversationListCache(
      Service* service,
      GetHomeDrawerConversationListCacheArgs args,
      AsyncReply reply,
      Token token) override;

 private:
  friend class ProjectBizModelTestPeer;
  using Params = kevda::ProjectBizService::GetConversationListParams;

  // The reply as the callback the list loading hands along: answered once,
  // and answering the failure when dropped unanswered.
  static ResultCallback CallbackOf(AsyncReply reply);
  void MakeAsyncCallback(const ResultCallback& callback,
                         bool success,
                         Variant data,
                         int32_t code,
                         const std::string& msg);
  // A completion that relays the service's answer as the reply.
  kevda::ProjectBizService::CB Relay(AsyncReply reply, Token token);

  void HandleProjectListFinish(const ResultCallback& callback,
                               bool success,
                               const kevda::project::GetProjectListResult&);
  void ApplyBatchMoveResult(const Variant& args);
  void HandleCheckoutAnswer(const ResultCallback& callback,
                            const std::string& project_id,
                            bool success,
                            int32_t code,
                            const std::string& msg,
                            const Variant& data);

  // Conversation-list loading.
  void LoadMoreConversationListWithDbCache(Params query,
                                           ResultCallback callback,
                                           Token token,
                                           bool use_db);
  void LoadProjectConversationListTop(const std::string& project_id,
                                      const std::string& agent_id,
                                      uint32_t page_size,
                                      ResultCallback callback,
                                      bool force_refresh);
  void HandleLoadConversationWithCacheFinish(const ResultCallback& callback,
                                             bool success,
                                             int32_t code,
                                             const std::string& msg,
                                             const Variant& data,
                                             const std::string& project_id,
                                             bool from_db,
                                             bool force_refresh);
  Variant BuildConversationListData(const std::string& project_id) const;
  void BeforeNewCacheDataToView(const std::string& project_id,
                                Variant& data,
                                bool from_db);
  void ClearConversationCache(bool force, const std::string& project_id);

  // Notifications and conversation events.
  void HandleProjectNotify(const kevda::project::CommonProjectNotify& notify);
  void HandleCacheClean();
  void HandleCacheRefresh(const std::string& project_id,
                          const Variant& list,
                          uint64_t total_count,
                          bool notify);
  void OnConversationAdd(const std::string& project_id, const std::string& cid);
  void OnConversationMoved(const std::string& project_id,
                           const std::string& cid);
  void OnConversationRemoved(const std::string& project_id,
                             const std::string& cid);
  void OnConversationRename(const std::string& project_id,
                            const std::string& cid,
                            const std::string& title);
  void OnConversationTopChange(const std::string& project_id,
                               const std::string& cid);
  void OnConversationRefreshNeeded(const std::string& project_id);
  void OnProjectRemoved(const std::string& project_id);
  void NotifyHistoryConversationChange(const std::string& project_id,
                                       const std::string& cid,
                                       bool add);
  void NotifyHistoryConversationMoved(const std::string& project_id,
                                      const std::string& cid);
  void DeleteDBConversationData(const std::string& cid);
  void FireListEvent(const std::string& project_id, const Variant& data);

  bool project_active_ = false;
  std::string project_agent_id_;
  std::string current_project_id_;
  ConversationCache conversation_cache_;
  std::set<std::string> pending_db_tasks_;
  std::unordered_map<std::string, std::string> last_server_tasks_;
  std::string home_drawer_agent_id_;
  std::shared_ptr<ProjectInfoRequester> project_info_requester_;
  std::shared_ptr<ConversationListRequester> conversation_list_requester_;
  std::map<std::string, uint64_t> update_times_;
  // What the projects service last said of conversations not saved yet.
  Variant unsaved_;
};

}  // namespace tv
