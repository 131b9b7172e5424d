#include "vinsora_sdk/transport/transport_mgr.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "vinsora_sdk/client/vinsora_client.h"
#include "vinsora_sdk/log/client_log.h"
#include "vinsora_sdk/storage/request_storage.h"

namespace vinsora {

namespace {

#define TRANSPORT_LOG(function) \
  ClientLogEntry(kClientLogError, __FILE__, function, __LINE__)

// Below this many attempts a failed request is retried at once.
constexpr uint32_t kImmediateAttempts = 3;
constexpr auto kLoadInterval = std::chrono::seconds(5);
constexpr int kLoadLimit = 10;
constexpr auto kPassPause = std::chrono::milliseconds(300);
// While stopping, passes follow each other without the pause; this short
// wait only keeps the drain from spinning on the processor.
constexpr auto kDrainPause = std::chrono::milliseconds(5);

std::mutex& SingletonMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<TransportMgr>& Singleton() {
  static std::shared_ptr<TransportMgr> instance;
  return instance;
}

// The monotonic clock of the storage load gate, and its lock.
std::mutex& GateClockMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<TransportMgr::Clock::time_point()>& GateClock() {
  static std::function<TransportMgr::Clock::time_point()> clock =
      &TransportMgr::Clock::now;
  return clock;
}
std::thread StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

// Where the manager's threads are made.
std::atomic<std::thread (*)(std::function<void()>)> g_make_thread{&StartThread};

TransportMgr::Clock::time_point Now() {
  std::lock_guard lock(GateClockMutex());
  return GateClock()();
}

size_t MaxInFlight() {
  static const size_t max = MaxInFlightFor(std::thread::hardware_concurrency());
  return max;
}

std::thread MakeThread(std::function<void()> body) {
  return g_make_thread.load()(std::move(body));
}

}  // namespace

size_t MaxInFlightFor(unsigned hardware_threads) {
  return hardware_threads < 3 ? 2 : hardware_threads;
}

// WorkerPool ----------------------------------------------------------------

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Start(size_t threads) {
  std::lock_guard control(control_mutex_);
  if (running_) {
    running_ = false;
    {
      std::lock_guard lock(queue_mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
      worker.join();
    workers_.clear();
  }
  running_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = false;
  }
  try {
    for (size_t i = 0; i < threads; ++i)
      workers_.push_back(MakeThread([this] { WorkerMain(); }));
  } catch (...) {
    // The workers already made must not outlive the pool unjoined.
    running_ = false;
    {
      std::lock_guard lock(queue_mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
      worker.join();
    workers_.clear();
    throw;
  }
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool WorkerPool::Take(std::function<void()>* task) {
  std::unique_lock lock(queue_mutex_);
  wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
  if (stop_)
    return false;
  *task = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard control(control_mutex_);
  if (!running_)
    return;
  running_ = false;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_)
    worker.join();
  workers_.clear();
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
}

void WorkerPool::WorkerMain() {
  while (running_) {
    std::function<void()> task;
    if (!Take(&task))
      break;
    if (running_)
      task();
  }
}

// TransportMgr --------------------------------------------------------------

void TransportMgr::Create() {
  std::lock_guard lock(SingletonMutex());
  if (Singleton())
    return;
  Singleton().reset(new TransportMgr());
  SetRequestVerdictSink(Singleton());
}

std::shared_ptr<TransportMgr> TransportMgr::Instance() {
  std::lock_guard lock(SingletonMutex());
  return Singleton();
}

TransportMgr::~TransportMgr() {
  if (thread_.joinable()) {
    exit_ = true;
    running_ = false;
    state_changed_.notify_all();
    thread_.join();
  }
}

void TransportMgr::Destroy() {
  std::shared_ptr<TransportMgr> manager;
  {
    std::lock_guard lock(SingletonMutex());
    manager = std::move(Singleton());
  }
  if (!manager)
    return;
  if (!manager->stopped_)
    manager->StopSteps();
  // The thread is gone: what came in after it stopped would otherwise be
  // released unsent and unstored.
  std::vector<std::shared_ptr<VinsoraRequest>> late;
  {
    std::lock_guard lock(manager->queue_mutex_);
    late.swap(manager->incoming_);
  }
  manager->RecordLeftovers(std::move(late));
  manager->storage_.reset();
  manager->pending_.clear();
  manager->in_flight_.clear();
  std::lock_guard lock(manager->task_mutex_);
  manager->tasks_.clear();
}

void TransportMgr::Start() {
  if (running_)
    return;
  running_ = true;
  try {
    thread_ = MakeThread([this] { ThreadMain(); });
    std::lock_guard lock(pool_mutex_);
    if (!pool_) {
      auto pool = std::make_unique<WorkerPool>();
      pool->Start(MaxInFlight());
      pool_ = std::move(pool);
    }
  } catch (...) {
    running_ = false;
    if (thread_.joinable()) {
      exit_ = true;
      state_changed_.notify_all();
      thread_.join();
    }
    throw;
  }
  std::unique_lock lock(state_mutex_);
  state_changed_.wait(lock, [this] { return ready_.load(); });
}

void TransportMgr::AddRequest(std::shared_ptr<VinsoraRequest> request) {
  std::lock_guard lock(queue_mutex_);
  incoming_.push_back(std::move(request));
}

void TransportMgr::Stop() {
  if (stopped_)
    return;
  StopSteps();
}

void TransportMgr::StopSteps() {
  running_ = false;
  {
    std::unique_lock lock(state_mutex_);
    state_changed_.notify_all();
    state_changed_.wait_for(
        lock, std::chrono::milliseconds(VinsoraClient::config().stop_wait_ms),
        [this] { return drained_; });
  }
  exit_ = true;
  state_changed_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      throw std::system_error(
          std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
  }
  std::unique_ptr<WorkerPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool = std::move(pool_);
  }
  if (pool)
    pool->Stop();
  stopped_ = true;
}

void TransportMgr::RequestSucceed(std::shared_ptr<VinsoraRequest> request) {
  std::lock_guard lock(task_mutex_);
  tasks_.push_back(
      [this, request = std::move(request)] { HandleRequestSucceed(request); });
}

void TransportMgr::RequestFailed(std::shared_ptr<VinsoraRequest> request) {
  std::lock_guard lock(task_mutex_);
  tasks_.push_back(
      [this, request = std::move(request)] { HandleRequestFailed(request); });
}

void TransportMgr::InitDB() {
  const VinsoraConfig& config = VinsoraClient::config();
  if (config.use_database) {
    auto storage = std::make_shared<RequestStorage>();
    if (storage->Init(config.data_dir, config))
      storage_ = std::move(storage);
    else
      TRANSPORT_LOG("TransportMgr::InitDB") << "Storage init failed";
  }
  {
    std::lock_guard lock(state_mutex_);
    ready_ = true;
  }
  state_changed_.notify_all();
}

void TransportMgr::ThreadMain() {
  InitDB();
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(task_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks)
      task();
    if (running_) {
      TakeIncoming();
      LoadFromStorage();
    }
    Dispatch();
    in_flight_count_ = in_flight_.size();
    if (running_) {
      std::unique_lock lock(state_mutex_);
      state_changed_.wait_for(lock, kPassPause,
                              [this] { return !running_ || exit_; });
    } else {
      TakeIncoming();
      if (pending_.empty() && in_flight_.empty()) {
        {
          std::lock_guard lock(state_mutex_);
          drained_ = true;
        }
        state_changed_.notify_all();
        break;
      }
      std::unique_lock lock(state_mutex_);
      state_changed_.wait_for(lock, kDrainPause,
                              [this] { return exit_.load(); });
    }
    if (exit_)
      break;
  }
  std::vector<std::shared_ptr<VinsoraRequest>> left;
  {
    std::lock_guard lock(queue_mutex_);
    left.swap(incoming_);
  }
  RecordLeftovers(std::move(left));
  pending_.clear();
  in_flight_.clear();
  in_flight_count_ = 0;
}

void TransportMgr::RecordLeftovers(
    std::vector<std::shared_ptr<VinsoraRequest>> requests) {
  if (!storage_)
    return;
  for (const auto& request : requests) {
    int64_t row = 0;
    storage_->RecordRequest(*request, 0, &row);
  }
}

void TransportMgr::TakeIncoming() {
  std::vector<std::shared_ptr<VinsoraRequest>> taken;
  {
    std::lock_guard lock(queue_mutex_);
    taken.swap(incoming_);
  }
  for (auto& request : taken) {
    if (storage_) {
      int64_t row = 0;
      storage_->RecordRequest(*request, 1, &row);
      request->set_row_id(row);
    }
    pending_.push_back(std::move(request));
  }
}

void TransportMgr::LoadFromStorage() {
  if (!storage_)
    return;
  const Clock::time_point now = Now();
  if (!loaded_once_) {
    loaded_once_ = true;
    last_load_ = now;
    return;
  }
  if (now - last_load_ < kLoadInterval)
    return;
  last_load_ = now;
  const size_t max = MaxInFlight();
  const size_t free = max > in_flight_.size() ? max - in_flight_.size() : 0;
  if (pending_.size() >= free)
    return;
  for (auto& request : storage_->LoadPendingRequests(kLoadLimit))
    pending_.push_back(std::move(request));
}

void TransportMgr::Dispatch() {
  const size_t max = MaxInFlight();
  while (!pending_.empty() && in_flight_.size() < max) {
    auto request = std::move(pending_.front());
    pending_.erase(pending_.begin());
    in_flight_.push_back(request);
    RunRequest(request);
  }
}

// Hands `request` to a worker: from here until its verdict comes back as a
// task of this thread, only that worker touches it.
void TransportMgr::RunRequest(const std::shared_ptr<VinsoraRequest>& request) {
  std::lock_guard lock(pool_mutex_);
  if (pool_)
    pool_->Post([request] { request->Run(); });
}

void TransportMgr::HandleRequestSucceed(
    const std::shared_ptr<VinsoraRequest>& request) {
  if (storage_)
    storage_->DeleteRequest(request->row_id());
  RemoveInFlight(*request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::HandleRequestFailed(
    const std::shared_ptr<VinsoraRequest>& request) {
  // The request is this thread's until it goes back to the pool: a worker
  // counts the next attempt on it, so everything read of it (the log line
  // too) is read before the hand-over, never after.
  const uint32_t attempts = request->attempt_count();
  request->SetParam("report_count", std::to_string(attempts));
  request->Rebuild();
  utils::LogRequest("Request_Failed", *request);
  if (attempts < kImmediateAttempts) {
    if (storage_)
      storage_->UpdateRequest(*request);
    RunRequest(request);
  } else {
    RemoveInFlight(*request);
    if (storage_)
      storage_->UpdateFailedRequest(*request);
  }
}

void TransportMgr::RemoveInFlight(const VinsoraRequest& request) {
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                         [&](const std::shared_ptr<VinsoraRequest>& entry) {
                           return entry->row_id() == request.row_id();
                         });
  if (it != in_flight_.end())
    in_flight_.erase(it);
}

void TransportMgr::SetClock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(GateClockMutex());
  GateClock() = clock ? std::move(clock) : &TransportMgr::Clock::now;
}

void TransportMgr::SetThreadMaker(ThreadMaker maker) {
  g_make_thread = maker ? maker : &StartThread;
}

}  // namespace vinsora
