#include "update_tasks/update_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "update_tasks/updater_state.h"
#include "update_tasks/updater_state_for_test.h"
#include "util/core_test_support.h"
#include "util/file/temp_dir_for_test.h"
#include "util/runtime_test_support.h"
#include "util/services_test_support.h"
#include "util/util_http.h"
#include "webshell/app.h"

namespace tavelin::update_tasks {
namespace {

using base::threading::test::WaitUntil;
using tavelin::testing::LogLines;

using util::testing::HoldShellRuntimeWorkers;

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
    std::optional<CheckFailure> outcome;
    bool install;
    std::vector<std::string> lines;  // "<level> <text>"
    std::vector<std::string> notices;
    // What the page that asked for the check hears of its failure.
    std::vector<std::string> checks_failed;
  } cases[] = {
      {std::nullopt, false, {"3 check update finished"}, {}, {}},
      // The log gets the error's kind as well; the page its text.
      {CheckFailure("no network", "HttpRequest(\"no network\")"),
       false,
       {"5 check update failed: HttpRequest(\"no network\")"},
       {},
       {"no network"}},
      {std::nullopt, true, {"3 execute update finished"}, {}, {}},
      // A failed installation tells the pages and writes nothing itself.
      {CheckFailure("bad signature"), true, {}, {"bad signature"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<bool> installs;
    std::vector<std::string> notices;
    std::vector<std::string> checks_failed;
    set_updater_seam(
        {[&](webshell::App& seen, bool install, const Canceled&) {
           EXPECT_EQ(&seen, app.get());
           installs.push_back(install);
           return c.outcome;
         },
         [&](const std::string& text) { notices.push_back(text); },
         [&](const std::string& text) { checks_failed.push_back(text); }});
    LogLines lines;
    if (c.install)
      run_execute_update_task(*app);
    else
      run_check_update_task(*app);
    EXPECT_EQ(installs, std::vector<bool>{c.install});
    EXPECT_EQ(lines.All(), c.lines);
    // The updater's lines, whichever road the check took.
    for (const std::string& line : lines.FromWith(" "))
      EXPECT_EQ(line.substr(0, line.find(' ')), "updater") << line;
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(checks_failed, c.checks_failed);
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
  reset_updater_state_for_test(UpdaterState::Get());

  std::atomic<int> started{0};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::vector<std::string> notices;
  set_updater_seam(
      {[&](webshell::App&, bool,
           const Canceled& canceled) -> std::optional<std::string> {
         ++started;
         // An install that takes until it is aborted (or 20 s).
         WaitUntil([&] { return canceled(); }, 20000);
         ended = true;
         return std::string("request canceled");
       },
       [&](const std::string& text) {
         std::lock_guard<std::mutex> lock(mutex);
         notices.push_back(text);
       },
       [](const std::string&) {}});
  LogLines lines;
  execute_update_command(*app);
  ASSERT_TRUE(WaitUntil([&] { return started > 0; }, 5000));
  ASSERT_EQ(started.load(), 1);
  execute_update_command(*app);
  // The three workers the first install leaves free run three tasks at
  // once only if no second install took one of them.
  EXPECT_TRUE(HoldShellRuntimeWorkers(3));
  EXPECT_EQ(started.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices,
              std::vector<std::string>{"an update is already being installed"});
  }
  EXPECT_TRUE(UpdaterState::Get().notify_upgrade_failure.load());

  cancel_execute_update_command(*app);
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 5000));
  // The aborted install has run to its end.
  EXPECT_TRUE(HoldShellRuntimeWorkers(4));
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
  reset_updater_state_for_test(UpdaterState::Get());
}

// An install goes by the road of the offer the pages show: an offer of the
// shell's own check, shown before the library offered its road, is
// installed by the shell (the library holds no question for it).
TEST(UpdateTasksTest, AnInstallGoesByTheRoadOfTheOfferShown) {
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.updates.offer";
  auto app = webshell::App::Create(options, &error);
  ASSERT_TRUE(app) << error;
  struct Case {
    const char* name;
    bool ability;
    std::optional<bool> offer_from_kevda;  // nullopt: no offer shown
    bool shell_installs;
  } cases[] = {
      {"library road, its offer", true, true, false},
      {"library road, the shell's earlier offer", true, false, true},
      {"shell road, its offer", false, false, true},
      {"shell road, nothing shown", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_updater_state_for_test(UpdaterState::Get());
    std::atomic<int> installs{0};
    set_updater_seam({[&](webshell::App&, bool install,
                          const Canceled&) -> std::optional<std::string> {
                        if (install)
                          ++installs;
                        return std::nullopt;
                      },
                      [](const std::string&) {}, [](const std::string&) {}});
    if (c.offer_from_kevda) {
      UpgradeInfo info;
      info.version = "2.34.0";
      emit_upgrade_event(info, *c.offer_from_kevda);
    }
    UpdaterState::Get().kevda_update_ability = c.ability;
    LogLines lines;
    execute_update_command(*app);
    // Whatever install was posted has run.
    EXPECT_TRUE(HoldShellRuntimeWorkers(4));
    EXPECT_EQ(installs.load(), c.shell_installs ? 1 : 0);
    EXPECT_TRUE(UpdaterState::Get().StartInstallTask({}));
  }
  set_updater_seam({});
  reset_updater_state_for_test(UpdaterState::Get());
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

// Both quit commands end the main loop with 0 (the clean-up after it runs);
// the one that opens the download page does so whether or not a browser
// could be started, and only after the browser had its head start.
TEST(UpdateTasksTest, QuittingLeavesThroughTheOrderlyExit) {
  ::util::file::TempDirForTest dir;
  const std::filesystem::path with_opener = dir.Path("with");
  const std::filesystem::path without_opener = dir.Path("without");
  std::filesystem::create_directories(with_opener);
  std::filesystem::create_directories(without_opener);
  const std::filesystem::path opened = dir.Path("opened");
  {
    std::ofstream script(with_opener / "xdg-open");
    // PATH names only this folder: the script uses shell built-ins.
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(with_opener / "xdg-open",
                               std::filesystem::perms::owner_all);
  const std::string url = util::get_cgi_web_host("/download");
  ASSERT_TRUE(url.starts_with("https://") && url.ends_with("/download")) << url;

  struct Case {
    const char* name;
    bool with_operation;
    std::filesystem::path path;
    std::string line;  // "<level> <text>" expected in the log
    std::string opened;
  } cases[] = {
      {"exit_app", false, with_opener, "", ""},
      {"browser opened", true, with_opener, "3 成功打开浏览器访问: " + url,
       url + "|"},
      {"no browser", true, without_opener, "5 打开浏览器失败: ", ""},
  };
  // Each quit ends its process's application: each runs in a child of its
  // own, which reports what went wrong (empty: nothing) on stderr and exits
  // with 0 when nothing did.
  auto quit = [&](const Case& c) -> std::string {
    ::setenv("PATH", c.path.c_str(), 1);
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.updates.quit";
    auto app = webshell::App::Create(options, &error);
    if (!app)
      return "no application: " + error;
    LogLines lines;
    const auto start = std::chrono::steady_clock::now();
    if (c.with_operation)
      exit_app_with_operation_command(*app);
    else
      exit_app_command(*app);
    const auto waited = std::chrono::steady_clock::now() - start;
    std::string wrong;
    // The exit was asked for: the loop ends at once with its code.
    if (const int code = app->Run(); code != 0)
      wrong += "main loop ended with " + std::to_string(code) + "; ";
    const bool delayed =
        waited >= std::chrono::milliseconds(kExitAfterOpenDelayMs);
    if (delayed != c.with_operation)
      wrong += "waited " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(waited)
                       .count()) +
               " ms; ";
    const size_t said = lines.With(c.with_operation ? c.line : "浏览器").size();
    if (said != (c.with_operation ? 1u : 0u))
      wrong += "log lines: " + std::to_string(lines.All().size()) + "; ";
    std::string text;
    if (!c.opened.empty()) {
      std::error_code ec;
      auto written = [&] {
        const auto size = std::filesystem::file_size(opened, ec);
        return !ec && size > 0;
      };
      WaitUntil(written, 5000);
      std::ifstream in(opened);
      std::stringstream read;
      read << in.rdbuf();
      text = read.str();
    } else if (std::filesystem::exists(opened)) {
      text = "(opened)";
    }
    // The address arrives as one argument, untouched by any shell.
    if (text != c.opened)
      wrong += "opened \"" + text + "\"; ";
    return wrong;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    std::filesystem::remove(opened);
    EXPECT_EXIT(
        {
          const std::string wrong = quit(c);
          std::fprintf(stderr, "%s: %s\n", c.name,
                       wrong.empty() ? "as expected" : wrong.c_str());
          std::_Exit(wrong.empty() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "as expected")
        << c.name;
  }
}

}  // namespace
}  // namespace tavelin::update_tasks
