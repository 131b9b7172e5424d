// The project knowledge model's upload queue: preparing a local file,
// starting waiting tasks up to the limit, their progress and results,
// binding an uploaded file to its project, cancelling, and the task list
// the page shows. On kevda's main looper.

#include "quenmark/models/project/project_knowledge_biz_model.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/util/net_settings.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/project/project_knowledge_biz_model_support.h"
#include "quenmark/models/project/resource_id_match.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

namespace {

namespace fs = std::filesystem;
using kevda::ProjectKnowledgeBizService;
using kevda::Variant;
using kevda::project::BindingKnowledgeResult;
using kevda::project::KnowledgeBaseAnalysisState;

}  // namespace

// --- the upload queue --------------------------------------------------------

int ProjectKnowledgeBizModel::UploadLimit() const {
  // Asked afresh on every queue check, so a changed service value takes effect at the next check.
  // Without a service the built-in default applies. CheckQueueOnce deals with negative values.
  ProjectKnowledgeBizService* service =
      kevda::QueryProjectKnowledgeBizService();
  return service ? service->GetMaxUploadingCount()
                 : knowledge_model::kDefaultUploadLimit;
}

// Compares the path exactly as stored, which is the form CheckedLocalPath returned. The result
// points into the project's own list, so look it up again after anything that may add or remove
// tasks. Null means the project or the file is unknown.
KnowledgeUploadTask* ProjectKnowledgeBizModel::FindTask(
    const std::string& project_id,
    const std::string& file_path) {
  auto project = upload_tasks_.find(project_id);
  if (project == upload_tasks_.end())
    return nullptr;
  for (KnowledgeUploadTask& task : project->second) {
    if (task.file_path == file_path)
      return &task;
  }
  return nullptr;
}

// Puts the file in the list but starts nothing; that takes a later
// CheckUploadingQueueAndStartTask. True means the file is now listed, whether new, already under
// way or set back for a retry. False means it was refused.
bool ProjectKnowledgeBizModel::PrepareUploadFile(Service* service,
                                                 const std::string& project_id,
                                                 const std::string& file_path,
                                                 uint64_t upload_time) {
  if (knowledge_model::StartsWithHttp(file_path)) {
    KNOWLOG(1) << "invalid file protocol: " << file_path;
    return false;
  }
  std::string why;
  // The checked path, not the argument, is the task's key from here on. Later lookups, unique ids
  // and events use this form.
  const std::string path = knowledge_model::CheckedLocalPath(file_path, why);
  if (path.empty()) {
    KNOWLOG(1) << "refused file " << file_path << ": " << why;
    return false;
  }
  // Creates the project's entry if there is none, and it stays, possibly empty, when the file is
  // refused below. An entry in the table therefore does not mean that the project has tasks.
  Tasks& tasks = upload_tasks_[project_id];
  auto found = std::find_if(
      tasks.begin(), tasks.end(),
      [&](const KnowledgeUploadTask& task) { return task.file_path == path; });
  if (found == tasks.end()) {
    const std::string extension = knowledge_model::ExtensionOf(path);
    if (extension.empty()) {
      KNOWLOG(1) << "failed to read file type of " << path;
      return false;
    }
    KnowledgeUploadTask task;
    task.type = extension;
    if (service)
      task.is_image = service->IsImageFileType(extension);
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    // An unreadable size is not a reason to refuse: the error_code overload does not throw, and
    // the task is queued with size 0.
    task.size = ec ? 0 : static_cast<uint64_t>(size);
    task.file_name = fs::path(path).filename().string();
    task.file_path = path;
    task.created_time = upload_time;
    tasks.push_back(std::move(task));
    return true;
  }
  switch (found->state) {
    case knowledge_model::kWaiting:
    case knowledge_model::kUploading:
    case knowledge_model::kBinding:
      KNOWLOG(6) << "file has in the upload list, skip add task, state:"
                 << found->state;
      FireUploadTaskChangedEvent(project_id, *found);
      return true;
    // Back to waiting with url and resource_id untouched. If the upload had worked and just the
    // binding failed, UploadProjectFile finds both still set and binds again without sending the
    // file a second time.
    case knowledge_model::kUploadFailed: {
      KNOWLOG(6) << "file last upload failed, retry upload";
      found->percent = 0;
      found->state = knowledge_model::kWaiting;
      // A copy, because the cancel call and the event run other code that may change the list and
      // leave the iterator dangling. The cancel passes false for remove so that the local file is
      // still there for the retry.
      const KnowledgeUploadTask task = *found;
      CancelUploadFile(path, knowledge_model::UniqueId(project_id, path),
                       false);
      FireUploadTaskChangedEvent(project_id, task);
      RefreshLibraryParseStatus(project_id);
      return true;
    }
    default:
      KNOWLOG(1) << "can not handle upload repeat file, last state:"
                 << found->state;
      return false;
  }
}

// Guards against re-entry. When the upload model refuses a call, UploadProjectFile calls this
// method again from inside the loop. The nested call just sets recheck_queue_ and returns, and the
// outer loop makes another pass instead of recursing. It ends because a refused task is marked
// failed and is no longer waiting.
void ProjectKnowledgeBizModel::CheckUploadingQueueAndStartTask() {
  if (checking_queue_) {
    recheck_queue_ = true;
    return;
  }
  checking_queue_ = true;
  do {
    recheck_queue_ = false;
    CheckQueueOnce();
  } while (recheck_queue_);
  checking_queue_ = false;
}

void ProjectKnowledgeBizModel::CheckQueueOnce() {
  // Clamped before the cast, since a negative limit would turn into a huge size_t. With a limit of
  // 0 the test below holds even for an empty set, so nothing starts.
  const size_t limit = static_cast<size_t>(std::max(UploadLimit(), 0));
  if (uploading_ids_.size() >= limit) {
    std::string queue;
    for (const std::string& id : uploading_ids_)
      queue += id + ", ";
    KNOWLOG(6) << "uploading queue is full, size:" << uploading_ids_.size()
               << ", limit:" << limit;
    KNOWLOG(7) << "current queue " << queue;
    return;
  }
  KNOWLOG(6) << "check waiting task in project:" << current_project_id_;
  if (upload_tasks_.count(current_project_id_)) {
    // The current project is served first and may fill all free slots. With a limit of 3 and one
    // upload running, two starts end the loop. The counter is needed as well as the set size,
    // because a task that goes straight to binding or fails at once takes no slot.
    for (size_t i = 0; i < limit && uploading_ids_.size() < limit; ++i) {
      KNOWLOG(6) << "check waiting task";
      // Looked up again each time: an upload that fails at once may change
      // the table.
      auto project = upload_tasks_.find(current_project_id_);
      if (project == upload_tasks_.end() ||
          !StartNextWaitingTask(current_project_id_, project->second)) {
        break;
      }
    }
  }
  // Works on a copy of the ids, because starting a task may change upload_tasks_ and break an
  // iteration over it. Each id is looked up again for the same reason. The current project is in
  // this list too.
  std::vector<std::string> projects;
  for (const auto& entry : upload_tasks_)
    projects.push_back(entry.first);
  for (const std::string& project_id : projects) {
    if (uploading_ids_.size() >= limit)
      return;
    auto project = upload_tasks_.find(project_id);
    if (project == upload_tasks_.end())
      continue;
    // The first start ends the pass, so this loop adds at most one task per pass even if more
    // slots are free.
    if (StartNextWaitingTask(project_id, project->second)) {
      KNOWLOG(6) << "active an other project upload task:" << project_id;
      return;
    }
  }
}

// Takes the first waiting task in list order, which is the earliest added, as PrepareUploadFile
// appends. False tells the caller that there was nothing to start here.
bool ProjectKnowledgeBizModel::StartNextWaitingTask(
    const std::string& project_id,
    Tasks& tasks) {
  auto waiting = std::find_if(tasks.begin(), tasks.end(),
                              [](const KnowledgeUploadTask& task) {
                                return task.state == knowledge_model::kWaiting;
                              });
  if (waiting == tasks.end() || waiting->file_path.empty())
    return false;
  // Copied because UploadProjectFile can change the list. After that call neither the iterator nor
  // the tasks reference is used, and the log line below looks the task up anew.
  const std::string path = waiting->file_path;
  const bool started = UploadProjectFile(project_id, path);
  const KnowledgeUploadTask* task = FindTask(project_id, path);
  KNOWLOG(6) << "start upload file from waiting list:" << path
             << ", cur state:" << (task ? task->state : 0)
             << ", ret:" << started;
  return started;
}

bool ProjectKnowledgeBizModel::UploadProjectFile(const std::string& project_id,
                                                 const std::string& file_path) {
  KnowledgeUploadTask* task = FindTask(project_id, file_path);
  if (!task) {
    KNOWLOG(1) << "no such file in cache:" << file_path;
    return false;
  }
  // The file is already on the server from an earlier attempt, so just the binding is left. This
  // branch does not touch uploading_ids_, and so the task uses no upload slot.
  if (task->url.size() > 3 && knowledge_model::StartsWithHttp(task->url) &&
      !task->resource_id.empty()) {
    KNOWLOG(6) << "file has uploaded, bind resource";
    task->percent = 100;
    task->state = knowledge_model::kBinding;
    // The event and the binding both get a copy, since either may lead to the stored task being
    // changed or erased while they still read from it.
    const KnowledgeUploadTask copy = *task;
    FireUploadTaskChangedEvent(project_id, copy);
    BindKnowledgeFile(project_id, copy);
    return true;
  }
  task->percent = 0;
  task->state = knowledge_model::kUploading;
  task->failure.clear();
  const std::string unique_id =
      knowledge_model::UniqueId(project_id, file_path);
  // The slot is taken before the call goes out. If the answer came during the call,
  // OnUploadFileResult would already find the id to erase; inserted afterwards, it would stay and
  // block a slot.
  uploading_ids_.insert(unique_id);
  KNOWLOG(6) << "start upload file:" << file_path << ", type:" << task->type
             << ", project id:" << project_id
             << ", auto remove:" << task->auto_remove;

  Variant file(base::variant::kVariantTypeMap);
  file.Set("agent_id", knowledge_model::kAgentId);
  file.Set("file_path", file_path);
  file.Set("file_name", task->file_name);
  file.Set("file_type", task->is_image ? 1 : 0);
  file.Set("delete_when_completed", task->auto_remove);
  ProjectKnowledgeBizService* service =
      kevda::QueryProjectKnowledgeBizService();
  file.Set("cgi_url", service ? service->GetUploadInfoCgiUrl()
                              : std::string(knowledge_model::kUploadInfoPath));
  Variant body(base::variant::kVariantTypeMap);
  body.Set("file_name", task->file_name);
  body.Set("doc_from", "localDoc");
  file.Set("cgi_body", std::move(body));
  Variant extra(base::variant::kVariantTypeMap);
  // The start and progress events carry this id back, and ProjectOfUniqueId gets the project from
  // it. Events without it are ignored.
  extra.Set("unique_id", unique_id);
  file.Set("extra_params", std::move(extra));
  Variant request(base::variant::kVariantTypeArray);
  request.Add(std::move(file));

  // The reply may come after the model is gone, so the callback holds a weak pointer and does
  // nothing if it cannot be locked.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  auto on_reply = [weak, project_id, file_path](Variant&& reply) {
    auto strong = weak.lock();
    if (!strong)
      return;
    auto& self = static_cast<ProjectKnowledgeBizModel&>(*strong);
    std::string url;
    std::string failure;
    // Sorts the reply into an address or a failure text. Success without an address counts as a
    // failure. Otherwise the message wins over the code: an empty msg with error_code 7 gives
    // "error 7".
    if (reply.IsMap() && reply.GetBoolean("suc", false)) {
      url = reply.Get("data").GetString("resource_url", "");
      if (url.empty())
        failure = "the upload gave no address";
    } else if (reply.IsMap()) {
      failure = reply.GetString("msg", "");
      const int64_t code = reply.GetInteger("error_code", 0);
      if (failure.empty() && code != 0)
        failure = "error " + std::to_string(code);
    }
    // Catches a reply that is not a map and one with neither message nor code, so a failed task
    // always has a text to show.
    if (url.empty() && failure.empty())
      failure = "the upload failed";
    // The result comes first because it frees the slot, which the queue check can then give to the
    // next waiting task.
    self.OnUploadFileResult(project_id, file_path, url, failure);
    self.CheckUploadingQueueAndStartTask();
  };
  kevda::BaseModel* upload = BizModelOf(knowledge_model::kUploadModel);
  if (!upload || !upload->AsyncCall(1, &request, on_reply, nullptr)) {
    // No answer will come: the task would keep its slot for good.
    KNOWLOG(1) << "upload model not found or refused the call, file:"
               << file_path;
    // Takes the same path as a failed reply. The empty address marks the task as failed, so the
    // check that follows does not pick it again.
    OnUploadFileResult(project_id, file_path, "", "the upload could not start");
    CheckUploadingQueueAndStartTask();
  }
  // True even when the upload model refused the call: it means that the task was dealt with, not
  // that an upload is running. StartNextWaitingTask passes it on, so the current project's loop
  // can go on to its next file.
  return true;
}

// UploadProjectFile has already set the percentage to 0, and UpdateUploadProgress drops an
// unchanged value. This event therefore has an effect just when the task stands at some other
// percentage.
void ProjectKnowledgeBizModel::HandleUploadStartEvent(const Variant* payload) {
  if (!VariantMapHasField(payload, "unique_id"))
    return;
  UpdateUploadProgress(
      knowledge_model::ProjectOfUniqueId(payload->GetString("unique_id", "")),
      payload->GetString("file_path", ""), 0);
}

void ProjectKnowledgeBizModel::HandleUploadProgressEvent(
    const Variant* payload) {
  if (!VariantMapHasField(payload, "unique_id"))
    return;
  const int64_t total = payload->GetInteger("total_size");
  if (total == 0) {
    // Nothing to divide by; the next report or the reply moves the task on.
    KNOWLOG(3) << "upload progress without a total size ignored";
    return;
  }
  // Multiplied before dividing, as integer division the other way round would give 0 until the
  // end. 512 of 2048 bytes gives 51200 / 2048 = 25, and 1999 of 2000 is cut to 99.
  const int64_t uploaded = payload->GetInteger("uploaded_size");
  UpdateUploadProgress(
      knowledge_model::ProjectOfUniqueId(payload->GetString("unique_id", "")),
      payload->GetString("file_path", ""), uploaded * 100 / total);
}

void ProjectKnowledgeBizModel::UpdateUploadProgress(
    const std::string& project_id,
    const std::string& file_path,
    int64_t percent) {
  KnowledgeUploadTask* task = FindTask(project_id, file_path);
  // Repeated percentages fire no event. 100 is left to OnUploadFileResult, which sets it together
  // with the binding state once the reply has brought an address.
  if (!task || task->percent == percent || percent == 100)
    return;
  task->state = knowledge_model::kUploading;
  task->percent = percent;
  FireUploadTaskChangedEvent(project_id, *task);
}

void ProjectKnowledgeBizModel::OnUploadFileResult(
    const std::string& project_id,
    const std::string& file_path,
    const std::string& resource_url,
    const std::string& failure) {
  // Done before the early returns, so the slot is freed even if the project or the task was
  // removed in the meantime. Erasing an id that is already gone does nothing. A task that is
  // binding no longer counts towards the limit.
  uploading_ids_.erase(knowledge_model::UniqueId(project_id, file_path));
  if (upload_tasks_.find(project_id) == upload_tasks_.end()) {
    KNOWLOG(1) << "target project:" << project_id << " not exists";
    return;
  }
  KNOWLOG(6) << "upload file result:" << file_path << ", url:" << resource_url;
  KnowledgeUploadTask* task = FindTask(project_id, file_path);
  if (!task) {
    KNOWLOG(6) << "target file:" << file_path << " not in upload list";
    return;
  }
  if (resource_url.empty()) {
    task->state = knowledge_model::kUploadFailed;
    task->failure = failure;
    KNOWLOG(6) << "upload failed:" << file_path << ", reason:" << failure;
    FireUploadTaskChangedEvent(project_id, *task);
    return;
  }
  // The stored address is rebuilt from the parsed resource id rather than taken over from the
  // reply. UploadProjectFile later checks both fields to decide whether a retry can skip the
  // upload.
  task->resource_id = ParseResourceIdFromResourceUrl(resource_url, false);
  task->url = MakeResourceUrl(task->resource_id);
  task->percent = 100;
  task->state = knowledge_model::kBinding;
  const KnowledgeUploadTask copy = *task;
  FireUploadTaskChangedEvent(project_id, copy);
  BindKnowledgeFile(project_id, copy);
}

void ProjectKnowledgeBizModel::BindKnowledgeFile(
    const std::string& project_id,
    const KnowledgeUploadTask& task) {
  KNOWLOG(6) << "bind project file, project:" << project_id
             << ", file:" << task.file_path
             << ", resource id:" << task.resource_id;
  ProjectKnowledgeBizService* service =
      kevda::QueryProjectKnowledgeBizService();
  if (!service)
    return;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // The callback keeps the path, not the task, because the list may have changed by the time the
  // answer comes. OnBindProjectFileResult finds the task again by that path.
  service->BindingKnowledge(
      project_id, {{task.resource_id, static_cast<int64_t>(task.created_time)}},
      [weak, project_id, path = task.file_path](
          bool success, const BindingKnowledgeResult& result) {
        KNOWLOG(6) << "bind result:" << success << ", project:" << project_id
                   << ", source file:" << path;
        auto strong = weak.lock();
        if (!strong)
          return;
        auto& self = static_cast<ProjectKnowledgeBizModel&>(*strong);
        self.OnBindProjectFileResult(project_id, path, success, result);
        // Also covers failures where OnBindProjectFileResult returned early because the project or
        // the task was gone.
        if (!success)
          self.RefreshLibraryParseStatus(project_id);
      });
}

void ProjectKnowledgeBizModel::OnBindProjectFileResult(
    const std::string& project_id,
    const std::string& file_path,
    bool success,
    const BindingKnowledgeResult& result) {
  auto project = upload_tasks_.find(project_id);
  if (project == upload_tasks_.end())
    return;
  Tasks& tasks = project->second;
  auto found = std::find_if(tasks.begin(), tasks.end(),
                            [&](const KnowledgeUploadTask& task) {
                              return task.file_path == file_path;
                            });
  if (found == tasks.end()) {
    KNOWLOG(3) << "target file:" << file_path << " not in upload list";
    return;
  }
  if (success) {
    KnowledgeUploadTask copy = *found;
    KNOWLOG(6) << "file is bind success, remove from uploading list, "
               << file_path;
    // Removed before the event fires, so a listener that asks for the local list no longer finds
    // the file. The copy carries kBound, which makes the event report the real resource id instead
    // of the path.
    tasks.erase(found);
    copy.state = knowledge_model::kBound;
    FireUploadTaskChangedEvent(project_id, copy);
    return;
  }
  // The code decides whether the file can be tried again. Up to and including 1000 the task stays
  // in the list as failed, and PrepareUploadFile can set it back to waiting. From 1001 on it is
  // dropped and a removal event is sent instead.
  if (result.code <= 1000) {
    found->state = knowledge_model::kUploadFailed;
    found->failure = !result.message.empty()
                         ? result.message
                         : "the file was not added (error " +
                               std::to_string(result.code) + ")";
    KNOWLOG(6) << "file bind failed, update state to upload failed, "
               << file_path;
    FireUploadTaskChangedEvent(project_id, *found);
  } else {
    KNOWLOG(6) << "file is bind failed, remove from uploading list, "
               << file_path;
    tasks.erase(found);
    Variant payload(base::variant::kVariantTypeMap);
    payload.Set("project_id", project_id);
    // The local path serves as the id here, because that is the id the page was given for this
    // task while it was not yet bound.
    payload.Set("resource_id", file_path);
    payload.Set("msg", result.message);
    payload.Set("code", result.code);
    FireUploadTaskRemoved(payload);
    KNOWLOG(6) << "fire an upload failed event, code:" << result.code
               << ", msg:" << result.message;
  }
  RefreshLibraryParseStatus(project_id);
}

// Just sends the cancel request, as call 2 of the upload model, where call 1 starts an upload. It
// changes neither the task list nor uploading_ids_; the callers do that themselves. With remove
// set, the local file is deleted once the answer is in.
void ProjectKnowledgeBizModel::CancelUploadFile(const std::string& file_path,
                                                const std::string& unique_id,
                                                bool remove) {
  KNOWLOG(6) << "cancel upload file:" << file_path;
  kevda::BaseModel* upload = BizModelOf(knowledge_model::kUploadModel);
  if (!upload)
    return;
  Variant request(base::variant::kVariantTypeMap);
  request.Set("file_path", file_path);
  Variant extra(base::variant::kVariantTypeMap);
  extra.Set("unique_id", unique_id);
  request.Set("extra_params", std::move(extra));
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  upload->AsyncCall(
      2, &request,
      [weak, file_path, remove](Variant&&) {
        if (!weak.lock())
          return;
        KNOWLOG(6) << "cancel upload file done:" << file_path
                   << ", remove:" << remove;
        if (!remove)
          return;
        // Deleting touches the disk, so it is posted to the file looper instead of blocking the
        // main one. The error code is dropped, so a file that is already gone causes no trouble.
        if (auto looper = base::threading::LooperThread::FileLooper()) {
          looper->PostTask(FROM_HERE, [file_path] {
            std::error_code ec;
            fs::remove(file_path, ec);
          });
        }
      },
      nullptr);
}

// delete_op chooses what goes: 1 removes all tasks, 2 those not in paths, 3 those in paths;
// another value removes none. With tasks A, B and C and paths {A}, 2 removes B and C, and 3
// removes A.
void ProjectKnowledgeBizModel::CancelUploadFiles(
    const std::string& project_id,
    const std::set<std::string>& paths,
    int32_t delete_op) {
  KNOWLOG(6) << "remove " << paths.size()
             << " files from project id:" << project_id
             << ", delete type:" << delete_op;
  auto project = upload_tasks_.find(project_id);
  // Operation 1 does not depend on paths, so it carries on with an empty set, and for an unknown
  // project it still reaches the queue check at the end.
  if (delete_op != 1 && (project == upload_tasks_.end() || paths.empty()))
    return;
  if (project != upload_tasks_.end()) {
    Tasks kept;
    Tasks removed;
    for (KnowledgeUploadTask& task : project->second) {
      const bool listed = paths.count(task.file_path) != 0;
      const bool remove = delete_op == 1 || (delete_op == 2 && !listed) ||
                          (delete_op == 3 && listed);
      (remove ? removed : kept).push_back(std::move(task));
    }
    // The remaining tasks are put back before the first cancel, so code that runs during the
    // cancels or refreshes sees the finished list.
    project->second = std::move(kept);
    for (const KnowledgeUploadTask& task : removed) {
      KNOWLOG(6) << "remove file:" << task.file_path << " from task list";
      // A failed upload has nothing left to cancel, and OnUploadFileResult has already given back
      // its slot.
      if (task.state == knowledge_model::kUploadFailed || task.state == 6)
        continue;
      const std::string unique_id =
          knowledge_model::UniqueId(project_id, task.file_path);
      uploading_ids_.erase(unique_id);
      CancelUploadFile(task.file_path, unique_id, task.auto_remove);
      RefreshLibraryParseStatus(project_id);
    }
  }
  // Removed uploads may have freed slots, which waiting tasks can now take.
  CheckUploadingQueueAndStartTask();
}

// Drops the tasks of all projects without firing task events. A reply that arrives later finds no
// project in OnUploadFileResult and is ignored.
void ProjectKnowledgeBizModel::ResetUploadInfo() {
  KNOWLOG(6) << "reset";
  // Moved out first: a cancellation answered at once must not see the
  // table it is walking.
  auto tasks = std::move(upload_tasks_);
  // A moved-from container is valid but its content is unspecified, so it is cleared explicitly.
  upload_tasks_.clear();
  uploading_ids_.clear();
  current_project_id_.clear();
  library_parse_status_.clear();
  for (const auto& [project_id, list] : tasks) {
    for (const KnowledgeUploadTask& task : list) {
      // A binding task has finished its upload, so there is nothing to cancel.
      if (task.state != knowledge_model::kBinding) {
        CancelUploadFile(task.file_path,
                         knowledge_model::UniqueId(project_id, task.file_path),
                         task.auto_remove);
      }
    }
  }
}

bool ProjectKnowledgeBizModel::HasUploadingFile(
    const std::string& project_id) const {
  auto project = upload_tasks_.find(project_id);
  bool uploading = false;
  if (project != upload_tasks_.end()) {
    // Waiting counts as uploading here, binding does not. An unknown project gives false.
    uploading = std::any_of(project->second.begin(), project->second.end(),
                            [](const KnowledgeUploadTask& task) {
                              return task.state == knowledge_model::kWaiting ||
                                     task.state == knowledge_model::kUploading;
                            });
  }
  KNOWLOG(6) << "has uploading file:" << uploading
             << ", project:" << project_id;
  return uploading;
}

Variant ProjectKnowledgeBizModel::BuildLocalFileList(
    const std::string& project_id) const {
  Variant list(base::variant::kVariantTypeArray);
  auto project = upload_tasks_.find(project_id);
  if (project == upload_tasks_.end())
    return list;
  // Walked backwards, so the most recently added file comes first.
  for (auto it = project->second.rbegin(); it != project->second.rend(); ++it) {
    Variant item(base::variant::kVariantTypeMap);
    item.Set("type", it->type);
    item.Set("url", it->url);
    item.Set("file_name", it->file_name);
    item.Set("size", Variant(it->size));
    // Divided by 1000 for the page, whereas BindKnowledgeFile passes the same field on undivided.
    item.Set("created_time", Variant(it->created_time / 1000));
    item.Set("status", it->state);
    // Until a task is bound its path stands in as the id, which is also what CancelUploadFiles
    // compares with. The test depends on the numeric order of the state values, so take care when
    // adding or moving one.
    item.Set("resource_id", it->state < knowledge_model::kBound
                                ? it->file_path
                                : it->resource_id);
    item.Set("view_type", it->is_image ? "image" : "file");
    item.Set("percent", Variant(static_cast<uint32_t>(it->percent)));
    if (it->state == knowledge_model::kUploadFailed)
      item.Set("failure", it->failure);
    list.Add(std::move(item));
  }
  return list;
}

void ProjectKnowledgeBizModel::FireUploadTaskChangedEvent(
    const std::string& project_id,
    const KnowledgeUploadTask& task) {
  // Uses the same id rule and percent type as BuildLocalFileList, so an event can be matched to a
  // list item; keep the two in step. The payload is complete before it is fired, so a listener
  // that changes the list cannot affect it.
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  payload.Set("status", task.state);
  payload.Set("percent", Variant(static_cast<uint32_t>(task.percent)));
  payload.Set("url", task.url);
  payload.Set("resource_id", task.state < knowledge_model::kBound
                                 ? task.file_path
                                 : task.resource_id);
  if (task.state == knowledge_model::kUploadFailed)
    payload.Set("failure", task.failure);
  FireUploadTaskChanged(payload);
}

}  // namespace tv
