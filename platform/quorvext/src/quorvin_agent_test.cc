/*
 * Drives a crash-reporting agent from its unconfigured state through three kinds of report,
 * checking the text each one leaves on disk. A fixture gives the run a scratch directory, and the
 * agent writes its reports to the crashes folder beneath it. The steps depend on each other:
 * fields set early must turn up in later reports, and each report is deleted before the next so
 * that exactly one file is there to read.
 */
#include "quorvext/quorvin_agent.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The agent is one object per process; this test walks it through its life
// in order, without activating the signal handlers.
class QuorvinAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the run's temporary folder (TMPDIR), which the test command
    // lists for what a test left behind.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvext_test_XXXXXX")
            .string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ can only
    // be taken from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<fs::path> Reports() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code overload, a crashes folder that does not exist yet gives an empty list
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir_ / "crashes", ec)) {
      files.push_back(entry.path());
    }
    return files;
  }

  fs::path dir_;
};

// A global because the callback receives nothing but the agent pointer.
std::string g_key_seen_by_callback;

// Runs while ReportException is under way. It fetches the key itself and attaches one more file,
// so finding the "late" line in the report shows that fields added this late are still written.
bool AttachFromCallback(QuorvinAgent* agent) {
  char key[260] = {};
  agent->GetInstanceKey(key, 259);
  g_key_seen_by_callback = key;
  const char kName[] = "late";
  const char kPath[] = "/logs/late.dwelp";
  return agent->AddReportFile(key, 1, kName, 4, kPath, sizeof(kPath) - 1) == 0;
}

TEST_F(QuorvinAgentTest, FieldsNeedTheInstanceKeyAndReachTheReport) {
  QuorvinAgent* agent = CreateQuorvinAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(CreateQuorvinAgent(), agent);

  // The 'x' shows that the call writes to the buffer even before InitializeAgent: left untouched,
  // it would still read "x".
  char key[260] = {'x'};
  agent->GetInstanceKey(key, 259);
  EXPECT_STREQ(key, "");
  // Before set-up no key matches.
  EXPECT_EQ(agent->AddReportFile("", 1, "k", 1, "/p", 2), 2);
  EXPECT_EQ(agent->SetUserValue("", "account_id", 10, "u", 1), 2);

  agent->InitializeAgent("/opt/handler", dir_.c_str(), dir_.c_str(), "app-id",
                         "secret-app-key", "2.1(local)", "bundle", "tavelin",
                         "Tavelin", "", 5000, true, true, true, false, false,
                         nullptr, nullptr);
  agent->GetInstanceKey(key, 259);
  std::string instance_key = key;
  ASSERT_FALSE(instance_key.empty());

  // The calls run in the order listed while the array is being initialized, before any result is
  // compared. Code 0 means accepted, 1 a missing path, value or name, and 2 a key that does not
  // match.
  const struct {
    const char* name;
    int result;
    int expected;
  } calls[] = {
      {"file", agent->AddReportFile(key, 1, "log", 3, "/logs/a.dwelp", 13), 0},
      {"file, wrong key", agent->AddReportFile("other", 1, "log", 3, "/x", 2),
       2},
      {"file, no path", agent->AddReportFile(key, 1, "log", 3, nullptr, 0), 1},
      {"user", agent->SetUserValue(key, "account_id", 10, "user-7", 6), 0},
      {"user, wrong key",
       agent->SetUserValue("other", "account_id", 10, "u", 1), 2},
      {"version", agent->SetVersionField("version", "2.2(local)"), 0},
      {"version, no value", agent->SetVersionField("version", nullptr), 1},
      {"custom", agent->SetCustomValue("note", "two\nlines"), 0},
      {"custom, empty key", agent->SetCustomValue("", "v"), 1},
  };
  for (const auto& c : calls)
    EXPECT_EQ(c.result, c.expected) << c.name;
  agent->SetBuildField("vorn_build_id", "4711");
  agent->SetReportCallback(&AttachFromCallback, nullptr);

  QuorvinContext context = {};
  QuorvinCaptureContext(&context);
  EXPECT_GT(context.frame_count, 0u);
  QuorvinExceptionRecord record = {0xFFF00FFF, 1};
  QuorvinExceptionPointers pointers = {&record, &context};
  agent->ReportException(&pointers);
  EXPECT_EQ(g_key_seen_by_callback, instance_key);

  std::vector<fs::path> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string report = ReadAll(reports[0]);
  // Each line is searched for separately, so their order is not checked. The version given at
  // set-up and the one set later appear side by side under different names, and the line break in
  // "two\nlines" comes out as a space, keeping the field on one line.
  for (const char* line :
       {"reason: exception 0xfff00fff flags 1\n", "app_id=app-id\n",
        "handler=/opt/handler\n", "version=2.1(local)\n",
        "version.version=2.2(local)\n", "user.account_id=user-7\n",
        "build.vorn_build_id=4711\n", "custom.note=two lines\n",
        "log=/logs/a.dwelp\n", "late=/logs/late.dwelp\n", "[backtrace]\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
  EXPECT_EQ(report.find("secret-app-key"), std::string::npos);

  // The size option cuts the context section.
  fs::remove(reports[0]);
  // With the limit at 40 the user field is gone, while the reason line and the closing [end]
  // marker must survive the cut.
  agent->ApplySizeOption(true, 40);
  agent->ReportContext(&context);
  reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  report = ReadAll(reports[0]);
  EXPECT_NE(report.find("reason: context\n"), std::string::npos);
  EXPECT_NE(report.find("\n[context cut]\n"), std::string::npos);
  EXPECT_EQ(report.find("user.account_id"), std::string::npos);
  EXPECT_NE(report.find("[end]\n"), std::string::npos);

  // A custom error: its five texts, in order, one line each, beside the
  // crash reports.
  fs::remove(reports[0]);
  // Lifts the limit again so that the next report is checked without a cut.
  agent->ApplySizeOption(false, 0);
  agent->ReportCustomError("", "x is undefined", "ScriptError", "at a\nat b",
                           nullptr);
  reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(reports[0].filename().string().rfind("custom_", 0), 0u);
  report = ReadAll(reports[0]);
  EXPECT_NE(report.find("reason: custom error\n"), std::string::npos);
  // One joined string, so the order and adjacency of the five lines are checked too. The null
  // thread name gives a line with no value.
  EXPECT_NE(report.find("[custom_error]\nleading=\n"
                        "message=x is undefined\nname=ScriptError\n"
                        "call_stack=at a at b\nthread_name=\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("app_id=app-id\n"), std::string::npos);
  EXPECT_EQ(report.find("secret-app-key"), std::string::npos);
}

}  // namespace
