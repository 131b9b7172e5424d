#include "kevda/services/upload_log/upload_log_biz_service_impl.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/generated/upload_log_tables.h"
#include "kevda/kelvo/upload_log_kelvo_auth_provider.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/upload_log/log_controller.h"
#include "kevda/util/log_collector.h"
#include "util/crypto/crypto.h"
#include "util/crypto/digest.h"
#include "util/crypto/url_encoding.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

#ifndef TAVELIN_LOG_RECORD_SECRET
#define TAVELIN_LOG_RECORD_SECRET ""
#endif

namespace kevda {

namespace {

constexpr char kRecordLogPath[] = "/web-service/tavelin/client-log/record-log";

std::string SignedInUserId() {
  AccountService* account = QueryAccountService();
  if (!account)
    return "";
  std::optional<AccountInfo> info = account->GetAccountInfo();
  return info ? info->user_id() : "";
}

}  // namespace

bool ParseRecordLogAnswer(const std::string& body) {
  base::json::JsonValue answer;
  if (answer.ParseFromJson(body, body.size()) != 0)
    return false;
  const base::json::JsonValue& data = answer["data"];
  return data.IsObject() && data["result"].IsBoolean() &&
         data["result"].AsBoolean();
}

void RegisterUploadLogBizServices() {
  RegisterService<UploadLogBizService, UploadLogBizServiceImpl>();
}

// ---- LogServiceImpl

LogServiceImpl::LogServiceImpl()
    : log_controller_(std::make_shared<LogController>()) {
  log_controller_->Start();
}

LogServiceImpl::~LogServiceImpl() = default;

base::threading::Future<int> LogServiceImpl::CollectRecentlyLog(
    uint64_t begin_time,
    uint64_t end_time,
    const std::string& tag,
    const std::string& zip_path,
    bool remove_zip_when_done,
    const std::string& app_uid,
    ILogUploadDelegate* delegate,
    bool user_initiated) {
  return log_controller_->CollectRecentlyLog(begin_time, end_time, tag,
                                             zip_path, remove_zip_when_done,
                                             app_uid, delegate, user_initiated);
}

base::threading::Future<int> LogServiceImpl::CollectRecentlyLog(
    uint64_t duration,
    const std::string& tag,
    const std::string& zip_path,
    bool remove_zip_when_done,
    ILogUploadDelegate* delegate,
    bool user_initiated) {
  return log_controller_->CollectRecentlyLog(
      duration, tag, zip_path, remove_zip_when_done, delegate, user_initiated);
}

void LogServiceImpl::CancelCollectLog(int task_id) {
  log_controller_->CancelCollectLog(task_id);
}

// ---- UploadLogBizServiceImpl

std::mutex& UploadLogBizServiceImpl::SecretMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& UploadLogBizServiceImpl::RecordSecret() {
  static std::string secret = TAVELIN_LOG_RECORD_SECRET;
  return secret;
}

std::string UploadLogBizServiceImpl::CurrentRecordSecret() {
  std::lock_guard lock(SecretMutex());
  return RecordSecret();
}

UploadLogBizServiceImpl::UploadLogBizServiceImpl()
    : log_service_(std::make_shared<LogServiceImpl>()) {}

UploadLogBizServiceImpl::~UploadLogBizServiceImpl() {
  if (http_client_)
    http_client_->Cancel();
}

void UploadLogBizServiceImpl::AddListener(UploadLogBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddListener");
  if (listener)
    listeners_.insert(listener);
}

void UploadLogBizServiceImpl::RemoveListener(UploadLogBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveListener");
  listeners_.erase(listener);
}

bool UploadLogBizServiceImpl::InitLogCollectFiles() {
  // The collection keeps every rule it is given, duplicates included: a
  // second registration would list each file twice in every bundle.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const LogCollectRule& rule : kLogCollectRules) {
      if (rule.file)
        utils::log_collection::AddCollectFile(rule.file, "");
      else
        utils::log_collection::AddCollectPrefixFiles(rule.prefix, rule.suffix,
                                                     "", 0);
    }
  });
  return true;
}

void UploadLogBizServiceImpl::ActiveUploadLog(const UploadLogParams& params,
                                              const std::string& log_code) {
  CHECK_ON_LOOPER(checker_, "ActiveUploadLog");
  KLOG(6) << "UploadLogBizServiceImpl::ActiveUploadLog";
  if (active_upload_log_.task_id != 0)
    CancelActiveUpload();
  // A record-log answer of the replaced upload must not end this one.
  ++record_seq_;
  if (http_client_) {
    http_client_->Cancel();
    http_client_.reset();
  }
  const uint64_t generation = ++upload_generation_;
  awaiting_task_id_ = false;
  early_completions_.clear();
  veskor_log_code_ = log_code;
  active_upload_log_.begin_time = params.begin_time;
  active_upload_log_.end_time = params.end_time;
  active_upload_log_.description = params.description;
  active_upload_log_.progress = 0;
  active_upload_log_.status = 2;
  active_upload_log_.from = params.from;
  std::string temp_dir;
  if (CommonBizService* common = QueryCommonBizService())
    temp_dir = common->GetTempDir();
  // Never a bare relative "tvlog.zip" in whatever the working folder is.
  if (temp_dir.empty())
    temp_dir = GetTempDirPath();
  const std::string bundle = util::file::MakeFilePath(temp_dir, "tvlog.zip");
  if (params.begin_time == 0 || params.end_time == 0 ||
      params.end_time <= params.begin_time) {
    KLOG(1) << "params is error";
    return;
  }
  awaiting_task_id_ = true;
  base::threading::Future<int> future = log_service_->CollectRecentlyLog(
      params.begin_time, params.end_time, "feedback", bundle, false, "", this,
      true);
  std::weak_ptr<UploadLogBizServiceImpl> weak = weak_from_this();
  future.Then(base::threading::LooperThread::CurrentLooper(),
              [weak, generation](const int& task_id) {
                auto self = weak.lock();
                if (!self)
                  return;
                if (generation != self->upload_generation_) {
                  // Replaced before its id came: the newer upload owns
                  // task_id, and this task must not go on unseen.
                  if (task_id > 0)
                    self->log_service_->CancelCollectLog(task_id);
                  return;
                }
                self->OnTaskIdArrived(task_id);
              });
}

void UploadLogBizServiceImpl::OnTaskIdArrived(int task_id) {
  CHECK_ON_LOOPER(checker_, "OnTaskIdArrived");
  if (!awaiting_task_id_) {
    // Cancelled while the id travelled: the cancel could not name the task
    // then, so it is stopped now.
    if (task_id > 0)
      log_service_->CancelCollectLog(task_id);
    return;
  }
  awaiting_task_id_ = false;
  active_upload_log_.task_id = task_id;
  std::vector<std::pair<int, LogUploadResult>> early =
      std::exchange(early_completions_, {});
  for (const auto& [id, result] : early) {
    if (id == task_id) {
      OnLogUploadComplete(task_id, result);
      return;
    }
  }
}

void UploadLogBizServiceImpl::CancelActiveUpload() {
  const int id = active_upload_log_.task_id;
  active_upload_log_.task_id = 0;
  awaiting_task_id_ = false;
  early_completions_.clear();
  ++record_seq_;
  if (http_client_) {
    http_client_->Cancel();
    http_client_.reset();
  }
  log_service_->CancelCollectLog(id);
}

bool UploadLogBizServiceImpl::CancelUploadWithLogCode(
    const std::string& log_code) {
  CHECK_ON_LOOPER(checker_, "CancelUploadWithLogCode");
  if (log_code == veskor_log_code_) {
    CancelActiveUpload();
    return true;
  }
  KLOG(6) << "UploadLogBizServiceImpl::CancelUploadWithLogCode, log code "
             "unmatch, cancel failed, log_code = "
          << log_code << ", veskor_log_code = " << veskor_log_code_;
  return false;
}

void UploadLogBizServiceImpl::OnLogUploadProgress(int task_id,
                                                  int type,
                                                  int64_t total,
                                                  int64_t done) {
  CHECK_ON_LOOPER(checker_, "OnLogUploadProgress");
  (void)task_id;
  KLOG(6) << "UploadLogBizServiceImpl::OnLogUploadProgress, total_size = "
          << total << ", current_size = " << done;
  active_upload_log_.status = 2;
  if (type == 1) {
    active_upload_log_.progress = 0;
    active_upload_log_.note.clear();
  } else if (type == 2) {
    active_upload_log_.status = 3;
    float share = total > 0 ? static_cast<float>(done) * 100.0f /
                                  static_cast<float>(total)
                            : 0.0f;
    active_upload_log_.progress = std::clamp(share, 0.0f, 99.0f);
  }
  const std::string code = veskor_log_code_;
  for (UploadLogBizListener* listener : std::set(listeners_))
    listener->OnUploadLogProgress(code.c_str(), type == 1, type == 2, done,
                                  total);
}

void UploadLogBizServiceImpl::OnLogUploadComplete(
    int task_id,
    const LogUploadResult& result) {
  CHECK_ON_LOOPER(checker_, "OnLogUploadComplete");
  KLOG(6) << "UploadLogBizServiceImpl::OnLogUploadComplete";
  if (awaiting_task_id_) {
    // Ended before its id came back; told once the id is known.
    early_completions_.emplace_back(task_id, result);
    return;
  }
  if (task_id != active_upload_log_.task_id) {
    KLOG(6) << "task_id != active_upload_log_.task_id, task_id = " << task_id
            << ", active_upload_log_.task_id = " << active_upload_log_.task_id;
    return;
  }
  if (result.result == 0) {
    active_upload_log_.kelvo_key = result.object_key;
    active_upload_log_.progress = 99;
    active_upload_log_.status = 3;
    UploadLogInfoToCGI();
    return;
  }
  NotifyComplete(0);
}

void UploadLogBizServiceImpl::NotifyComplete(int status) {
  active_upload_log_.status = status;
  const std::string code = veskor_log_code_;
  const int from = active_upload_log_.from;
  for (UploadLogBizListener* listener : std::set(listeners_))
    listener->OnUploadLogComplete(code.c_str(), status, from);
}

std::string UploadLogBizServiceImpl::FormatRecordTime(uint64_t seconds) {
  const util::time::TimeStruct t =
      util::time::MakeTimeZoneTime(static_cast<int64_t>(seconds), 0);
  char text[64];
  std::snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return text;
}

std::map<std::string, std::string> UploadLogBizServiceImpl::BuildQueryParams(
    bool with_nonce,
    bool with_timestamp) {
  // The machine's own members do not change in a process; the user does, so
  // it is read at every request.
  static const std::map<std::string, std::string> fixed = {
      {"c_instance_id", "1"},
      {"c_os_version",
       util::crypto::RawUrlEncode(util::deviceinfo::GetOSVersion())},
      {"c_os", util::crypto::RawUrlEncode(util::deviceinfo::GetOSName())},
      {"c_os_model",
       util::crypto::RawUrlEncode(util::deviceinfo::GetDeviceModel())},
      {"c_district", "0"},
      {"c_cpu_arch", util::crypto::RawUrlEncode("x86_64")},
  };
  std::map<std::string, std::string> params = fixed;
  const std::string uid = SignedInUserId();
  if (!uid.empty())
    params["c_app_uid"] = util::crypto::RawUrlEncode(uid);
  params["c_device_id"] =
      util::crypto::RawUrlEncode(util::deviceinfo::GetUniqueDeviceId());
  if (with_nonce)
    params["c_nonce"] = util::crypto::RawUrlEncode(util::crypto::Random());
  if (with_timestamp)
    params["c_timestamp"] = std::to_string(util::time::GetServerTimestamp(1));
  params["c_device_name"] =
      util::crypto::RawUrlEncode(util::deviceinfo::GetDeviceName());
  return params;
}

std::string UploadLogBizServiceImpl::MapToQueryString(
    const std::map<std::string, std::string>& params) {
  std::string query;
  for (const auto& [key, value] : params) {
    if (key.empty() || value.empty()) {
      KLOG(4) << "key or value is empty, please check! key =" << key;
      continue;
    }
    if (!query.empty())
      query += "&";
    query += key + "=" + value;
  }
  return query;
}

std::string UploadLogBizServiceImpl::MakeSignature(
    const std::map<std::string, std::string>& params,
    const std::string& secret) {
  return util::crypto::Sha256(MapToQueryString(params) + secret);
}

void UploadLogBizServiceImpl::UploadLogInfoToCGI() {
  active_upload_log_.uniid = veskor_log_code_;
  KLOG(6) << "UploadLogBizServiceImpl::UploadLogInfoToCGI uniid = "
          << active_upload_log_.uniid;
  const std::string secret = CurrentRecordSecret();
  if (secret.empty()) {
    // Unsigned requests are refused by the service anyway; the page hears
    // the failure instead of waiting.
    KLOG(1) << "record-log secret not configured";
    NotifyComplete(0);
    return;
  }
  const std::string& key = active_upload_log_.kelvo_key;
  base::json::JsonValue body;
  body.SetJsonObject("id", base::json::JsonValue(active_upload_log_.uniid));
  body.SetJsonObject(
      "startTime",
      base::json::JsonValue(FormatRecordTime(active_upload_log_.begin_time)));
  body.SetJsonObject(
      "endTime",
      base::json::JsonValue(FormatRecordTime(active_upload_log_.end_time)));
  body.SetJsonObject("description",
                     base::json::JsonValue(active_upload_log_.description));
  body.SetJsonObject("appType", base::json::JsonValue("tavelin"));
  body.SetJsonObject("kelvoKey",
                     base::json::JsonValue(key.empty() ? key : key.substr(1)));
  body.SetJsonObject(
      "deviceModel",
      base::json::JsonValue(util::deviceinfo::GetDeviceModelName()));
  body.SetJsonObject("osName",
                     base::json::JsonValue(util::deviceinfo::GetOSName()));
  body.SetJsonObject("osVersion",
                     base::json::JsonValue(util::deviceinfo::GetOSVersion()));
  const std::string text = body.ToStyledString();
  KLOG(6) << "UploadLogBizServiceImpl::UploadLogInfoToCGI body = " << text;
  const std::string origin = kelvo::LogWebServiceOrigin();
  if (origin.empty()) {
    NotifyComplete(0);
    return;
  }
  const std::map<std::string, std::string> params =
      BuildQueryParams(true, true);
  const std::string url = origin + kRecordLogPath + "?" +
                          MapToQueryString(params) +
                          "&c_signature=" + MakeSignature(params, secret);
  // The query carries the device and user ids and the signature: the log
  // names the address without it.
  KLOG(6) << "UploadLogBizServiceImpl::UploadLogInfoToCGI url = " << origin
          << kRecordLogPath;
  if (!http_client_)
    http_client_ = base::net::CreateHttpClient(
        base::threading::LooperThread::IOLooper(), this, nullptr);
  auto request =
      base::net::CreateHttpRequest(url, base::net::HttpMethod::kPost, true);
  if (request) {
    request->SetBody(text);
    request->AddHeader("Content-Type", "application/json");
    request->AddHeader("connection", "keep-alive");
    // The query carries a signature: the server's own answer or nothing.
    request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  }
  ++record_seq_;
  if (!http_client_ || !request || !http_client_->Execute(std::move(request))) {
    KLOG(3) << "record-log request not sent";
    NotifyComplete(0);
  }
}

void UploadLogBizServiceImpl::OnComplete(base::net::HttpClient* client,
                                         base::net::HttpResponse* response) {
  (void)client;
  const int32_t code = response->GetStatusCode();
  std::string body;
  while (base::net::ByteBuffer piece = response->TakeBody())
    body.append(piece->begin(), piece->end());
  // The answer comes on the I/O looper; the upload's state and the
  // listeners live on the main one.
  // A cancel waits for this call, so the number read here is that of the
  // request answering.
  const uint64_t seq = record_seq_.load();
  std::weak_ptr<UploadLogBizServiceImpl> weak = weak_from_this();
  base::threading::LooperThread::MainLooper()->PostTask(
      FROM_HERE, [weak, seq, code, body = std::move(body)] {
        if (auto self = weak.lock())
          self->OnRecordLogAnswer(seq, code, body);
      });
}

void UploadLogBizServiceImpl::OnRecordLogAnswer(uint64_t request_seq,
                                                int32_t code,
                                                const std::string& body) {
  CHECK_ON_LOOPER(checker_, "OnRecordLogAnswer");
  if (request_seq != record_seq_.load() || active_upload_log_.status != 3) {
    // The upload was cancelled or replaced while the answer travelled.
    return;
  }
  bool ok = false;
  if (code == 200) {
    KLOG(6) << "UploadLogBizServiceImpl record-log success!!!";
    ok = ParseRecordLogAnswer(body);
  } else {
    KLOG(6) << "UploadLogBizServiceImpl record-log failed!!!";
  }
  KLOG(6) << "UploadLogBizServiceImpl record-log OnComplete, code = " << code
          << ", body = " << body;
  NotifyRecordLogComplete(ok);
}

void UploadLogBizServiceImpl::NotifyRecordLogComplete(bool ok) {
  if (ok)
    active_upload_log_.progress = 100;
  NotifyComplete(ok ? 1 : 0);
}

}  // namespace kevda
