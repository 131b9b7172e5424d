#include "kevda/net/httpx_connection_config_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"

namespace kevda::net {
namespace httpx_connection_config_manager_test {
namespace test = ::kevda::test;
namespace {

using base::threading::test::RunOnMainLooper;

// The manager is made on the test's thread, as the start-up makes it on its
// own; configuration changes reach it on the main looper, which runs on a
// thread of its own as in production.
class RaceConfigTest : public ::testing::Test {
 protected:
  RaceConfigTest() : log_(/*start=*/false) { test::StartRuntimeForTest(log_); }
  ~RaceConfigTest() override { Runtime::ShutdownRuntime(); }

  // As the configuration service delivers a change.
  static void Changed(HttpXConnectionConfigManger& manager,
                      const std::string& key) {
    ASSERT_TRUE(RunOnMainLooper([&] { manager.OnConfigChanged(key); }));
  }

  static void Expect(const HttpXConnectionConfig& config,
                     bool enabled,
                     int64_t delay) {
    EXPECT_EQ(config.enable_race_task, enabled);
    EXPECT_EQ(config.delay_race_task_time, delay);
    EXPECT_TRUE(config.h3_config_flag);
  }

  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
};

TEST_F(RaceConfigTest, DefaultsWithoutConfigurationOrStore) {
  HttpXConnectionConfigManger manager;
  Expect(manager.GetRaceConfig(), true, 1000);
}

TEST_F(RaceConfigTest, ConfiguredValuesAreTakenAsTheyComeAndKept) {
  adapters_.config->Set(HttpXConnectionConfigManger::kRaceSwitchKey, false);
  adapters_.config->Set(HttpXConnectionConfigManger::kRaceDelayKey, int64_t{0});
  {
    HttpXConnectionConfigManger manager;
    Expect(manager.GetRaceConfig(), false, 0);
  }
  // A later start without the keys reads the last values heard.
  auto config = std::make_shared<test::FakeRemoteConfig>();
  adapters_.config = config;
  Runtime::ShutdownRuntime();
  test::StartRuntimeForTest(log_);
  HttpXConnectionConfigManger manager;
  Expect(manager.GetRaceConfig(), false, 0);

  config->Set(HttpXConnectionConfigManger::kRaceDelayKey, int64_t{250});
  Changed(manager, HttpXConnectionConfigManger::kRaceDelayKey);
  Expect(manager.GetRaceConfig(), false, 250);
  config->Set(HttpXConnectionConfigManger::kRaceSwitchKey, true);
  Changed(manager, "unrelated");
  Expect(manager.GetRaceConfig(), false, 250);
  Changed(manager, HttpXConnectionConfigManger::kRaceSwitchKey);
  Expect(manager.GetRaceConfig(), true, 250);
}

TEST_F(RaceConfigTest, TheProcessWideManagerIsMadeOnce) {
  InstallHttpXConnectionConfigManger();
  HttpXConnectionConfigManger* first = GetHttpXConnectionConfigManger();
  ASSERT_NE(first, nullptr);
  InstallHttpXConnectionConfigManger();
  EXPECT_EQ(GetHttpXConnectionConfigManger(), first);
}

}  // namespace
}  // namespace httpx_connection_config_manager_test
}  // namespace kevda::net
