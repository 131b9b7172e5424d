// "kProject": projects and their conversation lists for the pages. The
// asynchronous methods 1-26 reach the project service (answers in the
// project reply map: "success", "data", "code", "msg"); methods 21 (a
// project's list) and 26 (the home drawer's list) page through the model's
// conversation cache, asking the history database and the server together
// and keeping only the newest answer of each list. Service notifications and
// cache changes become events 1-8; added, deleted and moved conversations
// are told to "kHistoryConversation" when it exists.
//
// Every asynchronous call is answered exactly once: arguments are read by
// one rule (ProjectArgs) and a call they break is answered
// (false, no data, -1, "") and refused; a call that needs the project service
// while it is absent is answered (false, no data, -1, "project service not
// found").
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

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/project/project_biz_service.h"
#include "quenmark/models/project/conversation_cache.h"

namespace tv {

class ModelBindings;
class ConversationListRequester;
class ProjectInfoRequester;
class ProjectArgs;

// Binds "kProject" and the conversation models beside it:
// "kHistoryConversation", "kConversationSupport", "kConversationPush",
// "kUpload", "kLoginAuthorize" and "kOpenUrl".
void RegisterProjectModels(ModelBindings& bindings);

class ProjectBizModel : public kevda::BaseModel {
 public:
  using Variant = kevda::Variant;

  ProjectBizModel();
  ~ProjectBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  friend class ProjectBizModelTestPeer;
  using Token = std::shared_ptr<base::CancellationToken>;
  using Params = kevda::ProjectBizService::GetConversationListParams;

  void MakeAsyncCallback(const ResultCallback& callback,
                         bool success,
                         Variant data,
                         int32_t code,
                         const std::string& msg);
  // A completion that relays the service's answer as the reply.
  kevda::ProjectBizService::CB Relay(ResultCallback callback, Token token);
  // The answer of a call whose service is absent: the page hears it at once.
  bool AnswerServiceMissing(const ResultCallback& callback);
  // The answer of a call whose arguments break the model's rule
  // (ProjectArgs): logged, answered (false, no data, -1, ""), refused.
  bool AnswerInvalidArgs(const ResultCallback& callback,
                         const ProjectArgs& args);

  bool InvokeCallGetConversationUpdateTime(const Variant* args,
                                           Variant* result);

  bool InvokeAsyncCallGetApplicationList(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallGetProjectListInPage(const Variant*,
                                           ResultCallback,
                                           Token);
  bool InvokeAsyncCallCreateProject(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallDeleteProject(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallModifyProject(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallGetConversationList(const Variant*,
                                          ResultCallback,
                                          Token);
  bool InvokeAsyncCallConversationPinOrUnpin(const Variant*,
                                             ResultCallback,
                                             Token);
  bool InvokeAsyncCallCancelProjectTask(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallCopyConversation(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallGetProjectPrompt(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallSetProjectPrompt(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallGetProjectPromptTemplateList(const Variant*,
                                                   ResultCallback,
                                                   Token);
  bool InvokeAsyncCallGetProjectListWithCache(const Variant*,
                                              ResultCallback,
                                              Token);
  bool InvokeAsyncCallGetProjectInfo(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallSearchProjectConversations(const Variant*,
                                                 ResultCallback,
                                                 Token);
  bool InvokeAsyncCallGetProjectInfoWithPromptAndTemplate(const Variant*,
                                                          ResultCallback,
                                                          Token);
  bool InvokeAsyncCallMoveConversation(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallGetConversationListWithCache(const Variant*,
                                                   ResultCallback,
                                                   Token);
  bool InvokeAsyncCallClearConversationListCache(const Variant*,
                                                 ResultCallback,
                                                 Token);
  bool InvokeAsyncCallBatchMoveConversations(const Variant*,
                                             ResultCallback,
                                             Token);
  bool InvokeAsyncCallProjectPinOrUnpin(const Variant*, ResultCallback, Token);
  bool InvokeAsyncCallRemoveConversationsFromCache(const Variant*,
                                                   ResultCallback,
                                                   Token);
  bool InvokeAsyncCallGetHomeDrawerConversationListCache(const Variant*,
                                                         ResultCallback,
                                                         Token);

  void HandleProjectListFinish(const ResultCallback& callback,
                               bool success,
                               const kevda::project::GetProjectListResult&);
  void HandleBatchMoveConversationsFinish(const Variant& args);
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
  void NotifyHistoryConversationChanged(const std::string& project_id,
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
};

}  // namespace tv
