#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/gateway/gateway_config_service_impl.h"
#include "kevda/services/gateway/network_res_service_impl.h"
#include "kevda/util/desktop_platform_config.h"

namespace kevda {
namespace {

using base::threading::test::RunOnMainLooper;

// The services live on the main looper, on a thread of its own as in
// production; the cases reach them there, where the platform read expects to
// run.
class GatewayServicesTest : public ::testing::Test {
 protected:
  GatewayServicesTest() { SetPlatformConfig("env", ""); }
  ~GatewayServicesTest() override { SetPlatformConfig("env", ""); }

  test::LogCaptureForTest log_;
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
};

TEST_F(GatewayServicesTest, RouterEnvironmentIsReadOnceAndKept) {
  const struct {
    const char* before_first_read;  // null: never set
    const char* later;
    const char* expected;
  } cases[] = {{"test", "pre", "test"}, {nullptr, "pre", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SetPlatformConfig("env", c.before_first_read ? c.before_first_read : "");
    std::string first, second;
    ASSERT_TRUE(RunOnMainLooper([&] {
      GatewayConfigServiceImpl service;
      first = service.GetRouterEnv();
      SetPlatformConfig("env", c.later);
      second = service.GetRouterEnv();
    }));
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(second, c.expected);
  }
  EXPECT_EQ(log_.Count("is called in a thread not in main thread"), 0u);
}

TEST_F(GatewayServicesTest, NullOrRepeatedGatewayListenerIsRefused) {
  size_t nulls = 0, repeats = 0, repeats_after_removal = 0;
  ASSERT_TRUE(RunOnMainLooper([&] {
    GatewayConfigServiceImpl service;
    GatewayConfigChangeListener listener;
    service.AddGatewayConfigChangeListener(nullptr);
    service.AddGatewayConfigChangeListener(&listener);
    service.AddGatewayConfigChangeListener(&listener);
    nulls = log_.Count("listener is nullptr");
    repeats = log_.Count("listener is already added");
    service.RemoveGatewayConfigChangeListener(&listener);
    service.AddGatewayConfigChangeListener(&listener);
    repeats_after_removal = log_.Count("listener is already added");
    service.RemoveGatewayConfigChangeListener(&listener);
  }));
  EXPECT_EQ(nulls, 1u);
  EXPECT_EQ(repeats, 1u);
  EXPECT_EQ(repeats_after_removal, 1u);
}

TEST_F(GatewayServicesTest,
       ResourceSubscriptionsAreIndependentAndEndWithTheService) {
  test::ScopedNetworkAdapters adapters;
  std::vector<std::string> heard;
  auto record = [&heard](std::string tag) {
    return [&heard, tag](const char* id, const char*, const char* source,
                         const char*, const char*) {
      heard.push_back(tag + " " + id + " " + source);
    };
  };
  uint64_t a = 0, b = 0;
  std::vector<std::string> heard_then;
  size_t constructed = 0;
  ASSERT_TRUE(RunOnMainLooper([&] {
    NetworkResServiceImpl service;
    a = service.SubscribeDynamicResource("res", nullptr, record("a"));
    b = service.SubscribeDynamicResource("res", nullptr, record("b"));
    service.UnSubscribeDynamicResource("res", a);
    adapters.hub->Deliver({"res", "/f", "/dir", "m", ""},
                          /*first_loaded=*/false);
    heard_then = heard;
    // The service's own lines: other services say "construct" too.
    constructed = log_.Count("NetworkResServiceImpl] construct");
  }));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(heard_then, std::vector<std::string>{"b res /dir"});
  EXPECT_EQ(constructed, 1u);
  EXPECT_EQ(log_.Count("~NetworkResServiceImpl] destruct"), 1u);
  EXPECT_EQ(adapters.hub->uninits, 1);

  uint64_t refused = 1;
  ASSERT_TRUE(RunOnMainLooper([&] {
    NetworkResServiceImpl without_interface(nullptr);
    refused = without_interface.SubscribeDynamicResource("res", record("c"),
                                                         record("c"));
    without_interface.UnSubscribeDynamicResource("res", 1);
  }));
  EXPECT_EQ(refused, 0u);
}

}  // namespace
}  // namespace kevda
