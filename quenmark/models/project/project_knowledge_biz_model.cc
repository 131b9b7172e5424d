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
#include "quenmark/models/project/resource_id_match.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_config.h"

#define KNOWLOG(level) KLOG(level) << "[PROKNOW] "

namespace tv {

namespace {

// The model's state is kevda's main looper's (see the header).
const base::threading::LooperChecker kKnowledgeLooper(
    "ProjectKnowledgeBizModel");

namespace fs = std::filesystem;
using kevda::ProjectKnowledgeBizService;
using kevda::Variant;
using kevda::project::BindingKnowledgeResult;
using kevda::project::KnowledgeBaseAnalysisState;

constexpr char kUploadModel[] = "kUpload";
constexpr char kAgentId[] = "pgTlwIwoNf";
// kUpload takes the upload-information request as a path below the API host.
constexpr char kUploadInfoPath[] =
    "api/v5/projectLogic/library/get-upload-info";
constexpr char kServiceMissing[] = "project knowledge service not found";
constexpr char kDownloadPath[] = "/api/resource/download?resourceId=";
constexpr int kDefaultUploadLimit = 3;
constexpr unsigned kUploadStartEvent = 1;
constexpr unsigned kUploadProgressEvent = 2;

enum TaskState : int32_t {
  kWaiting = 1,
  kUploading = 2,
  kUploadFailed = 3,
  kBinding = 4,
  kBound = 5,
};

std::string& ResourceUrlPrefix() {
  static std::string prefix;
  return prefix;
}

uint64_t NowMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string UniqueId(const std::string& project_id, const std::string& path) {
  return project_id + "#" + path;
}

bool StartsWithHttp(const std::string& text) {
  return text.size() >= 4 && text.compare(0, 4, "http") == 0;
}

bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool IsUnder(const fs::path& path, const std::string& dir) {
  if (dir.empty())
    return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec)
    return false;
  auto [end, unused] =
      std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  (void)unused;
  return end == base.end() || (std::next(end) == base.end() && end->empty());
}

// The page names the file, and the upload hands it to the server: the same
// checks as kUpload's. The canonical path is the one kUpload reports
// progress under, so the task is keyed by it.
std::string CheckedLocalPath(const std::string& path, std::string& why) {
  if (path.empty() || HasControl(path)) {
    why = "no file path";
    return "";
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(canonical, ec) || ec) {
    why = "not an existing regular file";
    return "";
  }
  if (DesktopConfig* config = DesktopConfig::GetInstance()) {
    for (const std::string& own :
         {config->GetRootDataDir(), config->GetCacheDir(), config->GetLogDir(),
          config->GetDatabaseDir()}) {
      if (IsUnder(canonical, own)) {
        why = "a file of the application's own data";
        return "";
      }
    }
  }
  return canonical.string();
}

std::string ExtensionOf(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  if (!extension.empty() && extension[0] == '.')
    extension.erase(0, 1);
  return extension;
}

std::string ProjectOfUniqueId(const std::string& unique_id) {
  return unique_id.substr(0, unique_id.find('#'));
}

}  // namespace

void RegisterProjectKnowledgeModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<ProjectKnowledgeBizModel>());
}

ProjectKnowledgeBizModel::ProjectKnowledgeBizModel() = default;
ProjectKnowledgeBizModel::~ProjectKnowledgeBizModel() = default;

uint64_t ProjectKnowledgeBizModel::SubscriberToken() const {
  return reinterpret_cast<uintptr_t>(this);
}

// --- life cycle --------------------------------------------------------------

void ProjectKnowledgeBizModel::Init() {
  CHECK_ON_LOOPER(kKnowledgeLooper, "Init");
  BaseModel::Init();
  if (kevda::BaseModel* upload = BizModelOf(kUploadModel)) {
    // kUpload's subscriptions hold the model plainly; UnInit removes them.
    upload->Subscribe(
        kUploadStartEvent, SubscriberToken(),
        [this](const Variant* payload) { HandleUploadStartEvent(payload); });
    upload->Subscribe(
        kUploadProgressEvent, SubscriberToken(),
        [this](const Variant* payload) { HandleUploadProgressEvent(payload); });
  }
  KNOWLOG(6) << "init";
  ProjectKnowledgeBizService* service =
      kevda::QueryProjectKnowledgeBizService();
  if (!service)
    return;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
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
  service->RegisterKnowledgeUserLogout(
      with_model([](ProjectKnowledgeBizModel& self) {
        KNOWLOG(6) << "user logout, clear upload task";
        self.ResetUploadInfo();
      }));
}

void ProjectKnowledgeBizModel::UnInit() {
  CHECK_ON_LOOPER(kKnowledgeLooper, "UnInit");
  BaseModel::UnInit();
  if (kevda::BaseModel* upload = BizModelOf(kUploadModel))
    upload->UnsubscribeAll(SubscriberToken());
  KNOWLOG(6) << "unInit";
  ResetUploadInfo();
  if (ProjectKnowledgeBizService* service =
          kevda::QueryProjectKnowledgeBizService()) {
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
  KNOWLOG(6) << "project knowledge callback, result:" << success
             << ", code:" << code << ", msg:" << msg;
  return MakeProjectReply(success, data, code, msg);
}

void ProjectKnowledgeBizModel::MakeSyncResult(Variant* result,
                                              bool success,
                                              const std::string& msg) {
  if (!result)
    return;
  *result = Variant(base::variant::kVariantTypeMap);
  result->Set("success", success);
  result->Set("msg", msg);
}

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
      KNOWLOG(6) << "unexpection status : status" << status;
      return 6;
  }
}

// --- synchronous methods -----------------------------------------------------

bool ProjectKnowledgeBizModel::OnUploadProjectFile(
    Service* service,
    const UploadProjectFileArgs& args,
    Variant* result) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnUploadProjectFile");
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
  if (args.retry && upload_tasks_.find(project_id) == upload_tasks_.end()) {
    KNOWLOG(3) << "no such project:" << project_id << " in cache";
    MakeSyncResult(result, false, "repeat_task");
    return true;
  }
  const uint64_t time = args.has_current_upload_time ? args.current_upload_time
                                                     : NowMilliseconds();
  if (!PrepareUploadFile(service, project_id, source, time)) {
    KNOWLOG(3) << "prepare upload file failed, file:" << source;
    MakeSyncResult(result, false, "add_task_fail");
    return true;
  }
  CheckUploadingQueueAndStartTask();
  MakeSyncResult(result, true, "");
  RefreshLibraryParseStatus(project_id);
  return true;
}

bool ProjectKnowledgeBizModel::OnUploadProjectFiles(
    const UploadProjectFilesArgs& args,
    Variant* result) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnUploadProjectFiles");
  MakeSyncResult(result, true, "upload_success");
  KNOWLOG(6) << "upload " << args.value.AsArray().size() << "project files";
  uint64_t time = NowMilliseconds();
  for (const Variant& element : args.value.AsArray()) {
    Variant copy = element;
    if (copy.IsMap())
      copy.Set("current_upload_time", Variant(time));
    // Each element is read and answered as a call of its own would be.
    Variant scratch;
    OnCall(biz_methods::ProjectKnowledge::Sync::kUploadProjectFile, &copy,
           &scratch);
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
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnGetRemainingCapacity");
  const uint64_t left = service->GetKnowledgeBaseRestCapacity(args.project_id);
  KNOWLOG(6) << "project_id:" << args.project_id << " with left size:" << left;
  if (result)
    *result = Variant(left);
  return true;
}

bool ProjectKnowledgeBizModel::OnLeaveKnowledgePage(Variant*) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnLeaveKnowledgePage");
  KNOWLOG(6) << "leave knowledge page";
  return true;
}

bool ProjectKnowledgeBizModel::OnEnterKnowledgePage(Variant*) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnEnterKnowledgePage");
  KNOWLOG(6) << "enter knowledge page";
  return true;
}

bool ProjectKnowledgeBizModel::OnIsShowParseStatus(
    const IsShowParseStatusArgs& args,
    Variant* result) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnIsShowParseStatus");
  const bool uploading = HasUploadingFile(args.project_id);
  const bool show = args.library_parse_status == 1 || uploading;
  if (result) {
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
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnGetFileList");
  KNOWLOG(6) << "get file list:project_id:" << args.project_id
             << ", resource_id:" << args.resource_id
             << ", file_cnt:" << args.file_cnt;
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
            Variant& data = result.data;
            if (!data.IsMap())
              data = Variant(base::variant::kVariantTypeMap);
            if (!data.Has("file_list") || !data.Get("file_list").IsArray())
              data.Set("file_list", Variant(base::variant::kVariantTypeArray));
            Variant list(base::variant::kVariantTypeArray);
            if (cursor.empty()) {
              Variant local = self.BuildLocalFileList(project_id);
              KNOWLOG(6) << "first page, append local uploading files, count:"
                         << local.AsArray().size();
              for (Variant& item : local.AsArray())
                list.Add(std::move(item));
            }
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
            self.UpdateLibraryParseStatus(
                project_id, data.GetInt32("library_parse_status"), 1);
          }));
  return true;
}

bool ProjectKnowledgeBizModel::OnDeleteFile(Service* service,
                                            DeleteFileArgs args,
                                            AsyncReply reply,
                                            Token token) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnDeleteFile");
  const std::string& project_id = args.project_id;
  std::set<std::string> local;
  std::vector<std::string> resources;
  for (const std::string& text : args.file_list) {
    if (text.find_first_of("/\\") != std::string::npos)
      local.insert(text);
    else
      resources.push_back(text);
  }
  KNOWLOG(6) << "delete file from project:" << project_id
             << ", local file count:" << local.size()
             << ", resource count:" << resources.size()
             << ", delete_op:" << args.delete_op;
  CancelUploadFiles(project_id, local, args.delete_op);
  RefreshLibraryParseStatus(project_id);
  // The request as it was read answers the page.
  Variant request(base::variant::kVariantTypeMap);
  request.Set("delete_op", args.delete_op);
  request.Set("project_id", project_id);
  Variant listed(base::variant::kVariantTypeArray);
  for (const std::string& text : args.file_list)
    listed.Add(text);
  request.Set("file_list", std::move(listed));
  if (resources.empty() && args.delete_op == 3) {
    KNOWLOG(6) << "project_id : " << project_id
               << "not delete all, empty server resource ids, no need to "
                  "delete project file from server";
    reply.Answer(MakeAsyncReply(true, request, 0, ""));
    return true;
  }
  if (!service) {
    KNOWLOG(4) << kServiceMissing;
    reply.Answer(MakeAsyncReply(false, Variant(), -1, kServiceMissing));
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
            reply.Answer(MakeAsyncReply(success, request, 0, ""));
          }));
  return true;
}

bool ProjectKnowledgeBizModel::OnBindProjectFile(Service* service,
                                                 BindProjectFileArgs args,
                                                 AsyncReply reply,
                                                 Token) {
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnBindProjectFile");
  const std::string& project_id = args.project_id;
  const uint64_t upload_time =
      args.has_upload_time ? args.upload_time : NowMilliseconds();
  std::vector<std::string> ids;
  auto add_url = [&ids](const std::string& url) {
    std::string id = ParseResourceIdFromResourceUrl(url, false);
    if (!id.empty() && !StartsWithHttp(id))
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
  if (ids.empty()) {
    KNOWLOG(1) << "invalid resource params:project_id:" << project_id;
    reply.Answer(MakeAsyncReply(false, Variant(), 0, ""));
    return true;
  }
  std::vector<kevda::project::BindingKnowledgeResourceInfo> items;
  for (size_t i = 0; i < ids.size(); ++i) {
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
  CHECK_ON_LOOPER(kKnowledgeLooper, "OnQueryFileStatus");
  KNOWLOG(6) << "query file status:project_id:" << args.project_id
             << ", resource_id:" << args.resource_id;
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
  CHECK_ON_LOOPER(kKnowledgeLooper, "FireAnalysisStateChangedEvent");
  KNOWLOG(6) << "fire analysis event, resource id" << resource_id
             << ", state:" << state;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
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
  CHECK_ON_LOOPER(kKnowledgeLooper,
                  "HandleKnowledgeResourceParseProgressChange");
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  payload.Set("status", ConvertStatus(status));
  payload.Set("url", MakeResourceUrl(resource_id));
  payload.Set("resource_id", resource_id);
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
  CHECK_ON_LOOPER(kKnowledgeLooper, "FireKnowledgeBaseInfoChangedEvent");
  KNOWLOG(6) << "knowledge base info changed, project_id:" << project_id
             << ", total:" << total << ", success:" << success
             << ", failed:" << failed << ", parsing:" << parsing
             << ", result:" << result;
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
  CHECK_ON_LOOPER(kKnowledgeLooper, "FireLibraryParseStatusChangedEvent");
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
  const bool show = status == 1 || HasUploadingFile(project_id);
  KNOWLOG(6) << "project_id " << project_id
             << " show library parse status : " << show;
  FireLibraryParseStatusChangedEvent(project_id, show, op_type);
  library_parse_status_[project_id] = status;
}

int32_t ProjectKnowledgeBizModel::GetLibraryParseStatus(
    const std::string& project_id) const {
  auto it = library_parse_status_.find(project_id);
  return it == library_parse_status_.end() ? 0 : it->second;
}

void ProjectKnowledgeBizModel::RefreshLibraryParseStatus(
    const std::string& project_id) {
  UpdateLibraryParseStatus(project_id, GetLibraryParseStatus(project_id), 1);
}

// --- the upload queue --------------------------------------------------------

int ProjectKnowledgeBizModel::UploadLimit() const {
  ProjectKnowledgeBizService* service =
      kevda::QueryProjectKnowledgeBizService();
  return service ? service->GetMaxConcurrentUploadCount() : kDefaultUploadLimit;
}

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

bool ProjectKnowledgeBizModel::PrepareUploadFile(Service* service,
                                                 const std::string& project_id,
                                                 const std::string& file_path,
                                                 uint64_t upload_time) {
  if (StartsWithHttp(file_path)) {
    KNOWLOG(1) << "invalid file protocol: " << file_path;
    return false;
  }
  std::string why;
  const std::string path = CheckedLocalPath(file_path, why);
  if (path.empty()) {
    KNOWLOG(1) << "refused file " << file_path << ": " << why;
    return false;
  }
  Tasks& tasks = upload_tasks_[project_id];
  auto found = std::find_if(
      tasks.begin(), tasks.end(),
      [&](const KnowledgeUploadTask& task) { return task.file_path == path; });
  if (found == tasks.end()) {
    const std::string extension = ExtensionOf(path);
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
    task.size = ec ? 0 : static_cast<uint64_t>(size);
    task.file_name = fs::path(path).filename().string();
    task.file_path = path;
    task.created_time = upload_time;
    tasks.push_back(std::move(task));
    return true;
  }
  switch (found->state) {
    case kWaiting:
    case kUploading:
    case kBinding:
      KNOWLOG(6) << "file has in the upload list, skip add task, state:"
                 << found->state;
      FireUploadTaskChangedEvent(project_id, *found);
      return true;
    case kUploadFailed: {
      KNOWLOG(6) << "file last upload failed, retry upload";
      found->percent = 0;
      found->state = kWaiting;
      const KnowledgeUploadTask task = *found;
      CancelUploadFile(path, UniqueId(project_id, path), false);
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
  std::vector<std::string> projects;
  for (const auto& entry : upload_tasks_)
    projects.push_back(entry.first);
  for (const std::string& project_id : projects) {
    if (uploading_ids_.size() >= limit)
      return;
    auto project = upload_tasks_.find(project_id);
    if (project == upload_tasks_.end())
      continue;
    if (StartNextWaitingTask(project_id, project->second)) {
      KNOWLOG(6) << "active an other project upload task:" << project_id;
      return;
    }
  }
}

bool ProjectKnowledgeBizModel::StartNextWaitingTask(
    const std::string& project_id,
    Tasks& tasks) {
  auto waiting = std::find_if(
      tasks.begin(), tasks.end(),
      [](const KnowledgeUploadTask& task) { return task.state == kWaiting; });
  if (waiting == tasks.end() || waiting->file_path.empty())
    return false;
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
  if (task->url.size() > 3 && StartsWithHttp(task->url) &&
      !task->resource_id.empty()) {
    KNOWLOG(6) << "file has uploaded, bind resource";
    task->percent = 100;
    task->state = kBinding;
    const KnowledgeUploadTask copy = *task;
    FireUploadTaskChangedEvent(project_id, copy);
    BindKnowledgeFile(project_id, copy);
    return true;
  }
  task->percent = 0;
  task->state = kUploading;
  const std::string unique_id = UniqueId(project_id, file_path);
  uploading_ids_.insert(unique_id);
  KNOWLOG(6) << "start upload file:" << file_path << ", type:" << task->type
             << ", project id:" << project_id
             << ", auto remove:" << task->auto_remove;

  Variant file(base::variant::kVariantTypeMap);
  file.Set("agent_id", kAgentId);
  file.Set("file_path", file_path);
  file.Set("file_name", task->file_name);
  file.Set("file_type", task->is_image ? 1 : 0);
  file.Set("delete_when_completed", task->auto_remove);
  file.Set("cgi_url", kUploadInfoPath);
  Variant body(base::variant::kVariantTypeMap);
  body.Set("file_name", task->file_name);
  body.Set("doc_from", "localDoc");
  file.Set("cgi_body", std::move(body));
  Variant extra(base::variant::kVariantTypeMap);
  extra.Set("unique_id", unique_id);
  file.Set("extra_params", std::move(extra));
  Variant request(base::variant::kVariantTypeArray);
  request.Add(std::move(file));

  std::weak_ptr<kevda::Model> weak = weak_from_this();
  auto on_reply = [weak, project_id, file_path](Variant&& reply) {
    auto strong = weak.lock();
    if (!strong)
      return;
    auto& self = static_cast<ProjectKnowledgeBizModel&>(*strong);
    std::string url;
    if (reply.IsMap() && reply.GetBoolean("suc", false))
      url = reply.Get("data").GetString("resource_url", "");
    self.OnUploadFileResult(project_id, file_path, url);
    self.CheckUploadingQueueAndStartTask();
  };
  kevda::BaseModel* upload = BizModelOf(kUploadModel);
  if (!upload || !upload->AsyncCall(1, &request, on_reply, nullptr)) {
    // No answer will come: the task would keep its slot for good.
    KNOWLOG(1) << "upload model not found or refused the call, file:"
               << file_path;
    OnUploadFileResult(project_id, file_path, "");
    CheckUploadingQueueAndStartTask();
  }
  return true;
}

void ProjectKnowledgeBizModel::HandleUploadStartEvent(const Variant* payload) {
  if (!VariantMapHasField(payload, "unique_id"))
    return;
  UpdateUploadProgress(ProjectOfUniqueId(payload->GetString("unique_id", "")),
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
  const int64_t uploaded = payload->GetInteger("uploaded_size");
  UpdateUploadProgress(ProjectOfUniqueId(payload->GetString("unique_id", "")),
                       payload->GetString("file_path", ""),
                       uploaded * 100 / total);
}

void ProjectKnowledgeBizModel::UpdateUploadProgress(
    const std::string& project_id,
    const std::string& file_path,
    int64_t percent) {
  KnowledgeUploadTask* task = FindTask(project_id, file_path);
  if (!task || task->percent == percent || percent == 100)
    return;
  task->state = kUploading;
  task->percent = percent;
  FireUploadTaskChangedEvent(project_id, *task);
}

void ProjectKnowledgeBizModel::OnUploadFileResult(
    const std::string& project_id,
    const std::string& file_path,
    const std::string& resource_url) {
  uploading_ids_.erase(UniqueId(project_id, file_path));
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
    task->state = kUploadFailed;
    FireUploadTaskChangedEvent(project_id, *task);
    return;
  }
  task->resource_id = ParseResourceIdFromResourceUrl(resource_url, false);
  task->url = MakeResourceUrl(task->resource_id);
  task->percent = 100;
  task->state = kBinding;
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
    tasks.erase(found);
    copy.state = kBound;
    FireUploadTaskChangedEvent(project_id, copy);
    return;
  }
  if (result.code <= 1000) {
    found->state = kUploadFailed;
    KNOWLOG(6) << "file bind failed, update state to upload failed, "
               << file_path;
    FireUploadTaskChangedEvent(project_id, *found);
  } else {
    KNOWLOG(6) << "file is bind failed, remove from uploading list, "
               << file_path;
    tasks.erase(found);
    Variant payload(base::variant::kVariantTypeMap);
    payload.Set("project_id", project_id);
    payload.Set("resource_id", file_path);
    payload.Set("msg", result.message);
    payload.Set("code", result.code);
    FireUploadTaskRemoved(payload);
    KNOWLOG(6) << "fire an upload failed event, code:" << result.code
               << ", msg:" << result.message;
  }
  RefreshLibraryParseStatus(project_id);
}

void ProjectKnowledgeBizModel::CancelUploadFile(const std::string& file_path,
                                                const std::string& unique_id,
                                                bool remove) {
  KNOWLOG(6) << "cancel upload file:" << file_path;
  kevda::BaseModel* upload = BizModelOf(kUploadModel);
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
        if (auto looper = base::threading::LooperThread::FileLooper()) {
          looper->PostTask(FROM_HERE, [file_path] {
            std::error_code ec;
            fs::remove(file_path, ec);
          });
        }
      },
      nullptr);
}

void ProjectKnowledgeBizModel::CancelUploadFiles(
    const std::string& project_id,
    const std::set<std::string>& paths,
    int32_t delete_op) {
  KNOWLOG(6) << "remove " << paths.size()
             << " files from project id:" << project_id
             << ", delete type:" << delete_op;
  auto project = upload_tasks_.find(project_id);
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
    project->second = std::move(kept);
    for (const KnowledgeUploadTask& task : removed) {
      KNOWLOG(6) << "remove file:" << task.file_path << " from task list";
      if (task.state == kUploadFailed || task.state == 6)
        continue;
      const std::string unique_id = UniqueId(project_id, task.file_path);
      uploading_ids_.erase(unique_id);
      CancelUploadFile(task.file_path, unique_id, task.auto_remove);
      RefreshLibraryParseStatus(project_id);
    }
  }
  CheckUploadingQueueAndStartTask();
}

void ProjectKnowledgeBizModel::ResetUploadInfo() {
  KNOWLOG(6) << "reset";
  // Moved out first: a cancellation answered at once must not see the
  // table it is walking.
  auto tasks = std::move(upload_tasks_);
  upload_tasks_.clear();
  uploading_ids_.clear();
  current_project_id_.clear();
  library_parse_status_.clear();
  for (const auto& [project_id, list] : tasks) {
    for (const KnowledgeUploadTask& task : list) {
      if (task.state != kBinding) {
        CancelUploadFile(task.file_path, UniqueId(project_id, task.file_path),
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
    uploading =
        std::any_of(project->second.begin(), project->second.end(),
                    [](const KnowledgeUploadTask& task) {
                      return task.state == kWaiting || task.state == kUploading;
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
  for (auto it = project->second.rbegin(); it != project->second.rend(); ++it) {
    Variant item(base::variant::kVariantTypeMap);
    item.Set("type", it->type);
    item.Set("url", it->url);
    item.Set("file_name", it->file_name);
    item.Set("size", Variant(it->size));
    item.Set("created_time", Variant(it->created_time / 1000));
    item.Set("status", it->state);
    item.Set("resource_id",
             it->state < kBound ? it->file_path : it->resource_id);
    item.Set("view_type", it->is_image ? "image" : "file");
    item.Set("percent", Variant(static_cast<uint32_t>(it->percent)));
    list.Add(std::move(item));
  }
  return list;
}

void ProjectKnowledgeBizModel::FireUploadTaskChangedEvent(
    const std::string& project_id,
    const KnowledgeUploadTask& task) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", project_id);
  payload.Set("status", task.state);
  payload.Set("percent", Variant(static_cast<uint32_t>(task.percent)));
  payload.Set("url", task.url);
  payload.Set("resource_id",
              task.state < kBound ? task.file_path : task.resource_id);
  FireUploadTaskChanged(payload);
}

// --- resource URLs -----------------------------------------------------------

std::string ProjectKnowledgeBizModel::MakeResourceUrl(
    const std::string& resource_id) {
  if (resource_id.empty())
    return "";
  const std::string& prefix = ResourceUrlPrefix();
  if (!prefix.empty())
    return prefix + resource_id;
  KNOWLOG(3) << "resource url prefix is empty";
  return "https://" + kevda::utils::GetNetSettings().production.web +
         kDownloadPath + resource_id;
}

void ProjectKnowledgeBizModel::ResetResourceUrlPrefixForTest() {
  ResourceUrlPrefix().clear();
}

std::string ProjectKnowledgeBizModel::ParseResourceIdFromResourceUrl(
    const std::string& url,
    bool update_prefix) {
  if (url.empty())
    return "";
  if (!StartsWithHttp(url)) {
    KNOWLOG(3) << "invalid resource url:" << url;
    return url;
  }
  const std::optional<knowledge::ResourceIdMatch> match =
      knowledge::MatchResourceId(url);
  if (!match) {
    KNOWLOG(1) << "can not parse resource id from url:" << url;
    return url;
  }
  std::string id = url.substr(match->begin, match->length);
  std::string& prefix = ResourceUrlPrefix();
  if (prefix.empty() || update_prefix) {
    prefix = url.substr(0, url.find(id));
    KNOWLOG(6) << "resource url prefix is:" << prefix;
  }
  return id;
}

}  // namespace tv
