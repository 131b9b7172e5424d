#include "kevda/services/upload_log/log_controller.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <map>
#include <sstream>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/analytics/analytics_biz_service.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/upload_log/log_compress.h"
#include "kevda/util/log_collector.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

constexpr char kCleanTimeKey[] = "log_dir_last_clean_timestamp";
constexpr uint64_t kCleanInterval = 86400;
constexpr uint64_t kDirSizeLimit = 104857600;
constexpr uint64_t kMaxDuration = 86400;
constexpr size_t kMaxTagLength = 20;
constexpr char kBundleKeyPrefix[] = "/TavelinApp/";

bool ValidTag(const std::string& tag) {
  return !tag.empty() && tag.size() <= kMaxTagLength;
}

// The cleaner must only ever see the real log folder: an empty or relative
// path would let "remove the oldest files first" loose on whatever the
// working directory is.
bool UsableLogDir(const std::string& dir) {
  return !dir.empty() && dir.front() == '/';
}

int ReadField(const std::string& text, size_t pos, size_t len) {
  int value = 0;
  const char* begin = text.data() + pos;
  const char* end = begin + len;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end)
    return 0;
  return value;
}

std::string ZeroPadded(int value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width)
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

void LogEventIfPossible(const std::string& code,
                        const std::map<std::string, std::string>& params) {
  if (AnalyticsBizService* analytics = QueryAnalyticsBizService())
    analytics->LogEvent(1, code, params);
}

}  // namespace

std::atomic<uint64_t>& LogController::FirstCheckDelayMs() {
  static std::atomic<uint64_t> delay{60000};
  return delay;
}

namespace {

std::string CommonLogDir() {
  if (CommonBizService* common = QueryCommonBizService())
    return common->GetLogDir();
  KLOG(1) << "common biz service is null, need check!!!";
  return "";
}

}  // namespace

LogController::LogController() : LogController(CommonLogDir()) {}

LogController::LogController(std::string log_dir)
    : temp_dir_(GetTempDirPath()), log_dir_(std::move(log_dir)) {
  MakeSureZkvDbCreated();
  if (zkv_)
    last_clean_time_ = zkv_->GetUInt64(kCleanTimeKey, 0);
  auto clean = std::make_unique<base::file::DirCleaner::Request>();
  clean->dir = log_dir_;
  clean->max_size = kDirSizeLimit;
  clean->compare = &LogController::CompareCleanEntity;
  dir_cleaner_ = base::file::CreateDirCleaner(std::move(clean), this);
}

LogController::~LogController() {
  zkv_.reset();
  // The compressor's completion and the cleaner's report name this
  // controller: stop them before it goes.
  log_compress_.reset();
  if (dir_cleaner_)
    dir_cleaner_->Stop();
  dir_cleaner_.reset();
  log_collector_.reset();
}

void LogController::Start() {
  std::weak_ptr<LogController> weak = weak_from_this();
  // The compressor's completion comes on the file looper, perhaps while the
  // controller is going: it holds the controller only weakly.
  auto request = std::make_unique<LogCompressRequest>();
  request->log_dir = log_dir_;
  request->file_pattern = GetLogCompressPattern();
  log_compress_ =
      std::make_unique<LogCompressWrapper>(std::move(request), [weak] {
        if (auto self = weak.lock())
          self->OnCompressDone();
      });
  auto file = base::threading::LooperThread::FileLooper();
  if (!file)
    return;
  file->PostTask(
      FROM_HERE,
      [weak] {
        if (auto self = weak.lock())
          self->RunLogDiskSizeIfNeed();
      },
      FirstCheckDelayMs().load());
}

void LogController::RunLogDiskSizeIfNeed() {
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestamp());
  if (!(last_clean_time_ < now && last_clean_time_ + kCleanInterval < now)) {
    KLOG(4) << "log size was not cleaned, last_clean_time: " << last_clean_time_
            << ", current_time" << now;
    return;
  }
  if (!UsableLogDir(log_dir_) || !dir_cleaner_) {
    // Nothing is stored, so the next process tries again.
    KLOG(1) << "no usable log dir, log clean skipped: " << log_dir_;
    return;
  }
  if (!log_compress_)
    return;
  KLOG(6) << "begin log clean if needed";
  last_clean_time_ = now;
  log_compress_->Run();
}

void LogController::OnCompressDone() {
  // On the file looper, where the compressor works.
  if (dir_cleaner_ && !dir_cleaner_->Start()) {
    KLOG(3) << "log dir cleaner not started";
  }
}

void LogController::OnDirCleanComplete(
    base::file::DirCleaner* cleaner,
    std::vector<base::file::DirCleaner::CompareEntity> removed,
    std::vector<base::file::DirCleaner::CompareEntity> failed) {
  bool success = false;
  if (cleaner == dir_cleaner_.get()) {
    success = true;
    KLOG(6) << "Log clean complete, success remove " << removed.size()
            << " files and fail to remove " << failed.size() << " files";
    std::string paths;
    for (const auto& entity : failed)
      paths += entity.path + ",";
    KLOG(6) << "fail to remove:" << paths;
  } else {
    KLOG(4) << "unexpected cleaner";
  }
  LogEventIfPossible("auto_clean_log",
                     {{"MV501", std::to_string(failed.size())},
                      {"MV502", std::to_string(removed.size())},
                      {"MV503", success ? "1" : "0"}});
  MakeSureZkvDbCreated();
  if (zkv_)
    zkv_->SetUInt64(kCleanTimeKey,
                    static_cast<uint64_t>(util::time::GetTimestamp()));
  CleanSpecifiedDir();
}

void LogController::CleanSpecifiedDir() {
  // The folder that was cleaned, with a separator before the name, so that
  // the directory inside it is the one removed.
  const std::string& dir = log_dir_;
  if (!UsableLogDir(dir)) {
    KLOG(1) << "common biz service is null, need check!!!";
    return;
  }
  const std::string target = util::file::MakeFilePath(dir, "filePreviewLog");
  if (util::file::IsDirectory(target))
    util::file::RemoveDir(target);
}

void LogController::MakeSureZkvDbCreated() {
  if (zkv_)
    return;
  if (temp_dir_.empty()) {
    KLOG(3) << "no temp dir, upload_log store not opened";
    return;
  }
  const std::string path = util::file::MakeFilePath(temp_dir_, "upload_log");
  KLOG(6) << path;
  zkv_ = base::zkv::ZKV::Create(
      path, base::zkv::ZKVVersionConfig::ClearIncompatibleVersionData(2));
}

std::string LogController::ParseMtimeFromFileName(
    const base::file::DirCleaner::CompareEntity& entity) {
  const std::string& path = entity.path;
  const size_t log_pos = path.rfind(".log.zip");
  if (log_pos == std::string::npos)
    return "";
  const size_t sep_pos = path.rfind('_');
  if (sep_pos == std::string::npos)
    return "";
  if (sep_pos < log_pos)
    return path.substr(sep_pos + 1, log_pos - sep_pos - 1);
  KLOG(1) << "log_pos > sep_pos :" << log_pos << ":" << sep_pos;
  return "";
}

uint64_t LogController::ConvertMTimeToMs(const std::string& text) {
  if (text.size() < 10) {
    KLOG(1) << "mtime length is wrong: " << text;
    return 0;
  }
  std::tm tm{};
  tm.tm_year = ReadField(text, 0, 4) - 1900;
  tm.tm_mon = ReadField(text, 4, 2) - 1;
  tm.tm_mday = ReadField(text, 6, 2);
  tm.tm_hour = ReadField(text, 8, 2);
  if (text.size() >= 14) {
    tm.tm_min = ReadField(text, 10, 2);
    tm.tm_sec = ReadField(text, 12, 2);
  }
  tm.tm_isdst = 0;
  const std::time_t seconds = std::mktime(&tm);
  if (seconds <= 0)
    return 0;
  return static_cast<uint64_t>(seconds) * 1000;
}

bool LogController::CompareCleanEntity(
    const base::file::DirCleaner::CompareEntity& a,
    const base::file::DirCleaner::CompareEntity& b) {
  base::file::DirCleaner::CompareEntity x = a;
  base::file::DirCleaner::CompareEntity y = b;
  const std::string ta = ParseMtimeFromFileName(a);
  const std::string tb = ParseMtimeFromFileName(b);
  if (!ta.empty()) {
    if (uint64_t t = ConvertMTimeToMs(ta))
      x.mtime_ms = t;
  }
  if (!tb.empty()) {
    if (uint64_t t = ConvertMTimeToMs(tb))
      y.mtime_ms = t;
  }
  if (x.mtime_ms != y.mtime_ms)
    return x.mtime_ms < y.mtime_ms;
  if (x.size != y.size)
    return x.size < y.size;
  return x.path < y.path;
}

bool LogController::EnableLogUpload(bool user_initiated) {
  if (user_initiated)
    return true;
  KLOG(6) << "not allowed auto upload log";
  return false;
}

std::string LogController::GetAppUid() {
  AccountService* account = QueryAccountService();
  if (!account)
    return "";
  std::optional<AccountInfo> info = account->GetAccountInfo();
  return info ? info->user_id() : "";
}

std::string LogController::MakeCollectFileName(const std::string& tag,
                                               const std::string& uid,
                                               uint64_t begin_time,
                                               uint64_t end_time) {
  const util::time::TimeStruct today =
      util::time::MakeBeijingTime(util::time::GetTimestamp());
  std::string name = ZeroPadded(today.year, 4) + ZeroPadded(today.month, 2) +
                     ZeroPadded(today.day, 2);
  name += "_" + uid;
  name += "_" + util::deviceinfo::GetOSName();
  name += "_" + tag;
  name += "_" + base::log::FormatLogFileName(util::time::MakeBeijingTime(
                    static_cast<int64_t>(begin_time)));
  name += "_" + base::log::FormatLogFileName(util::time::MakeBeijingTime(
                    static_cast<int64_t>(end_time)));
  if (CommonBizService* common = QueryCommonBizService())
    name += "_" + common->GetDataString("dkey_app_full_version");
  return name + util::crypto::RandomBytes(2);
}

base::threading::Future<int> LogController::CollectRecentlyLog(
    uint64_t begin_time,
    uint64_t end_time,
    const std::string& tag,
    const std::string& zip_path,
    bool remove_zip_when_done,
    const std::string& app_uid,
    ILogUploadDelegate* delegate,
    bool user_initiated) {
  if (begin_time == 0 || end_time == 0 || begin_time >= end_time) {
    KLOG(1) << "time is invalid."
            << "begin_time :" << begin_time << "end_time :" << end_time;
    return base::future::MakeReadyFuture(-1);
  }
  if (!ValidTag(tag)) {
    KLOG(1) << "invalid tag " << tag;
    return base::future::MakeReadyFuture(-1);
  }
  if (!EnableLogUpload(user_initiated))
    return base::future::MakeReadyFuture(0);
  const std::string uid = app_uid.empty() ? GetAppUid() : app_uid;
  const std::string name = MakeCollectFileName(tag, uid, begin_time, end_time);
  std::weak_ptr<LogController> weak = weak_from_this();
  LogCollector::ProgressCallback progress =
      [weak, delegate](int task_id, LogCollector::ProgressType type,
                       int64_t total, int64_t done) {
        if (weak.lock() && delegate)
          delegate->OnLogUploadProgress(
              task_id, ConvertToServiceProgressType(type), total, done);
      };
  LogCollector::CompleteCallback completion =
      [weak, uid, delegate, begin_time, end_time](int task_id,
                                                  const std::string& object_key,
                                                  LogCollector::Result result) {
        auto self = weak.lock();
        if (!self || !delegate)
          return;
        LogUploadResult record;
        record.app_uid = uid;
        record.object_key = object_key;
        record.result = result;
        record.end_time = end_time;
        record.begin_time = begin_time;
        record.product_type = self->product_type_;
        delegate->OnLogUploadComplete(task_id, record);
      };
  return CollectLogWithCallback(name, zip_path, remove_zip_when_done,
                                begin_time, end_time, std::move(completion),
                                std::move(progress));
}

base::threading::Future<int> LogController::CollectRecentlyLog(
    uint64_t duration,
    const std::string& tag,
    const std::string& zip_path,
    bool remove_zip_when_done,
    ILogUploadDelegate* delegate,
    bool user_initiated) {
  if (duration == 0 || duration > kMaxDuration) {
    KLOG(1) << "duration is invalid. " << duration;
    return base::future::MakeReadyFuture(-1);
  }
  if (!ValidTag(tag)) {
    KLOG(1) << "invalid tag " << tag;
    return base::future::MakeReadyFuture(-1);
  }
  const uint64_t now = static_cast<uint64_t>(util::time::GetServerTimestamp(1));
  if (duration < now)
    return CollectRecentlyLog(now - duration, now, tag, zip_path,
                              remove_zip_when_done, "", delegate,
                              user_initiated);
  KLOG(1) << "end time [" << now << "] is <= duration [" << duration << "]";
  return base::future::MakeReadyFuture(-1);
}

void LogController::CancelCollectLog(int task_id) {
  if (log_collector_)
    log_collector_->Cancel(task_id);
}

base::threading::Future<int> LogController::CollectLogWithCallback(
    const std::string& name,
    const std::string& zip_path,
    bool remove,
    uint64_t begin_time,
    uint64_t end_time,
    LogCollector::CompleteCallback completion,
    LogCollector::ProgressCallback progress) {
  LogCollector::CompleteCallback wrapped = [completion = std::move(completion)](
                                               int task_id,
                                               const std::string& object_key,
                                               LogCollector::Result result) {
    ReportLogCollect(object_key, result);
    if (completion)
      completion(task_id, object_key, result);
  };
  return Execute(name, zip_path, remove, begin_time, end_time,
                 std::move(wrapped), std::move(progress));
}

base::threading::Future<int> LogController::Execute(
    const std::string& name,
    const std::string& zip_path,
    bool remove,
    uint64_t begin_time,
    uint64_t end_time,
    LogCollector::CompleteCallback completion,
    LogCollector::ProgressCallback progress) {
  base::threading::Promise<int> promise;
  base::threading::Future<int> future = promise.GetFuture();
  std::weak_ptr<LogController> weak = weak_from_this();
  utils::log_collection::CollectLogFile(
      task_scope_, begin_time, end_time,
      [weak, name, zip_path, remove, completion, progress,
       promise](std::vector<std::string>& files) {
        auto self = weak.lock();
        if (!self) {
          KLOG(3) << "log_controller has been destructed";
          return;
        }
        auto request =
            self->MakeCollectRequest(name, std::move(files), zip_path, remove);
        if (!self->log_collector_)
          self->log_collector_ = std::make_unique<LogCollectorWrapper>(
              base::threading::LooperThread::FileLooper());
        const int task_id = self->log_collector_->Execute(std::move(request),
                                                          completion, progress);
        promise.SetValue(task_id);
      });
  return future;
}

std::unique_ptr<LogCollector::Request> LogController::MakeCollectRequest(
    const std::string& name,
    std::vector<std::string> files,
    const std::string& zip_path,
    bool remove) {
  auto request = std::make_unique<LogCollector::Request>();
  request->app_id = GetAppId();
  request->app_uid = GetAppUid();
  request->local_path =
      zip_path.empty()
          ? util::file::MakeFilePath(base::log::GetLogDir(), name + ".tmp")
          : zip_path;
  request->object_key = kBundleKeyPrefix + name + ".zip";
  request->file_paths = std::move(files);
  request->remove_local_file = remove;
  return request;
}

void LogController::ReportLogCollect(const std::string& object_key,
                                     int result) {
  LogEventIfPossible("toolkit_log_collect",
                     {{"MV501", std::to_string(result)}});
  KLOG(6) << object_key << " collect complete with result(" << result << ")";
}

int LogController::ConvertToServiceProgressType(int type) {
  switch (type) {
    case LogCollector::kProgressZip:
      return 1;
    case LogCollector::kProgressUpload:
      return 2;
    default:
      KLOG(1) << "un handle progresstype:" << type;
      return 0;
  }
}

}  // namespace kevda
