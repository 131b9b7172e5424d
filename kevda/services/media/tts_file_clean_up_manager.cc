#include "kevda/services/media/tts_file_clean_up_manager.h"

#include <optional>
#include <utility>

#include "base/json/json_value.h"
#include "base/location.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

// Every line but the removal one names the manager; they all carry the
// manager's own source name, whatever file the line is built in.
#define TTS_CLEAN_UP_RAW_LOG(level) \
  KLOG_WITH(level, "tts_file_clean_up_manager", ::base::log::PrintLog)
#define TTS_CLEAN_UP_LOG(level)                                          \
  TTS_CLEAN_UP_RAW_LOG(level)                                            \
      << "[tts file clean up] this = " << static_cast<const void*>(this) \
      << ", "

namespace kevda {

namespace {

base::ScopeSingletonContext g_tts_file_clean_up_cell;

void ReleaseTTSFileCleanUpManager(void* cell) {
  auto& context = *static_cast<base::ScopeSingletonContext*>(cell);
  ScopeCellLock lock(context);
  delete static_cast<TTSFileCleanUpManager*>(
      std::exchange(context.instance, nullptr));
}

// One limit from the configuration object: an integer from 0 to `high`. A
// negative one would wrap to a huge unsigned value and, like one beyond
// `high`, silently switch the clean-up off (no file old enough, or no pass
// ever due).
void TakeCleanUpLimit(const base::json::JsonValue& object,
                      const char* key,
                      uint64_t high,
                      uint64_t& limit) {
  if (!object.Contain(key))
    return;
  const base::json::JsonValue& value = object[key];
  if (!value.IsInteger())
    return;
  const int64_t seconds = value.AsInteger();
  if (seconds < 0 || static_cast<uint64_t>(seconds) > high)
    return;
  limit = static_cast<uint64_t>(seconds);
}

}  // namespace

std::optional<TTSFileCleanUpLimits> ReadTTSFileCleanUpLimits(
    const std::string& text) {
  base::json::JsonValue value;
  if (value.ParseFromJson(text.data(), text.size()) != 0)
    return std::nullopt;
  TTSFileCleanUpLimits limits;
  TakeCleanUpLimit(value, "expired_time",
                   TTSFileCleanUpManager::kMaxExpiredSeconds,
                   limits.expired_seconds);
  TakeCleanUpLimit(value, "interval_time",
                   TTSFileCleanUpManager::kMaxIntervalSeconds,
                   limits.interval_seconds);
  return limits;
}

TTSFileCleanUpManager* TTSFileCleanUpManager::GetInstance() {
  return ScopeSingletonOf<TTSFileCleanUpManager>(
      g_tts_file_clean_up_cell, &ReleaseTTSFileCleanUpManager,
      [] { return new TTSFileCleanUpManager(); });
}

TTSFileCleanUpManager::TTSFileCleanUpManager(WallClock wall_clock)
    : wall_clock_(std::move(wall_clock)) {
  TTS_CLEAN_UP_LOG(6) << "alloc";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kConfigKey, this);
}

TTSFileCleanUpManager::~TTSFileCleanUpManager() {
  TTS_CLEAN_UP_LOG(6) << "dealloc";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kConfigKey, this);
}

uint64_t TTSFileCleanUpManager::Now() const {
  return static_cast<uint64_t>(wall_clock_ ? wall_clock_()
                                           : util::time::GetTimestamp());
}

void TTSFileCleanUpManager::SetupCleanUp() {
  if (!GetCurrentUserDirPath()) {
    TTS_CLEAN_UP_LOG(4) << ", current user dir path null.";
    return;
  }
  using base::threading::LooperThread;
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  if (main && LooperThread::IsCurrentLooper(main)) {
    SetupCleanUpInMainThread();
    return;
  }
  if (!main) {
    TTS_CLEAN_UP_LOG(1) << "no main looper, no clean up check";
    return;
  }
  main->PostTask(FROM_HERE, [this] { SetupCleanUpInMainThread(); });
}

void TTSFileCleanUpManager::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(main_checker_, "OnConfigChanged");
  if (key == kConfigKey)
    UpdateFileCleanUpInfoFromConfig();
}

void TTSFileCleanUpManager::SetupCleanUpInMainThread() {
  using base::threading::LooperThread;
  if (!LooperThread::IsCurrentLooper(LooperThread::MainLooper())) {
    TTS_CLEAN_UP_LOG(1)
        << "dont call SetupCleanUpInMainThread not in main thread!!";
    return;
  }
  if (!InitContext())
    return;
  const uint64_t last = record_store_->GetUInt64(kTimestampKey, 0);
  const uint64_t now = Now();
  // A stored time ahead of the clock (the clock was set back) is never due:
  // the unsigned difference would wrap and make every check due.
  if (last > now || now - last <= interval_time_.load())
    return;
  std::shared_ptr<base::threading::Looper> file = LooperThread::FileLooper();
  if (!file) {
    TTS_CLEAN_UP_LOG(1) << "no file looper, no clean up pass";
    return;
  }
  file->PostTask(FROM_HERE,
                 [this, context = PassContext{dir_path_, record_store_}] {
                   SetupCleanUpFileForCreateTimeInFileLooper(context);
                 });
}

bool TTSFileCleanUpManager::InitContext() {
  CHECK_ON_LOOPER(main_checker_, "InitContext");
  // One look at the user directory for both the cache directory and the
  // store, so that a sign-out in between cannot pair one user's cache with
  // another's store.
  const std::optional<std::string> user_dir = GetCurrentUserDirPath();
  if (!user_dir || user_dir->empty()) {
    TTS_CLEAN_UP_LOG(1) << "get current user dir path failed";
    return false;
  }
  const std::string tts_dir = util::file::MakeChildDirPath(*user_dir, "tts");
  util::file::EnsureDirExist(tts_dir);
  // The cache directory as the cache files name it; made when missing, as
  // the cache does at every use.
  const std::string cache_dir = util::file::MakeChildDirPath(tts_dir, "audio");
  util::file::EnsureDirExist(cache_dir);
  if (cache_dir == dir_path_ && record_store_)
    return true;

  std::shared_ptr<base::zkv::ZKV> store = base::zkv::ZKV::Concurrent(
      util::file::MakeFilePath(tts_dir, kRecordStoreName),
      base::zkv::ZKVVersionConfig::
          KeepOldVersionAndUseLatestVersionForNewFile());
  if (!store) {
    // The context stays unset, so the next check tries again.
    TTS_CLEAN_UP_LOG(1) << "open record store failed, path = " << tts_dir
                        << kRecordStoreName;
    dir_path_.clear();
    record_store_.reset();
    return false;
  }
  dir_path_ = cache_dir;
  record_store_ = std::move(store);
  UpdateFileCleanUpInfoFromConfig();
  return true;
}

void TTSFileCleanUpManager::UpdateFileCleanUpInfoFromConfig() {
  expired_time_.store(kDefaultExpiredSeconds);
  interval_time_.store(kDefaultIntervalSeconds);
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config) {
    TTS_CLEAN_UP_LOG(1) << "update file clean up info from config failed! "
                           "config service nullptr!!!";
    return;
  }
  const std::string text = config->GetString(kConfigKey, "");
  TTS_CLEAN_UP_LOG(6) << "update file clean up info, config info = " << text;
  if (text.empty())
    return;
  const std::optional<TTSFileCleanUpLimits> limits =
      ReadTTSFileCleanUpLimits(text);
  if (!limits) {
    TTS_CLEAN_UP_LOG(1) << "json parse failed!";
    return;
  }
  expired_time_.store(limits->expired_seconds);
  interval_time_.store(limits->interval_seconds);
}

void TTSFileCleanUpManager::SetupCleanUpFileForCreateTimeInFileLooper(
    const PassContext& context) {
  using base::threading::LooperThread;
  if (!LooperThread::IsCurrentLooper(LooperThread::FileLooper())) {
    TTS_CLEAN_UP_LOG(1)
        << "dont call SetupCleanUpFileForCreateTimeInFileLooper "
           "not in FileLooper!!";
    return;
  }
  if (cleaning_)
    return;
  cleaning_ = true;
  // Cleared on every way out: a pass left marked would block every later
  // pass of the process.
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear_on_exit{cleaning_};

  // Written before the directory is looked at: a pass that finds nothing to
  // remove restarts the interval too.
  if (!context.record_store->SetUInt64(kTimestampKey, Now()))
    TTS_CLEAN_UP_LOG(3) << "write clean up timestamp failed";
  if (!util::file::IsDirectory(context.dir_path)) {
    TTS_CLEAN_UP_LOG(6) << "directory does not exist: " << context.dir_path;
    return;
  }
  TTS_CLEAN_UP_LOG(6)
      << "begin setup clean up file for create time, expired_seconds_time = "
      << expired_time_.load();
  const uint64_t start = Now();
  util::file::EnumDir(context.dir_path, [this, start](const std::string& path,
                                                      bool is_file, bool&) {
    CleanUpEntry(path, is_file, start);
  });
  TTS_CLEAN_UP_LOG(6)
      << "end setup clean up file for create time, expired_seconds_time = "
      << expired_time_.load();
}

void TTSFileCleanUpManager::CleanUpEntry(const std::string& path,
                                         bool is_file,
                                         uint64_t start) {
  CHECK_ON_LOOPER(file_checker_, "CleanUpEntry");
  if (!is_file)
    return;
  const std::string ext = util::file::GetFileExtName(path);
  if (ext != "wav" && ext != "aac")
    return;
  util::file::BasicFileInfo info;
  if (util::file::GetFileInformation(path, info) < 0)
    return;
  // Unsigned on purpose: a file created after the pass's start (the clock
  // was set back since) counts as very old and goes, rather than staying
  // until the clock catches up with it.
  if (start - info.create_time <= expired_time_.load())
    return;
  const int result = util::file::RemoveFile(path);
  TTS_CLEAN_UP_RAW_LOG(6) << "[tts file clean up] remove file, result = "
                          << result << ", path = " << path
                          << ", create_time = " << info.create_time;
}

}  // namespace kevda

#undef TTS_CLEAN_UP_LOG
#undef TTS_CLEAN_UP_RAW_LOG
