#include "kevda/services/common/common_config_impl.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/composition/app_common_services.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/common/common_biz_service.h"

namespace kevda {
namespace {

class ConfigImplTest : public ::testing::Test {
 protected:
  test::LogCaptureForTest log_;
  ConfigImpl config_;
};

TEST_F(ConfigImplTest, RootDataDirBuildsAndCreatesTheLayout) {
  const std::string root = log_.temp().Path("data");
  EXPECT_EQ(config_.GetLogDir(), "");
  config_.SetStringConfig("dkey_root_data_dir", root);
  EXPECT_EQ(config_.GetRootDataDir(), root + "/");
  const std::pair<std::string, const char*> dirs[] = {
      {config_.GetCacheDir(), "Caches"},
      {config_.GetDatabaseDir(), "Database"},
      {config_.GetLogDir(), "Logs"},
      {config_.GetDynamicResourceDir(), "DynamicResource"},
      {config_.GetDynamicConfigDir(), "DynamicConfig"}};
  for (const auto& [dir, name] : dirs) {
    EXPECT_EQ(dir, root + "/Global/" + name + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
  // An empty value is stored but moves nothing.
  config_.SetStringConfig("dkey_root_data_dir", "");
  EXPECT_EQ(config_.GetStringConfig("dkey_root_data_dir"), "");
  EXPECT_EQ(config_.GetLogDir(), root + "/Global/Logs/");
  config_.SetStringConfig("dkey_temp_dir", root + "/tmp");
  EXPECT_EQ(config_.GetTempDir(), root + "/tmp/");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/tmp"));
}

TEST_F(ConfigImplTest, StringCallbacksRunOnEverySetInNameOrder) {
  std::vector<std::string> heard;
  config_.SubscribeStringConfigUpdate(
      "dkey_channel_id", "b",
      [&](std::string_view v) { heard.push_back("b " + std::string(v)); });
  config_.SubscribeStringConfigUpdate(
      "dkey_channel_id", "a", [&](std::string_view v) {
        heard.push_back("a " + std::string(v));
        // A callback may use the object, even subscribe, without deadlock.
        config_.SubscribeStringConfigUpdate("other", "a",
                                            [](std::string_view) {});
        EXPECT_EQ(config_.GetChannelId(), std::string(v));
      });
  EXPECT_TRUE(heard.empty());
  config_.SetStringConfig("dkey_channel_id", "beta");
  config_.SetStringConfig("dkey_channel_id", "beta");
  config_.UnSubscribeStringConfigUpdate("dkey_channel_id", "a");
  config_.SetStringConfig("dkey_channel_id", "rc");
  EXPECT_EQ(heard, (std::vector<std::string>{"a beta", "b beta", "a beta",
                                             "b beta", "b rc"}));
  EXPECT_EQ(config_.GetStringConfig("never"), "");
}

TEST_F(ConfigImplTest, LoginsReachCallbacksWithTheUserIdMaskedInTheLog) {
  const struct {
    const char* json;
    const char* user_id;
  } cases[] = {
      {R"({"user_id":"user-4711"})", "user-4711"}, {"not json", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::pair<LoginStatus, std::string>> heard;
    config_.SubscribeLoginStatusUpdate(
        "t", [&](LoginStatus status, std::string_view id) {
          heard.emplace_back(status, std::string(id));
        });
    config_.OnUserLogin(c.json);
    EXPECT_EQ(config_.GetUserId(), c.user_id);
    config_.OnUserLogout();
    EXPECT_EQ(config_.GetUserId(), "");
    EXPECT_TRUE(config_.GetUserInfo().IsNull());
    EXPECT_EQ(heard, (std::vector<std::pair<LoginStatus, std::string>>{
                         {LoginStatus::kLoggedIn, c.user_id},
                         {LoginStatus::kLoggedOut, c.user_id}}));
  }
  std::string text = log_.Text();
  EXPECT_EQ(text.find("user-4711"), std::string::npos);
  EXPECT_NE(text.find("user login: ***(9)"), std::string::npos);
}

TEST_F(ConfigImplTest, InitWritesDeviceStringsAndTheProductsAppKey) {
  int device_id_calls = 0;
  config_.SubscribeStringConfigUpdate(
      "dkey_device_id", "t", [&](std::string_view) { ++device_id_calls; });
  config_.Init();
  config_.Init();
  EXPECT_EQ(device_id_calls, 2);
  EXPECT_EQ(config_.GetStringConfig("dkey_instance_id"), "1");
  EXPECT_FALSE(config_.GetStringConfig("dkey_sys_current_language").empty());
  // The default build names no key of its own: the product's applies.
  EXPECT_EQ(config_.GetStringConfig("dkey_data_report_app_key"),
            "0KTR59XFPE2MJ4WS");
  // A key given later stays out of the log all the same.
  config_.SetStringConfig("dkey_data_report_app_key", "0123456789ABCDEF");
  EXPECT_EQ(log_.Text().find("0123456789ABCDEF"), std::string::npos);
}

TEST_F(ConfigImplTest, LevelNamesMapToLoggerLevels) {
  config_.Log("Trace", "file_a", 7, "trace line");
  config_.Log("warn", "file_b", 8, "lower-case warn");
  std::string text = log_.Text();
  EXPECT_NE(text.find("trace line"), std::string::npos);
  EXPECT_NE(text.find("unrecognized log level."), std::string::npos);
  EXPECT_NE(text.find("lower-case warn"), std::string::npos);
}

// The shell's threads write data strings and logins while kevda's main
// looper reads and subscribes.
TEST_F(ConfigImplTest, ThreadsWriteReadAndSubscribeTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int n = 0; n < 200; ++n) {
        const std::string name = "s" + std::to_string(t);
        config_.SubscribeStringConfigUpdate("k", name, [](std::string_view) {});
        config_.SetStringConfig("k", std::to_string(n));
        config_.GetStringConfig("k");
        if (t == 0)
          config_.OnUserLogin(R"({"user_id":"1"})");
        if (t == 1)
          config_.OnUserLogout();
        config_.GetUserId();
        config_.UnSubscribeStringConfigUpdate("k", name);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_FALSE(config_.GetStringConfig("k").empty());
}

// The login exports and the log-directory slot reach the configuration
// object through the common service while the runtime runs.
TEST(CommonBizServiceTest, SlotsReachTheConfigurationObject) {
  test::LogCaptureForTest log(false);
  const std::string root = log.temp().Path("root");
  Config::Instance()->SetStringConfig("dkey_root_data_dir", root);
  // The first runtime of the process fills the slots, once; a case after it
  // may have emptied one with its own stand-in. Fill them as that start did.
  RegisterAppCommonServices();
  const RuntimeHooks& hooks = GetRuntimeHooks();
  test::StartRuntimeForTest(log);
  ASSERT_NE(QueryCommonBizService(), nullptr);
  ASSERT_TRUE(hooks.common_log_dir_path && hooks.common_user_login &&
              hooks.common_user_logout);
  EXPECT_EQ(hooks.common_log_dir_path(), root + "/Global/Logs/");

  std::vector<std::pair<LoginStatus, std::string>> heard;
  Config::Instance()->SubscribeLoginStatusUpdate(
      "slot_test", [&](LoginStatus status, std::string_view id) {
        heard.emplace_back(status, std::string(id));
      });
  hooks.common_user_login(R"({"user_id":"42"})");
  hooks.common_user_logout();
  Config::Instance()->UnSubscribeLoginStatusUpdate("slot_test");
  EXPECT_EQ(heard, (std::vector<std::pair<LoginStatus, std::string>>{
                       {LoginStatus::kLoggedIn, "42"},
                       {LoginStatus::kLoggedOut, "42"}}));
  Runtime::ShutdownRuntime();
  EXPECT_EQ(hooks.common_log_dir_path(), std::nullopt);
}

}  // namespace
}  // namespace kevda
