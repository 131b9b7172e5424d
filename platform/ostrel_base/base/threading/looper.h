// Loopers: a thread that runs posted tasks one at a time, in due-time order.
//
// Every object of the system lives on one looper and is reached by posting a
// task to it. A task is posted with the Location it came from and an optional
// delay; tasks that fall due at the same moment run in posting order. A task
// is destroyed on its looper's thread: after it ran, when it was cancelled,
// or when the looper stops with the task still pending (it is then dropped
// unrun). Once the looper stops, a task posted or cancelled is destroyed at
// once on the calling thread instead.
//
// The process-wide loopers (main, IO, file, worker, compute) are made by
// LooperThread::InitializeLoopers; services, tests and tools that need a
// thread of their own make one with LooperThread::Create.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/callback.h"
#include "base/location.h"

namespace boost::asio {
class io_context;
}

namespace base::threading {

class Looper;
class Watchdog;
namespace internal {
class StartingLooper;
struct TaskActivity;
boost::asio::io_context& IoContextOf(Looper& looper);
void SetWatched(Looper& looper, bool watched);
TaskActivity ReadActivity(Looper& looper,
                          std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration mark_after);
}  // namespace internal
namespace test {
bool RunLooperUntilIdle(const std::shared_ptr<Looper>& looper,
                        uint64_t timeout_ms);
}  // namespace test

class Looper : public std::enable_shared_from_this<Looper> {
 public:
  using TaskId = uint64_t;

  Looper(const Looper&) = delete;
  Looper& operator=(const Looper&) = delete;
  // Stops the looper (see Quit). Safe on the looper's own thread, which then
  // finishes on its own.
  ~Looper();

  // Queues `task` to run after `delay_ms` milliseconds (0: as soon as the
  // tasks before it have run). Returns the task's id, never 0. After Quit the
  // task is dropped at once, on the calling thread.
  TaskId PostTask(const Location& from,
                  OnceClosure task,
                  uint64_t delay_ms = 0);

  // Withdraws a task that has not started: it never runs and is destroyed on
  // the looper's thread, or at once on the calling thread once Quit has
  // begun (the looper's thread may not come back for it). Returns false when
  // the id is unknown, already ran or was cancelled before; none of these is
  // an error.
  bool CancelTask(TaskId id);

  // Stops taking tasks and drops the pending ones on the looper's thread.
  // From another thread it waits until that thread has ended; on the looper's
  // thread it returns at once and no further task of it runs.
  void Quit();

  // For a looper bound to an existing thread
  // (LooperThread::CreateOnCurrentThread): runs its tasks on that thread until
  // Quit. Returns at once for a looper with a thread of its own, on another
  // thread, or inside one of the looper's tasks.
  void Run();

  bool IsCurrent() const;
  const std::string& name() const;
  std::thread::id thread_id() const;

  struct Impl;

 private:
  friend class LooperThread;
  friend class internal::StartingLooper;
  friend boost::asio::io_context& internal::IoContextOf(Looper&);
  friend void internal::SetWatched(Looper&, bool);
  friend internal::TaskActivity internal::ReadActivity(
      Looper&,
      std::chrono::steady_clock::time_point,
      std::chrono::steady_clock::duration);
  friend bool test::RunLooperUntilIdle(const std::shared_ptr<Looper>&,
                                       uint64_t);
  explicit Looper(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
};

// Which of the process-wide loopers InitializeLoopers makes, and how. Meant
// for aggregate initialisation in field order, e.g. {true, true, true, true,
// false, true, 2}.
struct LooperOptions {
  bool create_main = true;
  bool create_io = true;
  bool create_file = true;
  bool create_worker = true;
  // The main looper runs on the thread that calls InitializeLoopers instead of
  // a thread of its own; that thread must then call MainLooper()->Run().
  bool main_on_calling_thread = false;
  bool create_compute = true;
  // Threads of the pool that runs base::async::Async tasks (at least 1).
  int async_worker_count = 2;
};

// Fixed ids of the process-wide loopers, as the watchdog and its monitors name
// them. Loopers made with Create have no id.
enum LooperId : int32_t {
  kMainLooperId = 1,
  kIOLooperId = 2,
  kFileLooperId = 3,
  kWorkerLooperId = 4,
  kComputeLooperId = 5,
};

class LooperThread {
 public:
  // Makes a looper with a thread of its own, named `name` (the thread name is
  // cut to 15 bytes). The looper runs until Quit or its last reference goes.
  static std::shared_ptr<Looper> Create(const std::string& name);

  // Makes a looper bound to the calling thread, which runs its tasks by
  // calling Run() (or test::RunLooperUntilIdle). CurrentLooper() on this
  // thread returns it from now on.
  static std::shared_ptr<Looper> CreateOnCurrentThread(const std::string& name);

  // Makes the process-wide loopers, their threads named "<name>-main",
  // "<name>-io", "<name>-file", "<name>-worker", "<name>-compute" and
  // "<name>-async<N>". Loopers that already exist are kept, so a second call
  // only adds what the first one left out.
  static void InitializeLoopers(const std::string& name,
                                const LooperOptions& options);

  // Stops and drops the process-wide loopers; their pending tasks are dropped
  // unrun. The accessors below return null afterwards.
  static void UnInitializeLoopers();

  // The process-wide loopers; null before InitializeLoopers, after
  // UnInitializeLoopers, or when the options left one out.
  static std::shared_ptr<Looper> MainLooper();
  static std::shared_ptr<Looper> IOLooper();
  static std::shared_ptr<Looper> FileLooper();
  static std::shared_ptr<Looper> WorkerLooper();
  static std::shared_ptr<Looper> ComputeLooper();

  // The looper whose thread calls; null on a thread without one.
  static std::shared_ptr<Looper> CurrentLooper();
  static bool IsCurrentLooper(const std::shared_ptr<Looper>& looper);

  // The process-wide looper with that id (see LooperId); null for an unknown
  // id or a looper that does not exist right now.
  static std::shared_ptr<Looper> LooperById(int32_t id);

  // The kernel thread id (as log lines show it) of the thread that runs the
  // looper with that id; none when LooperById finds no looper.
  static std::optional<int32_t> LooperThreadById(int32_t id);

  // The process-wide watchdog that reports loopers held too long by one task
  // (see watchdog.h). Never null; it lives until the process ends.
  static Watchdog* GetWatchdog();
};

}  // namespace base::threading

namespace base {

// True on the main looper's thread.
bool IsInMainThread();

// The process-wide thread checker that services consult to assert where they
// run. Instance() may be called any time; it holds no state of its own beyond
// what the loopers know.
class QXThreadChecker {
 public:
  static QXThreadChecker& Instance();

  bool IsMainThread() const;

 private:
  QXThreadChecker() = default;
};

}  // namespace base
