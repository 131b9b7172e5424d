// The run loop's own texts: the thread that builds the generated
// configuration, how its failures end the process, and the run-event lines.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.h"
#include "config/internal/panic.h"
#include "panic_hook/panic_hook.h"
#include "startup/run_hooks.h"
#include "startup/startup.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"
#include "util/thread_name.h"
#include "webshell/app.h"

namespace tavelin::startup {
namespace {

namespace fs = std::filesystem;

class ConfigThreadDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The panic hook's report file goes here, not into the user's cache.
    // The child runs this again and ends past TearDown: its folder is made
    // where the parent removes it.
    root_ = ::util::file::MakeTempDirForTest("run_loop_test.");
    ASSERT_FALSE(root_.empty());
    cache_home_.emplace("XDG_CACHE_HOME", root_.string());
  }
  void TearDown() override {
    cache_home_.reset();
    if (!root_.empty())
      ::util::file::RemoveTreeForTest(root_);
  }
  fs::path root_;
  std::optional<::util::ScopedEnvForTest> cache_home_;
};

TEST_F(ConfigThreadDeathTest, FailedBuildSaysSoAfterItsOwnLineAndEndsWith101) {
  EXPECT_EXIT(
      {
        build_generated_context([]() -> config::AppContext {
          config::internal::PanicOnUnwrap("bad constant");
        });
        _exit(8);
      },
      ::testing::ExitedWithCode(panic_hook::kPanicExitStatus),
      "called `Result::unwrap\\(\\)` on an `Err` value: bad constant\n"
      "the generated Drummel `Context` panicked during creation\n");
  // Anything else the build throws is named before the same line.
  EXPECT_EXIT(
      {
        build_generated_context([]() -> config::AppContext {
          throw std::runtime_error("out of luck");
        });
        _exit(8);
      },
      ::testing::ExitedWithCode(panic_hook::kPanicExitStatus),
      "out of luck\n"
      "the generated Drummel `Context` panicked during creation\n");
}

TEST_F(ConfigThreadDeathTest, ThreadThatCannotStartIsAFatalFailure) {
  EXPECT_EXIT(
      {
        panic_hook::install_panic_hook();
        // More stack than the address space holds.
        build_generated_context(&config::build_app_context, size_t{1} << 47);
        _exit(8);
      },
      ::testing::ExitedWithCode(panic_hook::kPanicExitStatus),
      "unable to create thread with 8MiB stack");
}

TEST(ConfigThreadTest, BuildRunsOnTheNamedThreadWithAnEightMebibyteStack) {
  std::string full_name;
  char system_name[32] = {};
  size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  config::AppContext context = build_generated_context([&] {
    full_name = util::current_thread_name();
    pthread_getname_np(pthread_self(), system_name, sizeof(system_name));
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return config::build_app_context();
  });
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(full_name, "generated drummel context creation");
  EXPECT_STREQ(system_name, "generated drumm");
  EXPECT_GE(stack, size_t{8388608});
  EXPECT_EQ(context.config.product_name, "Tavelin");
}

// The lines the handler writes, from the console form of the shell log
// (no sink is installed in the child process the case runs in).
std::vector<std::string> TraceLines(const std::string& printed) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("| [trace] ");
    if (at == std::string::npos)
      continue;
    EXPECT_EQ(line.rfind("===>|Info|main:", 0), 0u) << line;
    lines.push_back(line.substr(at + 2));
  }
  return lines;
}

TEST(RunEventTest, WebviewEventsAreLoggedWithLabelAndDebugForm) {
  using webshell::DragDropKind;
  const struct {
    DragDropKind kind;
    std::vector<std::string> paths;
    webshell::Position position;
    std::string line;
  } cases[] = {
      {DragDropKind::kEnter,
       {"/tmp/a.png", "/tmp/b \"c\".txt"},
       {10, 20},
       "[trace] webview event, label: main event: DragDrop(Enter { paths: "
       "[\"/tmp/a.png\", \"/tmp/b \\\"c\\\".txt\"], position: (10, 20) })"},
      {DragDropKind::kOver,
       {},
       {-3, 7},
       "[trace] webview event, label: main event: DragDrop(Over { position: "
       "(-3, 7) })"},
      {DragDropKind::kDrop,
       {"/tmp/line\nfeed"},
       {1, 2},
       "[trace] webview event, label: main event: DragDrop(Drop { paths: "
       "[\"/tmp/line\\nfeed\"], position: (1, 2) })"},
      // A path that is not UTF-8 is shown byte by byte.
      {DragDropKind::kDrop,
       {"/tmp/\x01\xff"},
       {0, 0},
       "[trace] webview event, label: main event: DragDrop(Drop { paths: "
       "[\"/tmp/\\u{1}\\x{ff}\"], position: (0, 0) })"},
      {DragDropKind::kLeave,
       {},
       {},
       "[trace] webview event, label: main "
       "event: DragDrop(Leave)"},
      // A file under the home folder does not name the user.
      {DragDropKind::kDrop,
       {"/home/ann/Pictures/cat.png", "/home/ann2/x"},
       {5, 6},
       "[trace] webview event, label: main event: DragDrop(Drop { paths: "
       "[\"~/Pictures/cat.png\", \"/home/ann2/x\"], position: (5, 6) })"},
  };
  // Other cases of this program install the shell log's sink, which stays
  // for the life of the process; a fresh process writes the console form.
  bridge::testing::RunInChildProcess([&] {
    ::util::ScopedEnvForTest home("HOME", "/home/ann");
    for (const auto& c : cases) {
      webshell::RunEvent event;
      event.kind = webshell::RunEventKind::kWebviewEvent;
      event.label = "main";
      event.webview_event.drag_drop = {c.kind, c.paths, c.position};
      ::testing::internal::CaptureStdout();
      on_run_event(event);
      EXPECT_EQ(TraceLines(::testing::internal::GetCapturedStdout()),
                std::vector<std::string>{c.line});
    }
    // An exit request is let through without a line.
    webshell::RunEvent request;
    request.kind = webshell::RunEventKind::kExitRequested;
    ::testing::internal::CaptureStdout();
    on_run_event(request);
    EXPECT_TRUE(TraceLines(::testing::internal::GetCapturedStdout()).empty());
    EXPECT_FALSE(request.exit_prevented());
  });
}

// The launch-state report's answer line names the status the way the
// server's answers read: its code and reason phrase.
TEST(LaunchStateOutcomeTest, StatusCarriesItsReasonPhrase) {
  const struct {
    int32_t status;
    const char* line;
  } cases[] = {
      {200, "resp status: 200 OK"},
      {404, "resp status: 404 Not Found"},
      {503, "resp status: 503 Service Unavailable"},
      {299, "resp status: 299"},
      {0, "resp err: failure 0"},
      {-7, "resp err: failure -7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launch_state_outcome(c.status), c.line) << c.status;
}

}  // namespace
}  // namespace tavelin::startup
