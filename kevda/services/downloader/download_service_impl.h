// The download service's queues: running, waiting (first in first out) and
// the retry map, with one timer armed for the earliest retry.
//
// Main looper: its callers (the update's download steps) are there, so its
// handler and timer are made there and its messages come there; every entry
// point checks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/downloader/download_service.h"

namespace base::threading {
class Message;
class MessageHandler;
class Timer;
}  // namespace base::threading

namespace kevda {

class DownloadRequestImpl;
struct DownloadFinishedMessage;

class DownloadServiceImpl
    : public std::enable_shared_from_this<DownloadServiceImpl>,
      public DownloadService {
 public:
  // A retry waits this many milliseconds times its number.
  static constexpr int64_t kRetryStepMs = 5000;

  DownloadServiceImpl();
  ~DownloadServiceImpl() override;

  // Service.
  void OnInit() override;
  void OnUnInit() override;

  // DownloadService.
  void SetMaxConcurrentCount(int32_t count) override;
  std::unique_ptr<DownloadRequest> CreateRequest() override;
  bool Download(DownloadRequest* request,
                DownloadResponseDelegate* delegate) override;
  bool Prioritize(DownloadRequest* request) override;
  bool Cancel(DownloadRequest* request, bool flag) override;
  void CancelAll() override;

 private:
  friend class DownloadServiceTestPeer;
  using Clock = std::chrono::steady_clock;
  using RetryMap = std::multimap<Clock::time_point, DownloadRequest*>;

  std::shared_ptr<base::threading::MessageHandler> GetHandler();
  void DispatchMsg(const base::threading::Message& message);
  void HandleStartedDownload(DownloadRequest* request, uint64_t attempt);
  void HandleDownloadProgress(DownloadRequest* request,
                              uint64_t attempt,
                              int64_t downloaded,
                              int64_t total);
  void HandleDownloadFinish(const DownloadFinishedMessage& finished);
  void HandleBadConnectionHint(DownloadRequest* request,
                               uint64_t attempt,
                               const char* first,
                               const char* second,
                               int32_t code);
  void ScheduleNext();
  void AddToRetryMap(DownloadRequestImpl* request);
  bool RemoveFromRertyMap(RetryMap::iterator entry);
  void SetRetryTimer();
  void Report(DownloadRequestImpl* request,
              const DownloadFinishedMessage& finished);

  // The request when it runs the attempt `attempt`; null otherwise (it
  // finished, was cancelled or was started again meanwhile).
  DownloadRequestImpl* RunningAttempt(DownloadRequest* request,
                                      uint64_t attempt);
  bool IsRunning(const DownloadRequest* request) const;
  bool IsWaiting(const DownloadRequest* request) const;
  RetryMap::iterator FindRetry(const DownloadRequest* request);

  const base::threading::LooperChecker checker_{"DownloadService"};
  int32_t max_concurrent_count_ = 3;
  std::vector<DownloadRequest*> running_queue_;
  std::vector<DownloadRequest*> waiting_queue_;
  RetryMap retry_map_;
  std::shared_ptr<base::threading::Timer> retry_timer_;
  std::shared_ptr<base::threading::MessageHandler> handler_;
  int64_t retry_step_ms_ = kRetryStepMs;
};

}  // namespace kevda
