#include "kevda/util/kevda_utils.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/singleton.h"
#include "base/variant/variant.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/desktop_platform_config.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {
namespace {

base::variant::Variant Login(const std::string& user_id,
                             const std::string& token) {
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = user_id;
  info["token"] = token;
  return info;
}

// The library fills the device-key hook once per process: a case that
// replaces it gives the later cases theirs back.
struct RestoreDeviceKeyHook {
  decltype(RuntimeHooks::current_device_key) saved =
      GetRuntimeHooks().current_device_key;
  ~RestoreDeviceKeyHook() { MutableRuntimeHooks().current_device_key = saved; }
};

TEST(KevdaUtilsTest, FixedFallbacksWithoutARuntime) {
  // The shared store lives as long as the process: a case that ran with data
  // directories left it open. Ending it gives the state of a process that
  // never started a runtime.
  base::DestroyScopeSingletons();
  test::LogCaptureForTest log;
  InitEnvironmentDirs("", "");
  RestoreDeviceKeyHook restore;
  MutableRuntimeHooks().current_device_key = nullptr;

  EXPECT_EQ(utils::gateway_config::GetRouterEnv(), "");
  EXPECT_EQ(log.Count("QueryGatewayConfigService failed"), 1u);
  EXPECT_EQ(utils::GetCurrentAccountInfo(), std::nullopt);
  EXPECT_EQ(utils::account::GetUserId(), "");
  EXPECT_EQ(utils::GetCurrentAccountToken(), "");
  EXPECT_EQ(utils::GetUskey(), "");
  EXPECT_EQ(utils::dynamic_manager::SubscribeDynamicResource(
                "res",
                [](const char*, const char*, const char*, const char*,
                   const char*) {},
                nullptr),
            0u);
  utils::dynamic_manager::UnSubscribeDynamicResource("res", 1);
  // Without data directories no store is opened in the working directory.
  EXPECT_EQ(utils::GetSharedZkv(), nullptr);
  EXPECT_FALSE(std::filesystem::exists("kevda_shared_zkv"));
}

TEST(KevdaUtilsTest, DeviceIdentityTexts) {
  const struct {
    LorvidInfo info;
    const char* identity;
  } cases[] = {{{"short", "long-36"}, "long-36"},
               {{"short", ""}, "short"},
               {{"", ""}, ""}};
  const std::string platform = "&platform=" + util::deviceinfo::GetOSName();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    const std::string params = utils::BuildBusParams(c.info);
    const std::string prefix =
        std::string("lorvid=") + c.identity + "&timestamp=";
    ASSERT_EQ(params.rfind(prefix, 0), 0u) << params;
    ASSERT_GE(params.size(), prefix.size() + platform.size());
    EXPECT_EQ(params.substr(params.size() - platform.size()), platform);
    const std::string stamp = params.substr(
        prefix.size(), params.size() - prefix.size() - platform.size());
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos)
        << stamp;
  }

  SetPlatformConfig("lorvid", "0123456789abcdef0123456789abcdef0123");
  EXPECT_EQ(utils::GetLORVIDStrInfo(), "0123456789abcdef0123456789abcdef0123");
  SetPlatformConfig("lorvid", "");

  RestoreDeviceKeyHook restore;
  MutableRuntimeHooks().current_device_key = [] {
    return std::string("device-key");
  };
  EXPECT_EQ(utils::GetUskey(), "device-key");
}

// A prepared and started runtime with the fakes of the remote configuration
// and resource hub.
class KevdaUtilsRuntimeTest : public ::testing::Test {
 protected:
  KevdaUtilsRuntimeTest() : log_(/*start=*/false) {
    // The shared store outlives a runtime: one an earlier case opened lies in
    // that case's data directories, not in this runtime's.
    base::DestroyScopeSingletons();
    test::StartRuntimeForTest(log_);
    PlatformLogout();
  }
  ~KevdaUtilsRuntimeTest() override {
    PlatformLogout();
    Runtime::ShutdownRuntime();
    SetPlatformConfig("env", "");
    // Nor is this case's store, in directories about to go, left to the next.
    base::DestroyScopeSingletons();
  }

  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
};

TEST_F(KevdaUtilsRuntimeTest, AccountFactsAreCopiesThatOutliveLaterLogins) {
  PlatformLoginSucceeded(Login("u1", "t1"));
  std::optional<AccountInfo> first = utils::GetCurrentAccountInfo();
  ASSERT_TRUE(first.has_value());

  PlatformLoginSucceeded(Login("u2", "t2"));
  EXPECT_EQ(first->user_id(), "u1");
  EXPECT_EQ(first->token(), "t1");
  EXPECT_EQ(utils::account::GetUserId(), "u2");
  EXPECT_EQ(utils::GetCurrentAccountToken(), "t2");

  PlatformLogout();
  EXPECT_EQ(utils::GetCurrentAccountInfo(), std::nullopt);
  EXPECT_EQ(utils::account::GetUserId(), "");
  EXPECT_EQ(utils::GetCurrentAccountToken(), "");
}

TEST_F(KevdaUtilsRuntimeTest, RouterEnvironmentComesFromTheGatewayService) {
  SetPlatformConfig("env", "test");
  EXPECT_EQ(utils::gateway_config::GetRouterEnv(), "test");
  SetPlatformConfig("env", "pre");
  EXPECT_EQ(utils::gateway_config::GetRouterEnv(), "test");
}

// Handlers are plain functions, so they report through globals.
std::vector<std::string>* g_heard = nullptr;

TEST_F(KevdaUtilsRuntimeTest,
       DynamicResourceHandlersAreCalledUntilUnsubscribed) {
  std::vector<std::string> heard;
  g_heard = &heard;
  const uint64_t id = utils::dynamic_manager::SubscribeDynamicResource(
      "res",
      [](const char* res_id, const char* path, const char*, const char*,
         const char*) {
        g_heard->push_back(std::string("first ") + res_id + " " + path);
      },
      nullptr);
  ASSERT_NE(id, 0u);
  const DynamicResourceInfo info{"res", "/f", "/dir", "m", ""};
  adapters_.hub->Deliver(info, /*first_loaded=*/true);
  adapters_.hub->Deliver(info, /*first_loaded=*/false);  // no handler: ignored
  utils::dynamic_manager::UnSubscribeDynamicResource("res", id);
  adapters_.hub->Deliver(info, /*first_loaded=*/true);
  EXPECT_EQ(heard, std::vector<std::string>{"first res /f"});
  g_heard = nullptr;
}

TEST_F(KevdaUtilsRuntimeTest, SharedStoreIsOneStoreInTheGlobalPreferences) {
  std::shared_ptr<base::zkv::ZKV> stores[2];
  std::thread first([&] { stores[0] = utils::GetSharedZkv(); });
  std::thread second([&] { stores[1] = utils::GetSharedZkv(); });
  first.join();
  second.join();
  ASSERT_NE(stores[0], nullptr);
  EXPECT_EQ(stores[0], stores[1]);
  EXPECT_EQ(stores[0]->path(),
            GetGlobalPreferencesDirPath() + "kevda_shared_zkv");
  EXPECT_TRUE(stores[0]->SetString("k", "v"));
  EXPECT_EQ(utils::GetSharedZkv()->GetString("k"), "v");
}

}  // namespace
}  // namespace kevda
