// The analytics transport: owns every request from its hand-over until the
// collector accepts it or it rests in the queue database. One transport
// thread alone owns the request lists and the database; uploads run on a
// small worker pool. Handing a request over only appends it under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vinsora_sdk/transport/request.h"

namespace vinsora {

class RequestStorage;

// Uploads that may run at once: the hardware threads, but at least 2.
size_t MaxInFlightFor(unsigned hardware_threads);

class WorkerPool {
 public:
  ~WorkerPool();
  // Throws std::system_error when a thread cannot be made.
  void Start(size_t threads);
  void Post(std::function<void()> task);
  // Queued tasks are released unrun.
  void Stop();

 private:
  bool Take(std::function<void()>* task);
  void WorkerMain();

  std::vector<std::thread> workers_;
  bool stop_ = false;
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::mutex control_mutex_;
  std::atomic<bool> running_{false};
};

class TransportMgr : public RequestVerdictSink,
                     public std::enable_shared_from_this<TransportMgr> {
 public:
  using Clock = std::chrono::steady_clock;

  static void Create();
  static std::shared_ptr<TransportMgr> Instance();
  // Clears the singleton, stops when not stopped, records requests handed
  // over after the stop (running 0) and releases everything.
  static void Destroy();

  ~TransportMgr() override;

  // Starts the transport thread and the pool; returns once the database is
  // open or given up. Throws std::system_error when a thread cannot be made.
  void Start();
  void AddRequest(std::shared_ptr<VinsoraRequest> request);
  // Waits up to `stop_wait_ms` for the lists to drain, then joins.
  void Stop();

  bool IsRunning() const override { return running_; }
  void RequestSucceed(std::shared_ptr<VinsoraRequest> request) override;
  void RequestFailed(std::shared_ptr<VinsoraRequest> request) override;

 private:
  // The monotonic clock of the storage load gate, the maker of the
  // manager's threads, and the in-flight count after the last pass: the
  // manager's tests.
  friend class TransportMgrTestPeer;
  static void SetClock(std::function<Clock::time_point()> clock);
  using ThreadMaker = std::thread (*)(std::function<void()> body);
  // Null: std::thread's own.
  static void SetThreadMaker(ThreadMaker maker);
  TransportMgr() = default;

  void ThreadMain();
  void InitDB();
  void TakeIncoming();
  void LoadFromStorage();
  void Dispatch();
  void RunRequest(const std::shared_ptr<VinsoraRequest>& request);
  void HandleRequestSucceed(const std::shared_ptr<VinsoraRequest>& request);
  void HandleRequestFailed(const std::shared_ptr<VinsoraRequest>& request);
  void RemoveInFlight(const VinsoraRequest& request);
  void StopSteps();
  void RecordLeftovers(std::vector<std::shared_ptr<VinsoraRequest>> requests);

  std::atomic<bool> ready_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> exit_{false};
  // The drained event, and the wake-up of the thread's pause.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool drained_ = false;
  std::thread thread_;
  std::mutex task_mutex_;
  std::mutex queue_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<VinsoraRequest>> incoming_;
  std::vector<std::shared_ptr<VinsoraRequest>> pending_;
  std::vector<std::shared_ptr<VinsoraRequest>> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  std::unique_ptr<WorkerPool> pool_;
  std::mutex pool_mutex_;
  bool loaded_once_ = false;
  Clock::time_point last_load_{};
  std::atomic<size_t> in_flight_count_{0};
};

}  // namespace vinsora
