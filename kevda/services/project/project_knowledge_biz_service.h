// The project knowledge-base service (business service 48): binds uploaded
// files to a project, deletes and lists them, keeps each project's remaining
// knowledge-base capacity, and turns the server's knowledge-base pushes into
// calls of the listeners that the knowledge model registers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_knowledge_cgi_manager.h"

namespace kevda::project {

// One file's analysis outcome, or a whole knowledge base's.
enum KnowledgeBaseAnalysisState : int32_t {
  kAnalysisNone = 0,
  kAnalysisSucceeded = 1,
  kAnalysisFailed = 2,
  kAnalysisPartlyFailed = 3,
  kAnalysing = 4,
};

// The state of a knowledge base from its counts; the first rule that holds
// wins.
KnowledgeBaseAnalysisState KnowledgeBaseAnalysisStateOf(uint32_t total,
                                                        uint32_t success,
                                                        uint32_t failed,
                                                        uint32_t parsing);

// The remaining capacity of a project the service has not been told about.
inline constexpr uint64_t kDefaultKnowledgeRestCapacity = 3221225472ull;

}  // namespace kevda::project

namespace kevda {

class ProjectKnowledgeBizService : public BizService {
 public:
  using InfoChangeNotify = std::function<void(const std::string& project_id,
                                              uint32_t total_count,
                                              uint32_t success_count,
                                              uint32_t failed_count,
                                              uint32_t parsing_count,
                                              int analysis_state)>;
  using AnalysisStateChangeNotify =
      std::function<void(const std::string& project_id,
                         const std::string& resource_id,
                         project::KnowledgeBaseAnalysisState state)>;
  using LibraryParseStatusChangeNotify =
      std::function<void(const std::string& project_id,
                         int library_parse_status,
                         uint32_t operation_type)>;
  using ParseProgressChangeNotify =
      std::function<void(const std::string& project_id,
                         const std::string& resource_id,
                         int status,
                         uint32_t parse_progress,
                         uint32_t parse_remain_time)>;
  using UserLogoutCallback = std::function<void()>;
  using FileListCallback =
      std::function<void(bool success, project::FileListResult& result)>;
  using DeleteCallback =
      std::function<void(bool success,
                         const project::DeleteKnowledgeResult& result)>;
  using BindingCallback =
      std::function<void(bool success,
                         const project::BindingKnowledgeResult& result)>;

  ~ProjectKnowledgeBizService() override = default;

  // One listener of each kind; registering replaces it, an empty function
  // clears it.
  virtual void RegisterKnowledgeBaseInfoChangeNotify(
      InfoChangeNotify&& notify) = 0;
  virtual void RegisterKnowledgeBaseAnalysisStateChangeNotify(
      AnalysisStateChangeNotify&& notify) = 0;
  virtual void RegisterKnowledgeBaseLibraryParseStatusChangeNotify(
      LibraryParseStatusChangeNotify&& notify) = 0;
  virtual void RegisterKnowledgeResourceParseProgressChangeNotify(
      ParseProgressChangeNotify&& notify) = 0;
  virtual void RegisterKnowledgeUserLogout(UserLogoutCallback&& callback) = 0;

  // A page of files after `last_resource_id`, or with a set `resource_id`
  // that one file, deleted ones included.
  virtual void GetFileList(const std::string& project_id,
                           const std::string& resource_id,
                           const std::string& last_resource_id,
                           int limit,
                           FileListCallback&& callback) = 0;
  virtual void DeleteKnowledge(int delete_op,
                               const std::string& project_id,
                               const std::vector<std::string>& resource_ids,
                               DeleteCallback callback) = 0;
  virtual void BindingKnowledge(
      const std::string& project_id,
      const std::vector<project::BindingKnowledgeResourceInfo>& resources,
      BindingCallback callback) = 0;

  // `extension` without its dot; compared lower-cased, untrimmed.
  virtual bool IsImageFileType(const std::string& extension) = 0;
  virtual bool IsDocumentFileType(const std::string& extension) = 0;
  // How many knowledge uploads may run at once.
  virtual int GetMaxUploadingCount() = 0;
  // The API path (below the API host, no leading "/") the uploader asks for
  // a file's upload parameters.
  virtual std::string GetUploadInfoCgiUrl() = 0;

  virtual void UpdateKnowledgeBaseRestCapacity(const std::string& project_id,
                                               uint64_t rest_capacity) = 0;
  virtual uint64_t GetKnowledgeBaseRestCapacity(
      const std::string& project_id) = 0;
  // `info`: the pushed knowledge-base item as a map (see the push manager).
  virtual void NotifyKnowledgeBaseInfoUpdate(
      uint32_t operation_type,
      const base::variant::Variant& info) = 0;
};

// Puts the knowledge-base service into the registry's factory table.
void RegisterProjectKnowledgeServices();

}  // namespace kevda
