#include "update_tasks/update_tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
        {[&](webshell::App& seen, bool install) {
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

}  // namespace
}  // namespace tavelin::update_tasks
