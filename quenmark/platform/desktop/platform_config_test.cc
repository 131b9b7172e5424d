#include "quenmark/platform/desktop/platform_config.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/common/common_config.h"
#include "kevda/util/desktop_platform_config.h"
#include "quenmark/platform/desktop/crash_agent.h"
#include "quenmark/platform/desktop/platform_config_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"
#include "util/system/system.h"

namespace tv {
namespace {

// Sets an environment variable for one scope and restores it afterwards.
using ScopedEnv = util::ScopedEnvForTest;

// The line of the log text that holds `marker`, or empty.
std::string LineWith(const std::string& text, const std::string& marker) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(marker) != std::string::npos)
      return line;
  }
  return {};
}

// What kevda's configuration object holds of `key`.
std::string KevdaValueOf(const std::string& key) {
  return kevda::Config::Instance()->GetStringConfig(key);
}

class PlatformConfigTest : public ::testing::Test {
 protected:
  PlatformConfigTest() = default;
  // The data root reaches kevda's configuration, which the process keeps:
  // one inside this case's folder becomes one that lasts as long as the
  // program, so that later cases do not make its folders again once it is
  // gone.
  ~PlatformConfigTest() override {
    base::log::SetLogPrintf(false);
    const std::string root = KevdaValueOf("dkey_root_data_dir");
    if (root.rfind(log_.temp().path(), 0) == 0) {
      store_.SetDataString("dkey_root_data_dir",
                           util::file::ProgramFolderForTest("data_root"));
    }
  }

  kevda::test::LogCaptureForTest log_;
  DesktopConfigImpl store_;
};

TEST_F(PlatformConfigTest,
       DataRootSetsUpTheLayoutAndAnEmptyRootChangesNothing) {
  std::string root = log_.temp().Path("data");  // no trailing separator
  EXPECT_EQ(store_.GetLogDir(), "");
  store_.SetDataString("dkey_root_data_dir", root);

  EXPECT_EQ(store_.GetRootDataDir(), root + "/");
  const std::pair<std::string, std::string> dirs[] = {
      {store_.GetCacheDir(), "Caches"},
      {store_.GetDatabaseDir(), "Database"},
      {store_.GetLogDir(), "Logs"},
      {store_.GetDynamicResourceDir(), "DynamicResource"},
      {store_.GetDynamicConfigDir(), "DynamicConfig"},
  };
  for (const auto& [dir, name] : dirs) {
    EXPECT_EQ(dir, root + "/Global/" + name + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
  // The logger follows the new layout at once; the line is in one of the two.
  std::string text =
      log_.Text() + kevda::test::ReadLogText(root + "/Global/Logs");
  EXPECT_NE(text.find("Pre initialization of logs completed"),
            std::string::npos);

  store_.SetDataString("dkey_root_data_dir", "");
  EXPECT_EQ(store_.GetRootDataDir(), root + "/");
  EXPECT_EQ(store_.GetLogDir(), root + "/Global/Logs/");
  // Still stored and passed on like any other value.
  EXPECT_EQ(store_.GetDataString("dkey_root_data_dir"), "");
  EXPECT_EQ(KevdaValueOf("dkey_root_data_dir"), "");

  std::string temp = log_.temp().Path("tmp/deeper");
  store_.SetDataString("dkey_temp_dir", temp);
  EXPECT_EQ(store_.GetTempDir(), temp + "/");
  EXPECT_TRUE(std::filesystem::is_directory(temp));
  store_.SetDataString("dkey_temp_dir", "");
  EXPECT_EQ(store_.GetTempDir(), temp + "/");
}

TEST_F(PlatformConfigTest, KeysReachTheirKevdaStores) {
  store_.SetDataString("env", "pre");
  store_.SetDataString("lorvid", "0123456789abcdef0123456789abcdef0123");
  store_.SetDataString("dkey_app_version", "2.1.0");
  EXPECT_EQ(kevda::DesktopPlatformConfig::Instance().GetRouterEnv(), "pre");
  EXPECT_EQ(kevda::GetPlatformLorvidInfo().lorvid36,
            "0123456789abcdef0123456789abcdef0123");
  // Every other key goes to the configuration object.
  EXPECT_EQ(KevdaValueOf("dkey_app_version"), "2.1.0");
  EXPECT_EQ(KevdaValueOf("env"), "");
  EXPECT_EQ(KevdaValueOf("lorvid"), "");
  store_.SetDataString("env", "");
  store_.SetDataString("lorvid", "");
}

TEST_F(PlatformConfigTest, ReadsBeforeTheBusinessLayerAnswerFromTheStore) {
  store_.SetDataString("dkey_channel_id", "beta");
  EXPECT_EQ(store_.GetDataString("dkey_channel_id"), "beta");
  EXPECT_EQ(store_.GetDataString("dkey_channel_id"), "beta");
  EXPECT_EQ(log_.Count("set failed,maybe service init failed, use temp cache"),
            2u);

  EXPECT_EQ(store_.GetDataString("dkey_never_written"), "");
  EXPECT_EQ(
      log_.Count("GetDataString, key:dkey_never_written,value is not exist"),
      1u);

  // Bound, but the module runtime has no business models yet.
  store_.BindBusinessLayerToCurrentThread();
  EXPECT_EQ(store_.GetDataString("dkey_channel_id"), "beta");
  EXPECT_EQ(log_.Count("set failed,maybe service init failed, use temp cache"),
            4u);
}

TEST_F(PlatformConfigTest,
       BusinessLayerValueWinsOnItsThreadAndIsKeptInTheStore) {
  std::atomic<int> asked{0};
  DesktopConfigTestPeer::SetCommonDataStringReader(
      store_, [&](std::string_view key, std::string* value) {
        ++asked;
        *value = key == "dkey_app_version" ? "9.9.9" : "";
        return true;
      });
  store_.SetDataString("dkey_app_version", "1.0.0");
  store_.SetDataString("dkey_channel_id", "beta");
  store_.BindBusinessLayerToCurrentThread();

  EXPECT_EQ(store_.GetDataString("dkey_app_version"), "9.9.9");
  EXPECT_EQ(log_.Count("GetDataString, key:dkey_app_version,value:9.9.9"), 1u);
  // An empty business value falls back to the store's copy.
  EXPECT_EQ(store_.GetDataString("dkey_channel_id"), "beta");
  EXPECT_EQ(asked.load(), 2);

  // Other threads never ask the business layer; they see the copy it left.
  std::string other;
  std::thread([&] { other = store_.GetDataString("dkey_app_version"); }).join();
  EXPECT_EQ(other, "9.9.9");
  EXPECT_EQ(asked.load(), 2);

  store_.UnbindBusinessLayer();
  EXPECT_EQ(store_.GetDataString("dkey_app_version"), "9.9.9");
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(PlatformConfigTest, IdentifyingValuesAreMaskedInTheLog) {
  const std::string device_id = "d3adbeefcafe0042";
  const std::string user_id = "u-7781234";
  DesktopConfigTestPeer::SetCommonDataStringReader(
      store_, [&](std::string_view, std::string* value) {
        *value = device_id;
        return true;
      });
  store_.BindBusinessLayerToCurrentThread();
  store_.SetDataString("dkey_device_id", device_id);
  EXPECT_EQ(store_.GetDataString("dkey_device_id"), device_id);
  store_.OnUserLogin(R"({"user_id":")" + user_id + R"("})");
  store_.OnUserLogout();

  std::string text = log_.Text();
  EXPECT_EQ(text.find(device_id), std::string::npos);
  EXPECT_EQ(text.find(user_id), std::string::npos);
  EXPECT_NE(text.find("GetDataString, key:dkey_device_id,value:***(16)"),
            std::string::npos);
  EXPECT_NE(text.find("user login: ***(9)"), std::string::npos);
}

TEST_F(PlatformConfigTest, StringListenersAreCalledInNameOrderWithTheNewValue) {
  std::vector<std::string> calls;
  auto record = [&](std::string who) {
    return [&calls, who](std::string_view value) {
      calls.push_back(who + "=" + std::string(value));
    };
  };
  store_.SubscribeStringConfigUpdate("dkey_app_full_version", "b", record("b"));
  store_.SubscribeStringConfigUpdate("dkey_app_full_version", "a",
                                     record("first a"));
  store_.SubscribeStringConfigUpdate("dkey_app_full_version", "a", record("a"));
  store_.SubscribeStringConfigUpdate("dkey_other", "c", record("c"));

  store_.SetDataString("dkey_app_full_version", "2.0");
  store_.SetDataString("dkey_app_full_version", "");
  store_.UnSubscribeStringConfigUpdate("dkey_app_full_version", "a");
  store_.UnSubscribeStringConfigUpdate("dkey_unknown", "a");
  store_.SetDataString("dkey_app_full_version", "3.0");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"a=2.0", "b=2.0", "a=", "b=", "b=3.0"}));
}

TEST_F(PlatformConfigTest, ListenersMayUseTheStoreWhileTheyAreCalled) {
  std::string seen_branch;
  store_.SetDataString("dkey_vorn_branch", "release/2.1");
  store_.SubscribeStringConfigUpdate(
      "dkey_app_full_version", "reader", [&](std::string_view) {
        seen_branch = store_.GetDataString("dkey_vorn_branch");
        store_.SubscribeStringConfigUpdate("dkey_app_full_version", "late",
                                           [](std::string_view) {});
      });
  int logins = 0;
  store_.SubscribeLoginStatusUpdate(
      "self_removing", [&](LoginStatus, std::string_view) {
        ++logins;
        store_.UnSubscribeLoginStatusUpdate("self_removing");
      });
  store_.SetDataString("dkey_app_full_version", "2.1.0.7");
  store_.OnUserLogin("{}");
  store_.OnUserLogin("{}");
  EXPECT_EQ(seen_branch, "release/2.1");
  EXPECT_EQ(logins, 1);
}

TEST_F(PlatformConfigTest, LoginStatusReachesListenersWithTheUserId) {
  std::vector<std::pair<int, std::string>> calls;
  store_.SubscribeLoginStatusUpdate("z", [](LoginStatus, std::string_view) {
    ADD_FAILURE() << "replaced listener called";
  });
  store_.SubscribeLoginStatusUpdate(
      "z", [&](LoginStatus status, std::string_view id) {
        calls.emplace_back(static_cast<int>(status), std::string(id));
      });

  store_.OnUserLogin(R"({"user_id":"42","name":"n"})");
  EXPECT_EQ(store_.GetUserId(), "42");
  EXPECT_EQ(store_.GetUserInfo().GetString("name"), "n");
  store_.OnUserUnauthenticated();
  EXPECT_EQ(store_.GetUserId(), "42");
  store_.OnUserLogout();
  EXPECT_EQ(store_.GetUserId(), "");
  EXPECT_TRUE(store_.GetUserInfo().IsNull());
  store_.OnUserLogin(R"({"name":"no id"})");
  store_.OnUserLogin("not json");
  store_.OnUserLogin(R"({"user_id":7})");

  EXPECT_EQ(calls,
            (std::vector<std::pair<int, std::string>>{
                {1, "42"}, {3, "42"}, {2, "42"}, {1, ""}, {1, ""}, {1, ""}}));
}

TEST_F(PlatformConfigTest, ShellLogLinesAreWrittenAtTheirMappedLevel) {
  const struct {
    uint16_t shell_level;
    char letter;
    bool unrecognized;
  } cases[] = {
      {1, 'D', false}, {2, 'D', false}, {3, 'I', false}, {4, 'W', false},
      {5, 'E', false}, {0, 'I', true},  {6, 'I', true},
  };
  for (const auto& c : cases)
    store_.Log(c.shell_level, "shell.rs", 77,
               "shell line " + std::to_string(c.shell_level));
  std::string text = log_.Text();
  for (const auto& c : cases) {
    std::string line =
        LineWith(text, "shell line " + std::to_string(c.shell_level));
    ASSERT_FALSE(line.empty()) << c.shell_level;
    EXPECT_EQ(line.substr(0, 3), std::string("[") + c.letter + "]") << line;
    EXPECT_NE(line.find("[shell.rs:77, function] "), std::string::npos) << line;
  }
  EXPECT_EQ(log_.Count("unrecognized log level."), 2u);
}

TEST_F(PlatformConfigTest, InitWritesDeviceAndBuildStrings) {
  std::vector<std::string> instance_ids;
  store_.SubscribeStringConfigUpdate(
      "dkey_instance_id", "t",
      [&](std::string_view value) { instance_ids.emplace_back(value); });
  store_.Init();
  EXPECT_EQ(instance_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(store_.GetInstanceId(), 1);
  EXPECT_LE(store_.GetDataString("dkey_kevda_commit").size(), 9u);
  EXPECT_FALSE(store_.GetDataString("dkey_os_version").empty());
  EXPECT_FALSE(store_.GetDataString("dkey_sys_current_language").empty());
  EXPECT_FALSE(store_.GetDataString("dkey_device_id").empty());
  for (const char* key :
       {"dkey_manufacture", "dkey_device_model", "dkey_device_name",
        "dkey_kevda_vorn_repo_branch", "dkey_kevda_build_time",
        "dkey_kevda_vorn_build_id", "dkey_kevda_vorn_build_number",
        "dkey_kevda_vorn_job_id", "dkey_kevda_vorn_build_url"}) {
    EXPECT_EQ(KevdaValueOf(key), store_.GetDataString(key)) << key;
  }
}

TEST(PlatformConfigFormatTest, BuildTimeIsLocalTimeOrTheTextAsItStands) {
  // Destroyed after `tz` has put the old zone back.
  struct RestoreZone {
    ~RestoreZone() { ::tzset(); }
  } restore_zone;
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::pair<const char*, const char*> cases[] = {
      {"0", "1970-01-01 00:00:00"},
      {"1722443742", "2024-07-31 16:35:42"},
      {"{VORN_JOB_TIME}", "{VORN_JOB_TIME}"},
      {"", ""},
      {"12ab", "12ab"},
      {"-5", "-5"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(FormatBuildTime(in), out) << in;
}

TEST(PlatformConfigFormatTest, SystemLanguageFromTheLocaleEnvironment) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* tag;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {"de_DE@euro", nullptr, "zh_CN.UTF-8", "de-DE"},
      {"", "fr_FR.UTF-8", "zh_CN", "fr-FR"},
      {nullptr, nullptr, "C", "en-US"},
      {nullptr, nullptr, "POSIX", "en-US"},
      {nullptr, nullptr, nullptr, "en-US"},
      {nullptr, nullptr, "ja", "ja"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LC_ALL", c.lc_all);
    ScopedEnv m("LC_MESSAGES", c.lc_messages);
    ScopedEnv l("LANG", c.lang);
    EXPECT_EQ(util::system::GetSystemLanguage(), c.tag)
        << (c.lang ? c.lang : "(none)");
  }
}

// The exports work on the process-wide store; keys are unique to each test.
class PlatformConfigExportTest : public PlatformConfigTest {};

TEST_F(PlatformConfigExportTest, NullTextsAreEmptyAndNeverCrash) {
  std::vector<std::string> values;
  DesktopConfig::GetInstance()->SubscribeStringConfigUpdate(
      "dkey_export_null", "t",
      [&](std::string_view value) { values.emplace_back(value); });
  SetDataString("dkey_export_null", "x");
  SetDataString("dkey_export_null", nullptr);
  SetDataString(nullptr, "ignored");
  EXPECT_EQ(values, (std::vector<std::string>{"x", ""}));
  EXPECT_STREQ(GetDataString("dkey_export_null"), "");
  EXPECT_STREQ(GetDataString(nullptr), "");
  EXPECT_EQ(KevdaValueOf("dkey_export_null"), "");

  KEVDASetPlatformConfig("dkey_export_direct", "y");
  EXPECT_EQ(KevdaValueOf("dkey_export_direct"), "y");
  KEVDASetPlatformConfig("dkey_export_direct", nullptr);
  KEVDASetPlatformConfig(nullptr, "x");
  EXPECT_EQ(KevdaValueOf("dkey_export_direct"), "");

  WriteLog(3, nullptr, 1, nullptr);
  LogEvent(nullptr, nullptr, nullptr, 3);
  const LogEventRecord records[] = {{"k", "v"}, {nullptr, nullptr}};
  LogEvent(nullptr, nullptr, records, 2);
  DesktopConfig::GetInstance()->UnSubscribeStringConfigUpdate(
      "dkey_export_null", "t");
}

TEST_F(PlatformConfigExportTest,
       LoginExportsTellTheCommonServiceExceptUnauthenticated) {
  static std::vector<std::string>* told;
  std::vector<std::string> calls;
  told = &calls;
  kevda::RuntimeHooks saved = kevda::GetRuntimeHooks();
  kevda::MutableRuntimeHooks().common_user_login = [](const std::string& json) {
    told->push_back("login " + json);
  };
  kevda::MutableRuntimeHooks().common_user_logout = [] {
    told->push_back("logout");
  };
  std::vector<int> statuses;
  DesktopConfig::GetInstance()->SubscribeLoginStatusUpdate(
      "export_test", [&](LoginStatus status, std::string_view) {
        statuses.push_back(static_cast<int>(status));
      });

  OnUserLogin(R"({"user_id":"5"})");
  EXPECT_EQ(DesktopConfig::GetInstance()->GetUserId(), "5");
  OnUserUnauthenticated();
  OnUserLogout();
  OnUserLogin(nullptr);
  OnUserLogout();

  DesktopConfig::GetInstance()->UnSubscribeLoginStatusUpdate("export_test");
  kevda::MutableRuntimeHooks() = saved;
  OnUserLogout();  // no service to tell: only the store's part runs
  EXPECT_EQ(calls, (std::vector<std::string>{R"(login {"user_id":"5"})",
                                             "logout", "login ", "logout"}));
  EXPECT_EQ(statuses, (std::vector<int>{1, 3, 2, 1, 2}));

  RegisterLogHandler(&calls);
  EXPECT_EQ(DesktopConfig::GetInstance()->GetLogHandler(), &calls);
  RegisterLogHandler(nullptr);
  EXPECT_EQ(DesktopConfig::GetInstance()->GetLogHandler(), nullptr);
}

TEST_F(PlatformConfigExportTest, ReturnedTextSurvivesWritesOfOtherThreads) {
  SetDataString("dkey_export_copy", "the first value");
  const char* text = GetDataString("dkey_export_copy");
  std::thread writer([] {
    for (int i = 0; i < 50; ++i)
      SetDataString("dkey_export_copy", std::string(100 + i, 'x').c_str());
  });
  writer.join();
  EXPECT_STREQ(text, "the first value");
  EXPECT_EQ(std::string(GetDataString("dkey_export_copy")),
            std::string(149, 'x'));
}

TEST_F(PlatformConfigExportTest, CrashAgentReadsTheStore) {
  SetDataString("dkey_app_full_version", "2.1.0.7");
  SetDataString("dkey_vorn_branch", "release/2.1");
  DesktopConfig::GetInstance();  // installs the crash agent's view
  EXPECT_EQ(MakeQuorvinVersion(""), "2.1.0.7(release_2.1)");
  SetDataString("dkey_app_full_version", "");
  SetDataString("dkey_vorn_branch", "");
}

TEST_F(PlatformConfigTest, ManyThreadsReadWriteAndSubscribeAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> heard{0};
  store_.SubscribeStringConfigUpdate(
      "dkey_shared", "count", [&](std::string_view) { heard.fetch_add(1); });
  store_.SetDataString("dkey_root_data_dir", log_.temp().Path("root"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "dkey_thread_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::string value = std::to_string(i);
        store_.SetDataString(own, value);
        if (store_.GetDataString(own) != value)
          wrong.fetch_add(1);
        store_.SetDataString("dkey_shared", value);
        std::string shared = store_.GetDataString("dkey_shared");
        if (shared.empty())
          wrong.fetch_add(1);
        if (store_.GetLogDir().empty())
          wrong.fetch_add(1);
        std::string name = "l" + std::to_string(t);
        store_.SubscribeStringConfigUpdate("dkey_shared", name,
                                           [](std::string_view) {});
        store_.UnSubscribeStringConfigUpdate("dkey_shared", name);
        if (i % 50 == 0) {
          store_.OnUserLogin(R"({"user_id":"u"})");
          store_.GetUserInfo();
          store_.OnUserLogout();
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(heard.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace tv
