// Looks after the log folder and turns a request for the logs of a span into
// a collect task. Once per process, a while after it is made, it compresses
// old logs and cleans the folder to 100 MiB (at most once a day, across
// restarts); CollectRecentlyLog names the bundle, has the span's files
// gathered and queues the task, reporting to the caller's delegate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/async_task_scope.h"
#include "base/file/dir_cleaner.h"
#include "base/threading/future.h"
#include "kevda/services/upload_log/log_collector.h"
#include "kevda/services/upload_log/log_upload_delegate.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

class LogCompress;

class LogController : public std::enable_shared_from_this<LogController>,
                      public base::file::DirCleaner::Delegate {
 public:
  // Made with std::make_shared only, on the main looper. The log folder is
  // the common business service's.
  LogController();
  // The same over `log_dir` (tests, and callers that know the folder).
  explicit LogController(std::string log_dir);
  ~LogController() override;

  // Schedules the daily check; called once, right after construction.
  void Start();

  base::threading::Future<int> CollectRecentlyLog(uint64_t begin_time,
                                                  uint64_t end_time,
                                                  const std::string& tag,
                                                  const std::string& zip_path,
                                                  bool remove_zip_when_done,
                                                  const std::string& app_uid,
                                                  ILogUploadDelegate* delegate,
                                                  bool user_initiated);
  base::threading::Future<int> CollectRecentlyLog(uint64_t duration,
                                                  const std::string& tag,
                                                  const std::string& zip_path,
                                                  bool remove_zip_when_done,
                                                  ILogUploadDelegate* delegate,
                                                  bool user_initiated);
  void CancelCollectLog(int task_id);

  void OnDirCleanComplete(
      base::file::DirCleaner* cleaner,
      std::vector<base::file::DirCleaner::CompareEntity> removed,
      std::vector<base::file::DirCleaner::CompareEntity> failed) override;

  // The date text of an archived log's name ("<module>_<date>.log.zip"),
  // empty for any other name.
  static std::string ParseMtimeFromFileName(
      const base::file::DirCleaner::CompareEntity& entity);
  // YYYYMMDDHH[MMSS] read as local time, in milliseconds; 0 when too short.
  static uint64_t ConvertMTimeToMs(const std::string& text);
  static bool CompareCleanEntity(
      const base::file::DirCleaner::CompareEntity& a,
      const base::file::DirCleaner::CompareEntity& b);
  // date_uid_os_tag_begin_end[_version] and two random characters.
  static std::string MakeCollectFileName(const std::string& tag,
                                         const std::string& uid,
                                         uint64_t begin_time,
                                         uint64_t end_time);

 private:
  friend class LogControllerTestPeer;
  // The delay of the daily check: 60 s.
  static std::atomic<uint64_t>& FirstCheckDelayMs();

  void RunLogDiskSizeIfNeed();
  void OnCompressDone();
  void MakeSureZkvDbCreated();
  void CleanSpecifiedDir();
  bool EnableLogUpload(bool user_initiated);
  base::threading::Future<int> CollectLogWithCallback(
      const std::string& name,
      const std::string& zip_path,
      bool remove,
      uint64_t begin_time,
      uint64_t end_time,
      LogCollector::CompleteCallback completion,
      LogCollector::ProgressCallback progress);
  base::threading::Future<int> Execute(
      const std::string& name,
      const std::string& zip_path,
      bool remove,
      uint64_t begin_time,
      uint64_t end_time,
      LogCollector::CompleteCallback completion,
      LogCollector::ProgressCallback progress);
  std::unique_ptr<LogCollector::Request> MakeCollectRequest(
      const std::string& name,
      std::vector<std::string> files,
      const std::string& zip_path,
      bool remove);
  static void ReportLogCollect(const std::string& object_key, int result);
  static int ConvertToServiceProgressType(int type);
  static std::string GetAppId() { return ""; }
  static std::string GetAppUid();

  uint64_t last_clean_time_ = 0;
  std::unique_ptr<LogCollector> log_collector_;
  std::unique_ptr<LogCompress> log_compress_;
  std::unique_ptr<base::file::DirCleaner> dir_cleaner_;
  int32_t product_type_ = kProductTypeDefault;
  base::AsyncTaskScope task_scope_;
  std::string temp_dir_;
  std::string log_dir_;
  std::unique_ptr<base::zkv::ZKV> zkv_;
};

}  // namespace kevda
