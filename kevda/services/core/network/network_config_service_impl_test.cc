#include "kevda/services/core/network/network_config_service_impl.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "kevda/framework/src/runtime/runtime.h"
#include "kevda/framework/src/runtime/service_accessors.h"
#include "kevda/platform/Desktop/desktop_account_service.h"
#include "kevda/platform/Desktop/desktop_network_config_interface.h"
#include "kevda/platform/Desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/core/config/core_config_service.h"
#include "kevda/services/core/gateway/gateway_config_service.h"
#include "kevda/services/core/gateway/network_res_service.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

// Records the keys it is told of, and whether it was called on the main
// looper.
class RecordingListener : public OnConfigChangeListener {
 public:
  void OnConfigChanged(const std::string& key) override {
    keys.push_back(key);
    on_main = on_main && base::IsInMainThread();
    if (on_change)
      on_change();
  }
  std::vector<std::string> keys;
  bool on_main = true;
  std::function<void()> on_change;
};

// The service over the desktop interface and a fake remote configuration,
// with this thread as the main looper.
class NetworkConfigServiceTest : public ::testing::Test {
 protected:
  NetworkConfigServiceTest() {
    base::threading::LooperOptions options;
    options.main_on_calling_thread = true;
    options.create_io = options.create_file = options.create_compute = false;
    LooperThread::InitializeLoopers("kevda", options);
    service_ = std::make_unique<NetworkConfigServiceImpl>();
  }
  ~NetworkConfigServiceTest() override {
    service_.reset();
    LooperThread::UnInitializeLoopers();
  }

  void RunMain() {
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  }
  // A change reported on another thread, as the remote configuration does.
  void FireFromOtherThread(const std::string& key) {
    std::thread([&] { adapters_.config->Fire(key, key); }).join();
  }

  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
  std::unique_ptr<NetworkConfigServiceImpl> service_;
};

TEST_F(NetworkConfigServiceTest,
       TypedReadsAnswerTheDefaultWhenAbsentOrOfAnotherKind) {
  adapters_.config->Set("text", "abc");
  adapters_.config->Set("flag", true);
  adapters_.config->Set("number", static_cast<int64_t>(5));
  adapters_.config->Set("numeric_text", "17");

  const struct {
    const char* key;
    bool has;
    std::string string_value;  // default "d"
    bool bool_value;           // default false
    int64_t int_value;         // default 1000
  } cases[] = {
      {"infra.network.http_x_race_delay_duration", false, "d", false, 1000},
      {"text", true, "abc", false, 1000},
      {"flag", true, "d", true, 1000},
      {"number", true, "5", false, 5},
      {"numeric_text", true, "17", false, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(service_->HasValue(c.key), c.has);
    EXPECT_EQ(service_->GetString(c.key, "d"), c.string_value);
    EXPECT_EQ(service_->GetBool(c.key, false), c.bool_value);
    EXPECT_EQ(service_->GetInt64(c.key, 1000), c.int_value);
  }

  NetworkConfigServiceImpl without_interface(nullptr);
  EXPECT_FALSE(without_interface.HasValue("text"));
  EXPECT_EQ(without_interface.GetString("text", "d"), "d");
  EXPECT_TRUE(without_interface.GetBool("flag", true));
  EXPECT_EQ(without_interface.GetInt64("number", 9), 9);
  RecordingListener listener;
  without_interface.AddConfigChangeListener("text", &listener);
  without_interface.RemoveConfigChangeListener("text", &listener);
}

TEST_F(NetworkConfigServiceTest,
       OneRegistrationPerKeyAndEachListenerCalledOnceOnTheMainLooper) {
  RecordingListener a, b;
  service_->AddConfigChangeListener("keep_alive_enable", &a);
  OnConfigChangeListener* merged =
      adapters_.config->ListenerOf("keep_alive_enable");
  ASSERT_NE(merged, nullptr);
  service_->AddConfigChangeListener("keep_alive_enable", &b);
  EXPECT_EQ(adapters_.config->ListenerOf("keep_alive_enable"), merged);

  FireFromOtherThread("keep_alive_enable");
  EXPECT_TRUE(a.keys.empty());  // never inside the reporting call
  RunMain();
  EXPECT_EQ(a.keys, std::vector<std::string>{"keep_alive_enable"});
  EXPECT_EQ(b.keys, std::vector<std::string>{"keep_alive_enable"});
  EXPECT_TRUE(a.on_main && b.on_main);

  service_->RemoveConfigChangeListener("keep_alive_enable", &a);
  EXPECT_EQ(adapters_.config->ListenerOf("keep_alive_enable"), merged);
  FireFromOtherThread("keep_alive_enable");
  RunMain();
  EXPECT_EQ(a.keys.size(), 1u);
  EXPECT_EQ(b.keys.size(), 2u);

  service_->RemoveConfigChangeListener("keep_alive_enable", &b);
  EXPECT_EQ(adapters_.config->ListenerOf("keep_alive_enable"), nullptr);
}

TEST_F(NetworkConfigServiceTest,
       ChangeQueuedBeforeTheLastListenerLeftCallsNobody) {
  RecordingListener a;
  service_->AddConfigChangeListener("k", &a);
  FireFromOtherThread("k");
  service_->RemoveConfigChangeListener("k", &a);
  RunMain();
  EXPECT_TRUE(a.keys.empty());
}

TEST_F(NetworkConfigServiceTest, SameListenerTwiceIsRemovedAtOnce) {
  RecordingListener a;
  service_->AddConfigChangeListener("k", &a);
  service_->AddConfigChangeListener("k", &a);
  service_->RemoveConfigChangeListener("k", &a);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

TEST_F(NetworkConfigServiceTest, NullListenerStillRegistersTheKey) {
  service_->AddConfigChangeListener("k", nullptr);
  EXPECT_NE(adapters_.config->ListenerOf("k"), nullptr);
  FireFromOtherThread("k");
  RunMain();
  service_->RemoveConfigChangeListener("k", nullptr);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

TEST_F(NetworkConfigServiceTest, ChangeOfAnotherKeyIsLoggedAndDropped) {
  RecordingListener a;
  service_->AddConfigChangeListener("k", &a);
  adapters_.config->Fire("k", "other");
  RunMain();
  EXPECT_TRUE(a.keys.empty());
  EXPECT_EQ(log_.Count("key is not equal, key:other, key_:k"), 1u);
  service_->RemoveConfigChangeListener("k", &a);
}

TEST_F(NetworkConfigServiceTest,
       ListenerMayRemoveListenersOfItsKeyDuringDelivery) {
  // Whichever of the two runs first removes both, which destroys the key's
  // merged listener in the middle of its delivery; the other one is then
  // neither called nor touched.
  auto other = std::make_unique<RecordingListener>();
  RecordingListener first;
  auto remove_both = [&] {
    service_->RemoveConfigChangeListener("k", &first);
    if (other) {
      service_->RemoveConfigChangeListener("k", other.get());
      other.reset();
    }
  };
  first.on_change = remove_both;
  other->on_change = [&] {
    service_->RemoveConfigChangeListener("k", &first);
    service_->RemoveConfigChangeListener("k", other.get());
  };
  service_->AddConfigChangeListener("k", &first);
  service_->AddConfigChangeListener("k", other.get());
  FireFromOtherThread("k");
  RunMain();
  EXPECT_EQ(first.keys.size() + (other ? other->keys.size() : 0), 1u);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

TEST(NetworkServicesRegistrationTest,
     AccessorsFindTheServicesAndTheConfigurationFollowsTheUser) {
  test::LogCaptureForTest log(/*start=*/false);
  RuntimePrepareConfig prepare;
  prepare.log_level = 7;
  prepare.log_dir = log.dir();
  Runtime::PrepareRuntime(prepare);
  test::ScopedNetworkAdapters adapters;
  adapters.config->Set("keep_alive_enable", true);
  PlatformLogout();

  NetworkConfigService* config = QueryNetworkConfigService();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->GetBool("keep_alive_enable", false));
  EXPECT_NE(QueryNetworkResService(), nullptr);
  EXPECT_NE(QueryGatewayConfigService(), nullptr);
  EXPECT_NE(QueryCoreConfigService(), nullptr);
  EXPECT_EQ(adapters.hub->inits, 1);

  base::variant::Variant info(base::variant::kVariantTypeMap);
  info["user_id"] = "u1";
  PlatformLoginSucceeded(info);
  PlatformLogout();
  // The service hears of the account on the main looper.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  EXPECT_EQ(adapters.config->users(), (std::vector<std::string>{"u1", ""}));

  Runtime::ShutdownRuntime();
  EXPECT_EQ(adapters.hub->uninits, 1);
}

}  // namespace
}  // namespace kevda
