#include "quenmark/models/performance/performance_biz_model.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/common/common_config.h"
#include "kevda/services/performance/performance_biz_service.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/platform/desktop/crash_agent.h"
#include "quenmark/platform/desktop/crash_agent_for_test.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "quorvext/quorvin_agent.h"
#include "util/file/temp_dir_for_test.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using Env = test::BizModelEnvForTest;

// The agent is one object per process: it is loaded from the built library's
// folder and given one report folder for the whole test program.
const fs::path& ReportDir() {
  // Removed when the program ends.
  static const util::file::TempDirForTest temp;
  static const fs::path dir = temp.path();
  return dir;
}

QuorvinAgent* LoadAgent() {
  // A version an earlier case stored would send the search to a version
  // folder the build does not have.
  DesktopConfig::GetInstance()->SetDataString("dkey_app_full_version", "");
  SetProgramDirForTesting(
      fs::path(QUENMARK_QUORVEXT_FILE).parent_path().string());
  QuorvinAgent* agent = GetQuorvinAgent();
  if (agent != nullptr) {
    const std::string dir = ReportDir().string();
    agent->InitializeAgent("", dir.c_str(), dir.c_str(), "id", "", "1.0", "",
                           "", "", "", 0, false, false, false, false, false,
                           nullptr, nullptr);
  }
  return agent;
}

std::vector<std::string> CustomReports() {
  std::vector<std::string> texts;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(ReportDir() / "crashes", ec)) {
    if (entry.path().filename().string().rfind("custom_", 0) != 0)
      continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
    fs::remove(entry.path());
  }
  return texts;
}

class PerformanceBizModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(LoadAgent(), nullptr); }
  void TearDown() override { SetProgramDirForTesting(""); }

  // A fresh runtime whose performance service reads `package_type` at its
  // start, and the model on it.
  void Start(const std::string& package_type) {
    env_ = std::make_unique<Env>();
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      kevda::Config::Instance()->SetStringConfig("dkey_package_type",
                                                 package_type);
    });
    model_ = env_->Make<PerformanceBizModel>("kPerformance");
  }
  void Stop() {
    model_.reset();
    env_.reset();
  }

  std::unique_ptr<Env> env_;
  std::shared_ptr<PerformanceBizModel> model_;
};

TEST_F(PerformanceBizModelTest, CustomErrorsReachTheProcessAgent) {
  const char* kArgs =
      R"({"message":"x is undefined","name":"ScriptError",
          "call_stack":"at main.js:3","thread_name":"page"})";
  const struct {
    const char* package_type;
    bool forwarded;
  } cases[] = {
      {"dev_release", true},
      {"publish_release", true},
      {"local_build", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package_type);
    Start(c.package_type);
    EXPECT_EQ(Env::Call(*model_, 1, kArgs), c.forwarded);
    std::vector<std::string> reports = CustomReports();
    ASSERT_EQ(reports.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_NE(reports[0].find("leading=\nmessage=x is undefined\n"
                                "name=ScriptError\ncall_stack=at main.js:3\n"
                                "thread_name=page\n"),
                std::string::npos)
          << reports[0];
    }
    Stop();
  }
}

TEST_F(PerformanceBizModelTest, PageMessagesReachTheService) {
  Start("dev_release");
  EXPECT_TRUE(Env::Call(*model_, 2, R"({"webview_name":"WebKitWebProcess",
                                       "count":2})"));
  EXPECT_TRUE(Env::Call(*model_, 3, R"({"msg_type":"visibility",
                                       "value":"hidden","window_label":"m"})"));
  EXPECT_FALSE(Env::Call(*model_, 4, "{}"));
  Stop();
}

// The report function stays with the service after the model is gone: it
// then does nothing.
TEST_F(PerformanceBizModelTest, ReportsAfterTheModelIsGoneAreDropped) {
  Start("dev_release");
  RunOnMainLooperAndWait(FROM_HERE, [&] { model_->UnInit(); });
  model_.reset();
  bool forwarded = CallOnMainLooper<bool>(
      FROM_HERE,
      [] {
        return kevda::QueryPerformanceBizService()->ReportCustomErrorToQuorvin(
            "", "late", "n", "s", "t");
      },
      false);
  EXPECT_TRUE(forwarded);
  EXPECT_TRUE(CustomReports().empty());
  env_.reset();
}

TEST_F(PerformanceBizModelTest, WithoutTheServiceOnlyMethodOneFails) {
  Start("dev_release");
  Stop();
  env_ = std::make_unique<Env>();
  test::ScopedServiceForTest performance(
      22, [] { kevda::RegisterPerformanceServices(); });
  performance.Remove();
  model_ = env_->Make<PerformanceBizModel>("kPerformance");
  EXPECT_FALSE(Env::Call(*model_, 1, R"({"message":"m"})"));
  EXPECT_TRUE(Env::Call(*model_, 2, "{}"));
  EXPECT_TRUE(Env::Call(*model_, 3, "{}"));
  Stop();
}

// In a process whose agent library is absent: the model says so once, and a
// report, which the agent would never see, is not answered as made. Run in
// a process of its own, as the agent, once loaded, stays for the process.
TEST(PerformanceBizModelWithoutAgentTest, ReportsAreNotAnsweredAsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::file::TempDirForTest empty;
        DesktopConfig::GetInstance()->SetDataString("dkey_app_full_version",
                                                    "");
        SetProgramDirForTesting(empty.Path("no_agent_here"));
        bool right = GetQuorvinAgent() == nullptr;
        {
          Env env;
          RunOnMainLooperAndWait(FROM_HERE, [] {
            kevda::Config::Instance()->SetStringConfig("dkey_package_type",
                                                       "dev_release");
          });
          auto model = env.Make<PerformanceBizModel>("kPerformance");
          right =
              right && !Env::Call(*model, 1, R"({"message":"m"})") &&
              env.log().Count("CreateQuorvinAgent failed, result is 1") == 1u;
        }
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tv
