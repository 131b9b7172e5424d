// The log upload service and the log-service facade through which it reaches
// the log controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/net/http_client.h"
#include "base/threading/future.h"
#include "base/threading/looper_checker.h"
#include "kevda/services/upload_log/log_upload_delegate.h"
#include "kevda/services/upload_log/upload_log_biz_service.h"

namespace kevda {

class LogController;

void RegisterUploadLogBizServices();

// Whether a record-log answer body says the record was taken: a JSON object
// whose "data" is an object with "result" true.
bool ParseRecordLogAnswer(const std::string& body);

class ILogService {
 public:
  virtual ~ILogService() = default;
  virtual base::threading::Future<int> CollectRecentlyLog(
      uint64_t begin_time,
      uint64_t end_time,
      const std::string& tag,
      const std::string& zip_path,
      bool remove_zip_when_done,
      const std::string& app_uid,
      ILogUploadDelegate* delegate,
      bool user_initiated) = 0;
  virtual base::threading::Future<int> CollectRecentlyLog(
      uint64_t duration,
      const std::string& tag,
      const std::string& zip_path,
      bool remove_zip_when_done,
      ILogUploadDelegate* delegate,
      bool user_initiated) = 0;
  virtual void CancelCollectLog(int task_id) = 0;
};

class LogServiceImpl : public ILogService,
                       public std::enable_shared_from_this<LogServiceImpl> {
 public:
  LogServiceImpl();
  ~LogServiceImpl() override;

  base::threading::Future<int> CollectRecentlyLog(uint64_t begin_time,
                                                  uint64_t end_time,
                                                  const std::string& tag,
                                                  const std::string& zip_path,
                                                  bool remove_zip_when_done,
                                                  const std::string& app_uid,
                                                  ILogUploadDelegate* delegate,
                                                  bool user_initiated) override;
  base::threading::Future<int> CollectRecentlyLog(uint64_t duration,
                                                  const std::string& tag,
                                                  const std::string& zip_path,
                                                  bool remove_zip_when_done,
                                                  ILogUploadDelegate* delegate,
                                                  bool user_initiated) override;
  void CancelCollectLog(int task_id) override;

 private:
  std::shared_ptr<LogController> log_controller_;
};

// Uploads a bundle of the logs a user chose to send, then records it with
// the server.
//
// Main looper only: the log-upload model calls it there, and the log
// collection's progress and end come there; the entry points check it. The
// record request's answer comes on the I/O looper (OnComplete) and is handed
// to the main looper; InitLogCollectFiles runs once and serves any thread.
class UploadLogBizServiceImpl
    : public UploadLogBizService,
      public ILogUploadDelegate,
      public std::enable_shared_from_this<UploadLogBizServiceImpl>,
      public base::net::HttpClient::Delegate {
 public:
  UploadLogBizServiceImpl();
  ~UploadLogBizServiceImpl() override;

  void OnInit() override {}
  void OnUnInit() override {}

  void ActiveUploadLog(const UploadLogParams& params,
                       const std::string& log_code) override;
  bool CancelUploadWithLogCode(const std::string& log_code) override;
  bool InitLogCollectFiles() override;
  void AddListener(UploadLogBizListener* listener) override;
  void RemoveListener(UploadLogBizListener* listener) override;

  void OnLogUploadProgress(int task_id,
                           int type,
                           int64_t total,
                           int64_t done) override;
  void OnLogUploadComplete(int task_id, const LogUploadResult& result) override;

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

  // The query of the record-log request: key=value in key order, "&"
  // between, entries with an empty key or value left out.
  static std::string MapToQueryString(
      const std::map<std::string, std::string>& params);
  // SHA-256 (hex) of the query text followed by `secret`.
  static std::string MakeSignature(
      const std::map<std::string, std::string>& params,
      const std::string& secret);
  // "%d-%d-%d %d:%d:%d" of `seconds` at zone offset 0.
  static std::string FormatRecordTime(uint64_t seconds);
  // The record-log query members; the signed-in user is read at each call.
  static std::map<std::string, std::string> BuildQueryParams(
      bool with_nonce,
      bool with_timestamp);

 private:
  friend class UploadLogBizServiceTestPeer;
  // The signing secret of the record request, the build's; guarded by
  // SecretMutex.
  static std::mutex& SecretMutex();
  static std::string& RecordSecret();
  static std::string CurrentRecordSecret();

  void CancelActiveUpload();
  // The current upload's task id, from the log controller.
  void OnTaskIdArrived(int task_id);
  void UploadLogInfoToCGI();
  void OnRecordLogAnswer(uint64_t request_seq,
                         int32_t code,
                         const std::string& body);
  void NotifyRecordLogComplete(bool ok);
  void NotifyComplete(int status);

  UploadLogParams active_upload_log_;
  std::shared_ptr<ILogService> log_service_;
  std::string veskor_log_code_;
  std::set<UploadLogBizListener*> listeners_;
  std::shared_ptr<base::net::HttpClient> http_client_;
  // Counts record-log requests and cancels (written on the main looper):
  // an answer of any but the latest request is dropped.
  std::atomic<uint64_t> record_seq_{0};
  // Bumped by every ActiveUploadLog, so that the task id of a replaced
  // upload arriving late does not become the current one.
  uint64_t upload_generation_ = 0;
  // From ActiveUploadLog until its task id arrives. A task can end before
  // that (a bundle with nothing to zip fails at once on the file looper,
  // and its end may reach the main looper first): its result waits here for
  // the id instead of being taken for a stranger's and lost.
  bool awaiting_task_id_ = false;
  std::vector<std::pair<int, LogUploadResult>> early_completions_;
  const base::threading::LooperChecker checker_{"UploadLogBizService"};
};

}  // namespace kevda
