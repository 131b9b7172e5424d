#include "update_tasks/update_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update_tasks/updater_state.h"
#include "util/core_test_support.h"
#include "util/services_test_support.h"
#include "webshell/app.h"

namespace tavelin::update_tasks {
namespace {

using tavelin::testing::LogLines;

TEST(UpdateTasksTest, OutcomesGoToTheLogOrThePages) {
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.updates";
  auto app = webshell::App::Create(options, &error);
  ASSERT_TRUE(app) << error;

  // Without the updater every check fails with the logged default.
  {
    set_updater_seam({});
    LogLines lines;
    run_check_update_task(*app);
    run_execute_update_task(*app);
    EXPECT_EQ(lines.With("5 check update failed: not built yet").size(), 1u);
    EXPECT_EQ(lines.With("5 notify_upgrade_failed not built yet: not built yet")
                  .size(),
              1u);
  }

  struct Case {
    std::optional<std::string> outcome;
    bool install;
    std::vector<std::string> lines;  // "<level> <text>"
    std::vector<std::string> notices;
  } cases[] = {
      {std::nullopt, false, {"3 check update finished"}, {}},
      {"no network", false, {"5 check update failed: no network"}, {}},
      {std::nullopt, true, {"3 execute update finished"}, {}},
      // A failed installation tells the pages and writes nothing itself.
      {"bad signature", true, {}, {"bad signature"}},
  };
  for (const Case& c : cases) {
    std::vector<bool> installs;
    std::vector<std::string> notices;
    set_updater_seam(
        {[&](webshell::App& seen, bool install, const Canceled&) {
           EXPECT_EQ(&seen, app.get());
           installs.push_back(install);
           return c.outcome;
         },
         [&](const std::string& text) { notices.push_back(text); }});
    LogLines lines;
    if (c.install)
      run_execute_update_task(*app);
    else
      run_check_update_task(*app);
    EXPECT_EQ(installs, std::vector<bool>{c.install});
    EXPECT_EQ(lines.All(), c.lines);
    EXPECT_EQ(notices, c.notices);
  }
  set_updater_seam({});
}

// One install at a time: a second acceptance while the first runs is
// refused, and declining stops the running one without a word to the pages.
TEST(UpdateTasksTest, OneInstallAtATimeAndCancelStopsIt) {
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.updates.install";
  auto app = webshell::App::Create(options, &error);
  ASSERT_TRUE(app) << error;
  UpdaterState::Get().ResetForTest();

  std::atomic<int> started{0};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::vector<std::string> notices;
  set_updater_seam(
      {[&](webshell::App&, bool,
           const Canceled& canceled) -> std::optional<std::string> {
         ++started;
         // An install that takes until it is aborted (or 20 s).
         for (int i = 0; i < 2000 && !canceled(); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         ended = true;
         return std::string("request canceled");
       },
       [&](const std::string& text) {
         std::lock_guard<std::mutex> lock(mutex);
         notices.push_back(text);
       }});
  LogLines lines;
  execute_update_command(*app);
  for (int i = 0; i < 500 && started == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started.load(), 1);
  execute_update_command(*app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(started.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices,
              std::vector<std::string>{"an update is already being installed"});
  }
  EXPECT_TRUE(UpdaterState::Get().notify_upgrade_failure.load());

  cancel_execute_update_command(*app);
  for (int i = 0; i < 500 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(UpdaterState::Get().notify_upgrade_failure.load());
  EXPECT_EQ(lines.With("3 Update aborted").size(), 1u);
  EXPECT_TRUE(lines.With("execute update finished").empty());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices.size(), 1u);
  }
  // With no task left, declining aborts nothing.
  cancel_execute_update_command(*app);
  EXPECT_EQ(lines.With("3 Update aborted").size(), 1u);
  set_updater_seam({});
  UpdaterState::Get().ResetForTest();
}

// The restart after an install leaves through the main loop's end: the
// code after the loop still runs (an exit at once would skip it).
TEST(UpdateTasksTest, RestartLeavesThroughTheOrderlyExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string error;
        webshell::AppOptions options;
        options.identifier = "com.example.updates.restart";
        auto app = webshell::App::Create(options, &error);
        if (!app)
          std::_Exit(2);
        restart_app(*app);
        const int code = app->Run();
        std::fprintf(stderr, "main loop ended with %d\n", code);
        std::_Exit(code == 0 ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "main loop ended with 0");
}

}  // namespace
}  // namespace tavelin::update_tasks
