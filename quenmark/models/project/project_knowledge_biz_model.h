// "kProjectKnowledge": the knowledge page of a project. Lists, deletes and
// binds the project's knowledge files through the knowledge-base service,
// turns its notifications into events 1-3, and keeps the local upload queue:
// files the page adds are uploaded through "kUpload", a few at a time, and
// then bound to their project (event 1 for every change of a task, event 4
// for a bind the server refuses for good).
//
// Everything runs on kevda's main looper, except the removal of a local file
// after a cancelled upload (file looper); the state has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/services/project/project_knowledge_biz_service.h"
#include "quenmark/generated/biz_models/project_knowledge_biz_model_base.h"

namespace tv {

class ModelBindings;

// Binds "kProjectKnowledge".
void RegisterProjectKnowledgeModels(ModelBindings& bindings);

struct KnowledgeUploadTask {
  bool is_image = false;
  bool auto_remove = false;
  uint64_t created_time = 0;  // milliseconds
  int64_t percent = 0;
  uint64_t size = 0;
  int32_t state = 1;
  std::string file_name;
  std::string type;
  std::string file_path;
  std::string url;
  std::string resource_id;
  // Why the last upload failed, in the uploader's words (its message, or
  // its error code when it gave none); empty unless the state is failed.
  std::string failure;
};

class ProjectKnowledgeBizModel : public biz_dispatch::ProjectKnowledgeBase {
 public:
  ProjectKnowledgeBizModel();
  ~ProjectKnowledgeBizModel() override;

  void Init() override;
  void UnInit() override;

  // The process-wide part of a resource URL before its id.
  static std::string MakeResourceUrl(const std::string& resource_id);
  // The id in `url`; `url` itself when it is not an http(s) URL or names no
  // id. Learns the prefix from the first URL parsed, or from any with
  // `update_prefix`.
  static std::string ParseResourceIdFromResourceUrl(const std::string& url,
                                                    bool update_prefix);

 protected:
  // `service` may be null: the queue then uploads, and binds nothing.
  bool OnUploadProjectFile(Service* service,
                           const UploadProjectFileArgs& args,
                           Variant* result) override;
  bool OnUploadProjectFiles(const UploadProjectFilesArgs& args,
                            Variant* result) override;
  bool OnGetRemainingCapacity(Service* service,
                              const GetRemainingCapacityArgs& args,
                              Variant* result) override;
  bool OnLeaveKnowledgePage(Variant* result) override;
  bool OnEnterKnowledgePage(Variant* result) override;
  bool OnIsShowParseStatus(const IsShowParseStatusArgs& args,
                           Variant* result) override;
  bool OnGetFileList(Service* service,
                     GetFileListArgs args,
                     AsyncReply reply,
                     Token token) override;
  // `service` may be null: local paths are removed without it.
  bool OnDeleteFile(Service* service,
                    DeleteFileArgs args,
                    AsyncReply reply,
                    Token token) override;
  bool OnBindProjectFile(Service* service,
                         BindProjectFileArgs args,
                         AsyncReply reply,
                         Token token) override;
  bool OnQueryFileStatus(Service* service,
                         QueryFileStatusArgs args,
                         AsyncReply reply,
                         Token token) override;

 private:
  friend class ProjectKnowledgeBizModelTestPeer;
  // Forgets the learnt prefix (each test learns its own).
  static void ForgetResourceUrlPrefix();
  using Tasks = std::vector<KnowledgeUploadTask>;

  static Variant MakeAsyncReply(bool success,
                                const Variant& data,
                                int32_t code,
                                const std::string& msg);
  static void MakeSyncResult(Variant* result,
                             bool success,
                             const std::string& msg);
  static int32_t ConvertStatus(int32_t status);

  // Service notifications.
  void FireAnalysisStateChangedEvent(
      const std::string& project_id,
      const std::string& resource_id,
      kevda::project::KnowledgeBaseAnalysisState state);
  void HandleKnowledgeResourceParseProgressChange(
      const std::string& project_id,
      const std::string& resource_id,
      int32_t status,
      uint32_t progress,
      uint32_t remain_time);
  void FireKnowledgeBaseInfoChangedEvent(const std::string& project_id,
                                         uint32_t total,
                                         uint32_t success,
                                         uint32_t failed,
                                         uint32_t parsing,
                                         int32_t result);
  void FireLibraryParseStatusChangedEvent(const std::string& project_id,
                                          bool show,
                                          uint32_t op_type);
  void UpdateLibraryParseStatus(const std::string& project_id,
                                int32_t status,
                                uint32_t op_type);
  int32_t GetLibraryParseStatus(const std::string& project_id) const;
  void RefreshLibraryParseStatus(const std::string& project_id);

  // The upload queue.
  bool PrepareUploadFile(Service* service,
                         const std::string& project_id,
                         const std::string& file_path,
                         uint64_t upload_time);
  void CheckUploadingQueueAndStartTask();
  void CheckQueueOnce();
  bool StartNextWaitingTask(const std::string& project_id, Tasks& tasks);
  bool UploadProjectFile(const std::string& project_id,
                         const std::string& file_path);
  void HandleUploadStartEvent(const Variant* payload);
  void HandleUploadProgressEvent(const Variant* payload);
  void UpdateUploadProgress(const std::string& project_id,
                            const std::string& file_path,
                            int64_t percent);
  // An empty `resource_url` is a failure, `failure` its reason.
  void OnUploadFileResult(const std::string& project_id,
                          const std::string& file_path,
                          const std::string& resource_url,
                          const std::string& failure);
  void BindKnowledgeFile(const std::string& project_id,
                         const KnowledgeUploadTask& task);
  void OnBindProjectFileResult(
      const std::string& project_id,
      const std::string& file_path,
      bool success,
      const kevda::project::BindingKnowledgeResult& result);
  void CancelUploadFile(const std::string& file_path,
                        const std::string& unique_id,
                        bool remove);
  void CancelUploadFiles(const std::string& project_id,
                         const std::set<std::string>& paths,
                         int32_t delete_op);
  void ResetUploadInfo();
  bool HasUploadingFile(const std::string& project_id) const;
  Variant BuildLocalFileList(const std::string& project_id) const;
  void FireUploadTaskChangedEvent(const std::string& project_id,
                                  const KnowledgeUploadTask& task);
  int UploadLimit() const;
  KnowledgeUploadTask* FindTask(const std::string& project_id,
                                const std::string& file_path);
  uint64_t SubscriberToken() const;

  std::set<std::string> uploading_ids_;
  std::unordered_map<std::string, Tasks> upload_tasks_;
  std::string current_project_id_;
  std::unordered_map<std::string, int32_t> library_parse_status_;
  // A queue check asked for while one runs (a kUpload reply that comes at
  // once) is run by that one when it ends, not inside it.
  bool checking_queue_ = false;
  bool recheck_queue_ = false;
};

}  // namespace tv
