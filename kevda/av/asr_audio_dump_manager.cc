#include "kevda/av/asr_audio_dump_manager.h"

#include <optional>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

// Every line of the manager names it.
#define DUMP_MANAGER_LOG(level)                      \
  KLOG(level) << "[audio dump file manager] this = " \
              << static_cast<const void*>(this) << " "

namespace kevda::av {
namespace {

using base::threading::Looper;
using base::threading::LooperThread;

constexpr char kDumpManagerDirName[] = "audio_dump";

}  // namespace

std::shared_ptr<AsrAudioDumpManager> AsrAudioDumpManager::Create(
    WallClock wall_clock) {
  std::shared_ptr<AsrAudioDumpManager> manager(
      new AsrAudioDumpManager(std::move(wall_clock)));
  // Set up once it is shared: the tasks of the set-up hold it.
  manager->SetupCleanUp();
  return manager;
}

AsrAudioDumpManager::AsrAudioDumpManager(WallClock wall_clock)
    : wall_clock_(std::move(wall_clock)) {}

AsrAudioDumpManager::~AsrAudioDumpManager() {
  info_store_.reset();
  dump_dir_.clear();
  std::lock_guard lock(files_mutex_);
  files_.clear();
}

int64_t AsrAudioDumpManager::Now() const {
  return wall_clock_ ? wall_clock_() : util::time::GetTimestamp();
}

std::shared_ptr<AudioDumpFile> AsrAudioDumpManager::Find(
    const std::string& session_id) {
  {
    std::lock_guard lock(files_mutex_);
    auto it = files_.find(session_id);
    if (it != files_.end())
      return it->second;
  }
  DUMP_MANAGER_LOG(1) << "dump file not exist, session_id: " << session_id;
  return nullptr;
}

// ---- Dumps ------------------------------------------------------------------

void AsrAudioDumpManager::InitDumpFile(const std::string& session_id) {
  {
    std::lock_guard lock(files_mutex_);
    if (files_.count(session_id) != 0) {
      DUMP_MANAGER_LOG(1)
          << "init file context failed! already exist, session_id = "
          << session_id;
      return;
    }
  }
  DUMP_MANAGER_LOG(6) << "init file context, session_id = " << session_id;
  auto file = std::make_shared<AudioDumpFile>();
  if (!file->has_dump_directory()) {
    // Known all the same, so that the session's writes are dropped quietly
    // instead of each one being reported as a session without a dump.
    DUMP_MANAGER_LOG(3) << "no user dir, no dump file, session_id = "
                        << session_id;
  }
  file->SetDeleteFileCallback(
      [weak = weak_from_this()](const std::string& id, int result) {
        if (std::shared_ptr<AsrAudioDumpManager> manager = weak.lock())
          manager->OnDeleteFile(id, result);
      });
  {
    std::lock_guard lock(files_mutex_);
    // Another looper may have entered the id meanwhile: the first one holds.
    if (!files_.emplace(session_id, file).second) {
      DUMP_MANAGER_LOG(1)
          << "init file context failed! already exist, session_id = "
          << session_id;
      return;
    }
  }
  std::shared_ptr<Looper> looper = LooperThread::FileLooper();
  if (!looper) {
    DUMP_MANAGER_LOG(1) << "no file looper, dump not opened, session_id = "
                        << session_id;
    return;
  }
  // The writes the handler posts after this call come after the open.
  looper->PostTask(FROM_HERE,
                   [file, session_id] { file->InitDumpFile(session_id); });
}

void AsrAudioDumpManager::OnDeleteFile(const std::string& session_id,
                                       int result) {
  DUMP_MANAGER_LOG(6) << "delete file callback, session_id = " << session_id
                      << ", result = " << result;
}

void AsrAudioDumpManager::WriteDumpFile(const std::string& session_id,
                                        const char* data,
                                        int32_t length) {
  if (std::shared_ptr<AudioDumpFile> file = Find(session_id))
    file->WriteDumpFile(data, length);
}

void AsrAudioDumpManager::SaveDumpFile(const std::string& session_id) {
  std::shared_ptr<AudioDumpFile> file = Find(session_id);
  if (!file)
    return;
  const std::string path = file->GetFileUri();
  if (!path.empty() && util::file::IsFileExist(path))
    file->SaveDumpFile();
}

void AsrAudioDumpManager::RemoveDumpFile(const std::string& session_id) {
  if (std::shared_ptr<AudioDumpFile> file = Find(session_id))
    file->DeleteFile();
}

std::vector<AudioDumpChunk> AsrAudioDumpManager::GetDumpFileData(
    const std::string& session_id) {
  std::shared_ptr<AudioDumpFile> file = Find(session_id);
  if (!file)
    return {};
  return file->GetDumpFileData();
}

std::string AsrAudioDumpManager::GetFileUri(const std::string& session_id) {
  std::shared_ptr<AudioDumpFile> file = Find(session_id);
  return file ? file->GetFileUri() : std::string();
}

// ---- Clean-up ---------------------------------------------------------------

void AsrAudioDumpManager::SetupCleanUp() {
  if (!GetCurrentUserDirPath()) {
    DUMP_MANAGER_LOG(3) << "current user dir path null.";
    return;
  }
  std::shared_ptr<Looper> main = LooperThread::MainLooper();
  if (main && LooperThread::IsCurrentLooper(main)) {
    SetupCleanUpInMainThread();
    return;
  }
  if (!main) {
    DUMP_MANAGER_LOG(1) << "no main looper, no clean up check";
    return;
  }
  main->PostTask(FROM_HERE, [self = shared_from_this()] {
    self->SetupCleanUpInMainThread();
  });
}

void AsrAudioDumpManager::SetupCleanUpInMainThread() {
  if (!LooperThread::IsCurrentLooper(LooperThread::MainLooper())) {
    DUMP_MANAGER_LOG(1)
        << "dont call SetupCleanUpInMainThread not in main thread!!";
    return;
  }
  InitContext();
  if (!info_store_)
    return;
  const uint64_t last =
      static_cast<uint64_t>(info_store_->GetInt64(kTimestampKey, 0));
  const uint64_t now = static_cast<uint64_t>(Now());
  // A stored time ahead of the clock (the clock was set back) is never due.
  if (last > now || now - last <= static_cast<uint64_t>(clean_up_interval_)) {
    DUMP_MANAGER_LOG(6) << "no need clean up, last_timestamp = "
                        << static_cast<int64_t>(last)
                        << ", current_timestamp = "
                        << static_cast<int64_t>(now);
    return;
  }
  std::shared_ptr<Looper> file = LooperThread::FileLooper();
  if (!file) {
    DUMP_MANAGER_LOG(1) << "no file looper, no clean up pass";
    return;
  }
  file->PostTask(FROM_HERE, [self = shared_from_this()] {
    self->CleanUpFileInFileLooper();
  });
}

void AsrAudioDumpManager::InitContext() {
  CHECK_ON_LOOPER(main_checker_, "InitContext");
  const std::optional<std::string> user_dir = GetCurrentUserDirPath();
  if (!user_dir || user_dir->empty()) {
    DUMP_MANAGER_LOG(3) << ", current user dir path null.";
    return;
  }
  dump_dir_ = util::file::MakeChildDirPath(*user_dir, kDumpManagerDirName);
  util::file::EnsureDirExist(dump_dir_);
  std::shared_ptr<base::zkv::ZKV> store = base::zkv::ZKV::Concurrent(
      util::file::MakeFilePath(dump_dir_, kRecordStoreName),
      base::zkv::ZKVVersionConfig::
          KeepOldVersionAndUseLatestVersionForNewFile());
  if (!store) {
    DUMP_MANAGER_LOG(3) << "open record store failed, dir = " << dump_dir_;
    return;
  }
  info_store_ = std::move(store);
}

void AsrAudioDumpManager::CleanUpFileInFileLooper() {
  if (!LooperThread::IsCurrentLooper(LooperThread::FileLooper())) {
    DUMP_MANAGER_LOG(1)
        << "dont call SetupCleanUpFileForCreateTimeInFileLooper "
           "not in FileLooper!!";
    return;
  }
  if (cleaning_)
    return;
  cleaning_ = true;
  // Cleared on every way out: a pass left marked would block every later
  // pass of this manager.
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clear_on_exit{cleaning_};

  // Stored before the directory is looked at: a pass that finds nothing
  // restarts the interval too.
  if (!info_store_->SetInt64(kTimestampKey, Now()))
    DUMP_MANAGER_LOG(3) << "write clean up timestamp failed";
  if (!util::file::IsDirectory(dump_dir_)) {
    DUMP_MANAGER_LOG(6) << "directory does not exist: " << dump_dir_;
    return;
  }
  DUMP_MANAGER_LOG(6)
      << "begin setup clean up file for create time, expired_seconds_time = "
      << expired_seconds_;
  const uint64_t start = static_cast<uint64_t>(Now());
  util::file::EnumDir(
      dump_dir_, [this, start](const std::string& path, bool is_file, bool&) {
        CHECK_ON_LOOPER(file_checker_, "CleanUpFileInFileLooper");
        if (!is_file || util::file::GetFileExtName(path) != "pcm")
          return;
        util::file::BasicFileInfo info;
        if (util::file::GetFileInformation(path, info) < 0)
          return;
        // Unsigned on purpose: a dump created after the pass's start (the clock
        // was set back since) counts as expired.
        if (start - info.create_time <= static_cast<uint64_t>(expired_seconds_))
          return;
        const int result = util::file::RemoveFile(path);
        DUMP_MANAGER_LOG(6)
            << "remove file, result = " << result << ", path = " << path
            << ", create_time = " << static_cast<int64_t>(info.create_time);
      });
  DUMP_MANAGER_LOG(6)
      << "end setup clean up file for create time, expired_seconds_time = "
      << expired_seconds_;
}

}  // namespace kevda::av

#undef DUMP_MANAGER_LOG
