#include "kevda/services/network/network_config_service_impl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/config/core_config_service.h"
#include "kevda/services/gateway/gateway_config_service.h"
#include "kevda/services/gateway/network_res_service.h"

namespace kevda {
namespace network_config_service_impl_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;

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

// The service over the desktop interface and a fake remote configuration.
// It lives on the main looper, which runs on a thread of its own as in
// production: the cases call it there and take its answers back through
// locals.
class NetworkConfigServiceTest : public ::testing::Test {
 protected:
  NetworkConfigServiceTest() {
    OnMain([&] { service_ = std::make_unique<NetworkConfigServiceImpl>(); });
  }
  ~NetworkConfigServiceTest() override {
    OnMain([&] { service_.reset(); });
  }

  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(RunOnMainLooper(std::move(task)));
  }
  void RunMain() {
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  }
  void Add(const std::string& key, OnConfigChangeListener* listener) {
    OnMain([&] { service_->AddConfigChangeListener(key, listener); });
  }
  void Remove(const std::string& key, OnConfigChangeListener* listener) {
    OnMain([&] { service_->RemoveConfigChangeListener(key, listener); });
  }
  // A change reported on another thread, as the remote configuration does.
  void FireFromOtherThread(const std::string& key) {
    std::thread([&] { adapters_.config->Fire(key, key); }).join();
  }

  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
  // Stopped before the adapters go, with the service already released.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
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
    bool has = !c.has;
    std::string string_value;
    bool bool_value = !c.bool_value;
    int64_t int_value = 0;
    OnMain([&] {
      has = service_->HasValue(c.key);
      string_value = service_->GetString(c.key, "d");
      bool_value = service_->GetBool(c.key, false);
      int_value = service_->GetInt64(c.key, 1000);
    });
    EXPECT_EQ(has, c.has);
    EXPECT_EQ(string_value, c.string_value);
    EXPECT_EQ(bool_value, c.bool_value);
    EXPECT_EQ(int_value, c.int_value);
  }

  bool has = true;
  std::string string_value;
  bool bool_value = false;
  int64_t int_value = 0;
  OnMain([&] {
    NetworkConfigServiceImpl without_interface(nullptr);
    has = without_interface.HasValue("text");
    string_value = without_interface.GetString("text", "d");
    bool_value = without_interface.GetBool("flag", true);
    int_value = without_interface.GetInt64("number", 9);
    RecordingListener listener;
    without_interface.AddConfigChangeListener("text", &listener);
    without_interface.RemoveConfigChangeListener("text", &listener);
  });
  EXPECT_FALSE(has);
  EXPECT_EQ(string_value, "d");
  EXPECT_TRUE(bool_value);
  EXPECT_EQ(int_value, 9);
}

TEST_F(NetworkConfigServiceTest,
       OneRegistrationPerKeyAndEachListenerCalledOnceOnTheMainLooper) {
  RecordingListener a, b;
  Add("keep_alive_enable", &a);
  OnConfigChangeListener* merged =
      adapters_.config->ListenerOf("keep_alive_enable");
  ASSERT_NE(merged, nullptr);
  Add("keep_alive_enable", &b);
  EXPECT_EQ(adapters_.config->ListenerOf("keep_alive_enable"), merged);

  // Reported while the main looper is busy with this task: a delivery made
  // inside the reporting call would show here.
  bool heard_inside = true;
  OnMain([&] {
    FireFromOtherThread("keep_alive_enable");
    heard_inside = !a.keys.empty();
  });
  EXPECT_FALSE(heard_inside);  // never inside the reporting call
  RunMain();
  EXPECT_EQ(a.keys, std::vector<std::string>{"keep_alive_enable"});
  EXPECT_EQ(b.keys, std::vector<std::string>{"keep_alive_enable"});
  EXPECT_TRUE(a.on_main && b.on_main);

  Remove("keep_alive_enable", &a);
  EXPECT_EQ(adapters_.config->ListenerOf("keep_alive_enable"), merged);
  FireFromOtherThread("keep_alive_enable");
  RunMain();
  EXPECT_EQ(a.keys.size(), 1u);
  EXPECT_EQ(b.keys.size(), 2u);

  Remove("keep_alive_enable", &b);
  EXPECT_EQ(adapters_.config->ListenerOf("keep_alive_enable"), nullptr);
}

TEST_F(NetworkConfigServiceTest,
       ChangeQueuedBeforeTheLastListenerLeftCallsNobody) {
  RecordingListener a;
  Add("k", &a);
  // The change is queued behind this task, which removes the listener.
  OnMain([&] {
    FireFromOtherThread("k");
    service_->RemoveConfigChangeListener("k", &a);
  });
  RunMain();
  EXPECT_TRUE(a.keys.empty());
}

TEST_F(NetworkConfigServiceTest, SameListenerTwiceIsRemovedAtOnce) {
  RecordingListener a;
  Add("k", &a);
  Add("k", &a);
  Remove("k", &a);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

TEST_F(NetworkConfigServiceTest, NullListenerStillRegistersTheKey) {
  Add("k", nullptr);
  EXPECT_NE(adapters_.config->ListenerOf("k"), nullptr);
  FireFromOtherThread("k");
  RunMain();
  Remove("k", nullptr);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

TEST_F(NetworkConfigServiceTest, ChangeOfAnotherKeyIsLoggedAndDropped) {
  RecordingListener a;
  Add("k", &a);
  adapters_.config->Fire("k", "other");
  RunMain();
  EXPECT_TRUE(a.keys.empty());
  EXPECT_EQ(log_.Count("key is not equal, key:other, key_:k"), 1u);
  Remove("k", &a);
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
  Add("k", &first);
  Add("k", other.get());
  FireFromOtherThread("k");
  RunMain();
  EXPECT_EQ(first.keys.size() + (other ? other->keys.size() : 0), 1u);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

// Owners on other threads add and remove listeners while changes of the same
// keys are reported and delivered. A listener is never called once its
// removal returned, and the table ends with only what is still registered.
TEST_F(NetworkConfigServiceTest,
       ListenersComeAndGoOnOtherThreadsWhileChangesFlow) {
  // `removed` is set once its removal returned: a call that sees it came too
  // late.
  struct TransientListener : OnConfigChangeListener {
    void OnConfigChanged(const std::string&) override {
      if (removed.load())
        late_calls.fetch_add(1);
    }
    std::atomic<bool> removed{false};
    std::atomic<int> late_calls{0};
  };
  struct CountingListener : OnConfigChangeListener {
    void OnConfigChanged(const std::string&) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
  };
  CountingListener steady;
  service_->AddConfigChangeListener("k", &steady);  // from the test's thread

  constexpr int kOwners = 3;
  constexpr int kRounds = 150;
  const std::string keys[] = {"k", "k2"};
  std::vector<std::unique_ptr<TransientListener>> listeners(kOwners * kRounds);
  for (auto& listener : listeners)
    listener = std::make_unique<TransientListener>();
  std::atomic<int> owners_done{0};
  std::atomic<int> fires{0};
  std::thread reporter([&] {
    // At least a few rounds even when the owners are quick; never more than
    // a few changes ahead of the main looper's deliveries to `steady`.
    int fired_k = 0;
    while (owners_done.load() < kOwners || fired_k < 10) {
      if (fired_k - steady.calls.load() >= 8) {
        std::this_thread::yield();
        continue;
      }
      adapters_.config->Fire("k2", "k2");
      adapters_.config->Fire("k", "k");
      ++fired_k;
      fires.fetch_add(1);
    }
  });
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&, o] {
      for (int r = 0; r < kRounds; ++r) {
        TransientListener* listener = listeners[o * kRounds + r].get();
        const std::string& key = keys[(o + r) % 2];
        service_->AddConfigChangeListener(key, listener);
        // Let a few changes through before leaving again, whatever the
        // scheduling; each owner waits for the reporter, not for time.
        const int seen = fires.load();
        ASSERT_TRUE(base::threading::test::WaitUntil(
            [&] { return fires.load() > seen; }));
        service_->RemoveConfigChangeListener(key, listener);
        listener->removed.store(true);
      }
      owners_done.fetch_add(1);
    });
  }
  for (auto& owner : owners)
    owner.join();
  reporter.join();
  RunMain();

  for (const auto& listener : listeners)
    EXPECT_EQ(listener->late_calls.load(), 0);
  EXPECT_GT(steady.calls.load(), 0);
  EXPECT_NE(adapters_.config->ListenerOf("k"), nullptr);
  EXPECT_EQ(adapters_.config->ListenerOf("k2"), nullptr);
  service_->RemoveConfigChangeListener("k", &steady);
  EXPECT_EQ(adapters_.config->ListenerOf("k"), nullptr);
}

// The owner destroys a listener right after removing it: a removal on another
// thread returns only once the listener's call on the main looper is over.
TEST_F(NetworkConfigServiceTest,
       RemovalOnAnotherThreadWaitsForTheCallInProgress) {
  std::atomic<bool> in_call{false};
  std::atomic<bool> removing{false};
  std::atomic<bool> removed{false};
  bool removal_returned_during_call = true;
  RecordingListener listener;
  listener.on_change = [&] {
    in_call.store(true);
    ASSERT_TRUE(
        base::threading::test::WaitUntil([&] { return removing.load(); }));
    // A removal that did not wait returns well within this.
    removal_returned_during_call = base::threading::test::WaitUntil(
        [&] { return removed.load(); }, /*timeout_ms=*/200);
  };
  Add("k", &listener);
  FireFromOtherThread("k");
  ASSERT_TRUE(base::threading::test::WaitUntil([&] { return in_call.load(); }));
  std::thread owner([&] {
    removing.store(true);
    service_->RemoveConfigChangeListener("k", &listener);
    removed.store(true);
  });
  owner.join();
  EXPECT_FALSE(removal_returned_during_call);
  EXPECT_EQ(listener.keys, std::vector<std::string>{"k"});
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

  // The runtime's main looper runs on a thread of its own; the services are
  // looked up and read there.
  bool found_config = false, keep_alive = false, found_res = false,
       found_gateway = false, found_core = false;
  ASSERT_TRUE(RunOnMainLooper([&] {
    NetworkConfigService* config = QueryNetworkConfigService();
    found_config = config != nullptr;
    keep_alive = config && config->GetBool("keep_alive_enable", false);
    found_res = QueryNetworkResService() != nullptr;
    found_gateway = QueryGatewayConfigService() != nullptr;
    found_core = QueryCoreConfigService() != nullptr;
  }));
  ASSERT_TRUE(found_config);
  EXPECT_TRUE(keep_alive);
  EXPECT_TRUE(found_res);
  EXPECT_TRUE(found_gateway);
  EXPECT_TRUE(found_core);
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
}  // namespace network_config_service_impl_test
}  // namespace kevda
