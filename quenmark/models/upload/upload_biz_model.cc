#include "quenmark/models/upload/upload_biz_model.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/cgi/common_headers.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/util/net_settings.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

namespace {

namespace fs = std::filesystem;
using kevda::Variant;

constexpr char kUniqueId[] = "unique_id";

// Lives on kevda's main looper.
const base::threading::LooperChecker kUploadBizModelLooper("UploadBizModel");

std::map<std::string, std::string> StringMap(const Variant& value) {
  std::map<std::string, std::string> out;
  if (!value.IsMap())
    return out;
  for (const auto& [key, item] : value.AsMap())
    out[key] = item.IsString() ? item.AsStr() : item.ToString();
  return out;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// `path` lies in `dir` (both canonical); an empty `dir` holds nothing.
bool IsUnder(const fs::path& path, const std::string& dir) {
  if (dir.empty())
    return false;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec)
    return false;
  auto [end, unused] =
      std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  (void)unused;
  // A trailing separator of `dir` leaves an empty last element.
  return end == base.end() || (std::next(end) == base.end() && end->empty());
}

// The API client sets these itself; a page may not replace or add them.
bool IsReservedHeader(const std::string& name) {
  static const std::set<std::string> kTransport = {
      "host",   "content-length", "transfer-encoding", "connection",
      "cookie", "authorization",  "x-token",           "x-id",
      "x-a3",   "x-route-env",    "content-type"};
  const std::string lower = Lower(name);
  if (kTransport.count(lower))
    return true;
  for (const auto& [own, value] : kevda::cgi::MakeCommonHeaders(false)) {
    (void)value;
    if (Lower(own) == lower)
      return true;
  }
  return false;
}

// A path below the API host: "api/..." with nothing that could leave it.
bool IsApiPath(const std::string& url) {
  if (url.rfind("api/", 0) != 0 || HasControl(url))
    return false;
  for (const char* bad : {"..", "//", "\\", ":", "@", " ", "%2e", "%2E"}) {
    if (url.find(bad) != std::string::npos)
      return false;
  }
  return true;
}

}  // namespace

UploadBizModel::UploadBizModel() = default;

UploadBizModel::~UploadBizModel() {
  // The service still holds this model as the delegate of these uploads;
  // cancelling them makes it drop the pointer before the model is gone.
  if (uploads_.empty())
    return;
  kevda::UploadBizService* service = kevda::QueryUploadBizService();
  if (!service)
    return;
  std::vector<Request> running(uploads_.begin(), uploads_.end());
  for (const Request& request : running)
    service->CancelUpload(request->file_path, request->extra_params);
  uploads_.clear();
}

void UploadBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void UploadBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool UploadBizModel::OnCall(int, const Variant*, Variant*) {
  KLOG(1) << "direct call is not supported, async please";
  return false;
}

bool UploadBizModel::OnUploadFiles(Service* service,
                                   UploadFilesArgs args,
                                   biz_dispatch::AsyncReply reply,
                                   Token /*token*/) {
  // One answer per file, each at its own end: the files share the callback.
  const ResultCallback callback = reply.TakeCallback();
  for (const Variant& file : args.value.AsArray())
    UploadFile(service, file, callback);
  return true;
}

void UploadBizModel::UploadFile(Service* service,
                                const Variant& file,
                                const ResultCallback& callback) {
  for (const char* key : {"file_path", "file_name", "file_type", "agent_id"}) {
    if (!VariantMapHasField(&file, key)) {
      KLOG(1) << "upload file, invalid params: " << ArgsText(&file);
      Reply(callback, FailureReply(""));
      return;
    }
  }
  kevda::UploadRequestParams params;
  params.file_type = file.GetInt32("file_type", 0);
  params.file_name = file.GetString("file_name", "");
  params.file_path = file.GetString("file_path", "");
  params.agent_id = file.GetString("agent_id", "");
  params.cgi_url = file.GetString("cgi_url", "");
  params.delete_when_completed =
      file.GetBoolean("delete_when_completed", false);
  params.compress_image =
      params.file_type == 1 && !file.GetBoolean("no_compress", false);
  if (file.Has("single_file_limit_size"))
    params.single_file_limit_size = file.GetUint64("single_file_limit_size");
  if (file.Has("part_file_upload_size"))
    params.part_file_upload_size = file.GetUint64("part_file_upload_size");
  if (file.Has("threshold_bytes"))
    params.threshold_bytes = file.GetUint64("threshold_bytes");
  params.cgi_body = StringMap(file.Get("cgi_body"));
  params.cgi_header = StringMap(file.Get("cgi_header"));
  params.extra_params = StringMap(file.Get("extra_params"));

  const std::string refusal = CheckRequest(params);
  if (!refusal.empty()) {
    KLOG(1) << "upload file refused: " << refusal;
    Reply(callback, FailureReply(""));
    return;
  }

  if (!service) {
    // Without the service the page would wait for an answer that never
    // comes.
    KLOG(1) << "upload service not found";
    Reply(callback, FailureReply(""));
    return;
  }
  auto request = std::make_shared<UploadFileRequestData>();
  request->file_path = params.file_path;
  request->callback = callback;
  request->extra_params = params.extra_params;
  if (auto it = params.extra_params.find(kUniqueId);
      it != params.extra_params.end()) {
    request->unique_id = it->second;
  }
  uploads_.insert(request);
  if (!service->Upload(params, this)) {
    // Not started: no report will come for it.
    uploads_.erase(request);
    Reply(callback, FailureReply(""));
  }
}

std::string UploadBizModel::CheckRequest(kevda::UploadRequestParams& params) {
  if (params.file_path.empty() || HasControl(params.file_path))
    return "no file path";
  std::error_code ec;
  const fs::path path = fs::canonical(fs::path(params.file_path), ec);
  if (ec || !fs::is_regular_file(path, ec) || ec)
    return "not an existing regular file";
  DesktopConfig* config = DesktopConfig::GetInstance();
  for (const std::string& own :
       {config->GetRootDataDir(), config->GetCacheDir(), config->GetLogDir(),
        config->GetDatabaseDir()}) {
    if (IsUnder(path, own))
      return "a file of the application's own data";
  }
  if (!params.cgi_url.empty() && !IsApiPath(params.cgi_url))
    return "cgi_url is not a path below the API host";
  for (const auto& [name, value] : params.cgi_header) {
    if (name.empty() || HasControl(name) || HasControl(value) ||
        name.find_first_of(": ") != std::string::npos) {
      return "a malformed header";
    }
    if (IsReservedHeader(name))
      return "a header the API client sets itself: " + name;
  }
  if (params.delete_when_completed && !IsUnder(path, config->GetTempDir())) {
    // The page may only have its own temporary copies deleted.
    KLOG(3) << "delete_when_completed dropped: the file is not a temporary one";
    params.delete_when_completed = false;
  }
  params.file_path = path.string();
  return "";
}

bool UploadBizModel::OnCancelUploadFile(Service* service,
                                        CancelUploadFileArgs args,
                                        biz_dispatch::AsyncReply reply,
                                        Token /*token*/) {
  KLOG(6) << "cancel upload file:" << args.file_path;
  const bool cancelled =
      service->CancelUpload(args.file_path, StringMap(args.extra_params));
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", cancelled);
  answer.Set("data", Variant());
  answer.Set("code", 0);
  answer.Set("msg", "");
  reply.Answer(std::move(answer));
  return true;
}

UploadBizModel::Request UploadBizModel::FindUpload(
    const std::string& file_path,
    const ExtraParams& extra_params) const {
  auto unique = extra_params.find(kUniqueId);
  for (const Request& request : uploads_) {
    if (request->file_path != file_path)
      continue;
    if (unique != extra_params.end() && request->unique_id != unique->second)
      continue;
    return request;
  }
  return nullptr;
}

std::string UploadBizModel::ResourceUrl(const std::string& full_uri) {
  const kevda::utils::NetSettings settings = kevda::utils::GetNetSettings();
  if (settings.pre_release.web.empty() || settings.pre_release.api.empty())
    return full_uri;
  const std::string from = "https://" + settings.pre_release.web;
  const std::string to = "https://" + settings.pre_release.api;
  if (full_uri.compare(0, from.size(), from) != 0)
    return full_uri;
  // Only the whole origin: "https://web.example.evil" is another host.
  if (full_uri.size() > from.size() && full_uri[from.size()] != '/' &&
      full_uri[from.size()] != '?' && full_uri[from.size()] != '#') {
    return full_uri;
  }
  return to + full_uri.substr(from.size());
}

void UploadBizModel::OnUploadStart(const std::string& file_path,
                                   const ExtraParams& extra_params) {
  KLOG(6) << "kelvo upload start, file_path: " << file_path;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("file_path", file_path);
  if (auto it = extra_params.find(kUniqueId); it != extra_params.end())
    payload.Set("unique_id", it->second);
  FireUploadStart(payload);
}

void UploadBizModel::OnUploadProgress(const std::string& file_path,
                                      int64_t total,
                                      int64_t uploaded,
                                      const ExtraParams& extra_params) {
  KLOG(6) << "kelvo upload progress, file_path: " << file_path
          << ", total_size:" << total << ", uploaded_size:" << uploaded;
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("file_path", file_path);
  payload.Set("total_size", Variant(total));
  payload.Set("uploaded_size", Variant(uploaded));
  if (auto it = extra_params.find(kUniqueId); it != extra_params.end())
    payload.Set("unique_id", it->second);
  FireUploadProgress(payload);
}

void UploadBizModel::OnUploadFinish(const std::string& file_path,
                                    int32_t result,
                                    const std::string& full_uri,
                                    const ExtraParams& extra_params,
                                    const kevda::UploadFailure& failure) {
  CHECK_ON_LOOPER(kUploadBizModelLooper, __func__);
  KLOG(6) << "kelvo upload finish, file_path: " << file_path
          << ", result: " << result << ", full_uri: " << full_uri;
  Request request = FindUpload(file_path, extra_params);
  if (!request)
    return;
  Variant data(base::variant::kVariantTypeMap);
  data.Set("file_path", file_path);
  data.Set("finish", true);
  data.Set("resource_url", ResourceUrl(full_uri));
  auto unique = extra_params.find(kUniqueId);
  data.Set("unique_id",
           unique != extra_params.end() ? unique->second : std::string());
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", result == 0);
  answer.Set("data", data);
  answer.Set("code", result);
  // Why it failed, for the page to say: the uploader's own code and words.
  answer.Set("msg", failure.message);
  answer.Set("error_code", failure.code);
  Reply(request->callback, std::move(answer));
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("suc", result == 0);
  payload.Set("code", result);
  payload.Set("data", std::move(data));
  FireUploadFinish(payload);
  uploads_.erase(request);
}

void UploadBizModel::OnUploadCanceled(const std::string& file_path,
                                      const ExtraParams& extra_params) {
  CHECK_ON_LOOPER(kUploadBizModelLooper, __func__);
  KLOG(6) << "upload canceled, file:" << file_path;
  if (Request request = FindUpload(file_path, extra_params))
    uploads_.erase(request);
}

}  // namespace tv
