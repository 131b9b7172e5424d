/*
 * Uploads a caller's file through the storage upload service and reports back to that caller's
 * delegate. Upload builds a request, records a task under its pointer in upload_tasks_, and then
 * either sends it or first hands the picture to the compressor, whose completion sends it. Finish
 * and cancel take the task out of the map before they call the delegate, so a later report for the
 * same request finds nothing and is dropped. The entry points share one looper, so the map has no
 * lock; file removals are posted to the file looper and judged there against the application's own
 * folders.
 */
#include "kevda/services/upload/upload_biz_service_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/image_compress/image_compress_service.h"
#include "kevda/services/network/network_config_service.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {
namespace {

namespace fs = std::filesystem;

// `path` with its folder resolved (links in the folders followed); the last
// component itself is kept as it is, so a link is judged where it lies.
fs::path ResolvedLocation(const std::string& path) {
  // With /t/link pointing to /data, "/t/link/f.bin" becomes "/data/f.bin". A path that ends in a
  // slash, or whose folder does not exist, gives an empty location, which callers take as not
  // their own; the error_code overloads keep such failures from throwing.
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error || !absolute.has_filename())
    return {};
  const fs::path folder = fs::canonical(absolute.parent_path(), error);
  if (error)
    return {};
  return folder / absolute.filename();
}

// Compares whole components, which a text prefix would not: for root "/a/b", "/a/bc/f" differs at
// "bc" and is refused, while "/a/b/f" has "f" left over and passes. The root is resolved too,
// since the location already is and a root reached through a link would not match it.
bool IsInside(const fs::path& location, const std::string& root) {
  if (root.empty())
    return false;
  std::error_code error;
  const fs::path base = fs::canonical(fs::path(root), error);
  if (error)
    return false;
  auto l = location.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++l) {
    if (b->empty())
      continue;
    if (l == location.end() || *l != *b)
      return false;
  }
  // Strictly below the folder, never the folder itself.
  return l != location.end();
}

// Opens the resolved folder one component at a time from the root, following
// no link on the way, the last component included: a folder swapped for a
// link after the check is refused, never followed. -1 when it cannot.
int OpenFolderFollowingNoLink(const fs::path& folder) {
  if (!folder.is_absolute())
    return -1;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const fs::path& part : folder.relative_path()) {
    if (fd < 0)
      return -1;
    if (part.empty())
      continue;
    // O_NOFOLLOW covers just the last component of the name it is given, so each component is
    // opened on its own: "/a/b" opens "/", then "a", then "b". The parent is closed either way,
    // which leaves at most one descriptor open, and the caller closes the one returned.
    const int next = ::openat(fd, part.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

void RegisterUploadBizServices() {
  RegisterService<UploadBizService, UploadBizServiceImpl>();
}

UploadBizServiceImpl::UploadBizServiceImpl() = default;
UploadBizServiceImpl::~UploadBizServiceImpl() = default;

void UploadBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << "OnInit";
  NetworkConfigService* config = QueryNetworkConfigService();
  // Without the configuration service the switch keeps its initial true, and listening_ stays
  // false, so OnUnInit has nothing to undo.
  if (!config)
    return;
  config->AddConfigChangeListener(kConfig_KelvoUploadBrokenPointEnable, this);
  listening_ = true;
  // The listener covers later changes; this call takes over the value already set.
  OnConfigChanged(kConfig_KelvoUploadBrokenPointEnable);
}

void UploadBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "OnUnInit";
  if (!listening_)
    return;
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kConfig_KelvoUploadBrokenPointEnable,
                                       this);
  listening_ = false;
}

void UploadBizServiceImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  if (key != kConfig_KelvoUploadBrokenPointEnable)
    return;
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config)
    return;
  // The listener is given just the key, so the value is read here. Upload copies it into each
  // request it builds, so a change counts for later uploads and not for requests already made.
  kelvo_upload_broken_point_enable_ =
      config->GetBool(kConfig_KelvoUploadBrokenPointEnable, true);
  KLOG(6) << "kelvo_upload_broken_point_enable_: "
          << (kelvo_upload_broken_point_enable_ ? "1" : "0");
}

bool UploadBizServiceImpl::GetBrokenPointEnable() const {
  KLOG(6) << (kelvo_upload_broken_point_enable_ ? "1" : "0");
  return kelvo_upload_broken_point_enable_;
}

std::string UploadBizServiceImpl::GetContentTypeForUpload(
    const std::string& file_name) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {"jpg", "image/jpg"},         {"jpeg", "image/jpeg"},
      {"png", "image/png"},         {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"gif", "image/gif"},
      {"html", "text/html"},        {"css", "text/css"},
      {"heic", "image/heic"},       {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},         {"mp4", "video/mp4"},
      {"json", "application/json"}, {"xml", "application/xml"},
      {"pdf", "application/pdf"},   {"text", "text/plain"},
      {"txt", "text/plain"},
  };
  std::string extension = util::file::GetFileExtName(file_name);
  if (extension.empty()) {
    KLOG(3) << "file type empty use application/octet-stream";
    return "application/octet-stream";
  }
  // The platform keeps the case; "photo.JPG" is a JPEG all the same.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The table's keys are lower case, so "b.PNG" is looked up as "png" and gives "image/png". The
  // lambda above takes unsigned char because std::tolower is undefined for most negative values,
  // which a plain char can hold.
  auto it = kTypes.find(extension);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// The caller's members go in first and the service's own last, so the later write wins: a caller's
// "scene" of "caller" with file_type 1 ends as the number 1. The caller's values are JSON strings,
// while needAuth is a boolean.
std::string UploadBizServiceImpl::MakeCgiBody(
    const UploadRequestParams& params) {
  base::json::JsonValue body(base::json::kJsonObject);
  for (const auto& [key, value] : params.cgi_body)
    body.SetJsonObject(key, base::json::JsonValue(value));
  body.SetJsonObject("agentId", base::json::JsonValue(params.agent_id));
  body.SetJsonObject("fileName", base::json::JsonValue(params.file_name));
  body.SetJsonObject("scene", base::json::JsonValue(params.file_type));
  body.SetJsonObject("needAuth", base::json::JsonValue(true));
  return body.ToStyledString();
}

std::map<std::string, std::string> UploadBizServiceImpl::MakeCgiHeader(
    const UploadRequestParams& params) {
  std::map<std::string, std::string> headers = params.cgi_header;
  headers["X-AgentID"] = params.agent_id;
  headers["Content-Type"] = "application/json";
  return headers;
}

bool UploadBizServiceImpl::Upload(const UploadRequestParams& params,
                                  IUploadBizServiceDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Upload");
  IKelvoUploadService* service = QueryKelvoUploadService();
  if (!service)
    return false;
  IKelvoUploadRequest* request = service->CreateRequest();
  if (!request)
    return false;
  KLOG(6) << "upload file: " << params.file_path;
  request->SetCgiUrl(params.cgi_url.c_str());
  request->SetFilePath(params.file_path.c_str());
  request->SetSingleFileLimitSize(params.single_file_limit_size);
  request->SetPartFileSize(params.part_file_upload_size);
  request->SetContentType(GetContentTypeForUpload(params.file_name).c_str());
  request->SetBrokenPointEnable(GetBrokenPointEnable());

  request->SetCgiBody(MakeCgiBody(params).c_str());
  request->SetCgiHeader(MakeCgiHeader(params));
  request->SetExtraParams(params.extra_params);

  // Recorded before the request is sent: a callback looks the request up here and would drop its
  // report if it found no task.
  UploadTaskInfo& task = upload_tasks_[request];
  task = UploadTaskInfo{};
  task.delegate = delegate;
  task.delete_when_completed = params.delete_when_completed;
  task.file_path = params.file_path;

  if (params.compress_image)
    return CompressImageBeforeUpload(request, params.threshold_bytes);
  if (service->Upload(request, this))
    return true;
  // Refused: nothing will ever answer for it.
  upload_tasks_.erase(request);
  service->ReleaseRequest(request);
  return false;
}

// The request can go out at three points: at once with the source when there is no compressor, at
// the end with the source when the compressor does not start, or from its completion with the
// copy, or the source if encoding failed.
bool UploadBizServiceImpl::CompressImageBeforeUpload(
    IKelvoUploadRequest* request,
    uint64_t threshold_bytes) {
  IKelvoUploadService* service = QueryKelvoUploadService();
  ImageCompressService* compressor = QueryImageCompressService();
  auto found = upload_tasks_.find(request);
  if (!compressor || found == upload_tasks_.end()) {
    // Without the compressor the picture goes as it is: an accepted upload
    // must still end in a finish.
    KLOG(4) << "image compress service is null, upload the source";
    return service && service->Upload(request, this);
  }
  const std::string source = found->second.file_path;
  const std::string destination =
      util::file::MakeFilePath(
          GetTempDirPath(),
          std::to_string(util::time::GetTickTimestampNanoseconds())) +
      ".jpg";
  // Set before the compressor starts, because its completion compares this path. The request
  // pointer alone is not enough: after a cancel a later request may get the same address, but its
  // task holds another path or none.
  found->second.compressed_path = destination;
  ImageCompressService::CompressConfig config;
  config.src_path = source;
  config.dst_path = destination;
  config.format = 0;
  config.quality = 80;
  config.threshold_bytes = threshold_bytes;
  KLOG(6) << "start compress image:" << source << " to " << destination;
  // The completion may come after the service is gone. A weak pointer lets it notice that and
  // return, where a plain this would dangle.
  std::weak_ptr<UploadBizServiceImpl> weak = weak_from_this();
  const bool started = compressor->CompressFile(
      std::move(config), [weak, request, source, destination](bool success) {
        auto self = weak.lock();
        if (!self)
          return;
        // Looked up again, since the map may have changed while the picture was encoded. The
        // request is not touched before this check, because a cancel has released it.
        auto it = self->upload_tasks_.find(request);
        if (it == self->upload_tasks_.end() ||
            it->second.compressed_path != destination) {
          KLOG(3) << "upload task has canceled, skip upload";
          AsyncRemoveFile(destination, "remove compressed file");
          return;
        }
        if (success) {
          KLOG(6) << "image compress success, file_path: " << source
                  << ", compressed_path: " << destination;
          // Success without a file at the destination leaves the source path in the request, so
          // the original is uploaded.
          if (util::file::IsFileExist(destination))
            request->SetFilePath(destination.c_str());
        } else {
          KLOG(4) << "image compress failed, file_path: " << source;
          // A half-written copy must not stay behind.
          AsyncRemoveFile(destination, "remove compressed file");
          it->second.compressed_path.clear();
        }
        IKelvoUploadService* uploads = QueryKelvoUploadService();
        if (!uploads || !uploads->Upload(request, self.get())) {
          KLOG(3) << "upload after compress not started, file_path: " << source;
        }
      });
  if (started)
    return true;
  found->second.compressed_path.clear();
  return service && service->Upload(request, this);
}

// The delegate hears the path the caller gave, kept in the task, and not the request's own, which
// may name the re-encoded copy by now.
void UploadBizServiceImpl::OnUploadStart(IKelvoUploadRequest* request) {
  CHECK_ON_LOOPER(checker_, "OnUploadStart");
  auto it = upload_tasks_.find(request);
  if (it == upload_tasks_.end())
    return;
  KLOG(6) << "kelvo upload start, file_path: " << it->second.file_path;
  if (it->second.delegate)
    it->second.delegate->OnUploadStart(it->second.file_path,
                                       request->GetExtraParams());
}

void UploadBizServiceImpl::OnUploadProgress(IKelvoUploadRequest* request,
                                            int64_t total,
                                            int64_t uploaded) {
  CHECK_ON_LOOPER(checker_, "OnUploadProgress");
  auto it = upload_tasks_.find(request);
  if (it == upload_tasks_.end())
    return;
  KLOG(6) << "kelvo upload progress, file_path: " << it->second.file_path
          << ", total_size:" << total << ", uploaded_size:" << uploaded;
  if (it->second.delegate)
    it->second.delegate->OnUploadProgress(it->second.file_path, total, uploaded,
                                          request->GetExtraParams());
}

void UploadBizServiceImpl::OnUploadFinish(IKelvoUploadRequest* request,
                                          int32_t result,
                                          int32_t error_code,
                                          const char* error_msg,
                                          const char* full_uri,
                                          const char* kelvo_id) {
  CHECK_ON_LOOPER(checker_, "OnUploadFinish");
  auto it = upload_tasks_.find(request);
  if (it == upload_tasks_.end())
    return;
  // Moved out and erased first, so a second finish is ignored and a delegate that calls back into
  // this service does not meet the ended upload.
  UploadTaskInfo task = std::move(it->second);
  upload_tasks_.erase(it);
  KLOG(6) << "kelvo upload finish, file_path: " << task.file_path
          << ", result: " << result << ", error_code:" << error_code
          << ", error_msg: " << error_msg << ", full_uri: " << full_uri
          << ", kelvo_id: " << kelvo_id;
  // The re-encoded copy goes whatever the result: the user's pictures must
  // not pile up in the temporary folder.
  if (!task.compressed_path.empty())
    AsyncRemoveFile(task.compressed_path,
                    "remove temp file when upload completed");
  if (result == 0 && task.delete_when_completed)
    AsyncRemoveFile(task.file_path, "remove source file when upload completed");
  // Copied now, because the request cannot be read once it is released. With no service left to
  // release it, it is deleted here.
  const std::map<std::string, std::string> extra = request->GetExtraParams();
  if (IKelvoUploadService* service = QueryKelvoUploadService())
    service->ReleaseRequest(request);
  else
    delete request;
  UploadFailure failure;
  if (result != 0) {
    failure.code = error_code;
    failure.message = error_msg ? error_msg : "";
    // The credential answer's reader says "success" when the answer held no
    // error of its own; on a failed upload that is no reason to show.
    if (failure.message == "success")
      failure.message.clear();
  }
  // Called last, when the map and the request are dealt with, so the delegate may start another
  // upload from within this call. A null address reaches it as empty text.
  if (task.delegate)
    task.delegate->OnUploadFinish(task.file_path, result,
                                  full_uri ? full_uri : "", extra, failure);
}

bool UploadBizServiceImpl::CancelUpload(
    const std::string& file_path,
    const std::map<std::string, std::string>& extra_params) {
  CHECK_ON_LOOPER(checker_, "CancelUpload");
  KLOG(6) << "cancel upload file: " << file_path;
  // The map is keyed by request, so the tasks are searched one by one. If two match in both path
  // and extra parameters, one is canceled, and the map's order decides which.
  auto it = std::find_if(upload_tasks_.begin(), upload_tasks_.end(),
                         [&](const auto& entry) {
                           return entry.second.file_path == file_path &&
                                  entry.first->GetExtraParams() == extra_params;
                         });
  if (it == upload_tasks_.end())
    return false;
  IKelvoUploadRequest* request = it->first;
  UploadTaskInfo task = std::move(it->second);
  upload_tasks_.erase(it);
  // A copy still being written is removed by the compression's completion,
  // which finds the task gone; one already uploading goes here.
  if (!task.compressed_path.empty() &&
      request->GetFilePath() == task.compressed_path) {
    AsyncRemoveFile(task.compressed_path, "remove compressed file");
  }
  if (IKelvoUploadService* service = QueryKelvoUploadService()) {
    KLOG(6) << "found upload request, cancel it";
    service->ReleaseRequest(request);
  }
  // The delegate is told before this method returns, and no finish follows, as the task is gone.
  if (task.delegate)
    task.delegate->OnUploadCanceled(file_path, extra_params);
  return true;
}

bool UploadBizServiceImpl::IsRemovablePath(const std::string& path) {
  return IsOwnLocation(ResolvedLocation(path));
}

// "." and ".." would pass the folder comparison as ordinary names: "/t/x/.." becomes folder "/t/x"
// plus "..", below "/t" by its components, yet it means "/t" itself.
bool UploadBizServiceImpl::IsOwnLocation(const fs::path& location) {
  if (location.empty() || location.filename() == "." ||
      location.filename() == "..")
    return false;
  for (const std::string& root :
       {GetTempDirPath(), GetGlobalDirPath(), GetUsersDirPath()}) {
    if (IsInside(location, root))
      return true;
  }
  return false;
}

// Posts the removal and returns. The strings are copied into the task, as the caller's may be gone
// when it runs. The outcome goes to the log and not to the caller.
void UploadBizServiceImpl::AsyncRemoveFile(const std::string& path,
                                           const std::string& reason) {
  auto file = base::threading::LooperThread::FileLooper();
  if (!file)
    return;
  file->PostTask(FROM_HERE, [path, reason] {
    KLOG(6) << reason << ": " << path;
    RemoveOwnFile(path);
  });
}

bool UploadBizServiceImpl::RemoveOwnFile(const std::string& path) {
  const fs::path location = JudgeOwnFile(path);
  return !location.empty() && RemoveJudgedFile(location);
}

fs::path UploadBizServiceImpl::JudgeOwnFile(const std::string& path) {
  // The path comes from a page: only the application's own files go.
  fs::path location = ResolvedLocation(path);
  if (!IsOwnLocation(location)) {
    KLOG(4) << "not removed, outside the application folders: " << path;
    return {};
  }
  return location;
}

// Expects a location from JudgeOwnFile and does not resolve it again. The file is named relative
// to the opened folder, so the path is not walked a second time. unlinkat with flags 0 removes no
// directory, so a location that is a folder gives false.
bool UploadBizServiceImpl::RemoveJudgedFile(const fs::path& location) {
  const std::string path = location.string();
  // The removal goes through the folder that was judged, opened along its
  // resolved path, so that a folder swapped for a link since the check
  // cannot lead elsewhere.
  const int folder = OpenFolderFollowingNoLink(location.parent_path());
  if (folder < 0) {
    const int error = errno;
    KLOG(4) << "not removed, its folder cannot be opened without a link: "
            << path << ", " << std::strerror(error);
    return false;
  }
  // The file itself may be a link: the link goes, never what it points at.
  const int result = ::unlinkat(folder, location.filename().c_str(), 0);
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(folder);
  if (result != 0) {
    KLOG(4) << "not removed: " << path << ", " << std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace kevda
