#include "kevda/util/desktop_platform_config.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/services/common/common_config.h"

namespace kevda {
namespace {

class DesktopPlatformConfigTest : public ::testing::Test {
 protected:
  // The store lives for the process: each case starts, and leaves the next
  // one, without a router environment or device identity.
  DesktopPlatformConfigTest() { ClearStore(); }
  ~DesktopPlatformConfigTest() override { ClearStore(); }
  static void ClearStore() {
    SetPlatformConfig("env", "");
    SetPlatformConfig("lorvid", "");
  }

  test::LogCaptureForTest log_;
};

TEST_F(DesktopPlatformConfigTest, KeysReachTheirStores) {
  EXPECT_EQ(GetPlatformLorvidInfo().lorvid36, "");
  SetPlatformConfig("env", "test");
  EXPECT_EQ(GetPlatformRouterEnv(), "test");
  SetPlatformConfig("env", "pre");
  EXPECT_EQ(GetPlatformRouterEnv(), "pre");

  // Keys are compared byte for byte: these go to the configuration object.
  SetPlatformConfig("ENV", "x");
  SetPlatformConfig("env ", "y");
  SetPlatformConfig("dkey_channel_id", "beta");
  EXPECT_EQ(GetPlatformRouterEnv(), "pre");
  EXPECT_EQ(Config::Instance()->GetStringConfig("dkey_channel_id"), "beta");
  Config* config = Config::Instance();
  EXPECT_EQ(config->GetStringConfig("ENV"), "x");
  EXPECT_EQ(config->GetStringConfig("env "), "y");
  EXPECT_EQ(config->GetStringConfig("env"), "");

  SetPlatformConfig("lorvid", "0123456789abcdef0123456789abcdef0123");
  LorvidInfo info = GetPlatformLorvidInfo();
  EXPECT_EQ(info.lorvid, "");
  EXPECT_EQ(info.lorvid36, "0123456789abcdef0123456789abcdef0123");
}

TEST_F(DesktopPlatformConfigTest, IdentifyingValuesAreMaskedInTheLog) {
  SetPlatformConfig("lorvid", "5d1c0b7e-aaaa-bbbb-cccc-0123456789ab");
  SetPlatformConfig("dkey_user_id", "user-4711");
  SetPlatformConfig("dkey_device_id", "dev-0815");
  SetPlatformConfig("login_token", "tok-secret");
  SetPlatformConfig("env", "pre");
  std::string text = log_.Text();
  for (const char* secret : {"5d1c0b7e", "user-4711", "dev-0815", "tok-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("server config: lorvid = ***(36)"), std::string::npos);
  EXPECT_NE(text.find("server config: dkey_user_id = ***(9)"),
            std::string::npos);
  EXPECT_NE(text.find("server config: env = pre"), std::string::npos);
}

TEST_F(DesktopPlatformConfigTest, FoldersUnderTheHomeFolderAreLoggedFromIt) {
  const char* home = ::getenv("HOME");
  ASSERT_TRUE(home && std::string(home).size() > 1);
  SetPlatformConfig("dkey_root_data_dir",
                    std::string(home) + "/.local/share/app/");
  const std::string text = log_.Text();
  EXPECT_EQ(text.find(home), std::string::npos) << text;
  EXPECT_NE(
      text.find("server config: dkey_root_data_dir = ~/.local/share/app/"),
      std::string::npos)
      << text;
}

TEST(LogMaskTest, PathsUnderTheHomeFolderNameNoUser) {
  const char* saved = ::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  const struct {
    const char* home;
    const char* value;
    const char* shown;
  } cases[] = {
      {"/home/ann", "/home/ann/.cache/x", "~/.cache/x"},
      {"/home/ann/", "/home/ann/data", "~/data"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann", "/home/anna/data", "/home/anna/data"},
      {"/home/ann", "/tmp/home/ann/x", "/tmp/home/ann/x"},
      {"/", "/etc/x", "/etc/x"},
      {"", "/home/ann/x", "/home/ann/x"},
      {"/home/ann", "pre", "pre"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(HomeMaskedPath(c.value), c.shown) << c.home << " " << c.value;
    EXPECT_EQ(ConfigValueForLog("dkey_temp_dir", c.value), c.shown);
  }
  EXPECT_EQ(ConfigValueForLog("dkey_user_id", "/home/ann/x"), "***(11)");
  if (saved)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST_F(DesktopPlatformConfigTest,
       RouterEnvFromAnotherThreadIsLoggedAndAnswered) {
  SetPlatformConfig("env", "test");
  std::string seen;
  std::thread([&] { seen = GetPlatformRouterEnv(); }).join();
  EXPECT_EQ(seen, "test");
  EXPECT_GE(
      log_.Count("GetRouterEnv() is called in a thread not in main thread."),
      1u);
}

TEST_F(DesktopPlatformConfigTest, WritersAndReadersOnSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int n = 0; n < 100; ++n) {
        SetPlatformConfig("lorvid", std::to_string(i));
        EXPECT_FALSE(GetPlatformLorvidInfo().lorvid36.empty());
      }
    });
  }
  for (auto& t : threads)
    t.join();
}

TEST(LogMaskTest, IdentifyingKeysAndMaskedValues) {
  const struct {
    const char* key;
    bool identifying;
  } cases[] = {{"lorvid", true},
               {"dkey_user_id", true},
               {"DeviceId", true},
               {"access_token", true},
               {"uid", true},
               {"cookie", true},
               {"dkey_data_report_app_key", true},
               {"dkey_root_data_dir", false},
               {"env", false},
               {"server_host", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsIdentifyingKey(c.key), c.identifying) << c.key;
  EXPECT_EQ(MaskIdentifyingValue(""), "");
  EXPECT_EQ(MaskIdentifyingValue("abc"), "***(3)");
}

}  // namespace
}  // namespace kevda
