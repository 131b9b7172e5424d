#include "kevda/services/project/project_knowledge_biz_service_impl.h"

#include <set>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "util/convert/convert.h"

namespace kevda::project {

namespace {

using base::variant::Variant;

constexpr char kTag[] = "[PROKNOW] ";
constexpr char kUploadInfoPath[] =
    "api/v5/projectLogic/library/get-upload-info";
constexpr int kMaxConcurrentUploads = 3;
constexpr int32_t kHttpOk = 200;

const std::set<std::string>& ImageTypes() {
  static const std::set<std::string> types = {"bmp", "jpg",  "jpeg",
                                              "png", "webp", "gif"};
  return types;
}

const std::set<std::string>& DocumentTypes() {
  static const std::set<std::string> types = {
      "bat", "c",   "cc",   "cpp",  "h",     "hpp",  "cs",   "css",
      "csv", "doc", "docx", "go",   "ini",   "java", "js",   "json",
      "log", "lua", "md",   "pdf",  "php",   "pl",   "ppt",  "pptx",
      "py",  "rb",  "sh",   "sql",  "swift", "tex",  "toml", "txt",
      "vue", "xls", "xlsx", "yaml", "yml",   "html", "xml"};
  return types;
}

void FillCommon(const KnowledgeBaseCgiResult& answer,
                CommonProjectKnowledgeResult& result) {
  if (answer.status_code == kHttpOk) {
    result.code = answer.biz_code;
    result.message = answer.msg;
  } else {
    result.code = -1;
    result.message = "network error";
  }
}

Variant FileMap(const KnowledgeResourceItem& file) {
  Variant map(base::variant::kVariantTypeMap);
  map.Set("type", file.resource_type);
  map.Set("url", file.resource_url);
  map.Set("file_name", file.name);
  map.Set("size", Variant(static_cast<uint64_t>(file.resource_size)));
  map.Set("created_time", Variant(static_cast<uint64_t>(file.create_time)));
  map.Set("status", Variant(static_cast<uint32_t>(file.status)));
  map.Set("resource_id", file.resource_id);
  map.Set("view_type", file.view_type);
  map.Set("parse_progress", Variant(file.parse_progress / 100));
  map.Set("parse_remain_time", Variant(file.parse_remain_time));
  return map;
}

}  // namespace

KnowledgeBaseAnalysisState KnowledgeBaseAnalysisStateOf(uint32_t total,
                                                        uint32_t success,
                                                        uint32_t failed,
                                                        uint32_t parsing) {
  if (total == 0)
    return kAnalysisNone;
  if (total == success)
    return kAnalysisSucceeded;
  if (total == failed)
    return kAnalysisFailed;
  if (parsing != 0)
    return kAnalysing;
  if (failed != 0)
    return kAnalysisPartlyFailed;
  return kAnalysisNone;
}

ProjectKnowledgeBizServiceImpl::ProjectKnowledgeBizServiceImpl() {
  KLOG(6) << kTag
          << "ProjectKnowledgeBizServiceImpl::ProjectKnowledgeBizServiceImpl";
}

ProjectKnowledgeBizServiceImpl::~ProjectKnowledgeBizServiceImpl() {
  KLOG(6) << kTag
          << "ProjectKnowledgeBizServiceImpl::~ProjectKnowledgeBizServiceImpl";
}

void ProjectKnowledgeBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << kTag << "ProjectKnowledgeBizServiceImpl::OnInit";
  if (AccountService* accounts = QueryAccountService())
    accounts->AddAccountListener(this);
}

void ProjectKnowledgeBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << kTag << "ProjectKnowledgeBizServiceImpl::OnUnInit";
  if (AccountService* accounts = QueryAccountService())
    accounts->RemoveAccountListener(this);
}

void ProjectKnowledgeBizServiceImpl::RegisterKnowledgeBaseInfoChangeNotify(
    InfoChangeNotify&& notify) {
  CHECK_ON_LOOPER(checker_, "RegisterKnowledgeBaseInfoChangeNotify");
  KLOG(6) << "register knowledge base count notify " << (notify ? "1" : "0");
  knowledge_base_info_change_notify_ = std::move(notify);
}

void ProjectKnowledgeBizServiceImpl::
    RegisterKnowledgeBaseAnalysisStateChangeNotify(
        AnalysisStateChangeNotify&& notify) {
  CHECK_ON_LOOPER(checker_, "RegisterKnowledgeBaseAnalysisStateChangeNotify");
  KLOG(6) << "register knowledge base analysis state notify "
          << (notify ? "1" : "0");
  analysis_state_change_notify_ = std::move(notify);
}

void ProjectKnowledgeBizServiceImpl::
    RegisterKnowledgeBaseLibraryParseStatusChangeNotify(
        LibraryParseStatusChangeNotify&& notify) {
  CHECK_ON_LOOPER(checker_,
                  "RegisterKnowledgeBaseLibraryParseStatusChangeNotify");
  library_parse_status_change_notify_ = std::move(notify);
}

void ProjectKnowledgeBizServiceImpl::
    RegisterKnowledgeResourceParseProgressChangeNotify(
        ParseProgressChangeNotify&& notify) {
  CHECK_ON_LOOPER(checker_,
                  "RegisterKnowledgeResourceParseProgressChangeNotify");
  KLOG(6) << "register knowledge resource parse progress notify "
          << (notify ? "1" : "0");
  resource_parse_progress_change_notify_ = std::move(notify);
}

void ProjectKnowledgeBizServiceImpl::RegisterKnowledgeUserLogout(
    UserLogoutCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "RegisterKnowledgeUserLogout");
  user_logout_callback_ = std::move(callback);
  KLOG(6) << kTag << "add user logout callback "
          << (user_logout_callback_ ? "1" : "0");
}

void ProjectKnowledgeBizServiceImpl::GetFileList(
    const std::string& project_id,
    const std::string& resource_id,
    const std::string& last_resource_id,
    int limit,
    FileListCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "GetFileList");
  KLOG(6) << "get file list, project id:" << project_id
          << ", resource_id:" << resource_id << ", limit:" << limit;
  CGIFileListRequest request;
  request.page_size = limit;
  request.resource_id = resource_id;
  request.project_id = project_id;
  request.last_resource_id = last_resource_id;
  std::weak_ptr<ProjectKnowledgeBizServiceImpl> weak = weak_from_this();
  ProjectKnowledgeCGIManager::GetInstance()->GetFileList(
      request, [weak, callback = std::move(callback), project_id, limit](
                   bool success, const KnowledgeBaseCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        const auto& answer = static_cast<const FileListCgiResult&>(*common);
        FileListResult result;
        FillCommon(answer, result);
        Variant files(base::variant::kVariantTypeArray);
        int32_t parse_status = 0;
        bool have_more = false;
        if (success) {
          for (const KnowledgeResourceItem& file : answer.files)
            files.Add(FileMap(file));
          parse_status = answer.library_parse_status;
          have_more =
              limit >= 0 && answer.files.size() >= static_cast<size_t>(limit);
        }
        result.data = Variant(base::variant::kVariantTypeMap);
        result.data.Set("have_more", have_more);
        result.data.Set("project_id", project_id);
        result.data.Set("file_list", std::move(files));
        result.data.Set("library_parse_status", parse_status);
        if (callback)
          callback(success, result);
      });
}

void ProjectKnowledgeBizServiceImpl::DeleteKnowledge(
    int delete_op,
    const std::string& project_id,
    const std::vector<std::string>& resource_ids,
    DeleteCallback callback) {
  CHECK_ON_LOOPER(checker_, "DeleteKnowledge");
  KLOG(6) << kTag << "delete knowledge, project:" << project_id
          << ", resource id size:" << resource_ids.size()
          << ", op type:" << delete_op;
  CGIDeleteKnowledgeRequest request;
  request.delete_op = delete_op;
  request.project_id = project_id;
  request.resource_ids = resource_ids;
  std::weak_ptr<ProjectKnowledgeBizServiceImpl> weak = weak_from_this();
  ProjectKnowledgeCGIManager::GetInstance()->DeleteKnowledgeBase(
      request, [weak, callback = std::move(callback)](
                   bool success, const KnowledgeBaseCgiResult* answer) {
        if (!weak.lock())
          return;
        DeleteKnowledgeResult result;
        FillCommon(*answer, result);
        if (callback)
          callback(success, result);
      });
}

void ProjectKnowledgeBizServiceImpl::BindingKnowledge(
    const std::string& project_id,
    const std::vector<BindingKnowledgeResourceInfo>& resources,
    BindingCallback callback) {
  CHECK_ON_LOOPER(checker_, "BindingKnowledge");
  KLOG(6) << kTag << "bind knowledge, project:" << project_id
          << ", resource id size:" << resources.size();
  CGIBindingKnowledgeRequest request;
  request.project_id = project_id;
  request.resources = resources;
  std::weak_ptr<ProjectKnowledgeBizServiceImpl> weak = weak_from_this();
  ProjectKnowledgeCGIManager::GetInstance()->BindingKnowledgeBase(
      request, [weak, callback = std::move(callback)](
                   bool success, const KnowledgeBaseCgiResult* common) {
        if (!weak.lock())
          return;
        const auto& answer =
            static_cast<const BindingKnowledgeCgiResult&>(*common);
        BindingKnowledgeResult result;
        FillCommon(answer, result);
        if (success) {
          result.data = Variant(base::variant::kVariantTypeMap);
          result.data.Set("binding_success_count", answer.success_count);
        }
        if (callback)
          callback(success, result);
      });
}

bool ProjectKnowledgeBizServiceImpl::IsImageFileType(
    const std::string& extension) {
  return ImageTypes().count(util::convert::ToLower(extension)) != 0;
}

bool ProjectKnowledgeBizServiceImpl::IsDocumentFileType(
    const std::string& extension) {
  return DocumentTypes().count(util::convert::ToLower(extension)) != 0;
}

int ProjectKnowledgeBizServiceImpl::GetMaxUploadingCount() {
  return kMaxConcurrentUploads;
}

std::string ProjectKnowledgeBizServiceImpl::GetUploadInfoCgiUrl() {
  return kUploadInfoPath;
}

void ProjectKnowledgeBizServiceImpl::UpdateKnowledgeBaseRestCapacity(
    const std::string& project_id,
    uint64_t rest_capacity) {
  CHECK_ON_LOOPER(checker_, "UpdateKnowledgeBaseRestCapacity");
  KLOG(6) << kTag
          << "update knowledge base rest capacity, project_id = " << project_id
          << ", rest_capacity = " << rest_capacity;
  rest_capacity_map_[project_id] = rest_capacity;
}

uint64_t ProjectKnowledgeBizServiceImpl::GetKnowledgeBaseRestCapacity(
    const std::string& project_id) {
  CHECK_ON_LOOPER(checker_, "GetKnowledgeBaseRestCapacity");
  KLOG(6) << kTag
          << "get knowledge base rest capacity, project_id = " << project_id;
  auto it = rest_capacity_map_.find(project_id);
  if (it == rest_capacity_map_.end()) {
    KLOG(3) << kTag << "no rest capacity, use default";
    return kDefaultKnowledgeRestCapacity;
  }
  return it->second;
}

void ProjectKnowledgeBizServiceImpl::NotifyKnowledgeBaseInfoUpdate(
    uint32_t operation_type,
    const Variant& info) {
  CHECK_ON_LOOPER(checker_, "NotifyKnowledgeBaseInfoUpdate");
  const std::string project_id = info.GetString("project_id", "");
  const std::string resource_id = info.GetString("resource_id", "");
  const uint32_t total = info.GetUint32("resource_total_cnt");
  const uint32_t success = info.GetUint32("library_parse_success_count");
  const uint32_t failed = info.GetUint32("library_parse_fail_count") +
                          info.GetUint32("library_band_count");
  const uint32_t parsing = info.GetUint32("library_parsing_count");
  const int32_t parse_status = info.GetInt32("library_parse_status");
  KLOG(6) << kTag << "receive knowledge base update, type = " << operation_type
          << ", project id : " << project_id
          << ", project resource id : " << resource_id
          << ", resource_total_cnt : " << total
          << ", rest_capacity : " << info.GetUint64("rest_capacity")
          << ", parse_status : " << parse_status
          << ", success_count : " << success
          << ", band_count : " << info.GetUint32("library_band_count")
          << ", fail_count : " << info.GetUint32("library_parse_fail_count")
          << ", parsing_count : " << parsing
          << ", parse_progress : " << info.GetUint32("parse_progress")
          << ", parse_remain_time : " << info.GetUint32("parse_remain_time")
          << ", status : " << info.GetUint32("status");
  switch (operation_type) {
    case 1:
      UpdateKnowledgeBaseRestCapacity(project_id,
                                      info.GetUint64("rest_capacity"));
      break;
    case 2:
      if (analysis_state_change_notify_)
        analysis_state_change_notify_(project_id, resource_id,
                                      kAnalysisSucceeded);
      break;
    case 3:
      if (analysis_state_change_notify_)
        analysis_state_change_notify_(project_id, resource_id, kAnalysisFailed);
      break;
    case 4:
      if (resource_parse_progress_change_notify_) {
        resource_parse_progress_change_notify_(
            project_id, resource_id, static_cast<int>(info.GetUint32("status")),
            info.GetUint32("parse_progress"),
            info.GetUint32("parse_remain_time"));
      }
      return;
    default:
      return;
  }
  const KnowledgeBaseAnalysisState state =
      KnowledgeBaseAnalysisStateOf(total, success, failed, parsing);
  if (library_parse_status_change_notify_)
    library_parse_status_change_notify_(project_id, parse_status,
                                        operation_type);
  if (knowledge_base_info_change_notify_)
    knowledge_base_info_change_notify_(project_id, total, success, failed,
                                       parsing, state);
}

void ProjectKnowledgeBizServiceImpl::OnLoginSucceeded(const AccountInfo&) {
  CHECK_ON_LOOPER(checker_, "OnLoginSucceeded");
  KLOG(6) << kTag << "user login";
}

void ProjectKnowledgeBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(checker_, "OnLogout");
  KLOG(6) << kTag << "user logout";
  if (user_logout_callback_)
    user_logout_callback_();
}

}  // namespace kevda::project

namespace kevda {

void RegisterProjectKnowledgeServices() {
  RegisterService<ProjectKnowledgeBizService,
                  project::ProjectKnowledgeBizServiceImpl>();
}

}  // namespace kevda
