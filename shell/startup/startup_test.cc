#include "startup/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "util/core_test_support.h"
#include "util/task_runtime.h"

namespace tavelin::startup {
namespace {

using namespace std::chrono_literals;

TEST(RestartWaitTest, ReadsOnlyTheFirstRestartArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<uint32_t> pid;
    std::string error;
  } cases[] = {
      {{"tavelin"}, std::nullopt, ""},
      {{"tavelin", "--restart_wait_pid=1234"}, 1234, ""},
      {{"tavelin", "--restart_wait_pid=+1234"}, 1234, ""},
      {{"tavelin", "--restart_wait_pid="}, std::nullopt, "empty text"},
      {{"tavelin", "--restart_wait_pid=-5"}, std::nullopt, "invalid digit"},
      {{"tavelin", "--restart_wait_pid=12a"}, std::nullopt, "invalid digit"},
      {{"tavelin", "--restart_wait_pid=4294967296"},
       std::nullopt,
       "number too large"},
      {{"tavelin", "--restart_wait_pid=x", "--restart_wait_pid=7"},
       std::nullopt,
       "invalid digit"},
  };
  for (const Case& c : cases) {
    auto found = find_restart_pid(c.arguments);
    if (!c.pid && c.error.empty()) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    if (c.pid) {
      ASSERT_TRUE(found->ok());
      EXPECT_EQ(found->value(), *c.pid);
    } else {
      ASSERT_FALSE(found->ok());
      EXPECT_EQ(found->error().value(), c.error);
    }
  }
}

// A process that never ends holds the start for a bounded time only.
TEST(RestartWaitTest, ProcessThatNeverEndsIsWaitedForABoundedTime) {
  ::tavelin::testing::LogLines log;
  EXPECT_FALSE(wait_for_process_end(static_cast<uint32_t>(getpid()), 3, 10ms));
  // Whatever the outcome, the wait says nothing about it.
  EXPECT_TRUE(log.All().empty()) << log.All().front();
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(wait_for_process_end(static_cast<uint32_t>(child), 3, 10ms));
}

// The main thread of the restarting process may end before the process
// does: another thread still tears it down, holding what the process holds
// (the single-instance lock). The start waits for that thread too.
TEST(RestartWaitTest, WaitsForEveryThreadOfTheProcess) {
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    pthread_t last;
    if (pthread_create(
            &last, nullptr,
            [](void* fd) -> void* {
              char byte;
              // Until the parent lets go (or goes itself).
              (void)!read(*static_cast<int*>(fd), &byte, 1);
              _exit(0);
            },
            &release[0]) != 0) {
      _exit(1);
    }
    // This thread alone, without unwinding through the test's frames.
    syscall(SYS_exit, 0);
  }
  close(release[0]);
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  auto main_thread_state = [&] {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size()
               ? text[close + 2]
               : '?';
  };
  // Until the main thread has ended (a zombie while the other one runs).
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (main_thread_state() != 'Z' &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(main_thread_state(), 'Z');
  EXPECT_FALSE(wait_for_process_end(static_cast<uint32_t>(child), 3, 10ms));
  close(release[1]);
  // Ended (not yet reaped) once its last thread is gone.
  EXPECT_TRUE(wait_for_process_end(static_cast<uint32_t>(child), 3000, 10ms));
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The end of the process stops the shell's own workers too, once. The child
// is a fresh run of this case alone: a forked copy would inherit a runtime
// that an earlier case started, without the worker threads it would join.
TEST(ClearBeforeExitTest, StopsTheShellRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ASSERT_TRUE(util::shell_runtime());
        clear_before_exit();
        clear_before_exit();
        _exit(util::shell_runtime() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavelin::startup
