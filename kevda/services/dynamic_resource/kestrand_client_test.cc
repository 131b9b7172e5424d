#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/threading/thread_state_for_test.h"
#include "kestrand/core/internal/util/kestrand_log.h"
#include "kestrand/core/kestrand.h"
#include "kestrand/core/kestrand_manager.h"
#include "kestrand/core/kestrand_manager_for_test.h"
#include "kestrand/core/kestrand_service.h"
#include "kestrand/core/log_impl.h"
#include "kevda/services/dynamic_resource/dynamic_config_fixture_for_test.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"
#include "kevda/services/dynamic_resource/quarne_zkv_storage_impl.h"
#include "tests/peers/kestrand/config_peer_for_test.h"

namespace kevda::dynamic_resource {
namespace kestrand_client_test {
namespace {

using namespace std::chrono_literals;
using base::threading::test::ThreadState;
using base::threading::test::WaitUntil;
using kestrand::KestrandComponents;
using kestrand::KestrandSettingParams;
using kevda::test::ConfigPeer;

constexpr char kAnswerAB[] =
    R"([{"answer": {"configs": [
        {"key": "a", "op": 1, "value": "{\"config_value\":\"x\"}"},
        {"key": "b", "op": 1, "value": "{\"config_value\":\"y\"}"}],
        "context": "c1"}}])";

// The process's store factory, with every store it was asked for recorded;
// it refuses while `refuse` is set.
class RecordingFactory : public MORVKVStorageFactoryProtocol {
 public:
  std::shared_ptr<MORVKVStorageProtocol> createStorage(
      const std::string& name,
      bool multi_process) override {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    if (refuse)
      return nullptr;
    return real_->createStorage(name, multi_process);
  }
  void setRootPath(const std::string& directory) override {
    real_->setRootPath(directory);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::atomic<bool> refuse{false};

 private:
  std::shared_ptr<QuarneZKVStorageFactoryImpl> real_ =
      QuarneZKVStorageFactoryImpl::GetInstance();
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Lines the client logs, at every level.
class LogLines {
 public:
  LogLines() {
    log->SetDetailFunc([this](int, const std::string&, int, const std::string&,
                              const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(message);
    });
  }
  bool Contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  std::shared_ptr<kestrand::LogImpl> log =
      std::make_shared<kestrand::LogImpl>();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class KestrandClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::threading::LooperOptions options;
    options.create_main = false;
    options.create_file = false;
    options.create_worker = false;
    options.create_compute = false;
    base::threading::LooperThread::InitializeLoopers("kestrand", options);
    ASSERT_GT(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    factory_->setRootPath(dir_.path());
  }
  void TearDown() override {
    service_.reset();
    core_.reset();
    base::threading::LooperThread::UnInitializeLoopers();
    kestrand::SetKestrandLog(nullptr);
  }

  KestrandSettingParams Params() {
    KestrandSettingParams params;
    params.app_key = ConfigPeer::kAppKey;
    params.sign_text = ConfigPeer::kSignText;
    params.service_public_key = ConfigPeer::PublicKey();
    params.app_id = "A1";
    params.logic_environment = "E";
    params.user_id = "U";
    return params;
  }
  KestrandComponents Components() {
    KestrandComponents components;
    components.logImpl = log_.log;
    components.networkImpl = std::make_shared<QuarneNetworkImpl>(
        ConfigHosts{peer_.Origin(), peer_.Origin(), peer_.Origin()});
    components.kvFactoryImpl = factory_;
    components.rsaImpl = std::make_shared<QuarneKSRSAImpl>();
    components.aesImpl = std::make_shared<QuarneKSAESImpl>();
    return components;
  }
  std::shared_ptr<kestrand::Kestrand> StartCore(KestrandSettingParams params) {
    kestrand::SetKestrandLog(log_.log);
    core_ = kestrand::Kestrand::Create(std::move(params), Components());
    EXPECT_TRUE(core_->Init());
    return core_;
  }
  std::shared_ptr<kestrand::KestrandService> StartService(
      KestrandSettingParams params) {
    service_ = std::make_shared<kestrand::KestrandService>();
    EXPECT_TRUE(service_->Init(dir_.path(), params, Components()));
    return service_;
  }
  // Pulls once through the core and waits for the outcome.
  void PullThroughCore() {
    struct Done : kestrand::IRequestFullResultListener {
      void OnSuccess(int32_t, const kestrand::DataList&) override { done = 1; }
      void OnFail(int32_t code) override { done = code; }
      std::atomic<int> done{0};
    };
    auto listener = std::make_shared<Done>();
    ASSERT_TRUE(core_->RequestFullRemoteData(listener));
    ASSERT_TRUE(WaitUntil([&] { return listener->done.load() != 0; }));
    ASSERT_EQ(listener->done.load(), 1);
  }
  // Pulls the key "sentinel" through the service and waits for its outcome.
  // The client runs its pulls one at a time in the order queued, so a pull
  // queued before this one reached the peer before it.
  void PullSentinel() {
    auto heard = std::make_shared<std::promise<void>>();
    service_->RequestRemoteDataByKeys(
        "sentinel", {}, [heard](int32_t, int32_t, const kestrand::DataList&) {
          heard->set_value();
        });
    ASSERT_EQ(heard->get_future().wait_for(10s), std::future_status::ready);
  }
  static bool IsSentinel(base::json::JsonValue body) {
    return body["pullParams"]["keys"][0].AsString() == "sentinel";
  }
  std::vector<base::json::JsonValue> Bodies() {
    std::vector<base::json::JsonValue> bodies;
    for (auto& request : peer_.Requests())
      bodies.push_back(request["body"]);
    return bodies;
  }

  test::TempConfigDir dir_;
  test::TempConfigDir peer_dir_;
  ConfigPeer peer_{peer_dir_.base()};
  LogLines log_;
  std::shared_ptr<RecordingFactory> factory_ =
      std::make_shared<RecordingFactory>();
  std::shared_ptr<kestrand::Kestrand> core_;
  std::shared_ptr<kestrand::KestrandService> service_;
};

// --- core -------------------------------------------------------------------

TEST_F(KestrandClientTest, StorageIdsJoinIdentityEnvironmentsAndType) {
  struct Case {
    int32_t system_id;
    int32_t host;
    int32_t config_type;
    int32_t target;
    std::string suffix;
    std::string id;
  };
  const Case cases[] = {
      {10001, 0, 1, 0, "", "A1_10001_E_U_release__0"},
      {10001, 0, 1, 0, "x", "A1_10001_E_U_release__0_x"},
      {0, 1, 3, -3, "", "A1_10001_E_U_develop_config_-3"},
      {10001, 2, 2, 5, "", "A1_10001_E_U_pre_switch_5"},
      {10001, 7, 1, 0, "", "A1_10001_E_U_release__0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    KestrandSettingParams params = Params();
    params.system_id = c.system_id;
    params.host_environment = c.host;
    params.tab_setting.config_type = c.config_type;
    params.target = c.target;
    params.config_store_suffix = c.suffix;
    StartCore(params);
    ASSERT_FALSE(factory_->names().empty());
    EXPECT_EQ(factory_->names().back(), c.id);
    core_->Destroy();
  }
}

TEST_F(KestrandClientTest, SwitchesBeforeInitAnswerFalseAndCallNothing) {
  core_ = kestrand::Kestrand::Create(Params(), Components());
  int calls = 0;
  auto count = [&](int32_t) { ++calls; };
  EXPECT_FALSE(core_->SwitchUserId("v", count));
  EXPECT_FALSE(core_->SwitchDeviceId("d", count));
  EXPECT_FALSE(core_->SwitchEnvironment("F", count));
  EXPECT_FALSE(core_->SwitchHostEnvironment(1, count));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(factory_->names().empty());
}

TEST_F(KestrandClientTest, SwitchesMakeANewStoreOnlyWhenTheStorageIdChanges) {
  KestrandSettingParams params = Params();
  params.user_id = "";
  params.host_environment = 7;
  StartCore(params);
  struct Step {
    const char* what;
    std::function<bool(kestrand::ResultCallback)> run;
    // The store asked for, or empty when none is made.
    std::string store;
  };
  const Step steps[] = {
      // An empty user becomes "default_user": a change from "".
      {"first logout", [&](auto cb) { return core_->SwitchUserId("", cb); },
       "A1_10001_E_default_user_release__0"},
      {"second logout", [&](auto cb) { return core_->SwitchUserId("", cb); },
       ""},
      {"device", [&](auto cb) { return core_->SwitchDeviceId("d2", cb); }, ""},
      // 7 and 0 both name the release store, yet 7 -> 0 is a change.
      {"host 7 to 0",
       [&](auto cb) { return core_->SwitchHostEnvironment(0, cb); },
       "A1_10001_E_default_user_release__0"},
      {"host unchanged",
       [&](auto cb) { return core_->SwitchHostEnvironment(0, cb); }, ""},
      {"environment",
       [&](auto cb) { return core_->SwitchEnvironment("F", cb); },
       "A1_10001_F_default_user_release__0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = factory_->names().size();
    std::vector<int32_t> codes;
    EXPECT_TRUE(step.run([&](int32_t code) { codes.push_back(code); }));
    EXPECT_EQ(codes, std::vector<int32_t>{0});
    const auto names = factory_->names();
    if (step.store.empty()) {
      EXPECT_EQ(names.size(), before);
    } else {
      ASSERT_EQ(names.size(), before + 1);
      EXPECT_EQ(names.back(), step.store);
    }
  }
}

// The adapter writes only the client's INFO lines to the application log:
// an unchanged environment is told there, an unchanged user or device is a
// warning.
TEST_F(KestrandClientTest, AnUnchangedSwitchIsToldAtTheLevelOfItsKind) {
  StartCore(Params());
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  auto log = std::make_shared<kestrand::LogImpl>();
  log->SetDetailFunc([&](int level, const std::string&, int, const std::string&,
                         const std::string& message) {
    std::lock_guard lock(mutex);
    lines.emplace_back(level, message);
  });
  kestrand::SetKestrandLog(log);
  const struct {
    const char* text;
    std::function<bool()> run;
    int level;
  } cases[] = {
      {"Switch environment=[E] success",
       [&] { return core_->SwitchEnvironment("E", nullptr); },
       kestrand::kLogInfo},
      {"Switch host environment=[0] success",
       [&] { return core_->SwitchHostEnvironment(0, nullptr); },
       kestrand::kLogInfo},
      {"Switch deviceId=[", [&] { return core_->SwitchDeviceId("", nullptr); },
       kestrand::kLogWarn},
  };
  // The device becomes "default_device_id" first, then stays.
  ASSERT_TRUE(core_->SwitchDeviceId("", nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    ASSERT_TRUE(c.run());
    std::lock_guard lock(mutex);
    int found = -1;
    for (const auto& [level, message] : lines) {
      if (message.find(c.text) != std::string::npos &&
          message.find("] success") != std::string::npos)
        found = level;
    }
    EXPECT_EQ(found, c.level);
  }
  kestrand::SetKestrandLog(log_.log);
}

TEST_F(KestrandClientTest, ASwitchWhoseStoreCannotBeMadeSays301AndKeepsTheOld) {
  peer_.Script(kAnswerAB);
  StartCore(Params());
  PullThroughCore();
  ASSERT_TRUE(core_->GetKestrandDataByKey("a"));
  factory_->refuse = true;
  std::vector<int32_t> codes;
  EXPECT_TRUE(
      core_->SwitchUserId("V", [&](int32_t code) { codes.push_back(code); }));
  EXPECT_EQ(codes, std::vector<int32_t>{301});
  EXPECT_EQ(core_->last_init_error(), 301);
  auto item = core_->GetKestrandDataByKey("a");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->config_value, "x");
  // The setting still names the store that serves, and the same switch is
  // tried again once stores can be made.
  EXPECT_EQ(core_->StorageId(), "A1_10001_E_U_release__0");
  factory_->refuse = false;
  codes.clear();
  EXPECT_TRUE(
      core_->SwitchUserId("V", [&](int32_t code) { codes.push_back(code); }));
  EXPECT_EQ(codes, std::vector<int32_t>{0});
  EXPECT_EQ(factory_->names().back(), "A1_10001_E_V_release__0");
}

// A damaged store file is set aside as it was and the client starts with
// an empty store: the next pull fills it again.
TEST_F(KestrandClientTest, ADamagedStoreIsSetAsideAndTheStartGoesOn) {
  const std::string file = dir_.path() + "/A1_10001_E_U_release__0";
  std::string junk = "SQLite format 3";
  junk.push_back('\0');
  for (int i = 0; i < 4096; ++i)
    junk.push_back(static_cast<char>(i * 7 + 3));
  std::ofstream(file, std::ios::binary) << junk;
  kestrand::SetKestrandLog(log_.log);
  core_ = kestrand::Kestrand::Create(Params(), Components());
  EXPECT_TRUE(core_->Init());
  EXPECT_EQ(factory_->names(),
            std::vector<std::string>{"A1_10001_E_U_release__0"});
  EXPECT_EQ(core_->GetKestrandDataByKey("a"), nullptr);
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("A1_10001_E_U_release__0.damaged-", 0) == 0)
      copies.push_back(entry.path().string());
  }
  ASSERT_EQ(copies.size(), 1u);
  std::ifstream in(copies[0], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>()),
            junk);
}

TEST_F(KestrandClientTest, EmptyKeysAreRefusedAndReadsHandOutFreshCopies) {
  kestrand::SetKestrandLog(log_.log);
  core_ = kestrand::Kestrand::Create(Params(), Components());
  // Refused before the state is looked at.
  EXPECT_FALSE(core_->RequestRemoteDataByKeys({}, {}, {}));
  EXPECT_FALSE(core_->RequestRemoteDataByKeys({}, {}));
  peer_.Script(kAnswerAB);
  ASSERT_TRUE(core_->Init());
  PullThroughCore();
  EXPECT_FALSE(core_->GetKestrandDataByKey(""));
  int calls = 0;
  EXPECT_FALSE(core_->GetKestrandDataByKey(
      "", [&](int32_t, std::shared_ptr<kestrand::KestrandData>) { ++calls; }));
  EXPECT_FALSE(core_->RemoveKestrandDataByKey(""));
  EXPECT_FALSE(core_->RequestRemoteDataByKeys({}, {}));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log_.Contains("keys is empty"));
  EXPECT_TRUE(log_.Contains("key is empty"));

  auto first = core_->GetKestrandDataByKey("a");
  auto second = core_->GetKestrandDataByKey("a");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->config_value, second->config_value);
  std::vector<int32_t> codes;
  EXPECT_FALSE(core_->GetKestrandDataByKey(
      "zz", [&](int32_t code, std::shared_ptr<kestrand::KestrandData> item) {
        codes.push_back(code);
        EXPECT_FALSE(item);
      }));
  EXPECT_EQ(codes, std::vector<int32_t>{104});
}

TEST_F(KestrandClientTest, DestroyWaitsForAFullMapReadInProgress) {
  peer_.Script(kAnswerAB);
  StartCore(Params());
  PullThroughCore();
  // The read lasts until the destroying thread sleeps waiting for it: a
  // teardown that returned at once would find the read unfinished.
  std::atomic<pid_t> destroyer{0};
  std::atomic<bool> finished{false};
  size_t items = 0;
  ASSERT_TRUE(
      core_->GetKestrandAllDataMap([&](int32_t code, kestrand::DataMap map) {
        EXPECT_EQ(code, 0);
        WaitUntil([&] {
          const pid_t tid = destroyer;
          return tid != 0 && ThreadState(tid) == 'S';
        });
        items = map.size();
        finished = true;
      }));
  destroyer = static_cast<pid_t>(::gettid());
  core_->Destroy();
  // The reader may not outlive the core's teardown.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(items, 2u);
}

// --- manager ----------------------------------------------------------------

TEST_F(KestrandClientTest, InitFlagsThreePullOnceAndArmTheSchedule) {
  peer_.Script(kAnswerAB);
  KestrandSettingParams params = Params();
  params.init_flags = 3;
  params.update_interval = 3600;
  params.custom_properties = {{"p", "1"}};
  const auto before = std::chrono::steady_clock::now();
  StartService(params);
  auto manager = service_->manager();
  ASSERT_TRUE(
      WaitUntil([&] { return manager->NextScheduledPull().has_value(); }));
  const auto deadline = *manager->NextScheduledPull();
  EXPECT_GE(deadline, before + 3600s);
  EXPECT_LE(deadline, std::chrono::steady_clock::now() + 3600s);
  ASSERT_TRUE(peer_.WaitForRequests(1));
  // Every pull of the start is queued by now (Init queues them, and the
  // schedule seen armed above pulls only at its deadline), and each keeps
  // its listener until its outcome: with none left, the peer has seen them.
  ASSERT_TRUE(WaitUntil([&] { return manager->PendingPulls() == 0; }));
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["pullParams"]["customProperties"]["p"].AsString(), "1");
  EXPECT_EQ(bodies[0]["pullParams"]["properties"]["sdkVersion"].AsString(),
            "0.2.16");

  // Later ticks come at the new interval, with the same parameters.
  ::kestrand::KestrandManagerTestPeer::SetScheduleFloor(*manager, 1ms);
  service_->SetUpdateInterval(1);
  ASSERT_TRUE(peer_.WaitForRequests(3));
  bodies = Bodies();
  EXPECT_EQ(bodies[2]["pullParams"]["customProperties"]["p"].AsString(), "1");
}

TEST_F(KestrandClientTest, InitFlagsZeroNeitherPullNorSchedule) {
  StartService(Params());
  // A pull of the start would have gone out before this one.
  PullSentinel();
  EXPECT_FALSE(service_->manager()->NextScheduledPull().has_value());
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(IsSentinel(bodies[0]));
}

TEST_F(KestrandClientTest, AnIntervalBelowAMinuteIsRaisedToOne) {
  StartService(Params());
  auto manager = service_->manager();
  for (int32_t seconds : {0, -5, 59}) {
    SCOPED_TRACE(seconds);
    const auto before = std::chrono::steady_clock::now();
    service_->SetUpdateInterval(seconds);
    ASSERT_TRUE(
        WaitUntil([&] { return manager->NextScheduledPull().has_value(); }));
    EXPECT_GE(*manager->NextScheduledPull(), before + 60s);
  }
  // A pull the short intervals let through would have gone out before it.
  PullSentinel();
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(IsSentinel(bodies[0]));
}

TEST_F(KestrandClientTest, OnlyClientPullsChangeTheParametersOfPeriodicOnes) {
  peer_.Script(kAnswerAB);
  StartService(Params());
  auto manager = service_->manager();
  manager->RequestFullRemoteData(kestrand::kFullPullPeriodic, {{"q", "1"}},
                                 nullptr);
  ASSERT_TRUE(peer_.WaitForRequests(1));
  EXPECT_TRUE(manager->core()->GetCustomProperties().empty());
  service_->RequestFullRemoteData({{"q", "4"}}, nullptr);
  ASSERT_TRUE(peer_.WaitForRequests(2));
  ::kestrand::KestrandManagerTestPeer::SetScheduleFloor(*manager, 1ms);
  service_->SetUpdateInterval(1);
  ASSERT_TRUE(peer_.WaitForRequests(3));
  EXPECT_EQ(Bodies()[2]["pullParams"]["customProperties"]["q"].AsString(), "4");
}

TEST_F(KestrandClientTest, DestroyingTheClientEndsTheScheduleWaitAtOnce) {
  KestrandSettingParams params = Params();
  params.init_flags = 2;
  params.update_interval = 3600;
  StartService(params);
  ASSERT_TRUE(WaitUntil(
      [&] { return service_->manager()->NextScheduledPull().has_value(); }));
  const auto start = std::chrono::steady_clock::now();
  service_->Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Threads of this process that run a periodic pull.
size_t ScheduleThreads() {
  size_t count = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == kestrand::kScheduleThreadName;
  }
  return count;
}

// Restarting the periodic pull, from inside its own pull as from outside,
// keeps a single schedule thread, and once the manager is gone none is left.
TEST_F(KestrandClientTest, RestartsKeepOneScheduleThreadAndNoneOutlivesIt) {
  const size_t before = ScheduleThreads();
  KestrandSettingParams params = Params();
  params.init_flags = 2;
  params.update_interval = 3600;
  StartService(params);
  std::shared_ptr<kestrand::KestrandManager> manager = service_->manager();
  std::weak_ptr<kestrand::KestrandManager> weak = manager;
  ::kestrand::KestrandManagerTestPeer::SetScheduleFloor(*manager, 1ms);
  constexpr int kRestartsFromInside = 20;
  std::atomic<int> ticks{0};
  // Each pull restarts the schedule from the schedule thread itself: at the
  // floor until enough restarts were seen, then at an hour.
  ::kestrand::KestrandManagerTestPeer::SetBeforeScheduledPull(
      *manager, [&ticks, raw = manager.get()] {
        raw->StartScheduleThread(++ticks < kRestartsFromInside ? 0 : 3600);
      });
  service_->SetUpdateInterval(1);
  // The loop waits for its hour once the last restart from inside is done.
  ASSERT_TRUE(WaitUntil([&] {
    const auto next = manager->NextScheduledPull();
    return ticks.load() >= kRestartsFromInside && next &&
           *next > std::chrono::steady_clock::now() + 30min;
  }));
  EXPECT_EQ(ScheduleThreads(), before + 1);
  EXPECT_EQ(ticks.load(), kRestartsFromInside);
  // Restarts from outside wait for the loop they replace.
  for (int i = 0; i < 5; ++i)
    manager->StartScheduleThread(3600);
  ASSERT_TRUE(
      WaitUntil([&] { return manager->NextScheduledPull().has_value(); }));
  EXPECT_EQ(ScheduleThreads(), before + 1);
  EXPECT_EQ(ticks.load(), kRestartsFromInside);
  ::kestrand::KestrandManagerTestPeer::SetBeforeScheduledPull(*manager,
                                                              nullptr);
  manager.reset();
  service_->Destroy();
  service_.reset();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_EQ(ScheduleThreads(), before);
}

TEST_F(KestrandClientTest, AFinishedPullLeavesTheListOfPendingPulls) {
  peer_.Script(kAnswerAB);
  StartService(Params());
  auto manager = service_->manager();
  std::atomic<int> calls{0};
  std::vector<int32_t> codes;
  service_->RequestFullRemoteData(
      {}, [&](int32_t code, int32_t, const kestrand::DataList& items) {
        codes.push_back(code);
        EXPECT_EQ(items.size(), 2u);
        ++calls;
      });
  service_->RequestRemoteDataByKeys("a", {}, nullptr);  // no callback
  ASSERT_TRUE(WaitUntil([&] { return manager->PendingPulls() == 0; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(codes, std::vector<int32_t>{0});
}

// Counts what it hears; throws on OnDataAdd when asked to.
class CountingListener : public kestrand::IDataChangeListener {
 public:
  void OnDataAdd(std::string, kestrand::KestrandData) override {
    ++adds;
    if (on_add)
      on_add();
    if (throws)
      throw std::runtime_error("listener fault");
  }
  void OnDataChange(std::string,
                    kestrand::KestrandData,
                    kestrand::KestrandData) override {}
  void OnDataDelete(std::string) override { ++deletes; }
  void OnBizDataUpdate(const std::string&) override {}
  void OnAllDataUpdated() override {}
  std::atomic<int> adds{0};
  std::atomic<int> deletes{0};
  bool throws = false;
  std::function<void()> on_add;
};

TEST_F(KestrandClientTest, TheRelayCallsEachRegistrationOnItsOwnCopy) {
  kestrand::SetKestrandLog(log_.log);
  auto manager = std::make_shared<kestrand::KestrandManager>();
  auto twice = std::make_shared<CountingListener>();
  auto thrower = std::make_shared<CountingListener>();
  auto removed = std::make_shared<CountingListener>();
  auto last = std::make_shared<CountingListener>();
  thrower->throws = true;
  manager->AddDataChangeListener(twice);
  manager->AddDataChangeListener(twice);
  manager->AddDataChangeListener(thrower);
  // Removes a listener later in the list while the relay runs.
  twice->on_add = [&] { manager->RemoveDataChangeListener(removed); };
  manager->AddDataChangeListener(removed);
  manager->AddDataChangeListener(last);

  manager->OnDataAdd("k", kestrand::KestrandData("k"));
  EXPECT_EQ(twice->adds, 2);
  EXPECT_EQ(thrower->adds, 1);
  EXPECT_EQ(removed->adds, 1);  // this relay's copy still held it
  EXPECT_EQ(last->adds, 1);     // after the throwing one
  EXPECT_TRUE(log_.Contains("Exception in OnDataAdd: listener fault"));

  twice->on_add = nullptr;
  manager->RemoveDataChangeListener(twice);  // one removal takes both
  manager->OnDataAdd("k", kestrand::KestrandData("k"));
  manager->OnDataDelete("k");
  EXPECT_EQ(twice->adds, 2);
  EXPECT_EQ(removed->adds, 1);
  EXPECT_EQ(last->adds, 2);
  EXPECT_EQ(last->deletes, 1);
}

TEST_F(KestrandClientTest, AMissingComponentFailsInitWithoutAnException) {
  struct Case {
    const char* text;
    std::function<void(KestrandComponents&)> drop;
  };
  const Case cases[] = {
      {"networkImpl not injected!", [](auto& c) { c.networkImpl.reset(); }},
      {"rsaImpl not injected!", [](auto& c) { c.rsaImpl.reset(); }},
      {"aesImpl not injected!", [](auto& c) { c.aesImpl.reset(); }},
      {"kvFactoryImpl not injected!", [](auto& c) { c.kvFactoryImpl.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KestrandComponents components = Components();
    c.drop(components);
    auto service = std::make_shared<kestrand::KestrandService>();
    bool result = true;
    EXPECT_NO_THROW(result = service->Init(dir_.path(), Params(), components));
    EXPECT_FALSE(result);
    EXPECT_TRUE(log_.Contains(c.text));
    EXPECT_FALSE(service->manager()->core());
  }
}

// --- facade -----------------------------------------------------------------

TEST_F(KestrandClientTest, BeforeInitTheFacadeGivesItsNoCoreAnswers) {
  kestrand::KestrandService service;
  EXPECT_EQ(service.GetSDKVersion(), "0.2.16");
  std::vector<std::string> heard;
  EXPECT_TRUE(service.GetKestrandDataByKey(
      "a", [&](int32_t code, std::shared_ptr<kestrand::KestrandData> item) {
        heard.push_back("item " + std::to_string(code) + (item ? "+" : ""));
      }));
  EXPECT_FALSE(service.GetKestrandDataByKey("a"));
  EXPECT_TRUE(service.SyncGetKestrandAllDataMap().empty());
  EXPECT_FALSE(service.RemoveKestrandDataByKey("a"));
  EXPECT_FALSE(service.GetKestrandAllDataMap([&](int32_t code,
                                                 kestrand::DataMap map) {
    heard.push_back("map " + std::to_string(code) + (map.empty() ? "" : "+"));
  }));
  auto pull = [&](const char* what) {
    return [&heard, what](int32_t code, int32_t value,
                          const kestrand::DataList& items) {
      heard.push_back(std::string(what) + " " + std::to_string(code) + " " +
                      std::to_string(value) + (items.empty() ? "" : "+"));
    };
  };
  EXPECT_TRUE(service.RequestFullRemoteData({}, pull("full")));
  EXPECT_TRUE(service.RequestBatchRemoteDataByScene(5, {}, pull("batch")));
  EXPECT_TRUE(service.RequestRemoteDataByKeys("a", {}, pull("keys")));
  EXPECT_EQ(heard,
            (std::vector<std::string>{"item 501", "map 501", "full 501 0",
                                      "batch 501 0", "keys 501 0"}));
}

TEST_F(KestrandClientTest, AListenerAddedBeforeInitHearsTheFirstPull) {
  peer_.Script(kAnswerAB);
  auto listener = std::make_shared<CountingListener>();
  service_ = std::make_shared<kestrand::KestrandService>();
  service_->AddDataChangeListener(listener);
  KestrandSettingParams params = Params();
  params.init_flags = 1;
  params.sdk_version = "9.9.9";  // the facade's own text wins
  ASSERT_TRUE(service_->Init(dir_.path(), params, Components()));
  ASSERT_TRUE(WaitUntil([&] { return listener->adds == 2; }));
  ASSERT_TRUE(peer_.WaitForRequests(1));
  EXPECT_EQ(Bodies()[0]["pullParams"]["properties"]["sdkVersion"].AsString(),
            "0.2.16");
}

}  // namespace
}  // namespace kestrand_client_test
}  // namespace kevda::dynamic_resource
