// Collect tasks: each zips a list of log files into one bundle and uploads it
// with the log web service's credentials. At most two run at once; the others
// wait in the order given. Every operation runs on the main looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kevda/kelvo/kelvo_uploader_interface.h"

namespace base::file {
class FileZipper;
}  // namespace base::file
namespace base::threading {
class Looper;
}  // namespace base::threading

namespace kevda {

class LogCollector {
 public:
  enum Result : int32_t {
    kResultSuccess = 0,
    kResultAborted = 1,
    kResultReadFileFailed = 2,
    kResultAuthMissing = 3,
    kResultHttpFailed = 4,
    kResultInvalidAnswer = 5,
    kResultZipFailed = 6,
  };
  enum ProgressType : int32_t {
    kProgressZip = 0,
    kProgressUpload = 1,
  };
  using CompleteCallback = std::function<
      void(int task_id, const std::string& object_key, Result result)>;
  using ProgressCallback = std::function<
      void(int task_id, ProgressType type, int64_t total, int64_t done)>;

  struct Request {
    std::string app_id;
    std::string app_uid;
    std::string crop_id;
    std::string user_type;
    std::string local_path;
    std::string object_key;
    std::vector<std::string> file_paths;
    bool remove_local_file = true;
  };

  virtual ~LogCollector() = default;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // No callback of the task follows.
  virtual void Cancel(int task_id) = 0;
  // The task id (2 for the first task), -1 when the collector cannot take it.
  virtual int Execute(std::unique_ptr<Request> request,
                      CompleteCallback completion,
                      ProgressCallback progress) = 0;
};

// The collector's result for an uploader result.
LogCollector::Result MapUploaderResult(int32_t uploader_result);

class LogCollectorTask;

class ILogCollectorDelegate {
 public:
  virtual ~ILogCollectorDelegate() = default;
  virtual void OnTaskProgress(LogCollectorTask* task,
                              LogCollector::ProgressType type,
                              int64_t total,
                              int64_t done) = 0;
  virtual void OnTaskComplete(LogCollectorTask* task,
                              const std::string& object_key,
                              LogCollector::Result result) = 0;
};

class LogCollectorImpl : public std::enable_shared_from_this<LogCollectorImpl>,
                         public ILogCollectorDelegate {
 public:
  LogCollectorImpl() = default;
  ~LogCollectorImpl() override;

  void Pause();
  void Resume();
  void Cancel(int task_id);
  int Execute(std::unique_ptr<LogCollector::Request> request,
              LogCollector::CompleteCallback completion,
              LogCollector::ProgressCallback progress);
  void SetDestroyed() { destroyed_ = true; }

  void OnTaskProgress(LogCollectorTask* task,
                      LogCollector::ProgressType type,
                      int64_t total,
                      int64_t done) override;
  void OnTaskComplete(LogCollectorTask* task,
                      const std::string& object_key,
                      LogCollector::Result result) override;

 private:
  struct TaskEntry {
    int id = 0;
    std::shared_ptr<LogCollectorTask> task;
    LogCollector::CompleteCallback completion;
    LogCollector::ProgressCallback progress;
  };
  void ScheduleTasks();

  bool destroyed_ = false;
  bool paused_ = false;
  std::vector<TaskEntry> running_;
  std::vector<TaskEntry> waiting_;
  int last_task_id_ = 1;
};

class LogCollectorTask : public std::enable_shared_from_this<LogCollectorTask> {
 public:
  LogCollectorTask(std::unique_ptr<LogCollector::Request> request,
                   std::weak_ptr<LogCollectorImpl> delegate);
  virtual ~LogCollectorTask();

  void DoZip(const std::string& zip_path,
             const std::vector<std::string>& files);
  void DoUpload(const std::string& local_path);
  void HandleComplete(int result);
  void NotifyProgress(LogCollector::ProgressType type,
                      int64_t total,
                      int64_t done);
  void OnUploadProgress(kelvo::KelvoUploader* uploader,
                        int64_t total,
                        int64_t done);
  void Cancel();

  const LogCollector::Request& request() const { return *request_; }

 private:
  void OnZipped(int result, const std::string& zip_path);

  int32_t result_ = 0;
  std::unique_ptr<LogCollector::Request> request_;
  std::weak_ptr<LogCollectorImpl> delegate_;
  std::unique_ptr<base::file::FileZipper> zipper_;
  std::unique_ptr<kelvo::KelvoUploader> uploader_;
};

class LogCollectorWrapper : public LogCollector {
 public:
  explicit LogCollectorWrapper(std::shared_ptr<base::threading::Looper> looper);
  ~LogCollectorWrapper() override;

  void Pause() override;
  void Resume() override;
  void Cancel(int task_id) override;
  int Execute(std::unique_ptr<Request> request,
              CompleteCallback completion,
              ProgressCallback progress) override;

 private:
  std::shared_ptr<LogCollectorImpl> Impl();

  std::shared_ptr<LogCollectorImpl> impl_;
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

}  // namespace kevda
