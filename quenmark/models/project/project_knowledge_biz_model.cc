/*
 * Serves the knowledge files of projects: it takes upload, delete, list, bind and status calls,
 * and turns service notifications and upload events into events of its own. Synchronous calls fill
 * a result map at once, while asynchronous ones hold a reply until the service answers. Upload
 * tasks, the last parse status per project and a learned resource URL prefix are the state that
 * links the calls. Entry points check that they run on one looper, and that state is used without
 * locks. Init hooks the model up to the upload model and the service, and UnInit has to undo both.
 */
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

void RegisterProjectKnowledgeModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<ProjectKnowledgeBizModel>());
}

ProjectKnowledgeBizModel::ProjectKnowledgeBizModel() = default;
ProjectKnowledgeBizModel::~ProjectKnowledgeBizModel() = default;

// The object's own address identifies its subscriptions. It is unique while the model lives, and
// it lets UnInit remove everything Init subscribed without keeping handles.
uint64_t ProjectKnowledgeBizModel::SubscriberToken() const {
  return reinterpret_cast<uintptr_t>(this);
}

// --- life cycle --------------------------------------------------------------

void ProjectKnowledgeBizModel::Init() {
  // Subscriptions and notification handlers set up here touch upload_tasks_ and
  // library_parse_status_ without a lock, so they rely on the same looper as the calls.
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "Init");
  BaseModel::Init();
  if (kevda::BaseModel* upload = BizModelOf(knowledge_model::kUploadModel)) {
    // kUpload's subscriptions hold the model plainly; UnInit removes them.
    upload->Subscribe(
        knowledge_model::kUploadStartEvent, SubscriberToken(),
        [this](const Variant* payload) { HandleUploadStartEvent(payload); });
    upload->Subscribe(
        knowledge_model::kUploadProgressEvent, SubscriberToken(),
        [this](const Variant* payload) { HandleUploadProgressEvent(payload); });
  }
  KNOWLOG(6) << "init";
  ProjectKnowledgeBizService* service =
      kevda::QueryProjectKnowledgeBizService();
  // Without the service the model still follows upload events; only the service notifications stay
  // unregistered.
  if (!service)
    return;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // Wraps a handler so that it runs only while the model is alive and holds a strong pointer for
  // the length of the call. The static_cast is valid because the weak pointer was made from this
  // very object.
  auto with_model = [weak](auto work) {
    return [weak, work](auto&&... args) {
      if (auto strong = weak.lock())
        work(static_cast<ProjectKnowledgeBizModel&>(*strong), args...);
    };
  };
  service->RegisterKnowledgeBaseInfoChangeNotify(with_model(
      [](ProjectKnowledgeBizModel& self, const std::string& project_id,
         uint32_t total, uint32_t success, uint32_t failed, uint32_t parsing,
         int state) {
        self.FireKnowledgeBaseInfoChangedEvent(project_id, total, success,
                                               failed, parsing, state);
      }));
  service->RegisterKnowledgeBaseAnalysisStateChangeNotify(with_model(
      [](ProjectKnowledgeBizModel& self, const std::string& project_id,
         const std::string& resource_id, KnowledgeBaseAnalysisState state) {
        self.FireAnalysisStateChangedEvent(project_id, resource_id, state);
      }));
  // Here the service supplies op_type itself, while the refreshes made by this model pass 1.
  service->RegisterKnowledgeBaseLibraryParseStatusChangeNotify(with_model(
      [](ProjectKnowledgeBizModel& self, const std::string& project_id,
         int status, uint32_t op_type) {
        self.UpdateLibraryParseStatus(project_id, status, op_type);
      }));
  service->RegisterKnowledgeResourceParseProgressChangeNotify(with_model(
      [](ProjectKnowledgeBizModel& self, const std::string& project_id,
         const std::string& resource_id, int status, uint32_t progress,
         uint32_t remain_time) {
        self.HandleKnowledgeResourceParseProgressChange(
            project_id, resource_id, status, progress, remain_time);
      }));
  // Pending uploads belong to the user who started them, so a logout drops them just as UnInit
  // does.
  service->RegisterKnowledgeUserLogout(
      with_model([](ProjectKnowledgeBizModel& self) {
        KNOWLOG(6) << "user logout, clear upload task";
        self.ResetUploadInfo();
      }));
}

void ProjectKnowledgeBizModel::UnInit() {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "UnInit");
  BaseModel::UnInit();
  // Must use the same token as Init. These handlers capture a plain this, so one left behind would
  // run on a destroyed model.
  if (kevda::BaseModel* upload = BizModelOf(knowledge_model::kUploadModel))
    upload->UnsubscribeAll(SubscriberToken());
  KNOWLOG(6) << "unInit";
  ResetUploadInfo();
  if (ProjectKnowledgeBizService* service =
          kevda::QueryProjectKnowledgeBizService()) {
    // Clears the five handlers set in Init. The weak pointer in them covers only a destroyed
    // model; one that is shut down but still held elsewhere would go on receiving notifications.
    service->RegisterKnowledgeBaseInfoChangeNotify(nullptr);
    service->RegisterKnowledgeBaseAnalysisStateChangeNotify(nullptr);
    service->RegisterKnowledgeUserLogout(nullptr);
    service->RegisterKnowledgeBaseLibraryParseStatusChangeNotify(nullptr);
    service->RegisterKnowledgeResourceParseProgressChangeNotify(nullptr);
  }
}

// --- replies -----------------------------------------------------------------

kevda::Variant ProjectKnowledgeBizModel::MakeAsyncReply(
    bool success,
    const Variant& data,
    int32_t code,
    const std::string& msg) {
  // The asynchronous answers of this model are built here, so each of them leaves one log line
  // with its result, code and message.
  KNOWLOG(6) << "project knowledge callback, result:" << success
             << ", code:" << code << ", msg:" << msg;
  return MakeProjectReply(success, data, code, msg);
}

void ProjectKnowledgeBizModel::MakeSyncResult(Variant* result,
                                              bool success,
                                              const std::string& msg) {
  // A caller that wants no answer may pass null. Otherwise the old value is replaced as a whole,
  // so a later call overrides an earlier one; OnUploadProjectFiles relies on this to turn its
  // early success into a failure.
  if (!result)
    return;
  *result = Variant(base::variant::kVariantTypeMap);
  result->Set("success", success);
  result->Set("msg", msg);
}

// Translates a file status of the service into the status used in events and file lists. 7 and 6
// are also what FireAnalysisStateChangedEvent sends for a succeeded and for any other analysis
// state. Apply it once only: 1 becomes 7, but converting that 7 again would give 6.
int32_t ProjectKnowledgeBizModel::ConvertStatus(int32_t status) {
  switch (status) {
    case 1:
      return 7;
    case 3:
      return 5;
    case 4:
    case 5:
      return 6;
    default:
      // An unknown status is logged and then treated like 4 and 5, so the page still gets a value
      // it handles.
      KNOWLOG(6) << "unexpection status : status" << status;
      return 6;
  }
}

// --- synchronous methods -----------------------------------------------------

bool ProjectKnowledgeBizModel::OnUploadProjectFile(
    Service* service,
    const UploadProjectFileArgs& args,
    Variant* result) {
  // Returns true for refusals as well: the call counts as handled, and the outcome is in the
  // "success" and "msg" entries of the result.
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnUploadProjectFile");
  const std::string& project_id = args.project_id;
  const std::string& source = args.source_file;
  if (project_id.empty() || source.empty()) {
    KNOWLOG(1) << "invalid params, project_id:" << project_id
               << ", source_file:" << source;
    MakeSyncResult(result, false, "invalid params");
    return true;
  }
  current_project_id_ = project_id;
  KNOWLOG(6) << "upload file:" << source << " to project:" << project_id
             << ", retry:" << args.retry;
  // A retry makes sense only for a project that still has an entry in upload_tasks_. After a
  // reset, for instance on logout, the entry may be gone and the retry is refused with
  // "repeat_task".
  if (args.retry && upload_tasks_.find(project_id) == upload_tasks_.end()) {
    KNOWLOG(3) << "no such project:" << project_id << " in cache";
    MakeSyncResult(result, false, "repeat_task");
    return true;
  }
  // OnUploadProjectFiles passes a time of its own for each file; a call without one is stamped
  // with the present moment.
  const uint64_t time = args.has_current_upload_time
                            ? args.current_upload_time
                            : knowledge_model::NowMilliseconds();
  if (!PrepareUploadFile(service, project_id, source, time)) {
    KNOWLOG(3) << "prepare upload file failed, file:" << source;
    MakeSyncResult(result, false, "add_task_fail");
    return true;
  }
  // Runs once the task has been prepared, so that the new file can be considered for starting. The
  // success answered below means the file was accepted, not that its upload has finished.
  CheckUploadingQueueAndStartTask();
  MakeSyncResult(result, true, "");
  // A new upload can make the parse status visible even when the service reports none, so the
  // status is worked out again and announced after the task is in place.
  RefreshLibraryParseStatus(project_id);
  return true;
}

bool ProjectKnowledgeBizModel::OnUploadProjectFiles(
    const UploadProjectFilesArgs& args,
    Variant* result) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnUploadProjectFiles");
  // The page reads the refusal from the answer, so a batch that is not a
  // non-empty list is answered rather than refused.
  if (!args.value.IsArray() || args.value.AsArray().empty()) {
    KNOWLOG(1) << "invalid params";
    MakeSyncResult(result, false, "invalid_params");
    return true;
  }
  // Starts from success; a refused element below replaces it. If several are refused, the message
  // of the last one stays.
  MakeSyncResult(result, true, "upload_success");
  KNOWLOG(6) << "upload " << args.value.AsArray().size() << "project files";
  // One clock reading serves the whole batch. Three files read at time 1000 get 1000, 1001 and
  // 1002, which keeps their times distinct and in list order even when the loop takes less than a
  // millisecond.
  uint64_t time = knowledge_model::NowMilliseconds();
  for (const Variant& element : args.value.AsArray()) {
    // The batch is read-only, so the time is set on a copy, replacing any time the element
    // carried. An element that is not a map is passed on unchanged.
    Variant copy = element;
    if (copy.IsMap())
      copy.Set("current_upload_time", Variant(time));
    // Each element is read and answered as a call of its own would be.
    Variant scratch;
    OnCall(biz_methods::ProjectKnowledge::Sync::kUploadProjectFile, &copy,
           &scratch);
    // The scratch result is new for each element, so a call that leaves it empty reads as not
    // successful. A refusal does not end the loop: the files after it are still tried, and those
    // already accepted stay queued.
    if (!scratch.GetBoolean("success", false))
      MakeSyncResult(result, false, scratch.GetString("msg", ""));
    ++time;
  }
  return true;
}

bool ProjectKnowledgeBizModel::OnGetRemainingCapacity(
    Service* service,
    const GetRemainingCapacityArgs& args,
    Variant* result) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnGetRemainingCapacity");
  // The answer is the bare number, without the "success" and "msg" entries that the upload calls
  // give.
  const uint64_t left = service->GetKnowledgeBaseRestCapacity(args.project_id);
  KNOWLOG(6) << "project_id:" << args.project_id << " with left size:" << left;
  if (result)
    *result = Variant(left);
  return true;
}

// Leaves the result untouched; entering or leaving the page changes no state here, so uploads
// carry on after the page is left.
bool ProjectKnowledgeBizModel::OnLeaveKnowledgePage(Variant*) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnLeaveKnowledgePage");
  KNOWLOG(6) << "leave knowledge page";
  return true;
}

bool ProjectKnowledgeBizModel::OnEnterKnowledgePage(Variant*) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnEnterKnowledgePage");
  KNOWLOG(6) << "enter knowledge page";
  return true;
}

bool ProjectKnowledgeBizModel::OnIsShowParseStatus(
    const IsShowParseStatusArgs& args,
    Variant* result) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnIsShowParseStatus");
  const bool uploading = HasUploadingFile(args.project_id);
  // Same rule as in UpdateLibraryParseStatus, but with the parse status the caller passes in
  // rather than the remembered one. Nothing is stored and no event is fired.
  const bool show = args.library_parse_status == 1 || uploading;
  if (result) {
    // Entries already in a result map are kept; only a value of another type is replaced.
    if (!result->IsMap())
      *result = Variant(base::variant::kVariantTypeMap);
    result->Set("is_show_parse_status", show);
  }
  KNOWLOG(6) << "project:" << args.project_id << ", show parse status:" << show
             << ", status:" << args.library_parse_status
             << ", uploading:" << uploading;
  return true;
}

// --- asynchronous methods ----------------------------------------------------

bool ProjectKnowledgeBizModel::OnGetFileList(Service* service,
                                             GetFileListArgs args,
                                             AsyncReply reply,
                                             Token token) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnGetFileList");
  KNOWLOG(6) << "get file list:project_id:" << args.project_id
             << ", resource_id:" << args.resource_id
             << ", file_cnt:" << args.file_cnt;
  // Copies for the completion, which runs after args has gone out of scope.
  const std::string project_id = args.project_id;
  const std::string cursor = args.resource_id;
  current_project_id_ = project_id;
  service->GetFileList(
      project_id, "", cursor, args.file_cnt,
      WeakCompletion<ProjectKnowledgeBizModel, bool,
                     kevda::project::FileListResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share(), project_id, cursor](
              ProjectKnowledgeBizModel& self, bool success,
              kevda::project::FileListResult& result) {
            KNOWLOG(6) << "file list of project:" << project_id
                       << ", success:" << success;
            // Edited in place. The two checks below make sure "file_list" is a list, so the loop
            // and the page can walk it even when the service sent no usable data.
            Variant& data = result.data;
            if (!data.IsMap())
              data = Variant(base::variant::kVariantTypeMap);
            if (!data.Has("file_list") || !data.Get("file_list").IsArray())
              data.Set("file_list", Variant(base::variant::kVariantTypeArray));
            Variant list(base::variant::kVariantTypeArray);
            // An empty cursor means the first page. Files still uploading are known only locally
            // and go in front there; adding them on later pages would show them again each time.
            // With 2 local files and 20 from the service the page gets 22, so the first page can
            // exceed file_cnt.
            if (cursor.empty()) {
              Variant local = self.BuildLocalFileList(project_id);
              KNOWLOG(6) << "first page, append local uploading files, count:"
                         << local.AsArray().size();
              for (Variant& item : local.AsArray())
                list.Add(std::move(item));
            }
            // Only entries from the service are converted. The local ones were added as
            // BuildLocalFileList made them and must not pass through ConvertStatus.
            for (const Variant& item : data.Get("file_list").AsArray()) {
              Variant converted = item;
              if (converted.IsMap()) {
                converted.Set("status",
                              ConvertStatus(converted.GetInt32("status")));
              }
              list.Add(std::move(converted));
            }
            KNOWLOG(6) << "total file list:" << list.AsArray().size();
            data.Set("file_list", std::move(list));
            reply.Answer(
                MakeAsyncReply(success, data, result.code, result.message));
            // Comes after the answer, so the list is handed over before the status event fires. It
            // also remembers the status for later refreshes.
            self.UpdateLibraryParseStatus(
                project_id, data.GetInt32("library_parse_status"), 1);
          }));
  return true;
}

bool ProjectKnowledgeBizModel::OnDeleteFile(Service* service,
                                            DeleteFileArgs args,
                                            AsyncReply reply,
                                            Token token) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnDeleteFile");
  const std::string& project_id = args.project_id;
  std::set<std::string> local;
  std::vector<std::string> resources;
  for (const std::string& text : args.file_list) {
    // Files still uploading are named by path and stored ones by resource id, and a slash or
    // backslash tells them apart: "docs/a.pdf" is local, "a1b2" is a resource. A path listed twice
    // collapses in the set.
    if (text.find_first_of("/\\") != std::string::npos)
      local.insert(text);
    else
      resources.push_back(text);
  }
  KNOWLOG(6) << "delete file from project:" << project_id
             << ", local file count:" << local.size()
             << ", resource count:" << resources.size()
             << ", delete_op:" << args.delete_op;
  // Local uploads are cancelled before the service is asked, and they stay cancelled whatever it
  // answers.
  CancelUploadFiles(project_id, local, args.delete_op);
  // Follows the cancelling, since the upload that kept the parse status visible may be the one
  // just removed.
  RefreshLibraryParseStatus(project_id);
  // The request as it was read answers the page.
  Variant request(base::variant::kVariantTypeMap);
  request.Set("delete_op", args.delete_op);
  request.Set("project_id", project_id);
  Variant listed(base::variant::kVariantTypeArray);
  for (const std::string& text : args.file_list)
    listed.Add(text);
  request.Set("file_list", std::move(listed));
  // With delete_op 3 and no resource ids the work is already done locally. Any other delete_op
  // goes to the service even with an empty id list.
  if (resources.empty() && args.delete_op == 3) {
    KNOWLOG(6) << "project_id : " << project_id
               << "not delete all, empty server resource ids, no need to "
                  "delete project file from server";
    reply.Answer(MakeAsyncReply(true, request, 0, ""));
    return true;
  }
  // Checked this late on purpose of the order above: deleting only local files with delete_op 3
  // works without the service.
  if (!service) {
    KNOWLOG(4) << knowledge_model::kServiceMissing;
    reply.Answer(
        MakeAsyncReply(false, Variant(), -1, knowledge_model::kServiceMissing));
    return true;
  }
  service->DeleteKnowledge(
      args.delete_op, project_id, resources,
      WeakCompletion<ProjectKnowledgeBizModel, bool,
                     const kevda::project::DeleteKnowledgeResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share(), request](
              ProjectKnowledgeBizModel&, bool success,
              const kevda::project::DeleteKnowledgeResult&) {
            KNOWLOG(6) << "delete files callback, result:" << success;
            // The answer repeats the request, with local paths included, so the page can match it
            // to the files it asked to delete.
            reply.Answer(MakeAsyncReply(success, request, 0, ""));
          }));
  return true;
}

bool ProjectKnowledgeBizModel::OnBindProjectFile(Service* service,
                                                 BindProjectFileArgs args,
                                                 AsyncReply reply,
                                                 Token) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnBindProjectFile");
  const std::string& project_id = args.project_id;
  const uint64_t upload_time = args.has_upload_time
                                   ? args.upload_time
                                   : knowledge_model::NowMilliseconds();
  std::vector<std::string> ids;
  // ParseResourceIdFromResourceUrl gives the URL back when it finds no id, so a result that still
  // starts with http is dropped. Plain ids pass through. The false keeps a prefix that is already
  // known, though an empty one is still filled in.
  auto add_url = [&ids](const std::string& url) {
    std::string id = ParseResourceIdFromResourceUrl(url, false);
    if (!id.empty() && !knowledge_model::StartsWithHttp(id))
      ids.push_back(std::move(id));
  };
  // The first key given names the resources.
  if (args.has_resource_id) {
    ids.push_back(args.resource_id);
  } else if (args.has_resource_ids) {
    ids = args.resource_ids;
  } else if (args.has_resource_url) {
    add_url(args.resource_url);
  } else if (args.has_resource_urls) {
    for (const std::string& url : args.resource_urls)
      add_url(url);
  }
  // URLs that yield no id are skipped one by one, so a request made only of such URLs ends here
  // and never reaches the service.
  if (ids.empty()) {
    KNOWLOG(1) << "invalid resource params:project_id:" << project_id;
    reply.Answer(MakeAsyncReply(false, Variant(), 0, ""));
    return true;
  }
  std::vector<kevda::project::BindingKnowledgeResourceInfo> items;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each resource gets a time of its own in the order given: with an upload time of 1000, three
    // ids are bound with 1000, 1001 and 1002.
    items.push_back({ids[i], static_cast<int64_t>(upload_time + i)});
  }
  KNOWLOG(6) << "async bind project file, project:" << project_id
             << ", resource ids size:" << items.size();
  const size_t count = items.size();
  // The bind is answered even when the caller has given up waiting: no
  // token is looked at.
  service->BindingKnowledge(
      project_id, items,
      WeakCompletion<ProjectKnowledgeBizModel, bool,
                     const BindingKnowledgeResult&>(
          this, nullptr,
          [reply = std::move(reply).Share(), project_id, count](
              ProjectKnowledgeBizModel&, bool success,
              const BindingKnowledgeResult& result) {
            KNOWLOG(6) << "bind result:" << success
                       << ", project:" << project_id
                       << ", resource id count:" << count;
            reply.Answer(MakeAsyncReply(success, result.data, result.code,
                                        result.message));
          }));
  return true;
}

bool ProjectKnowledgeBizModel::OnQueryFileStatus(Service* service,
                                                 QueryFileStatusArgs args,
                                                 AsyncReply reply,
                                                 Token token) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper, "OnQueryFileStatus");
  KNOWLOG(6) << "query file status:project_id:" << args.project_id
             << ", resource_id:" << args.resource_id;
  // Uses the list call with a resource id, no cursor and a count of 1, so the first entry of the
  // reply is taken as the file asked about.
  service->GetFileList(args.project_id, args.resource_id, "", 1,
                       WeakCompletion<ProjectKnowledgeBizModel, bool,
                                      kevda::project::FileListResult&>(
                           this, std::move(token),
                           [reply = std::move(reply).Share()](
                               ProjectKnowledgeBizModel&, bool success,
                               kevda::project::FileListResult& result) {
                             Variant& data = result.data;
                             if (!data.IsMap())
                               data = Variant(base::variant::kVariantTypeMap);
                             const Variant& list = data.Get("file_list");
                             // Compares the service's own status, before any ConvertStatus, which
                             // would turn 2 into 6. A missing or empty list gives false, not
                             // deleted.
                             const bool deleted =
                                 list.IsArray() && !list.AsArray().empty() &&
                                 list.AsArray().front().GetInt32("status") == 2;
                             data.Set("is_deleted", deleted);
                             reply.Answer(MakeAsyncReply(
                                 success, data, result.code, result.message));
                           }));
  return true;
}

// --- service notifications ---------------------------------------------------

void ProjectKnowledgeBizModel::FireAnalysisStateChangedEvent(
    const std::string& project_id,
    const std::string& resource_id,
    KnowledgeBaseAnalysisState state) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper,
                  "FireAnalysisStateChangedEvent");
  KNOWLOG(6) << "fire analysis event, resource id" << resource_id
             << ", state:" << state;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  // Every state other than succeeded is reported as 6, and the percent is 100 in both cases
  // because the analysis is over for the progress display.
  payload.Set("status", state == kevda::project::kAnalysisSucceeded ? 7 : 6);
  payload.Set("percent", Variant(100u));
  payload.Set("url", MakeResourceUrl(resource_id));
  payload.Set("resource_id", resource_id);
  FireUploadTaskChanged(payload);
}

void ProjectKnowledgeBizModel::HandleKnowledgeResourceParseProgressChange(
    const std::string& project_id,
    const std::string& resource_id,
    int32_t status,
    uint32_t progress,
    uint32_t remain_time) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper,
                  "HandleKnowledgeResourceParseProgressChange");
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  // Goes out through the same event as upload progress, so the status has to be in the converted
  // numbering.
  payload.Set("status", ConvertStatus(status));
  payload.Set("url", MakeResourceUrl(resource_id));
  payload.Set("resource_id", resource_id);
  // Integer division drops the remainder: 4550 is sent as 45, and anything below 100 as 0.
  payload.Set("parse_progress", Variant(progress / 100));
  payload.Set("parse_remain_time", Variant(remain_time));
  FireUploadTaskChanged(payload);
}

void ProjectKnowledgeBizModel::FireKnowledgeBaseInfoChangedEvent(
    const std::string& project_id,
    uint32_t total,
    uint32_t success,
    uint32_t failed,
    uint32_t parsing,
    int32_t result) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper,
                  "FireKnowledgeBaseInfoChangedEvent");
  KNOWLOG(6) << "knowledge base info changed, project_id:" << project_id
             << ", total:" << total << ", success:" << success
             << ", failed:" << failed << ", parsing:" << parsing
             << ", result:" << result;
  // The counts are passed on as received; nothing is remembered here, unlike the library parse
  // status.
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  payload.Set("knowledge_base_total", Variant(total));
  payload.Set("knowledge_parsing_count", Variant(parsing));
  payload.Set("knowledge_parse_success_count", Variant(success));
  payload.Set("knowledge_parse_failed_count", Variant(failed));
  payload.Set("knowledge_library_parse_result", result);
  FireKnowledgeBaseInfoChanged(payload);
}

void ProjectKnowledgeBizModel::FireLibraryParseStatusChangedEvent(
    const std::string& project_id,
    bool show,
    uint32_t op_type) {
  CHECK_ON_LOOPER(knowledge_model::kKnowledgeLooper,
                  "FireLibraryParseStatusChangedEvent");
  // Sends the final decision to show or hide rather than the raw status, so listeners need not
  // know about running uploads.
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  payload.Set("show_library_parse_status", show);
  payload.Set("op_type", Variant(op_type));
  FireLibraryParseStatusChanged(payload);
}

void ProjectKnowledgeBizModel::UpdateLibraryParseStatus(
    const std::string& project_id,
    int32_t status,
    uint32_t op_type) {
  // A running upload shows the parse status whatever the service says. With status 0 and one file
  // uploading, show is true; a refresh after that upload is gone gives false.
  const bool show = status == 1 || HasUploadingFile(project_id);
  KNOWLOG(6) << "project_id " << project_id
             << " show library parse status : " << show;
  // Fires on each call, even when nothing changed, and before the new status is stored.
  FireLibraryParseStatusChangedEvent(project_id, show, op_type);
  // Stores the raw status and not show, so that a refresh can combine it with the uploads of that
  // later moment.
  library_parse_status_[project_id] = status;
}

int32_t ProjectKnowledgeBizModel::GetLibraryParseStatus(
    const std::string& project_id) const {
  // Looks up without inserting; a project that has had no status yet counts as 0, which by itself
  // does not show the parse status.
  auto it = library_parse_status_.find(project_id);
  return it == library_parse_status_.end() ? 0 : it->second;
}

void ProjectKnowledgeBizModel::RefreshLibraryParseStatus(
    const std::string& project_id) {
  // Repeats the last known status so that only the upload part of the rule is evaluated anew. Call
  // it after a change to the upload tasks, as uploading and deleting do.
  UpdateLibraryParseStatus(project_id, GetLibraryParseStatus(project_id), 1);
}

// --- resource URLs -----------------------------------------------------------

std::string ProjectKnowledgeBizModel::MakeResourceUrl(
    const std::string& resource_id) {
  // An empty id gives an empty URL instead of a bare prefix that would point to no resource.
  if (resource_id.empty())
    return "";
  // The prefix is learned by ParseResourceIdFromResourceUrl from a real resource URL. Until then
  // the URL is built from the production web host in the network settings, and that fallback is
  // not stored, so a prefix learned later takes over.
  const std::string& prefix = knowledge_model::ResourceUrlPrefix();
  if (!prefix.empty())
    return prefix + resource_id;
  KNOWLOG(3) << "resource url prefix is empty";
  return "https://" + kevda::utils::GetNetSettings().production.web +
         knowledge_model::kDownloadPath + resource_id;
}

void ProjectKnowledgeBizModel::ForgetResourceUrlPrefix() {
  // The next URL with a recognisable id sets the prefix again, even when it is parsed with
  // update_prefix false.
  knowledge_model::ResourceUrlPrefix().clear();
}

std::string ProjectKnowledgeBizModel::ParseResourceIdFromResourceUrl(
    const std::string& url,
    bool update_prefix) {
  if (url.empty())
    return "";
  // Text that is not an http URL comes back as it is, which lets callers pass a plain resource id
  // here.
  if (!knowledge_model::StartsWithHttp(url)) {
    KNOWLOG(3) << "invalid resource url:" << url;
    return url;
  }
  const std::optional<knowledge::ResourceIdMatch> match =
      knowledge::MatchResourceId(url);
  // The unchanged URL is the sign of failure; a caller has to test for the http start, as
  // OnBindProjectFile does.
  if (!match) {
    KNOWLOG(1) << "can not parse resource id from url:" << url;
    return url;
  }
  std::string id = url.substr(match->begin, match->length);
  std::string& prefix = knowledge_model::ResourceUrlPrefix();
  if (prefix.empty() || update_prefix) {
    // Keeps the text before the first place where the id occurs, so MakeResourceUrl can append
    // another id to it. From a URL ending in "/get/a1b2" with the id "a1b2", the prefix kept ends
    // in "/get/".
    prefix = url.substr(0, url.find(id));
    KNOWLOG(6) << "resource url prefix is:" << prefix;
  }
  return id;
}

}  // namespace tv
