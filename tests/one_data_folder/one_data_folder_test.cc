// Two login sessions of one user on one data folder: the real tavelin started
// as the chat road starts it, then a second tavelin with a runtime folder and
// an X display of its own on the same data. The second may neither run on
// the first's databases nor write into its log cache: it says that another
// session uses the data and ends, and the first goes on with every line of
// its log kept and every database sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chat_road_harness.h"
#include "sqlite_integrity_for_test.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

namespace one_data_folder {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr char kInUse[] = "another session uses the data in ";

JsonValue Json(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size()), 0) << text;
  return value;
}

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

TEST(OneDataFolderTest, ASecondSessionOnTheSameDataEndsAndTheFirstKeepsAll) {
  chat_road::ChatRoadRun run;
  std::string error;
  ASSERT_TRUE(run.Start(Json("{}"), Json(R"({"run": "smoke"})"), &error))
      << error;
  // The first holds the data folder once its library is up.
  ASSERT_TRUE(run.WaitForLog("library init", 90s))
      << Tail(run.Logs()) << Tail(run.Output());

  // Another login session: its own display and runtime folder, the same
  // data folder (XDG_DATA_HOME, as the first's).
  std::unique_ptr<webshell::testing::XvfbServer> display =
      webshell::testing::XvfbServer::Start(&error);
  ASSERT_TRUE(display) << error;
  const std::string runtime = run.root() + "/second_runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const std::string first_display = std::getenv("DISPLAY");
  const std::string first_runtime = std::getenv("XDG_RUNTIME_DIR");
  setenv("DISPLAY", display->display().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string output = run.root() + "/second.out";
  const pid_t second = webshell::testing::Spawn({TAVELIN_EXECUTABLE}, output);
  setenv("DISPLAY", first_display.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", first_runtime.c_str(), 1);
  ASSERT_GT(second, 0);
  int status = webshell::testing::WaitExit(second, 90s);
  if (status < 0)  // still running beside the first: end it
    webshell::testing::EndChild(second, 10s);
  const std::string said = webshell::testing::ReadFile(output);
  EXPECT_EQ(status, 1) << Tail(said);
  EXPECT_NE(said.find(std::string("tavelin: ") + kInUse), std::string::npos)
      << Tail(said);

  // The first is still there, and its page goes on to its end.
  int first_status = 0;
  EXPECT_EQ(waitpid(run.shell_pid(), &first_status, WNOHANG), 0);
  chat_road::PageRecord page = run.WaitForPage(120s);
  ASSERT_TRUE(page.done) << Tail(run.Logs()) << Tail(run.Output());
  EXPECT_TRUE(page.summary["ok"].AsBoolean()) << page.summary.ToCompactString();
  std::vector<std::string> steps;
  for (const JsonValue& mark : page.marks)
    steps.push_back(mark["step"].AsString());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "signed_in"), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "smoke_end"), steps.end());
  EXPECT_TRUE(run.EndShell(&error)) << error;
  // Both have ended: every database the first wrote is sound.
  EXPECT_TRUE(data_faults::EveryDatabaseIsSound(std::getenv("XDG_DATA_HOME")));

  // The log: the second's reason and its note on the cache, once each; the
  // first's lines from its start to its end, each once (a second writer in
  // its cache would have lost them or written them again).
  const std::string logs = run.Logs();
  EXPECT_EQ(Count(logs, kInUse), 1u) << Tail(logs);
  EXPECT_EQ(Count(logs, "is held by another process; logging without it"), 1u)
      << Tail(logs);
  EXPECT_EQ(Count(logs, "library init"), 1u) << Tail(logs);
  EXPECT_EQ(Count(logs, "library uninit"), 1u) << Tail(logs);
  EXPECT_EQ(Count(logs, "chat_road_done "), 1u) << Tail(logs);
}

}  // namespace
}  // namespace one_data_folder
