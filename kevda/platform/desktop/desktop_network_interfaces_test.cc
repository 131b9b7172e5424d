/*
 * Runs the desktop configuration and resource interfaces against in-memory fakes placed in the
 * runtime's slots, and checks what reaches the fakes and what comes back. Each interface is tried
 * both with its adapter and with the slot empty. The account case also starts the runtime, because
 * sign-in events reach the interface through the main looper, which has to be drained before the
 * fake's record is read. Slots and the signed-in account belong to the whole process, so the cases
 * set them up first and clear them at the end.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/platform/desktop/desktop_network_res_interface.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnMainLooper;

// Serves only as an address to register and look up; no case here fires a change.
class NoopListener : public OnConfigChangeListener {
 public:
  void OnConfigChanged(const std::string&) override {}
};

TEST(DesktopNetworkConfigInterfaceTest,
     ReadsForwardToTheAdapterAndFallBackWithoutOne) {
  test::LogCaptureForTest log;
  NoopListener listener;
  for (bool with_adapter : {false, true}) {
    SCOPED_TRACE(with_adapter ? "with adapter" : "without adapter");
    // Declared before the adapters so that it is destroyed after them: they leave the slots empty,
    // then this puts back what was there before the pass.
    test::ScopedNoNetworkAdapters none;
    std::unique_ptr<test::ScopedNetworkAdapters> adapters;
    if (with_adapter) {
      adapters = std::make_unique<test::ScopedNetworkAdapters>();
      adapters->config->Set("s", "text");
      adapters->config->Set("b", true);
      adapters->config->Set("i", static_cast<int64_t>(42));
    }
    DesktopNetworkConfigInterface config;
    // The stored values differ from the defaults passed in, so each result shows where it came
    // from: "i" reads 42 from the adapter and 7 without one.
    EXPECT_EQ(config.HasValue("s"), with_adapter);
    EXPECT_EQ(config.GetStringValue("s", "d"), with_adapter ? "text" : "d");
    EXPECT_EQ(config.GetBooleanValue("b", false), with_adapter);
    EXPECT_EQ(config.GetInt64Value("i", 7), with_adapter ? 42 : 7);
    // This key is never set, so the default comes back on both passes, once from the fake and once
    // from the interface itself.
    EXPECT_EQ(config.GetInt64Value("absent", 7), 7);

    config.AddConfigChangeListener("k", &listener);
    if (with_adapter) {
      EXPECT_EQ(adapters->config->ListenerOf("k"), &listener);
    }
    config.RemoveConfigChangeListener("k", &listener);
    if (with_adapter) {
      EXPECT_EQ(adapters->config->ListenerOf("k"), nullptr);
    }
  }
}

TEST(DesktopNetworkConfigInterfaceTest, FollowsTheSignedInUserUntilDestroyed) {
  test::LogCaptureForTest log(/*start=*/false);
  RuntimePrepareConfig prepare;
  prepare.log_level = 7;
  prepare.log_dir = log.dir();
  Runtime::PrepareRuntime(prepare);
  test::ScopedNetworkAdapters adapters;
  // The account holder outlives a single case. A login left by an earlier one would be told to a
  // new listener and add an entry to users() ahead of "u1".
  PlatformLogout();

  // The interface lives on the main looper, where the account events reach
  // it, whichever thread signs in.
  std::unique_ptr<DesktopNetworkConfigInterface> config;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { config = std::make_unique<DesktopNetworkConfigInterface>(); }));
  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = "u1";
  info["token"] = "t1";
  PlatformLoginSucceeded(info);
  PlatformLogout();
  // Waits until the main looper has handled both events; read earlier, the list could still be
  // short. The login records "u1" and the logout an empty id.
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(adapters.config->users(), (std::vector<std::string>{"u1", ""}));

  // Unregistered with its destruction: later events do not reach it.
  ASSERT_TRUE(RunOnMainLooper([&] { config.reset(); }));
  PlatformLoginSucceeded(info);
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  // Still the two entries from before: the second login added none.
  EXPECT_EQ(adapters.config->users().size(), 2u);
  PlatformLogout();
  Runtime::ShutdownRuntime();
}

TEST(DesktopNetworkResInterfaceTest,
     SubscriptionsReachTheHubWhichIsStartedAndStopped) {
  test::LogCaptureForTest log;
  test::ScopedNetworkAdapters adapters;
  std::vector<std::string> heard;
  // Builds a handler that writes its tag and its five arguments as one line. The tag is captured
  // by copy because the handler is called after record has returned; heard outlives the resources
  // and is captured by reference.
  auto record = [&heard](std::string tag) {
    return [&heard, tag](const char* id, const char* path, const char* source,
                         const char* md5, const char* extra) {
      heard.push_back(tag + " " + id + " " + path + " " + source + " " + md5 +
                      " " + extra);
    };
  };
  {
    DesktopNetworkResInterface resources;
    EXPECT_EQ(adapters.hub->inits, 1);
    const uint64_t a = resources.SubscribeDynamicResource(
        "res", record("a-first"), record("a-up"));
    // Only a refresh handler: first loads are ignored.
    const uint64_t b =
        resources.SubscribeDynamicResource("res", nullptr, record("b-up"));
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);

    // Five different values, so that two arguments passed in the wrong order would change the
    // recorded line.
    const DynamicResourceInfo info{"res", "/p/file", "/p/dir", "md5", "extra"};
    adapters.hub->Deliver(info, /*first_loaded=*/true);
    adapters.hub->Deliver(info, /*first_loaded=*/false);
    resources.UnSubscribeDynamicResource("res", a);
    adapters.hub->Deliver(info, /*first_loaded=*/false);
    // The first delivery gives only a-first, as b has no handler for it. The second gives a-up and
    // then b-up, in id order. The third comes after a has unsubscribed and gives b-up alone, which
    // makes four lines.
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "a-first res /p/file /p/dir md5 extra",
                         "a-up res /p/file /p/dir md5 extra",
                         "b-up res /p/file /p/dir md5 extra",
                         "b-up res /p/file /p/dir md5 extra",
                     }));
  }
  // Checked after the inner scope, since the hub is stopped by the destruction of the resources
  // object. The fake is still held by adapters.
  EXPECT_EQ(adapters.hub->uninits, 1);
}

TEST(DesktopNetworkResInterfaceTest, WithoutAHubNothingIsSubscribed) {
  test::ScopedNoNetworkAdapters none;
  test::LogCaptureForTest log;
  DesktopNetworkResInterface resources;
  bool called = false;
  // An id of 0 means that nothing was subscribed; the case above checks that real ids differ from
  // it.
  EXPECT_EQ(resources.SubscribeDynamicResource(
                "res", [&](auto...) { called = true; }, nullptr),
            0u);
  // An id that was never handed out, with no hub to take it: the call has to return without
  // effect.
  resources.UnSubscribeDynamicResource("res", 1);
  EXPECT_FALSE(called);
  // Construction, subscription and removal all ran without a hub, yet the message is expected once
  // in total.
  EXPECT_EQ(log.Count("no resource hub, dynamic resources are not available"),
            1u);
}

}  // namespace
}  // namespace kevda
