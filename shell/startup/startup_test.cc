#include "startup/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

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
  EXPECT_FALSE(wait_for_process_end(static_cast<uint32_t>(getpid()), 3, 10ms));
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(wait_for_process_end(static_cast<uint32_t>(child), 3, 10ms));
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
