/*
 * Runs shell_panic in child processes with no handler, with one that exits and with one that
 * returns, and checks how each child ends.
 */
#include "log/shell_panic.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavelin {
namespace {

void ExitWithLineOfText(std::string_view text, const std::source_location&) {
  // The console line went to standard output; the handler reports on stderr.
  std::string line = "handler got: " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // abort ends a process by signal, so exit code 42 shows that the handler ended it.
  std::_Exit(42);
}

// Breaks the handler's contract on purpose, leaving the abort in shell_panic to end the child.
void ReturningHandler(std::string_view, const std::source_location&) {}

TEST(ShellPanicDeathTest, DefaultHandlerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(shell_panic("cannot go on"), "");
}

TEST(ShellPanicDeathTest, ReplacedHandlerGetsTheText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_fatal_handler(&ExitWithLineOfText);
        shell_panic("bind failed");
      },
      ::testing::ExitedWithCode(42), "handler got: bind failed");
}

TEST(ShellPanicDeathTest, HandlerThatReturnsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_fatal_handler(&ReturningHandler);
        shell_panic("x");
      },
      "");
}

}  // namespace
}  // namespace tavelin
