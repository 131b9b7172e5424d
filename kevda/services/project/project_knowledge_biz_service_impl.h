/*
 * Declares the knowledge service of a project: it lists, binds and deletes files, keeps the
 * remaining capacity per project and passes pushes on to registered listeners. File requests
 * answer through the callback given with the call, while pushes come in through
 * NotifyKnowledgeBaseInfoUpdate, which can update the capacity map and calls the listeners that
 * fit the push type. A listener therefore has to be registered before the push it wants to hear.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/project/project_knowledge_biz_service.h"

namespace kevda::project {

// Lives on kevda's main looper: the listeners and the capacity map are not
// guarded, and the knowledge model, the project service's replies and
// pushes and the account use them there only; the entry points that touch
// them check it. The file-type and upload answers read nothing of it and
// serve any thread.
class ProjectKnowledgeBizServiceImpl
    : public std::enable_shared_from_this<ProjectKnowledgeBizServiceImpl>,
      public ProjectKnowledgeBizService,
      public AccountListener {
 public:
  ProjectKnowledgeBizServiceImpl();
  ~ProjectKnowledgeBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void RegisterKnowledgeBaseInfoChangeNotify(
      InfoChangeNotify&& notify) override;
  void RegisterKnowledgeBaseAnalysisStateChangeNotify(
      AnalysisStateChangeNotify&& notify) override;
  void RegisterKnowledgeBaseLibraryParseStatusChangeNotify(
      LibraryParseStatusChangeNotify&& notify) override;
  void RegisterKnowledgeResourceParseProgressChangeNotify(
      ParseProgressChangeNotify&& notify) override;
  void RegisterKnowledgeUserLogout(UserLogoutCallback&& callback) override;

  void GetFileList(const std::string& project_id,
                   const std::string& resource_id,
                   const std::string& last_resource_id,
                   int limit,
                   FileListCallback&& callback) override;
  void DeleteKnowledge(int delete_op,
                       const std::string& project_id,
                       const std::vector<std::string>& resource_ids,
                       DeleteCallback callback) override;
  void BindingKnowledge(
      const std::string& project_id,
      const std::vector<BindingKnowledgeResourceInfo>& resources,
      BindingCallback callback) override;

  bool IsImageFileType(const std::string& extension) override;
  bool IsDocumentFileType(const std::string& extension) override;
  int GetMaxUploadingCount() override;
  std::string GetUploadInfoCgiUrl() override;

  // Replaces the project's earlier value. A reported 0 is kept as a real capacity, so it does not
  // fall back to the default.
  void UpdateKnowledgeBaseRestCapacity(const std::string& project_id,
                                       uint64_t rest_capacity) override;
  // A project without a reported value reads as 3221225472, which is 3 * 2^30.
  uint64_t GetKnowledgeBaseRestCapacity(const std::string& project_id) override;
  void NotifyKnowledgeBaseInfoUpdate(
      uint32_t operation_type,
      const base::variant::Variant& info) override;

  // AccountListener
  void OnLoginSucceeded(const AccountInfo& info) override;
  // Calls the logout callback and leaves the capacity map as it is, so a value of 5 stored before
  // sign-out still reads 5 afterwards.
  void OnLogout() override;

 private:
  std::unordered_map<std::string, uint64_t> rest_capacity_map_;
  // One slot per kind of listener. Registering nullptr empties it, which an owner must do before
  // the objects its listener refers to go away.
  InfoChangeNotify knowledge_base_info_change_notify_;
  AnalysisStateChangeNotify analysis_state_change_notify_;
  LibraryParseStatusChangeNotify library_parse_status_change_notify_;
  ParseProgressChangeNotify resource_parse_progress_change_notify_;
  UserLogoutCallback user_logout_callback_;
  const base::threading::LooperChecker checker_{"ProjectKnowledgeBizService"};
};

}  // namespace kevda::project
