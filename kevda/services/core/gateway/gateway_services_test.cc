#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "kevda/platform/Desktop/desktop_network_fakes_for_test.h"
#include "kevda/platform/Desktop/desktop_platform_config.h"
#include "kevda/services/core/gateway/gateway_config_service_impl.h"
#include "kevda/services/core/gateway/network_res_service_impl.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

// This thread as the main looper, where the platform read expects to run.
class GatewayServicesTest : public ::testing::Test {
 protected:
  GatewayServicesTest() {
    base::threading::LooperOptions options;
    options.main_on_calling_thread = true;
    options.create_io = options.create_file = options.create_compute = false;
    LooperThread::InitializeLoopers("kevda", options);
    SetPlatformConfig("env", "");
  }
  ~GatewayServicesTest() override {
    SetPlatformConfig("env", "");
    LooperThread::UnInitializeLoopers();
  }

  test::LogCaptureForTest log_;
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
    GatewayConfigServiceImpl service;
    EXPECT_EQ(service.GetRouterEnv(), c.expected);
    SetPlatformConfig("env", c.later);
    EXPECT_EQ(service.GetRouterEnv(), c.expected);
  }
  EXPECT_EQ(log_.Count("is called in a thread not in main thread"), 0u);
}

TEST_F(GatewayServicesTest, NullOrRepeatedGatewayListenerIsRefused) {
  GatewayConfigServiceImpl service;
  GatewayConfigChangeListener listener;
  service.AddGatewayConfigChangeListener(nullptr);
  service.AddGatewayConfigChangeListener(&listener);
  service.AddGatewayConfigChangeListener(&listener);
  EXPECT_EQ(log_.Count("listener is nullptr"), 1u);
  EXPECT_EQ(log_.Count("listener is already added"), 1u);
  service.RemoveGatewayConfigChangeListener(&listener);
  service.AddGatewayConfigChangeListener(&listener);
  EXPECT_EQ(log_.Count("listener is already added"), 1u);
  service.RemoveGatewayConfigChangeListener(&listener);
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
  {
    NetworkResServiceImpl service;
    const uint64_t a =
        service.SubscribeDynamicResource("res", nullptr, record("a"));
    const uint64_t b =
        service.SubscribeDynamicResource("res", nullptr, record("b"));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    service.UnSubscribeDynamicResource("res", a);
    adapters.hub->Deliver({"res", "/f", "/dir", "m", ""},
                          /*first_loaded=*/false);
    EXPECT_EQ(heard, std::vector<std::string>{"b res /dir"});
    // The service's own lines: other services say "construct" too.
    EXPECT_EQ(log_.Count("NetworkResServiceImpl] construct"), 1u);
  }
  EXPECT_EQ(log_.Count("~NetworkResServiceImpl] destruct"), 1u);
  EXPECT_EQ(adapters.hub->uninits, 1);

  NetworkResServiceImpl without_interface(nullptr);
  EXPECT_EQ(without_interface.SubscribeDynamicResource("res", record("c"),
                                                       record("c")),
            0u);
  without_interface.UnSubscribeDynamicResource("res", 1);
}

}  // namespace
}  // namespace kevda
