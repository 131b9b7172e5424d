/*
 * Checks the worker pool's order of tasks, thread names, panic reports and shutdown, and the life
 * of the process-wide pool. Tasks mostly write what they did into a Journal, and the test thread
 * waits there for a number of entries instead of sleeping for a fixed time. The panic case changes
 * the process-wide handler and the last case ends the process-wide pool, so both put the default
 * state back for later cases.
 */
#include "util/task_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/core_test_support.h"
#include "util/thread_name.h"

namespace tavelin::util {
namespace {

using namespace std::chrono_literals;

// What the tasks did, in order, with a bounded wait for a count.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    // Notified with the mutex held, so a waiter cannot return, and its case cannot destroy the
    // journal, before this call is over.
    changed_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 20 seconds the wait gives up and the entries so far are returned, so callers check the
    // size or the content. There can also be more than `count`.
    changed_.wait_for(lock, 20s, [&] { return entries_.size() >= count; });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

TEST(TaskRuntimeTest, ImmediateTasksInPostOrderDelayedOnesWhenDue) {
  TaskRuntime runtime("tavelin-test", 1);
  Journal journal;
  // Posted before "soon" but due later, so the expected order shows that due time decides, not
  // post order. A single worker makes the order of entries the order of starts.
  ASSERT_TRUE(runtime.PostDelayed(
      FROM_HERE, [&] { journal.Add("late"); }, 200ms));
  ASSERT_TRUE(runtime.PostDelayed(
      FROM_HERE, [&] { journal.Add("soon"); }, 20ms));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        runtime.Post(FROM_HERE, [&, i] { journal.Add(std::to_string(i)); }));
  EXPECT_EQ(journal.WaitFor(7), (std::vector<std::string>{
                                    "0", "1", "2", "3", "4", "soon", "late"}));
}

TEST(TaskRuntimeTest, DelayedTasksPostedWhileWorkersWaitAllRun) {
  TaskRuntime runtime("tavelin-test", 3);
  Journal journal;
  // The workers wait for this one's time while the queue grows under them.
  ASSERT_TRUE(runtime.PostDelayed(
      FROM_HERE, [&] { journal.Add("last"); }, 300ms));
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&runtime, &journal, t] {
      for (int i = 0; i < 100; ++i) {
        // Delays run from 1 to 40 ms and jump back and forth: for t = 0, i = 5 gives 36 ms and i =
        // 6 gives 3 ms. The earliest due time thus keeps changing while workers wait for it.
        runtime.PostDelayed(
            FROM_HERE, [&journal] { journal.Add("x"); },
            std::chrono::milliseconds((i * 7 + t) % 40 + 1));
      }
    });
  }
  for (std::thread& poster : posters)
    poster.join();
  // Four posters with 100 tasks each, plus "last".
  std::vector<std::string> got = journal.WaitFor(401);
  ASSERT_EQ(got.size(), 401u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "x"), 400);
}

TEST(TaskRuntimeTest, WorkersKeepTheirFullNames) {
  TaskRuntime runtime("tavelin-runtime-with-a-long-name", 2);
  Journal journal;
  ASSERT_TRUE(runtime.Post(FROM_HERE, [&] {
    // Linux keeps at most 15 characters and a terminating null of a thread's name, so the system
    // shows a cut name while current_thread_name() has the whole one.
    char system_name[16] = {};
    pthread_getname_np(pthread_self(), system_name, sizeof(system_name));
    journal.Add(current_thread_name());
    journal.Add(system_name);
    journal.Add(runtime.RunsTasksOnCurrentThread() ? "worker" : "other");
  }));
  std::vector<std::string> got = journal.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  // Either worker may have taken the task, so the index after the prefix is left open.
  EXPECT_EQ(got[0].rfind("tavelin-runtime-with-a-long-name-", 0), 0u) << got[0];
  EXPECT_EQ(got[1], got[0].substr(0, 15));
  EXPECT_EQ(got[2], "worker");
  EXPECT_FALSE(runtime.RunsTasksOnCurrentThread());
}

struct PanicRecord {
  std::mutex mutex;
  std::vector<std::string> panics;
};
// The handler is a plain function pointer and cannot capture anything, so its record has to be
// reachable without an argument.
PanicRecord& Panics() {
  static PanicRecord record;
  return record;
}
void RecordPanic(std::string_view thread,
                 const base::Location& from,
                 std::string_view message) {
  std::lock_guard<std::mutex> lock(Panics().mutex);
  // Only whether a line number is present is kept, as "1", so moving code in this test does not
  // change the expected text.
  Panics().panics.push_back(std::string(thread) + "|" +
                            std::to_string(from.line() > 0) + "|" +
                            std::string(message));
}

TEST(TaskRuntimeTest, ThrowingTaskIsAPanicOfThatTaskAndTheOthersGoOn) {
  tavelin::testing::LogLines lines;
  {
    TaskRuntime runtime("tavelin-test", 1);
    Journal journal;
    ASSERT_TRUE(
        runtime.Post(FROM_HERE, [] { throw std::runtime_error("bad state"); }));
    ASSERT_TRUE(runtime.Post(FROM_HERE, [&] { journal.Add("after"); }));
    // With one worker, "after" can start only once the throwing task has been dealt with, so the
    // entry proves that the worker survived.
    EXPECT_EQ(journal.WaitFor(1), std::vector<std::string>{"after"});
  }
  std::vector<std::string> logged = lines.With("panicked");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("5 Thread 'tavelin-test-0' panicked in a task "
                            "posted at ",
                            0),
            0u)
      << logged[0];
  EXPECT_NE(logged[0].find("task_runtime_test.cc:"), std::string::npos);
  EXPECT_NE(logged[0].find(": bad state"), std::string::npos);

  {
    // What an earlier run of this case recorded.
    std::lock_guard<std::mutex> lock(Panics().mutex);
    Panics().panics.clear();
  }
  set_task_panic_handler(&RecordPanic);
  {
    TaskRuntime runtime("tavelin-test", 2);
    Journal journal;
    // An int is no std::exception and carries no text, hence "Box<Any>".
    ASSERT_TRUE(runtime.Post(FROM_HERE, [] { throw 42; }));
    ASSERT_TRUE(runtime.PostDelayed(
        FROM_HERE, [] { throw std::logic_error("later"); }, 10ms));
    ASSERT_TRUE(runtime.PostDelayed(
        FROM_HERE, [&] { journal.Add("x"); }, 50ms));
    // Keeps the pool alive past the 10 ms task, which Shutdown would drop if it were still
    // waiting. The end of the scope then joins the workers, so both panics are recorded before
    // they are read.
    journal.WaitFor(1);
  }
  set_task_panic_handler(nullptr);
  std::lock_guard<std::mutex> lock(Panics().mutex);
  std::vector<std::string> panics;
  for (const std::string& panic : Panics().panics) {
    EXPECT_EQ(panic.rfind("tavelin-test-", 0), 0u) << panic;
    // Drops the thread name, since either worker may run either task: "tavelin-test-1|1|later"
    // becomes "|1|later". The sort below removes the order between the two for the same reason.
    panics.push_back(panic.substr(panic.find('|')));
  }
  std::sort(panics.begin(), panics.end());
  EXPECT_EQ(panics, (std::vector<std::string>{"|1|Box<Any>", "|1|later"}));
}

TEST(TaskRuntimeTest, ShutdownDropsWaitingTasksAndRefusesNewOnes) {
  auto dropped = std::make_shared<int>(0);
  bool ran = false;
  TaskRuntime runtime("tavelin-test", 2);
  ASSERT_TRUE(runtime.PostDelayed(
      FROM_HERE, [dropped, &ran] { ran = true; }, std::chrono::hours(1)));
  // The count shows whether the closure still exists: one reference is the test's, the other the
  // closure's copy.
  EXPECT_EQ(dropped.use_count(), 2);
  runtime.Shutdown();
  EXPECT_EQ(dropped.use_count(), 1);  // destroyed, never run
  EXPECT_FALSE(ran);
  // A refused task is destroyed as well, so the count checked at the end is back at 1.
  EXPECT_FALSE(runtime.Post(FROM_HERE, [dropped] {}));
  EXPECT_FALSE(runtime.PostDelayed(
      FROM_HERE, [dropped] {}, 1ms));
  EXPECT_EQ(dropped.use_count(), 1);
}

TEST(TaskRuntimeTest, ShellRuntimeLivesUntilShutDown) {
  // The cases after this one in the process get a runtime again.
  struct Restart {
    // A destructor, so it also runs when an ASSERT leaves the case early.
    ~Restart() { testing::reset_shell_runtime(); }
  } restart;
  TaskRuntime* runtime = shell_runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(shell_runtime(), runtime);
  Journal journal;
  ASSERT_TRUE(
      runtime->Post(FROM_HERE, [&] { journal.Add(current_thread_name()); }));
  std::vector<std::string> got = journal.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("tavelin-runtime-", 0), 0u) << got[0];
  shutdown_shell_runtime();
  // Null rather than a fresh pool: first use starts one only if none has been shut down.
  EXPECT_EQ(shell_runtime(), nullptr);
}

}  // namespace
}  // namespace tavelin::util
