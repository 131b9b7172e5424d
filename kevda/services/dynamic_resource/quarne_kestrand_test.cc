#include "kevda/services/dynamic_resource/quarne_kestrand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/threading/thread_state_for_test.h"
#include "base/variant/variant.h"
#include "kestrand/core/kestrand_manager_for_test.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"
#include "kevda/services/dynamic_resource/dynamic_config_fixture_for_test.h"
#include "kevda/services/dynamic_resource/quarne_kestrand_peer_for_test.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/kestrand/config_peer_for_test.h"

namespace kevda::dynamic_resource {
namespace quarne_kestrand_test {
namespace {

using namespace std::chrono_literals;
using base::threading::test::RunOnMainLooper;
using base::threading::test::ThreadState;
using base::threading::test::WaitUntil;
using kevda::test::ConfigPeer;

// One answer item: `doc` is the value document.
std::string Item(const std::string& key, const std::string& doc) {
  std::string escaped;
  for (char c : doc) {
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c;
  }
  return R"({"key": ")" + key + R"(", "op": 1, "value": ")" + escaped + R"("})";
}

std::string Answer(const std::vector<std::string>& items,
                   const std::string& context) {
  std::string joined;
  for (const std::string& item : items)
    joined += (joined.empty() ? "" : ",") + item;
  return R"([{"answer": {"configs": [)" + joined + R"(], "context": ")" +
         context + R"("}}])";
}

std::string Text(const std::string& value, int type = 1) {
  return R"({"config_value_type": )" + std::to_string(type) +
         R"(, "config_value": ")" + value + R"("})";
}

std::string Switch(int state) {
  return R"({"config_value_type": 1, "config_value": "", "switch_state": )" +
         std::to_string(state) + "}";
}

// Records every key it is told of; `in_call`, when set, runs in each call
// before the key is recorded, and `left` says a call has ended.
class KeyRecorder : public OnConfigChangeListener {
 public:
  void OnConfigChanged(const std::string& key) override {
    entered = true;
    if (in_call)
      in_call();
    {
      std::lock_guard lock(mutex_);
      keys_.push_back(key);
    }
    left = true;
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  size_t Count(const std::string& key) {
    std::lock_guard lock(mutex_);
    return std::count(keys_.begin(), keys_.end(), key);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    keys_.clear();
  }
  std::function<void()> in_call;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

// The process's store factory; refuses while `refuse` is set. While held,
// the client's start waits in it (its root is set inside the start) until
// Let() is called.
class RefusingFactory : public MORVKVStorageFactoryProtocol {
 public:
  std::shared_ptr<MORVKVStorageProtocol> createStorage(
      const std::string& name,
      bool multi_process) override {
    return refuse ? nullptr : real_->createStorage(name, multi_process);
  }
  void setRootPath(const std::string& directory) override {
    {
      std::unique_lock lock(hold_mutex_);
      if (held_)
        ++entered_;
      hold_cv_.notify_all();
      hold_cv_.wait(lock, [&] { return !held_; });
    }
    real_->setRootPath(directory);
  }
  void Hold() {
    std::lock_guard lock(hold_mutex_);
    held_ = true;
  }
  void Let() {
    std::lock_guard lock(hold_mutex_);
    held_ = false;
    hold_cv_.notify_all();
  }
  // Until `count` starts came in while held.
  bool WaitEntered(int count) {
    std::unique_lock lock(hold_mutex_);
    return hold_cv_.wait_for(lock, 20s, [&] { return entered_ >= count; });
  }
  std::atomic<bool> refuse{false};

 private:
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  int entered_ = 0;
  std::shared_ptr<QuarneZKVStorageFactoryImpl> real_ =
      QuarneZKVStorageFactoryImpl::GetInstance();
};

class QuarneKestrandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    QuarneKestrandHolderTestPeer::Reset(Service());
  }
  // Starts the runtime, whose configuration service makes the holder at
  // once: the peer's script is written before.
  void Start() {
    if (started_)
      return;
    started_ = true;
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    // The holder in the runtime's slot, as the built-in services put it
    // there: an earlier case's fakes may have emptied the slot.
    RegisterRemoteConfigAdapter();
    // Nobody signed in when the holder is made (the account is the
    // process's, an earlier test may have left one).
    PlatformLogout();
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    startup.channel = "test-channel";
    Runtime::StartupRuntime(startup);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string text = log_.Text();
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("kestrand") != std::string::npos ||
            line.find("user-secret") != std::string::npos ||
            line.find("Kestrand") != std::string::npos)
          std::cerr << line.substr(0, 300) << "\n";
      }
      for (auto& request : peer_.Requests())
        std::cerr << "REQ " << request.ToCompactString().substr(0, 400) << "\n";
    }
    // The account is the process's: a sign-in of the case must not reach
    // the next one's runtime. The services hear it on the main looper.
    if (started_) {
      EXPECT_TRUE(RunOnMainLooper([] { PlatformLogout(); }));
    }
    config_.reset();
    QuarneKestrandHolderTestPeer::Reset();
    if (started_)
      Runtime::ShutdownRuntime();
  }

  DynamicConfigService Service() {
    DynamicConfigService service;
    service.hosts = {peer_.Origin(), peer_.Origin(), peer_.Origin()};
    service.app_id = "app";
    service.app_key = ConfigPeer::kAppKey;
    service.sign_text = ConfigPeer::kSignText;
    service.public_key = ConfigPeer::PublicKey();
    service.storage_factory = factory_;
    return service;
  }

  // The interface of the network configuration service, made on the main
  // looper, which also makes the holder.
  DesktopNetworkConfigInterface& Config() {
    Start();
    if (!config_) {
      EXPECT_TRUE(RunOnMainLooper([&] {
        config_ = std::make_unique<DesktopNetworkConfigInterface>();
        config_->HasValue("warm-up");
      }));
    }
    return *config_;
  }
  void Login(const std::string& user_id) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = user_id;
      info["token"] = "t";
      PlatformLoginSucceeded(info);
    }));
    // The account service tells its listeners in a task of its own.
    ASSERT_TRUE(RunOnMainLooper([] {}));
    ASSERT_TRUE(RunOnMainLooper([] {}));
  }
  // The holder's client.
  std::shared_ptr<kestrand::KestrandService> Client() {
    auto adapter = QuarneKestrandHolder::Instance()->adapter();
    return adapter ? std::dynamic_pointer_cast<kestrand::KestrandService>(
                         adapter->service())
                   : nullptr;
  }
  // Until the holder's client has no pull left whose listener waits. An
  // answer's changes are told before its pull's outcome, so every answer
  // has then been applied and told, and every pull sent so far recorded.
  bool PullsEnded() {
    auto client = Client();
    return client &&
           WaitUntil([&] { return client->manager()->PendingPulls() == 0; });
  }
  std::vector<base::json::JsonValue> Bodies() {
    std::vector<base::json::JsonValue> bodies;
    for (auto& request : peer_.Requests())
      bodies.push_back(request["body"]);
    return bodies;
  }

  kevda::test::LogCaptureForTest log_{/*start=*/false};
  test::TempConfigDir peer_dir_;
  ConfigPeer peer_{peer_dir_.base()};
  std::shared_ptr<RefusingFactory> factory_ =
      std::make_shared<RefusingFactory>();
  std::unique_ptr<DesktopNetworkConfigInterface> config_;
  bool started_ = false;
};

// The product's app id unless the settings name another (a stand-in's).
TEST(DynamicConfigServiceTest, TheAppIdIsTheProductsUnlessTheSettingsNameOne) {
  const utils::NetSettings saved = utils::GetNetSettings();
  const struct {
    const char* in_settings;
    const char* used;
  } cases[] = {{"", "b5c08e1a3f"}, {"standinapp", "standinapp"}};
  for (const auto& c : cases) {
    utils::NetSettings settings = saved;
    settings.remote_config.app_id = c.in_settings;
    utils::SetNetSettingsForTest(settings);
    EXPECT_EQ(DynamicConfigServiceFromBuild().app_id, c.used) << c.in_settings;
  }
  utils::SetNetSettingsForTest(saved);
}

TEST_F(QuarneKestrandTest, TypedReadsFallBackToTheCallersDefault) {
  peer_.Script(Answer(
      {Item("sw1", Switch(1)), Item("sw2", Switch(2)), Item("sw0", Switch(0)),
       Item("i1", Text(" 42 ")), Item("i2", Text("-7")),
       Item("i3", Text("12ab")), Item("i4", Text("abc")), Item("i5", Text("")),
       Item("i6", Text("   ")), Item("i7", Text("99999999999")),
       Item("t0", Text("5", 0)), Item("t2", Text("5", 2))},
      "c1"));
  Config();
  // The pull of the client's start and the adapter's own.
  ASSERT_TRUE(peer_.WaitForRequests(2));
  ASSERT_TRUE(WaitUntil([&] { return Config().HasValue("t2"); }));
  // The values are kept in a store of the data folder, made for it.
  EXPECT_FALSE(std::filesystem::is_empty(log_.temp().Path("app") +
                                         "/Global/DynamicConfig"));

  struct BoolCase {
    const char* key;
    bool fallback;
    bool expected;
  };
  for (const BoolCase& c :
       {BoolCase{"sw1", false, true}, BoolCase{"sw2", true, false},
        BoolCase{"sw0", true, true}, BoolCase{"sw0", false, false},
        BoolCase{"unknown", true, true}}) {
    SCOPED_TRACE(std::string(c.key) + (c.fallback ? "/true" : "/false"));
    EXPECT_EQ(Config().GetBooleanValue(c.key, c.fallback), c.expected);
  }
  struct IntCase {
    const char* key;
    int64_t expected;
  };
  for (const IntCase& c :
       {IntCase{"i1", 42}, IntCase{"i2", -7}, IntCase{"i3", 12},
        IntCase{"i4", 99}, IntCase{"i5", 99}, IntCase{"i6", 99},
        IntCase{"i7", 99}, IntCase{"t0", 5}, IntCase{"t2", 99},
        IntCase{"unknown", 99}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Config().GetInt64Value(c.key, 99), c.expected);
  }
  EXPECT_EQ(Config().GetStringValue("i3", "d"), "12ab");
  EXPECT_EQ(Config().GetStringValue("t2", "d"), "d");
  EXPECT_EQ(Config().GetStringValue("unknown", "d"), "d");
  EXPECT_TRUE(Config().HasValue("sw0"));
  EXPECT_FALSE(Config().HasValue("unknown"));
  EXPECT_GE(log_.Count("config is not bool"), 1u);
  // Only the client's lines of level 2 reach the application log.
  EXPECT_GE(log_.Count("[kestrand][2][INFO]"), 1u);
  EXPECT_EQ(log_.Count("[kestrand][3]"), 0u);
  EXPECT_EQ(log_.Count("][WARN]"), 0u);
}

TEST_F(QuarneKestrandTest, KeyListenersHearChangesUntilRemovedOrReplaced) {
  peer_.Script(Answer({Item("k", Text("1"))}, "c1"));
  KeyRecorder first;
  KeyRecorder second;
  Config().AddConfigChangeListener("k", &first);
  ASSERT_TRUE(peer_.WaitForRequests(2));
  ASSERT_TRUE(
      WaitUntil([&] { return Config().GetStringValue("k", "") == "1"; }));
  // The first pull starts with the service and may be answered before the
  // listener is in: the next user's values are heard.
  peer_.Script(Answer({Item("k", Text("1b"))}, "c1b"));
  Login("u-0");
  ASSERT_TRUE(
      WaitUntil([&] { return Config().GetStringValue("k", "") == "1b"; }));
  ASSERT_TRUE(WaitUntil([&] { return first.Count("k") >= 2; }));
  // Nothing of this user's change is still being told to `first`.
  ASSERT_TRUE(PullsEnded());

  // A second listener for the key takes the first one's place.
  Config().AddConfigChangeListener("k", &second);
  first.Clear();
  peer_.Script(Answer({Item("k", Text("2"))}, "c2"));
  Login("u-1");
  ASSERT_TRUE(
      WaitUntil([&] { return Config().GetStringValue("k", "") == "2"; }));
  ASSERT_TRUE(WaitUntil([&] { return second.Count("k") >= 1; }));
  EXPECT_EQ(first.Count("k"), 0u);

  // Removed: nobody hears the next change.
  Config().RemoveConfigChangeListener("k", &second);
  second.Clear();
  peer_.Script(Answer({Item("k", Text("3"))}, "c3"));
  Login("u-2");
  ASSERT_TRUE(
      WaitUntil([&] { return Config().GetStringValue("k", "") == "3"; }));
  // The value is in before it is told: wait for the telling to end.
  ASSERT_TRUE(PullsEnded());
  EXPECT_EQ(second.Count("k"), 0u);
}

// A listener of the empty key is left out when every key is told (a new
// user's values loaded), but hears an item of that key.
TEST_F(QuarneKestrandTest, AnEmptyKeyIsHeardOnlyByTheKeyCallback) {
  peer_.Script(Answer({Item("k", Text("1"))}, "c1"));
  KeyRecorder empty_key;
  KeyRecorder other;
  Config().AddConfigChangeListener("", &empty_key);
  Config().AddConfigChangeListener("k", &other);
  ASSERT_TRUE(peer_.WaitForRequests(2));
  ASSERT_TRUE(
      WaitUntil([&] { return Config().GetStringValue("k", "") == "1"; }));

  // The new user's store is loaded and every key told; the answer of its
  // pull brings "k" only.
  other.Clear();
  peer_.Script(Answer({Item("k", Text("2"))}, "c2"));
  Login("u-1");
  ASSERT_TRUE(
      WaitUntil([&] { return Config().GetStringValue("k", "") == "2"; }));
  ASSERT_TRUE(WaitUntil([&] { return other.Count("k") >= 2; }));
  ASSERT_TRUE(PullsEnded());
  EXPECT_EQ(empty_key.keys().size(), 0u);

  // An item of the empty key reaches its listener through the key callback.
  peer_.Script(Answer({Item("", Text("e"))}, "c3"));
  Login("u-2");
  ASSERT_TRUE(WaitUntil([&] { return empty_key.Count("") >= 1; }));
  EXPECT_EQ(empty_key.keys(), std::vector<std::string>{""});
  Config().RemoveConfigChangeListener("", &empty_key);
  Config().RemoveConfigChangeListener("k", &other);
}

TEST_F(QuarneKestrandTest, ARemovalWaitsForTheCallInProgress) {
  Config();
  ASSERT_TRUE(peer_.WaitForRequests(2));
  // The call under way lasts until the removal sleeps waiting for it: a
  // removal that returned at once would find the key not yet recorded.
  std::atomic<pid_t> remover{0};
  KeyRecorder slow;
  slow.in_call = [&] {
    WaitUntil([&] {
      const pid_t tid = remover;
      return tid != 0 && ThreadState(tid) == 'S';
    });
  };
  Config().AddConfigChangeListener("k", &slow);
  // A sign-in loads the new user's store on the main looper, which tells
  // every registered key there; the removal comes from this thread.
  base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [] {
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "u-1";
    info["token"] = "t";
    PlatformLoginSucceeded(info);
  });
  ASSERT_TRUE(WaitUntil([&] { return slow.entered.load(); }));
  DesktopNetworkConfigInterface& config = Config();
  remover = static_cast<pid_t>(::gettid());
  config.RemoveConfigChangeListener("k", &slow);
  // Once the removal returned, the call under way had ended.
  EXPECT_EQ(slow.Count("k"), 1u);
  // A removal that did not wait leaves the call running into `slow`.
  EXPECT_TRUE(WaitUntil([&] { return slow.left.load(); }));
}

TEST_F(QuarneKestrandTest, ANewUserIsPulledOnceWithTheChannelAndOnlyOnce) {
  peer_.Script(Answer({Item("k", Text("1"))}, "c1"));
  Config();
  ASSERT_TRUE(peer_.WaitForRequests(2));
  auto adapter = QuarneKestrandHolder::Instance()->adapter();
  ASSERT_TRUE(adapter);
  Login("user-secret-77");
  ASSERT_TRUE(peer_.WaitForRequests(3));
  Login("user-secret-77");  // the same id again: the client is not asked
  // A pull the sign-in started would be queued once Login returned (it
  // waits for the main looper), and the client's pulls go one at a time:
  // with none left, the peer has recorded every one.
  ASSERT_TRUE(PullsEnded());
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["pullParams"]["customProperties"]["channelId"].AsString(),
            "test-channel");
  EXPECT_EQ(adapter->user_id(), "user-secret-77");
  // The id is in no log line, the client's included.
  EXPECT_GE(log_.Count("switch user id to ***(14)"), 1u);
  EXPECT_EQ(log_.Count("user-secret-77"), 0u);
}

TEST_F(QuarneKestrandTest, AFailedSwitchKeepsTheIdBefore) {
  peer_.Script(Answer({Item("k", Text("1"))}, "c1"));
  Config();
  ASSERT_TRUE(peer_.WaitForRequests(2));
  auto adapter = QuarneKestrandHolder::Instance()->adapter();
  ASSERT_TRUE(adapter);
  factory_->refuse = true;
  Login("u-9");
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("error_code is 301") >= 1; }));
  EXPECT_EQ(adapter->user_id(), "");
  // The same id is tried again, and pulled once it succeeds.
  factory_->refuse = false;
  Login("u-9");
  ASSERT_TRUE(peer_.WaitForRequests(3));
  EXPECT_EQ(adapter->user_id(), "u-9");
  EXPECT_GE(log_.Count("error_code is 0"), 1u);
}

TEST_F(QuarneKestrandTest, WithoutADataFolderEveryReadIsTheDefault) {
  Start();
  ASSERT_TRUE(peer_.WaitForRequests(2));  // the holder's own start
  auto adapter = std::make_shared<QuarneKestrand>();
  DynamicConfigParam param;  // no db_dir
  adapter->Init(param, Service());
  EXPECT_FALSE(adapter->service());
  EXPECT_FALSE(adapter->HasValue("k"));
  EXPECT_EQ(adapter->GetStringValue("k", "d"), "d");
  EXPECT_EQ(adapter->GetIntValue("k", 5), 5);
  EXPECT_TRUE(adapter->GetBooleanValue("k", true));
  adapter->SwitchUserID("u");
  EXPECT_GE(log_.Count("kestrand|db dir is null"), 1u);
  EXPECT_GE(log_.Count("kestrand|kestrand_service_ is null."), 1u);
  // This adapter has no client to pull with; the holder's is the only one,
  // and with its pulls ended the peer's count is final.
  ASSERT_TRUE(PullsEnded());
  EXPECT_EQ(peer_.Requests().size(), 2u);
}

// Changes told on the IO looper (answers of the periodic and the adapter's
// own pulls) while the main looper registers and removes per-key listeners.
TEST_F(QuarneKestrandTest, ListenersComeAndGoWhileChangesAreTold) {
  std::string script = "[";
  for (int i = 0; i < 40; ++i) {
    const std::string v = std::to_string(i);
    script +=
        std::string(i ? "," : "") +
        Answer({Item("k", Text(v)), Item("j", Text(v))}, "c" + v).substr(1);
    script.pop_back();
  }
  script += "]";
  peer_.Script(script);
  Config();
  ASSERT_TRUE(peer_.WaitForRequests(2));
  auto adapter = QuarneKestrandHolder::Instance()->adapter();
  auto client =
      std::dynamic_pointer_cast<kestrand::KestrandService>(adapter->service());
  ASSERT_TRUE(client);
  ::kestrand::KestrandManagerTestPeer::SetScheduleFloor(*client->manager(),
                                                        1ms);
  client->SetUpdateInterval(1);

  std::atomic<bool> stop{false};
  // One pull at a time, the next as soon as the last has ended: pulls
  // started at a pace of their own pile up faster than a busy machine
  // answers them, and the last one below would wait behind them all.
  std::thread puller([&] {
    while (!stop) {
      adapter->UpdateFromServer();
      WaitUntil([&] { return stop || client->manager()->PendingPulls() == 0; });
    }
  });
  KeyRecorder a;
  KeyRecorder b;
  // Each arrangement of the listeners stays until the peer has taken one
  // more pull, whose answer is told about the time the next change comes:
  // the changes of every scripted answer meet listeners coming and going,
  // however long the peer takes to answer.
  constexpr size_t kPulls = 10;
  constexpr size_t kScripted = 40;
  auto one_more_pull = [&] {
    const size_t before = peer_.Requests().size();
    return peer_.WaitForRequests(before + 1);
  };
  while (peer_.Requests().size() < kScripted) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      Config().AddConfigChangeListener("k", &a);
      Config().AddConfigChangeListener("j", &b);
    }));
    ASSERT_TRUE(one_more_pull());
    ASSERT_TRUE(RunOnMainLooper([&] {
      Config().RemoveConfigChangeListener("k", &a);
      Config().AddConfigChangeListener("k", &b);
      Config().RemoveConfigChangeListener("j", &b);
    }));
    ASSERT_TRUE(one_more_pull());
    ASSERT_TRUE(
        RunOnMainLooper([&] { Config().RemoveConfigChangeListener("k", &b); }));
  }
  stop = true;
  puller.join();
  // Every pull after the first ones changed both keys.
  EXPECT_GE(peer_.Requests().size(), kPulls);
  const size_t heard = a.keys().size() + b.keys().size();
  // A pull queued now goes out after those in flight (one at a time) and
  // its answer changes both keys again. Its outcome comes after its changes
  // were told, so once it is heard every answer up to it has been told, and
  // none of them reached a removed listener.
  auto outcome = std::make_shared<std::promise<void>>();
  client->RequestRemoteDataByKeys(
      std::vector<std::string>{"k", "j"}, {},
      [outcome](int32_t, int32_t, const kestrand::DataList&) {
        outcome->set_value();
      });
  ASSERT_EQ(outcome->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(a.keys().size() + b.keys().size(), heard);
}

std::chrono::nanoseconds CpuTimeOf(pthread_t thread) {
  clockid_t clock;
  timespec time{};
  if (pthread_getcpuclockid(thread, &clock) != 0 ||
      clock_gettime(clock, &time) != 0)
    return std::chrono::nanoseconds::max();
  return std::chrono::seconds(time.tv_sec) +
         std::chrono::nanoseconds(time.tv_nsec);
}

// While one thread makes the holder (its client's start held inside), a
// second first use sleeps until it is made, using no processor meanwhile,
// and both get the same holder.
TEST_F(QuarneKestrandTest, ASecondFirstUseWaitsAsleepForTheHolderBeingMade) {
  Start();
  ASSERT_TRUE(peer_.WaitForRequests(2));  // the runtime's own holder
  factory_->Hold();
  QuarneKestrandHolderTestPeer::Reset(Service());
  std::shared_ptr<QuarneKestrandHolder> first;
  std::shared_ptr<QuarneKestrandHolder> second;
  std::thread maker([&] { first = QuarneKestrandHolder::Instance(); });
  ASSERT_TRUE(factory_->WaitEntered(1));
  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> asking{false};
  std::thread waiter([&] {
    second_tid = static_cast<pid_t>(::gettid());
    asking = true;
    second = QuarneKestrandHolder::Instance();
  });
  const bool asleep =
      WaitUntil([&] { return asking && ThreadState(second_tid) == 'S'; }, 5000);
  const std::chrono::nanoseconds cpu_before = CpuTimeOf(waiter.native_handle());
  // Held a while longer: a waiter that spins would burn all of it.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  bool stayed_asleep = true;
  WaitUntil([&] {
    stayed_asleep = stayed_asleep && ThreadState(second_tid) == 'S';
    return std::chrono::steady_clock::now() >= until;
  });
  const std::chrono::nanoseconds cpu_after = CpuTimeOf(waiter.native_handle());
  factory_->Let();
  maker.join();
  waiter.join();
  EXPECT_TRUE(asleep);
  EXPECT_TRUE(stayed_asleep);
  EXPECT_LT(cpu_after - cpu_before, 50ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(QuarneKestrandHolder::Instance(), first);
}

}  // namespace
}  // namespace quarne_kestrand_test
}  // namespace kevda::dynamic_resource
