#include "base/threading/looper.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/threading/looper_internal.h"
#include "base/threading/looper_test_util.h"
#include "base/threading/watchdog.h"

namespace base::threading {
namespace {

// The loopers' io_context, able to drop what is still waiting in it.
class LooperIoContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  // Destroys every handler still queued or waiting on I/O without running
  // it. A handler holds what it will need when it runs, often the owner of
  // the socket it waits on and through it the looper: once the looper has
  // stopped for good such a cycle would otherwise stay for ever.
  void DestroyPendingHandlers() { shutdown(); }
};

using Clock = std::chrono::steady_clock;

// Ids are unique across loopers, so a stale id handed to the wrong looper
// cancels nothing.
std::atomic<Looper::TaskId> g_next_task_id{1};

// Longest delay honoured; longer ones are cut so the due time cannot overflow.
constexpr uint64_t kMaxDelayMs = uint64_t{1} << 40;  // about 35 years

// Tasks taken from the queue under one lock, and batches run back to back
// before other handlers of the io_context get a turn.
constexpr size_t kTasksPerTurn = 64;
constexpr int kBatchesPerTurn = 4;

thread_local std::weak_ptr<Looper> tls_current_looper;
// The serial number of the looper whose tasks this thread runs (0: none).
// Whether a looper is current is asked by it, not by the thread id: a
// thread that ended leaves its id free for the next one, and a looper that
// had quit would then take that thread for its own.
thread_local uint64_t tls_current_serial = 0;
std::atomic<uint64_t> g_next_looper_serial{1};

// The time of the installed test::ManualClock. The state is never freed, so a
// looper that read the pointer just before the clock went still reads a
// valid time; it looks again when the going clock wakes it.
struct ManualTime {
  std::atomic<Clock::rep> ticks{0};
  std::mutex advance_mu;  // one Advance at a time

  Clock::time_point Now() const {
    return Clock::time_point(
        Clock::duration(ticks.load(std::memory_order_acquire)));
  }
  void Set(Clock::time_point at) {
    ticks.store(at.time_since_epoch().count(), std::memory_order_release);
  }
};

ManualTime& TheManualTime() {
  static ManualTime* manual = new ManualTime;
  return *manual;
}

// Null unless a test installed a manual clock: production pays one load.
std::atomic<ManualTime*> g_manual_time{nullptr};

// The loopers' "now", for due times and for what is due.
Clock::time_point LooperNow() {
  const ManualTime* manual = g_manual_time.load(std::memory_order_acquire);
  return manual ? manual->Now() : Clock::now();
}

bool ManualClockInstalled() {
  return g_manual_time.load(std::memory_order_acquire) != nullptr;
}

// Enters a looper into the list the manual clock wakes and waits for.
void RegisterLooper(const std::shared_ptr<Looper::Impl>& impl);

void SetCurrentThreadName(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

struct Looper::Impl {
  explicit Impl(std::string looper_name)
      : name(std::move(looper_name)),
        timer(io),
        work_guard(boost::asio::make_work_guard(io)),
        wake_fd(io) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
      boost::system::error_code ec;
      wake_fd.assign(fd, ec);
      if (ec) {
        ::close(fd);
      } else {
        WaitForWake();
      }
    }
  }

  // Other threads wake the looper through an eventfd of its own: a write
  // that takes no lock of the io_context, so that the woken thread does not
  // run into the poster still holding it.
  void WaitForWake() {
    wake_fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (ec)
                           return;  // closed: the looper is going
                         uint64_t count = 0;
                         [[maybe_unused]] ssize_t n = ::read(
                             wake_fd.native_handle(), &count, sizeof(count));
                         WaitForWake();
                         OnWake();
                       });
  }

  void Wake() {
    if (!OnLooperThread() && wake_fd.is_open()) {
      const uint64_t one = 1;
      if (::write(wake_fd.native_handle(), &one, sizeof(one)) ==
          static_cast<ssize_t>(sizeof(one)))
        return;
    }
    boost::asio::post(io, [this] { OnWake(); });
  }

  // Tasks run by (due, id); ids and due times are taken together under `mu`,
  // so both grow in posting order.
  struct Key {
    Clock::time_point due;
    TaskId id;
    bool operator<(const Key& other) const {
      return due != other.due ? due < other.due : id < other.id;
    }
  };
  struct Pending {
    OnceClosure task;
    Location from;
  };
  // Tasks without delay, the common case, wait in a plain FIFO; a cancelled
  // one leaves an empty slot behind that is skipped.
  struct Immediate {
    Key key;
    Pending pending;
    bool live;
  };

  bool OnLooperThread() const { return tls_current_serial == serial; }

  TaskId Post(const Location& from, OnceClosure task, uint64_t delay_ms) {
    TaskId id = 0;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      id = g_next_task_id.fetch_add(1, std::memory_order_relaxed);
      if (!quitting) {
        const Clock::time_point now = LooperNow();
        if (delay_ms == 0) {
          immediate.push_back(
              Immediate{Key{now, id}, Pending{std::move(task), from}, true});
          ++immediate_live;
          wake = true;
        } else {
          const Key key{
              now + std::chrono::milliseconds(std::min(delay_ms, kMaxDelayMs)),
              id};
          auto it = delayed.emplace(key, Pending{std::move(task), from}).first;
          delayed_due.emplace(id, key.due);
          // Only a new earliest task can make an idle looper wake sooner; on
          // the looper's own thread the timer is set here and now.
          wake = it == delayed.begin();
          if (wake && !draining && OnLooperThread()) {
            Arm(key.due);
            wake = false;
          }
        }
        // A draining looper looks at the queues again before it sleeps, and
        // one pending wake-up covers any number of posts.
        wake = wake && !draining && !wake_posted;
        if (wake)
          wake_posted = true;
      }
    }
    // A refused task still sits in `task` and is freed here, on this thread:
    // the looper's thread is gone or going.
    if (wake)
      Wake();
    return id;
  }

  bool Cancel(TaskId id) {
    OnceClosure victim;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (auto d = delayed_due.find(id); d != delayed_due.end()) {
        auto it = delayed.find(Key{d->second, id});
        victim = std::move(it->second.task);
        delayed.erase(it);
        delayed_due.erase(d);
      } else {
        auto it = std::lower_bound(immediate.begin(), immediate.end(), id,
                                   [](const Immediate& entry, TaskId wanted) {
                                     return entry.key.id < wanted;
                                   });
        if (it != immediate.end() && it->key.id == id && it->live) {
          victim = std::move(it->pending.task);
          it->live = false;
          --immediate_live;
        } else if (!TakeFromBatch(id, victim)) {
          return false;
        }
      }
      // A stopping looper frees nothing more on its thread: Shutdown may
      // have emptied the graveyard already, and a thread that has ended
      // would never come back for it. Checked under `mu`, which Shutdown
      // takes after `quitting` is set, so a task put into the graveyard is
      // always freed by one of them.
      if (!OnLooperThread() && !quitting) {
        graveyard.push_back(std::move(victim));
        wake = !graveyard_wake;
        graveyard_wake = true;
      }
    }
    // Through the eventfd: a handler posted into the io_context would be
    // an allocation that only the looper's thread frees.
    if (wake)
      Wake();
    // On the looper's thread, or on a looper that stops, `victim` is freed
    // here.
    return true;
  }

  // Looper thread: frees the tasks other threads cancelled.
  void DrainGraveyard() {
    std::vector<OnceClosure> dead;
    std::lock_guard<std::mutex> lock(mu);
    dead.swap(graveyard);
    graveyard_wake = false;
    // `dead` is destroyed after the lock is released (declared first).
  }

  void OnWake() {
    {
      std::lock_guard<std::mutex> lock(mu);
      wake_posted = false;
    }
    DrainGraveyard();
    RunDue();
  }

  // A task taken into the running batch counts as started for other threads;
  // on the looper thread itself (a task cancelling a later one) it can still
  // be withdrawn. `mu` held.
  bool TakeFromBatch(TaskId id, OnceClosure& victim) {
    if (!OnLooperThread())
      return false;
    for (size_t i = batch_next; i < batch.size(); ++i) {
      if (batch[i].id == id && batch[i].live) {
        victim = std::move(batch[i].task);
        batch[i].live = false;
        return true;
      }
    }
    return false;
  }

  // Moves what is due now into `batch`, in (due, id) order; `mu` held.
  void TakeDueBatch() {
    const Clock::time_point now = LooperNow();
    auto next_delayed = delayed.begin();
    const bool delayed_due_now =
        next_delayed != delayed.end() && next_delayed->first.due <= now;
    while (batch.size() < kTasksPerTurn && !immediate.empty()) {
      Immediate& front = immediate.front();
      if (front.live) {
        if (delayed_due_now && next_delayed->first < front.key)
          break;
        batch.push_back(BatchEntry{front.key.id, std::move(front.pending.task),
                                   front.pending.from, true});
        --immediate_live;
      }
      immediate.pop_front();
    }
    if (batch.empty() && delayed_due_now) {
      batch.push_back(BatchEntry{next_delayed->first.id,
                                 std::move(next_delayed->second.task),
                                 next_delayed->second.from, true});
      delayed_due.erase(next_delayed->first.id);
      delayed.erase(next_delayed);
    }
  }

  // Runs due tasks on the looper thread, then arms the timer for the next.
  // Tasks are taken a batch at a time, so that posting threads and the
  // looper do not meet on the lock for every task.
  void RunDue() {
    in_run_due = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{in_run_due};
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (quitting)
          return;
        draining = true;
        batch.clear();
        batch_next = 0;
        TakeDueBatch();
        if (batch.empty()) {
          draining = false;
          ArmForNext();
          return;
        }
      }
      while (batch_next < batch.size()) {
        if (quit_requested.load(std::memory_order_acquire))
          return;  // Shutdown drops the rest
        BatchEntry& entry = batch[batch_next++];
        if (!entry.live)
          continue;
        entry.live = false;
        OnceClosure task = std::move(entry.task);
        // Read once, so that a task begun unwatched is not ended watched.
        const bool noted = watched.load(std::memory_order_relaxed);
        if (noted)
          BeginTask(entry.from);
        started_tasks.fetch_add(1, std::memory_order_relaxed);
        task();
        if (noted)
          EndTask();
        // `task` is destroyed here, on the looper thread.
      }
    }
    // Let other handlers of the io_context have a turn; still draining.
    boost::asio::post(io, [this] { RunDue(); });
  }

  void BeginTask(const Location& from) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(activity_mu);
    ++activity.seq;
    activity.busy = true;
    activity.started = now;
    activity.from = from;
  }

  void EndTask() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(activity_mu);
    activity.busy = false;
    if (marked_seq == activity.seq) {
      activity.marked_done = true;
      activity.marked_ran = now - activity.started;
    }
  }

  // Looper thread only (called with `mu` held). A timer set for sooner is
  // kept: it goes off, finds nothing due and is set for what is next, so
  // that deadlines pushed back on every request cost no system call.
  //
  // Under a manual clock the real timer would run tasks by the wrong time:
  // the clock's Advance wakes the looper instead.
  void Arm(Clock::time_point due) {
    if (armed_due <= due || ManualClockInstalled())
      return;
    armed_due = due;
    timer.expires_at(due);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec)
        return;  // re-armed or stopped
      armed_due = Clock::time_point::max();
      RunDue();
    });
  }

  // Looper thread only, `mu` held: sets the timer for the next delayed task,
  // or drops a real timer set before a manual clock came.
  void ArmForNext() {
    if (ManualClockInstalled()) {
      if (armed_due != Clock::time_point::max()) {
        armed_due = Clock::time_point::max();
        timer.cancel();
      }
      return;
    }
    if (!delayed.empty())
      Arm(delayed.begin()->first.due);
  }

  // The due time of the earliest delayed task, if any.
  std::optional<Clock::time_point> NextDelayedDue() {
    std::lock_guard<std::mutex> lock(mu);
    if (quitting || delayed.empty())
      return std::nullopt;
    return delayed.begin()->first.due;
  }

  // Looper thread only: also counts what is left of the running batch.
  bool HasDueTasks() {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = batch_next; i < batch.size(); ++i) {
      if (batch[i].live)
        return true;
    }
    return immediate_live > 0 ||
           (!delayed.empty() && delayed.begin()->first.due <= LooperNow());
  }

  // Returns false when the looper was already stopping. `nested` tells a
  // call made wherever the last reference to the looper happened to go: on
  // its own thread that may be in the middle of code that the shut-down
  // tasks change under it (a pool walking the list they empty), so they run
  // after the current handler, as they do for a call from another thread.
  bool RequestQuit(bool nested = false) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (quitting)
        return false;
      quitting = true;
      quit_requested.store(true, std::memory_order_release);
    }
    if (OnLooperThread() && !(nested && own_thread)) {
      Shutdown();
    } else {
      boost::asio::post(io, [this] { Shutdown(); });
    }
    return true;
  }

  // Looper thread: drops what is pending and lets the io_context end.
  void Shutdown() {
    std::vector<OnceClosure> at_shutdown;
    {
      std::lock_guard<std::mutex> lock(mu);
      at_shutdown.swap(shutdown_tasks);
    }
    // Before the pending tasks go: what these tidy may still be named there.
    for (OnceClosure& task : at_shutdown)
      std::move(task)();
    at_shutdown.clear();
    std::deque<Immediate> dropped_immediate;
    std::map<Key, Pending> dropped_delayed;
    std::vector<OnceClosure> dead;
    {
      std::lock_guard<std::mutex> lock(mu);
      dropped_immediate.swap(immediate);
      immediate_live = 0;
      dropped_delayed.swap(delayed);
      delayed_due.clear();
      dead.swap(graveyard);
      // What is left of a running batch goes too (Quit from inside a task).
      for (size_t i = batch_next; i < batch.size(); ++i) {
        if (batch[i].live) {
          batch[i].live = false;
          dead.push_back(std::move(batch[i].task));
        }
      }
    }
    // Destructors of dropped tasks may post or cancel: both find the looper
    // quitting and empty, and the lock is free.
    dropped_immediate.clear();
    dropped_delayed.clear();
    dead.clear();
    timer.cancel();
    // The eventfd stays open as long as the shared state: a poster that saw
    // the looper running may still write to it.
    boost::system::error_code ignored;
    wake_fd.cancel(ignored);
    work_guard.reset();
    io.stop();
  }

  static void ThreadMain(std::shared_ptr<Impl> impl,
                         std::weak_ptr<Looper> owner,
                         std::promise<void>* started) {
    SetCurrentThreadName(impl->name);
    impl->thread_id = std::this_thread::get_id();
    impl->tid.store(static_cast<int32_t>(gettid()));
    tls_current_looper = owner;
    tls_current_serial = impl->serial;
    // Once its thread id is set: the manual clock reads it from other threads.
    RegisterLooper(impl);
    started->set_value();
    impl->io.run();
    // The thread ends here and nothing runs the io_context again; on this
    // thread, as the dropped tasks, while it is still the current looper.
    impl->io.DestroyPendingHandlers();
    tls_current_looper.reset();
    tls_current_serial = 0;
  }

  bool RunInlineUntilIdle(Clock::time_point deadline) {
    if (in_run_due)
      return false;  // called from one of this looper's tasks
    while (Clock::now() < deadline) {
      io.restart();
      io.poll();
      RunDue();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (quitting)
          return false;
      }
      if (!HasDueTasks())
        return true;
    }
    return false;
  }

  const std::string name;
  const uint64_t serial =
      g_next_looper_serial.fetch_add(1, std::memory_order_relaxed);
  std::thread::id thread_id;
  std::atomic<int32_t> tid{0};
  bool own_thread = false;
  std::thread thread;
  std::mutex join_mu;

  LooperIoContext io{1};
  boost::asio::steady_timer timer;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_guard;
  Clock::time_point armed_due = Clock::time_point::max();  // looper thread only
  boost::asio::posix::stream_descriptor wake_fd;

  std::mutex mu;
  std::deque<Immediate> immediate;
  size_t immediate_live = 0;
  std::map<Key, Pending> delayed;
  std::unordered_map<TaskId, Clock::time_point> delayed_due;
  std::vector<OnceClosure> graveyard;  // cancelled off-thread, freed on-thread
  std::vector<OnceClosure> shutdown_tasks;  // internal::RunAtShutdown
  struct BatchEntry {
    TaskId id;
    OnceClosure task;
    Location from;
    bool live;
  };
  std::vector<BatchEntry> batch;  // looper thread only
  size_t batch_next = 0;          // looper thread only: next entry to run
  bool in_run_due = false;        // looper thread only
  // Tasks begun so far; the manual clock tells from it that a looper stayed
  // idle.
  std::atomic<uint64_t> started_tasks{0};
  std::atomic<bool> quit_requested{false};
  bool draining = false;  // the looper thread will look at the queues again
  bool wake_posted = false;
  bool graveyard_wake = false;  // a wake for the graveyard is on its way
  bool quitting = false;

  // Bookkeeping for the watchdog, kept only while the looper is watched.
  std::atomic<bool> watched{false};
  std::mutex activity_mu;
  internal::TaskActivity activity;  // guarded by activity_mu
  uint64_t marked_seq = 0;          // guarded by activity_mu
};

namespace {

// Every looper's shared state, for the manual clock to wake and wait for.
struct LiveLoopers {
  std::mutex mu;
  std::vector<std::weak_ptr<Looper::Impl>> impls;
};

LiveLoopers& TheLiveLoopers() {
  static LiveLoopers* live = new LiveLoopers;
  return *live;
}

void RegisterLooper(const std::shared_ptr<Looper::Impl>& impl) {
  LiveLoopers& live = TheLiveLoopers();
  std::lock_guard<std::mutex> lock(live.mu);
  std::erase_if(live.impls, [](const std::weak_ptr<Looper::Impl>& weak) {
    return weak.expired();
  });
  live.impls.push_back(impl);
}

std::vector<std::shared_ptr<Looper::Impl>> LiveLooperImpls() {
  std::vector<std::shared_ptr<Looper::Impl>> result;
  LiveLoopers& live = TheLiveLoopers();
  std::lock_guard<std::mutex> lock(live.mu);
  for (const auto& weak : live.impls) {
    if (auto impl = weak.lock())
      result.push_back(std::move(impl));
  }
  return result;
}

}  // namespace

Looper::Looper(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Looper::~Looper() {
  impl_->RequestQuit(/*nested=*/true);
  std::lock_guard<std::mutex> lock(impl_->join_mu);
  if (impl_->thread.joinable()) {
    // The last reference can go inside one of the looper's own tasks; the
    // thread then winds down by itself and frees the shared state.
    if (IsCurrent()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

Looper::TaskId Looper::PostTask(const Location& from,
                                OnceClosure task,
                                uint64_t delay_ms) {
  return impl_->Post(from, std::move(task), delay_ms);
}

bool Looper::CancelTask(TaskId id) {
  return impl_->Cancel(id);
}

void Looper::Quit() {
  impl_->RequestQuit();
  if (IsCurrent())
    return;
  std::lock_guard<std::mutex> lock(impl_->join_mu);
  if (impl_->thread.joinable())
    impl_->thread.join();
}

void Looper::Run() {
  // Not for loopers with a thread, other threads, or from inside a task.
  if (impl_->own_thread || !IsCurrent() || impl_->in_run_due)
    return;
  impl_->io.restart();
  impl_->io.run();
}

bool Looper::IsCurrent() const {
  return impl_->OnLooperThread();
}

const std::string& Looper::name() const {
  return impl_->name;
}

std::thread::id Looper::thread_id() const {
  return impl_->thread_id;
}

// ---------------------------------------------------------------------------
// Process-wide loopers.

namespace {

struct Globals {
  std::mutex mu;
  std::shared_ptr<Looper> main, io, file, worker, compute;
  std::vector<std::shared_ptr<Looper>> pool;
  size_t next_pool = 0;
};

// Never destroyed: code running during exit may still ask for a looper.
Globals& G() {
  static Globals* globals = new Globals;
  return *globals;
}

std::atomic<std::thread::id> g_main_thread_id{};

std::shared_ptr<Looper> Get(std::shared_ptr<Looper> Globals::*which) {
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.*which;
}

}  // namespace

namespace internal {

// A looper whose thread is starting; Wait() returns it once the thread runs.
class StartingLooper {
 public:
  explicit StartingLooper(const std::string& name) {
    auto impl = std::make_shared<Looper::Impl>(name);
    impl->own_thread = true;
    looper_ = std::shared_ptr<Looper>(new Looper(impl));
    running_ = started_->get_future();
    impl->thread = std::thread(&Looper::Impl::ThreadMain, impl,
                               std::weak_ptr<Looper>(looper_), started_.get());
  }

  std::shared_ptr<Looper> Wait() {
    running_.wait();
    return looper_;
  }

  // A friend of Looper: the way the internal helpers below reach its state.
  static Looper::Impl& ImplOf(Looper& looper) { return *looper.impl_; }

 private:
  // On the heap: the thread holds its address while this object may move.
  std::unique_ptr<std::promise<void>> started_ =
      std::make_unique<std::promise<void>>();
  std::future<void> running_;
  std::shared_ptr<Looper> looper_;
};

}  // namespace internal

std::shared_ptr<Looper> LooperThread::Create(const std::string& name) {
  return internal::StartingLooper(name).Wait();
}

std::shared_ptr<Looper> LooperThread::CreateOnCurrentThread(
    const std::string& name) {
  auto impl = std::make_shared<Looper::Impl>(name);
  impl->thread_id = std::this_thread::get_id();
  impl->tid.store(static_cast<int32_t>(gettid()));
  std::shared_ptr<Looper> looper(new Looper(impl));
  tls_current_looper = looper;
  tls_current_serial = impl->serial;
  RegisterLooper(impl);
  return looper;
}

void LooperThread::InitializeLoopers(const std::string& name,
                                     const LooperOptions& options) {
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  // Every thread is launched first and waited for afterwards, so that the
  // start costs one thread start rather than one per looper.
  std::vector<std::pair<std::shared_ptr<Looper>*, internal::StartingLooper>>
      starting;
  auto start = [&](std::shared_ptr<Looper>* slot, const std::string& suffix) {
    starting.emplace_back(slot, internal::StartingLooper(name + suffix));
  };
  if (options.create_main && !g.main) {
    if (options.main_on_calling_thread) {
      g.main = CreateOnCurrentThread(name + "-main");
    } else {
      start(&g.main, "-main");
    }
  }
  if (options.create_io && !g.io)
    start(&g.io, "-io");
  if (options.create_file && !g.file)
    start(&g.file, "-file");
  if (options.create_worker && !g.worker)
    start(&g.worker, "-worker");
  if (options.create_compute && !g.compute)
    start(&g.compute, "-compute");
  if (g.pool.empty()) {
    const int count = std::max(1, options.async_worker_count);
    g.pool.resize(count);
    for (int i = 0; i < count; ++i)
      start(&g.pool[i], "-async" + std::to_string(i));
  }
  for (auto& [slot, looper] : starting)
    *slot = looper.Wait();
  if (g.main)
    g_main_thread_id.store(g.main->thread_id());
}

void LooperThread::UnInitializeLoopers() {
  std::vector<std::shared_ptr<Looper>> stopping;
  {
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.mu);
    // The loopers that post work stop before those that carry it out, the IO
    // looper last: I/O begun on the io_context of a looper whose thread has
    // ended would never run nor be destroyed, and a handler that holds its
    // exchange (which holds the looper) would keep the whole road alive.
    if (g.main)
      stopping.push_back(std::move(g.main));
    for (auto* slot : {&g.compute, &g.worker, &g.file}) {
      if (*slot)
        stopping.push_back(std::move(*slot));
    }
    for (auto& looper : g.pool)
      stopping.push_back(std::move(looper));
    if (g.io)
      stopping.push_back(std::move(g.io));
    g.pool.clear();
    for (auto* slot : {&g.compute, &g.worker, &g.file, &g.io, &g.main})
      slot->reset();
    g_main_thread_id.store(std::thread::id());
  }
  // Outside the lock: tasks dropped during Quit may ask for loopers.
  for (auto& looper : stopping)
    looper->Quit();
}

std::shared_ptr<Looper> LooperThread::MainLooper() {
  return Get(&Globals::main);
}
std::shared_ptr<Looper> LooperThread::IOLooper() {
  return Get(&Globals::io);
}
std::shared_ptr<Looper> LooperThread::FileLooper() {
  return Get(&Globals::file);
}
std::shared_ptr<Looper> LooperThread::WorkerLooper() {
  return Get(&Globals::worker);
}
std::shared_ptr<Looper> LooperThread::ComputeLooper() {
  return Get(&Globals::compute);
}

std::shared_ptr<Looper> LooperThread::CurrentLooper() {
  return tls_current_looper.lock();
}

bool LooperThread::IsCurrentLooper(const std::shared_ptr<Looper>& looper) {
  return looper && looper->IsCurrent();
}

std::shared_ptr<Looper> LooperThread::LooperById(int32_t id) {
  switch (id) {
    case kMainLooperId:
      return MainLooper();
    case kIOLooperId:
      return IOLooper();
    case kFileLooperId:
      return FileLooper();
    case kWorkerLooperId:
      return WorkerLooper();
    case kComputeLooperId:
      return ComputeLooper();
    default:
      return nullptr;
  }
}

std::optional<int32_t> LooperThread::LooperThreadById(int32_t id) {
  std::shared_ptr<Looper> looper = LooperById(id);
  if (!looper)
    return std::nullopt;
  return looper->impl_->tid.load();
}

Watchdog* LooperThread::GetWatchdog() {
  // Never destroyed: its thread may still be reporting while the process
  // exits.
  static Watchdog* watchdog = new Watchdog;
  return watchdog;
}

namespace internal {

boost::asio::io_context& IoContextOf(Looper& looper) {
  return looper.impl_->io;
}

bool RunAtShutdown(Looper& looper, OnceClosure task) {
  Looper::Impl& impl = StartingLooper::ImplOf(looper);
  std::lock_guard<std::mutex> lock(impl.mu);
  if (impl.quitting)
    return false;
  impl.shutdown_tasks.push_back(std::move(task));
  return true;
}

bool PostToIo(Looper& looper, OnceClosure handler) {
  Looper::Impl& impl = StartingLooper::ImplOf(looper);
  {
    // Under `mu`, which RequestQuit takes to set `quitting`: a handler
    // accepted here is queued before the looper's thread leaves the
    // io_context, and so destroyed by it if it does not run.
    std::lock_guard<std::mutex> lock(impl.mu);
    if (!impl.quitting) {
      boost::asio::post(impl.io, [handler = std::move(handler)]() mutable {
        std::move(handler)();
      });
      return true;
    }
  }
  // `handler` is destroyed on return, with the lock free: its destructor may
  // post again.
  return false;
}

bool HasOwnThread(Looper& looper) {
  return StartingLooper::ImplOf(looper).own_thread;
}

void SetWatched(Looper& looper, bool watched) {
  looper.impl_->watched.store(watched, std::memory_order_relaxed);
}

TaskActivity ReadActivity(Looper& looper,
                          Clock::time_point now,
                          Clock::duration mark_after) {
  Looper::Impl& impl = *looper.impl_;
  std::lock_guard<std::mutex> lock(impl.activity_mu);
  TaskActivity& activity = impl.activity;
  if (activity.busy && impl.marked_seq != activity.seq &&
      now - activity.started >= mark_after) {
    impl.marked_seq = activity.seq;
  }
  TaskActivity copy = activity;
  activity.marked_done = false;
  return copy;
}

std::shared_ptr<Looper> NextAsyncWorker() {
  Globals& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.pool.empty())
    return g.worker;
  return g.pool[g.next_pool++ % g.pool.size()];
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Test hook.

namespace test {

namespace {

// How a wait for a looper with a thread of its own ended.
struct Drained {
  bool idle = false;     // false: time-out, or the looper stopped
  int fences = 0;        // fence tasks it took
  uint64_t started = 0;  // the looper's task count as the last fence ran
};

// A fence task runs after everything due before it; when it finds nothing
// else due, the looper was idle at that moment.
Drained DrainLooper(Looper::Impl* impl, Clock::time_point deadline) {
  struct Fence {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
    bool idle = false;
    uint64_t started = 0;
  };
  // Signals the waiter whether the fence ran or was dropped by a stopping
  // looper.
  struct Signal {
    std::shared_ptr<Fence> fence;
    explicit Signal(std::shared_ptr<Fence> f) : fence(std::move(f)) {}
    Signal(Signal&& other) noexcept = default;
    ~Signal() {
      if (!fence)
        return;
      std::lock_guard<std::mutex> lock(fence->mu);
      fence->finished = true;
      fence->cv.notify_all();
    }
  };
  Drained drained;
  while (true) {
    auto fence = std::make_shared<Fence>();
    ++drained.fences;
    impl->Post(
        FROM_HERE,
        [impl, signal = Signal(fence)] {
          const bool idle = !impl->HasDueTasks();
          const uint64_t started =
              impl->started_tasks.load(std::memory_order_relaxed);
          std::lock_guard<std::mutex> lock(signal.fence->mu);
          signal.fence->ran = true;
          signal.fence->idle = idle;
          signal.fence->started = started;
        },
        0);
    std::unique_lock<std::mutex> lock(fence->mu);
    if (!fence->cv.wait_until(lock, deadline,
                              [&] { return fence->finished; })) {
      return drained;
    }
    if (!fence->ran)
      return drained;  // dropped: the looper stopped
    drained.started = fence->started;
    if (fence->idle) {
      drained.idle = true;
      return drained;
    }
    if (Clock::now() >= deadline)
      return drained;
  }
}

}  // namespace

bool RunLooperUntilIdle(const std::shared_ptr<Looper>& looper,
                        uint64_t timeout_ms) {
  if (!looper)
    return false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(ScaledForBuild(timeout_ms));
  Looper::Impl* impl = looper->impl_.get();
  if (looper->IsCurrent()) {
    if (impl->own_thread)
      return false;
    return impl->RunInlineUntilIdle(deadline);
  }
  return DrainLooper(impl, deadline).idle;
}

ManualClock::ManualClock() {
  ManualTime& manual = TheManualTime();
  manual.Set(Clock::now());
  ManualTime* expected = nullptr;
  if (!g_manual_time.compare_exchange_strong(expected, &manual,
                                             std::memory_order_acq_rel)) {
    std::fprintf(stderr, "ManualClock: another one is installed\n");
    std::abort();
  }
  // Loopers drop the real timers they set for delayed tasks.
  for (const auto& impl : LiveLooperImpls())
    impl->Wake();
}

ManualClock::~ManualClock() {
  // Taken so that no Advance of another thread is half done.
  std::lock_guard<std::mutex> lock(TheManualTime().advance_mu);
  g_manual_time.store(nullptr, std::memory_order_release);
  // Loopers set real timers for what is still pending.
  for (const auto& impl : LiveLooperImpls())
    impl->Wake();
}

Clock::time_point ManualClock::Now() const {
  return TheManualTime().Now();
}

void ManualClock::Advance(std::chrono::milliseconds by) {
  ManualTime& manual = TheManualTime();
  std::lock_guard<std::mutex> advancing(manual.advance_mu);
  const Clock::time_point target = manual.Now() + std::max(by, {});
  // Loopers are looked up again at every step: a task may make one.
  std::unordered_map<Looper::Impl*, uint64_t> started_when_idle;
  while (true) {
    std::vector<std::shared_ptr<Looper::Impl>> impls = LiveLooperImpls();
    Clock::time_point step = target;
    for (const auto& impl : impls) {
      if (!impl->own_thread)
        continue;  // its thread runs it when it will
      if (std::optional<Clock::time_point> due = impl->NextDelayedDue())
        step = std::min(step, std::max(*due, manual.Now()));
    }
    manual.Set(step);
    for (const auto& impl : impls)
      impl->Wake();
    // Until every looper is idle with no task begun since it was last seen
    // idle: one looper's task may post to another that was idle already.
    const Clock::time_point deadline =
        Clock::now() + ScaledForBuild(std::chrono::milliseconds(10000));
    bool settled = false;
    while (!settled) {
      settled = true;
      for (const auto& impl : impls) {
        if (!impl->own_thread || impl->OnLooperThread())
          continue;
        const Drained drained = DrainLooper(impl.get(), deadline);
        if (!drained.idle) {
          if (impl->quit_requested.load(std::memory_order_acquire))
            continue;  // stopped: nothing of it runs any more
          std::fprintf(stderr,
                       "ManualClock::Advance: looper %s did not become idle\n",
                       impl->name.c_str());
          return;
        }
        auto [seen, first] = started_when_idle.try_emplace(impl.get(), 0);
        // Only the one fence began since the looper was last found idle.
        if (first || drained.fences != 1 ||
            drained.started != seen->second + 1) {
          settled = false;
        }
        seen->second = drained.started;
      }
    }
    if (step == target)
      return;
  }
}

LooperEnvironment::LooperEnvironment(bool manual_clock,
                                     const std::string& name) {
  if (manual_clock)
    clock_ = std::make_unique<ManualClock>();
  LooperOptions options;
  options.main_on_calling_thread = false;
  LooperThread::InitializeLoopers(name, options);
}

LooperEnvironment::~LooperEnvironment() {
  LooperThread::UnInitializeLoopers();
  // `clock_` goes after the loopers: none of them sees the clock change.
}

bool RunOnLooper(const std::shared_ptr<Looper>& looper,
                 std::function<void()> task,
                 uint64_t timeout_ms) {
  if (!looper)
    return false;
  if (looper->IsCurrent()) {
    task();
    return true;
  }
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  Looper::Impl& impl = internal::StartingLooper::ImplOf(*looper);
  const uint64_t started_before =
      impl.started_tasks.load(std::memory_order_relaxed);
  // From here on the looper notes the task it runs (a clock read and a lock
  // per task), so that a later time-out can name the task holding it; left
  // on, as a watchdog would.
  internal::SetWatched(*looper, true);
  // A looper that stops drops the task, and with it the promise: the wait
  // then ends with a broken promise instead of a time-out.
  looper->PostTask(FROM_HERE,
                   [task = std::move(task), ran = std::move(ran)]() mutable {
                     task();
                     ran.set_value();
                   });
  const uint64_t bound_ms = ScaledForBuild(timeout_ms);
  if (done.wait_for(std::chrono::milliseconds(bound_ms)) !=
      std::future_status::ready) {
    std::fprintf(
        stderr, "RunOnLooper: looper %s did not run the task in %llu ms\n",
        looper->name().c_str(), static_cast<unsigned long long>(bound_ms));
    // Tells a looper held by one task (none or few started) from one kept
    // busy by many, and names the holder when that task began watched (after
    // an earlier call here, or under a watchdog).
    const uint64_t started =
        impl.started_tasks.load(std::memory_order_relaxed) - started_before;
    std::fprintf(stderr, "RunOnLooper: it started %llu tasks meanwhile\n",
                 static_cast<unsigned long long>(started));
    if (impl.watched.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(impl.activity_mu);
      if (impl.activity.busy) {
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - impl.activity.started);
        std::fprintf(stderr,
                     "RunOnLooper: running for %lld ms a task from %s:%d "
                     "(%s)\n",
                     static_cast<long long>(held.count()),
                     impl.activity.from.file(), impl.activity.from.line(),
                     impl.activity.from.function());
      }
    }
    std::abort();
  }
  try {
    done.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

bool RunOnMainLooper(std::function<void()> task, uint64_t timeout_ms) {
  return RunOnLooper(LooperThread::MainLooper(), std::move(task), timeout_ms);
}

bool WaitUntil(const std::function<bool()>& condition, uint64_t timeout_ms) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(ScaledForBuild(timeout_ms));
  // Every millisecond at first, as most waits are short; then every ten, so
  // that a long wait (a real time-out under test) does not spend the
  // machine's time asking, on the main looper among others.
  const Clock::time_point slower = Clock::now() + std::chrono::milliseconds(50);
  while (!condition()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
      return false;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(now < slower ? 1 : 10));
  }
  return true;
}

bool WaitUntilOnMainLooper(const std::function<bool()>& condition,
                           uint64_t timeout_ms) {
  return WaitUntil(
      [&] {
        std::shared_ptr<Looper> main = LooperThread::MainLooper();
        // Without a main looper (the runtime gone) nothing else runs.
        if (!main)
          return condition();
        RunLooperUntilIdle(main);
        bool holds = false;
        return RunOnLooper(main, [&] { holds = condition(); }) && holds;
      },
      timeout_ms);
}

}  // namespace test
}  // namespace base::threading

// ---------------------------------------------------------------------------

namespace base {

bool IsInMainThread() {
  const std::thread::id main_id = threading::g_main_thread_id.load();
  return main_id != std::thread::id() && main_id == std::this_thread::get_id();
}

QXThreadChecker& QXThreadChecker::Instance() {
  static QXThreadChecker* checker = new QXThreadChecker;
  return *checker;
}

bool QXThreadChecker::IsMainThread() const {
  return IsInMainThread();
}

}  // namespace base
