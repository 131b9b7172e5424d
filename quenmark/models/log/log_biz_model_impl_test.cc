// kLog on the real runtime: one request counter for uploads and
// compressions, the outcomes relayed, the unique id's form, the version tag
// and build texts of every build shape, and the information block as the
// log files hold it (read back with the project's reader) at start and at a
// change of log file.
#include "quenmark/models/log/log_biz_model_impl.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/log/log_models_registration.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::Log {
namespace log_biz_model_impl_test {
namespace {

using Stub = LogBizModelStub;

void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

kevda::RuntimeBuildConfig Build(const char* package,
                                const char* branch,
                                const char* commit = "",
                                const char* job = "",
                                const char* build = "") {
  kevda::RuntimeBuildConfig config;
  config.package_type = package;
  config.branch = branch;
  config.commit_id = commit;
  config.build_job_id = job;
  config.build_id = build;
  return config;
}

TEST(LogTextsTest, VersionTagOfEveryVersionAndBuildShape) {
  const struct {
    const char* version;
    kevda::RuntimeBuildConfig build;
    const char* tag;
  } cases[] = {
      {"1.2.3", Build("publish_release", "main"), "W123"},
      {"1.2.3.4", Build("debug", "main"), "W123"},
      {"1.2", Build("publish_release", "main"), "1.2"},
      {"7", Build("debug", ""), "7"},
      {"", Build("debug", ""), ""},
      {"10.20.30", Build("beta", "feature_x"), "W102030(feature_x)"},
      {"1.2", Build("beta", "feature_x"), "1.2(feature_x)"},
      {"1.2.3", Build("beta", ""), "W123"},
      {"1.2.3", Build("", "b"), "W123(b)"},
  };
  for (const auto& c : cases) {
    kevda::RuntimePrepareConfig prepare;
    prepare.build_config = c.build;
    kevda::RuntimeStartupConfig startup;
    startup.app_version = c.version;
    EXPECT_EQ(MakeVersionTag(prepare, startup), c.tag)
        << c.version << " " << c.build.package_type << " " << c.build.branch;
  }
}

TEST(LogTextsTest, AppBuildTextNeedsBranchAndCommit) {
  const struct {
    kevda::RuntimeBuildConfig build;
    const char* text;
  } cases[] = {
      {Build("", "main", "c0ffee", "12", "34"),
       "main(c0ffee)  job_id:12 build_id:34"},
      {Build("", "main", "c0ffee", "", "34"), "main(c0ffee)  build_id:34"},
      {Build("", "main", "c0ffee"), "main(c0ffee) "},
      {Build("", "main", "", "12", "34"), ""},
      {Build("", "", "c0ffee", "12", "34"), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeAppBuildText(c.build), c.text) << c.text;
}

TEST(LogTextsTest, GeneralInfoFramesItsLines) {
  kevda::RuntimePrepareConfig prepare;
  prepare.build_config = Build("beta", "main");  // no commit: no app_build
  kevda::RuntimeStartupConfig startup;
  startup.app_version = "3.4.5";
  const std::string rule(76, '=');
  const std::string text = MakeGeneralInfo(prepare, startup);
  EXPECT_EQ(text.rfind("\n" + rule + "\ndevice_model=", 0), 0u) << text;
  EXPECT_NE(text.find(", app_version=3.4.5, os_version="), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(", server_time=\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:"
                       "\\d{2}\nkevda_build=")))
      << text;
  EXPECT_EQ(text.find("app_build="), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - rule.size() - 1), "\n" + rule);
}

// The runtime started with a build and version of the test's own, its
// logger writing into a fresh folder, and kLog bound.
class LogModelTest : public ::testing::Test {
 protected:
  LogModelTest() : log_(/*start=*/false) {
    kevda::RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    prepare.build_config = Build("beta", "feature_x", "c0ffee", "77");
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_version = "1.2.3.4";
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    kevda::Runtime::StartupRuntime(startup);
    RegisterLogAndFailOverModels(runtime_.bindings());
    runtime_.Init("");
  }
  ~LogModelTest() override {
    runtime_.UnInit();
    kevda::Runtime::ShutdownRuntime();
  }

  Stub* Model() {
    Stub* model = nullptr;
    OnMain([&] { model = dynamic_cast<Stub*>(TypeModelOf("kLog")); });
    EXPECT_NE(model, nullptr);
    return model;
  }

  // The text of every log file, as the project's reader prints it.
  std::string ReadLogFiles() {
    base::log::Flush();
    const std::string tool = TAVELIN_BINARY_DIR "/bin/dwelp_reader";
    const std::string out = log_.temp().Path("read.txt");
    std::string command = tool;
    for (const auto& entry : std::filesystem::directory_iterator(log_.dir())) {
      // The logger's write buffer lies beside the files; it is no log file.
      if (entry.path().extension() == ".dwelp")
        command += " '" + entry.path().string() + "'";
    }
    command += " > '" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    std::string text;
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
      std::fclose(f);
    }
    EXPECT_EQ(status, 0) << command << "\n" << text.substr(0, 2000);
    return text;
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
      ++count;
    return count;
  }

  tv::test::DataRootForTest root_;
  kevda::test::ScopedNetworkAdapters adapters_;
  kevda::test::LogCaptureForTest log_;
  tv::test::ScopedTestRuntime runtime_;
};

TEST_F(LogModelTest, OneCounterNumbersUploadsAndCompressions) {
  Stub* model = Model();
  ASSERT_NE(model, nullptr);
  struct Seen {
    std::string kind;
    int64_t id, first, second;
  };
  std::vector<Seen> requests;
  std::vector<std::string> outcomes;
  int answers = 0;
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  OnMain([&] {
    scope->emplace();
    LogBizModelProxy client(model);
    client.SubscribeOnUploadLogEvent(
        **scope, [&](const Stub::OnUploadLogEvent& e) {
          requests.push_back(
              {"upload", e.request_id, e.first_value, e.second_value});
        });
    client.SubscribeOnCompressLogEvent(
        **scope, [&](const Stub::OnCompressLogEvent& e) {
          requests.push_back(
              {"compress", e.request_id, e.first_value, e.second_value});
        });
    client.SubscribeOnUploadLogResultEvent(
        **scope, [&](const Stub::OnUploadLogResultEvent& e) {
          outcomes.push_back("upload " + std::to_string(e.success) + " " +
                             e.message);
        });
    client.SubscribeOnCompressLogResultEvent(
        **scope, [&](const Stub::OnCompressLogResultEvent& e) {
          outcomes.push_back("compress " + std::to_string(e.success) + " " +
                             e.message);
        });
    for (int64_t first : {10, 20}) {
      Stub::UploadLogArgs args;
      args.first_value = first;
      args.second_value = -first;
      client.UploadLog(**scope, args)
          ->OnResult([&](const Stub::UploadLogResult&) { ++answers; });
    }
    Stub::CompressLogArgs compress;
    compress.first_value = 30;
    compress.second_value = INT64_MIN;
    client.CompressLog(**scope, compress)
        ->OnResult([&](const Stub::CompressLogResult&) { ++answers; });
    // Outcomes are relayed whether or not a request came first.
    Stub::SetUploadLogResultArgs upload_result;
    upload_result.success = false;
    upload_result.message = "no network";
    client.SetUploadLogResult(upload_result);
    Stub::SetCompressLogResultArgs compress_result;
    compress_result.success = true;
    compress_result.message = "ok";
    client.SetCompressLogResult(compress_result);
  });
  EXPECT_EQ(answers, 3);
  ASSERT_EQ(requests.size(), 3u);
  const Seen expected[] = {{"upload", 1, 10, -10},
                           {"upload", 2, 20, -20},
                           {"compress", 3, 30, INT64_MIN}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].kind, expected[i].kind) << i;
    EXPECT_EQ(requests[i].id, expected[i].id) << i;
    EXPECT_EQ(requests[i].first, expected[i].first) << i;
    EXPECT_EQ(requests[i].second, expected[i].second) << i;
  }
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"upload 0 no network", "compress 1 ok"}));
  OnMain([&] { scope->reset(); });
}

TEST_F(LogModelTest, UniqueIdsTakeDateVersionAndRandomPart) {
  Stub* model = Model();
  ASSERT_NE(model, nullptr);
  std::vector<std::string> ids;
  OnMain([&] {
    LogBizModelProxy client(model);
    for (int i = 0; i < 2; ++i) {
      auto result = client.GenerateLogUniqueId({});
      ASSERT_NE(result, nullptr);
      ids.push_back(result->unique_id);
    }
    EXPECT_NE(client.Flush({}), nullptr);
  });
  ASSERT_EQ(ids.size(), 2u);
  const std::regex form(
      "\\d{4}\\.\\d{1,2}\\.\\d{1,2}-W123\\(feature_x\\)-[0-9A-Za-z]{16}-"
      "tavelin");
  for (const std::string& id : ids)
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(Count(ReadLogFiles(), "flush log"), 1u);
}

int64_t g_log_clock_ms = 0;
int64_t LogClock() {
  return g_log_clock_ms;
}

TEST_F(LogModelTest, InformationBlockAtStartAndAtEveryNewLogFile) {
  ASSERT_NE(Model(), nullptr);
  std::string text = ReadLogFiles();
  EXPECT_EQ(Count(text, "device_model="), 1u) << text;
  EXPECT_NE(text.find(", app_version=1.2.3.4, os_version="), std::string::npos);
  EXPECT_NE(text.find("\napp_build=feature_x(c0ffee)  job_id:77\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nkevda_build="), std::string::npos);

  // Two hours on, the next line opens a new file, and the block follows.
  g_log_clock_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   2 * 3600 * 1000;
  base::log::internal::SetClockForTesting(&LogClock);
  base::log::PrintLog("", "log_test.cc", 1, "F", 6, "a later hour");
  const bool again = base::threading::test::WaitUntil(
      [&] { return Count(ReadLogFiles(), "device_model=") == 2; }, 10000);
  base::log::internal::SetClockForTesting(nullptr);
  EXPECT_TRUE(again) << ReadLogFiles();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_.dir()))
    files += entry.path().extension() == ".dwelp" ? 1 : 0;
  EXPECT_GE(files, 2u);

  // Once the model is gone a new file gets no block.
  runtime_.UnInit();
  g_log_clock_ms += 2 * 3600 * 1000;
  base::log::internal::SetClockForTesting(&LogClock);
  base::log::PrintLog("", "log_test.cc", 1, "F", 6, "later still");
  base::log::Flush();
  base::log::internal::SetClockForTesting(nullptr);
  EXPECT_EQ(Count(ReadLogFiles(), "device_model="), 2u);
}

}  // namespace
}  // namespace log_biz_model_impl_test
}  // namespace tv::Log
