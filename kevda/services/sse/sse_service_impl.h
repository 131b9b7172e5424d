// The per-host queues behind the SSE service.
//
// Both classes live on kevda's main looper: requests are submitted there
// (the request scope's callers are), a finished or cancelled stream is
// released there, and the service's entry points check it. The queue's
// configuration listener may be told on any thread; it only stores an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/sse/sse_service.h"

namespace kevda::sse {

class SSETaskQueueStatusListener {
 public:
  virtual ~SSETaskQueueStatusListener() = default;
  virtual void OnStatusChanged(const std::string& host,
                               int32_t old_status,
                               int32_t new_status) = 0;
};

class SSETaskQueue : public OnConfigChangeListener,
                     public std::enable_shared_from_this<SSETaskQueue> {
 public:
  enum Status : int32_t {
    kIdle = 0,
    kRunning = 1,
    kWaiting = 2,
  };

  SSETaskQueue(std::string host, SSETaskQueueStatusListener* listener);
  ~SSETaskQueue() override;

  void Submit(std::unique_ptr<ISSERequest> request,
              std::shared_ptr<base::CancellationToken> token);
  void Cancel(uint64_t task_id);
  void Close();
  void OnConfigChanged(const std::string& key) override;

  Status status() const { return status_; }
  size_t waiting_count() const { return waiting_.size(); }
  size_t running_count() const { return running_.size(); }

 private:
  void ExecuteNext();
  void OnComplete(uint64_t task_id);
  void ReleaseRunningRequest(uint64_t task_id);
  void PurgeCanceledRequests();
  void Schedule();
  void UpdateStatus(Status status);
  void LoadMaxRunning();

  std::string host_;
  std::map<uint64_t, std::unique_ptr<ISSERequest>> waiting_;
  std::map<uint64_t, std::unique_ptr<ISSERequest>> running_;
  std::map<uint64_t, std::unique_ptr<ISSERequest>> canceled_;
  SSETaskQueueStatusListener* status_listener_;
  Status status_ = kIdle;
  std::atomic<int64_t> max_running_{12};
  bool listening_ = false;
};

class SSEServiceImpl : public SSEService, public SSETaskQueueStatusListener {
 public:
  ~SSEServiceImpl() override;
  void OnInit() override;
  void OnUnInit() override;
  void Submit(std::unique_ptr<ISSERequest> request,
              std::function<void(std::unique_ptr<ISSERequest>)> rejected,
              std::shared_ptr<base::CancellationToken> token) override;
  void OnStatusChanged(const std::string& host,
                       int32_t old_status,
                       int32_t new_status) override;

  // The read time-out of this runtime's new builders; made by OnInit and
  // kept until the service goes, so that a builder that looked it up just
  // before shut-down still reads it.
  SSERequestDefaultConfig* request_default_config() const {
    return request_default_config_.get();
  }

 private:
  friend class SSETestPeer;
  std::map<std::string, std::shared_ptr<SSETaskQueue>> queues_;
  std::unique_ptr<SSERequestDefaultConfig> request_default_config_;
  const base::threading::LooperChecker checker_{"SSEService"};
};

}  // namespace kevda::sse
