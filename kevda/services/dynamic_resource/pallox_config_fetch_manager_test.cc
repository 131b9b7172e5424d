#include "pallox/core/config_fetch/pallox_config_fetch_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kestrand/core/kestrand_service.h"
#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"
#include "kevda/services/dynamic_resource/quarne_network_impl.h"
#include "pallox/core/local/pallox_local_res_manager.h"
#include "pallox/core/pallox_test_support.h"
#include "pallox/core/processor/core/pallox_processor_chain.h"
#include "pallox/core/processor/pallox_config_processors.h"
#include "pallox/core/util/pallox_keys.h"
#include "tests/peers/kestrand/config_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace pallox_config_fetch_manager_test {
namespace {

using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using kevda::test::ConfigPeer;
using pallox::testing::LineSink;
using pallox::testing::MakeParam;
using pallox::testing::ScopedCenter;

std::string ItemJson(const std::string& id, int32_t version) {
  PalloxConfigItem item;
  item.id = id;
  item.version = version;
  item.md5 = "0123456789abcdef0123456789abcdef";
  item.downloadUrl = "https://h/" + id + ".zip";
  return item.toJsonString();
}

// A pull answer that stores `values` (key -> config_value text).
std::string Answer(
    const std::vector<std::pair<std::string, std::string>>& values) {
  base::json::JsonValue configs(base::json::kJsonArray);
  for (const auto& [key, text] : values) {
    base::json::JsonValue value(base::json::kJsonObject);
    value.SetJsonObject("config_value", text);
    base::json::JsonValue config(base::json::kJsonObject);
    config.SetJsonObject("key", key);
    config.SetJsonObject("op", 1);
    config.SetJsonObject("value", value.ToCompactString());
    configs.AddaJsonObject(std::move(config));
  }
  base::json::JsonValue answer(base::json::kJsonObject);
  answer.SetJsonObject("configs", std::move(configs));
  answer.SetJsonObject("context", "c1");
  base::json::JsonValue entry(base::json::kJsonObject);
  entry.SetJsonObject("answer", std::move(answer));
  base::json::JsonValue script(base::json::kJsonArray);
  script.AddaJsonObject(std::move(entry));
  return script.ToCompactString();
}

class Listener : public PalloxResRefreshListener {
 public:
  void onResConfigInfoPullTypeAllFinished(
      std::map<std::string, std::shared_ptr<PalloxModel>> models) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(models.size());
  }
  std::vector<size_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }

 private:
  std::mutex mutex_;
  std::vector<size_t> calls;
};

struct Fetched {
  std::shared_ptr<PalloxConfigItem> item;
  PalloxErrorPtr error;
  std::thread::id thread;
};

class PalloxConfigFetchManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::threading::LooperOptions options;
    options.create_main = false;
    options.create_file = false;
    options.create_worker = false;
    options.create_compute = false;
    base::threading::LooperThread::InitializeLoopers("pallox_fetch", options);
    ASSERT_GT(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    param_ = MakeParam(dir_.path());
    param_->customProperties = {{"channelId", "c0"}};
    param_->protocols.network =
        std::make_shared<kevda::dynamic_resource::QuarneNetworkImpl>(
            kevda::dynamic_resource::ConfigHosts{peer_.Origin(), peer_.Origin(),
                                                 peer_.Origin()});
    param_->protocols.rsa =
        std::make_shared<kevda::dynamic_resource::QuarneKSRSAImpl>();
    param_->protocols.aes =
        std::make_shared<kevda::dynamic_resource::QuarneKSAESImpl>();
    center_ = std::make_unique<ScopedCenter>(param_);
    app_->appId = "hub";
    app_->appKey = ConfigPeer::kAppKey;
    app_->env = "online";
    peer_.Script(Answer({}));
  }
  void TearDown() override {
    LetAnsweredPullsUnwind();
    manager_.reset();
    center_.reset();
    base::threading::LooperThread::UnInitializeLoopers();
  }
  // The client frees its request manager under a pull callback that is
  // still returning when the service goes meanwhile: before the manager
  // goes, every pull has its outcome (the client keeps each listener until
  // then) and the IO looper, which delivered it, has returned from it.
  void LetAnsweredPullsUnwind() {
    auto client = manager_
                      ? std::dynamic_pointer_cast<kestrand::KestrandService>(
                            manager_->service())
                      : nullptr;
    if (client) {
      EXPECT_TRUE(
          WaitUntil([&] { return client->manager()->PendingPulls() == 0; }));
    }
    EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::IOLooper()));
  }
  // `ready`: wait for the client's stored data before answering.
  std::shared_ptr<PalloxConfigFetchManager> Start(bool ready = true) {
    manager_ = std::make_shared<PalloxConfigFetchManager>(
        param_, app_, [](kestrand::KestrandSettingParam& setting) {
          setting.sign_text = ConfigPeer::kSignText;
          setting.service_public_key = ConfigPeer::PublicKey();
        });
    if (ready) {
      manager_->registerListeners();
      EXPECT_TRUE(WaitUntil([&] { return manager_->localDataReady(); }));
    }
    return manager_;
  }
  Fetched Fetch(const std::string& id,
                int32_t scene,
                const std::string& task = "") {
    std::promise<Fetched> promise;
    std::atomic<int> calls{0};
    manager_->fetchConfigWithResId(
        id, task, scene,
        [&](std::shared_ptr<PalloxConfigItem> item, PalloxErrorPtr error) {
          if (calls.fetch_add(1) == 0) {
            promise.set_value({item, error, std::this_thread::get_id()});
          }
        });
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.valid() ? future.get() : Fetched{};
  }
  // Pulls `values` into the client's store.
  void Store(const std::vector<std::pair<std::string, std::string>>& values) {
    peer_.Script(Answer(values));
    std::promise<void> done;
    manager_->refreshAll([&](PalloxModelMap) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  std::vector<base::json::JsonValue> Bodies() {
    std::vector<base::json::JsonValue> bodies;
    for (auto& request : peer_.Requests()) {
      bodies.push_back(request["body"]);
    }
    return bodies;
  }

  util::file::TempDirForTest dir_;
  util::file::TempDirForTest peer_dir_;
  ConfigPeer peer_{peer_dir_.path()};
  LineSink sink_;
  std::shared_ptr<PalloxParam> param_;
  std::unique_ptr<ScopedCenter> center_;
  std::shared_ptr<PalloxAppInfo> app_ = std::make_shared<PalloxAppInfo>();
  std::shared_ptr<PalloxConfigFetchManager> manager_;
};

TEST_F(PalloxConfigFetchManagerTest, StoredItemsAnswerAtOnceOnceReady) {
  Start();
  Store({{"r", ItemJson("r", 3)}, {"junk", "not json"}});
  const size_t pulls = peer_.Requests().size();

  auto stored = Fetch("r", kPalloxSceneUpdate);
  ASSERT_NE(stored.item, nullptr);
  EXPECT_EQ(stored.item->version, 3);
  EXPECT_EQ(stored.error, nullptr);
  EXPECT_EQ(stored.thread, std::this_thread::get_id());
  EXPECT_EQ(peer_.Requests().size(), pulls);

  // RealTimeUpdate pulls even so, and answers with the record of the pull.
  auto pulled = Fetch("r", kPalloxSceneRealTimeUpdate);
  ASSERT_NE(pulled.item, nullptr);
  ASSERT_NE(pulled.error, nullptr);
  EXPECT_EQ(pulled.error->code, 0);
  EXPECT_EQ(pulled.error->message, "fetchConfigWithResId");
  ASSERT_EQ(peer_.Requests().size(), pulls + 1);
  const auto body = Bodies().back();
  EXPECT_EQ(body["pullParams"]["keys"][0].AsString(), "r");

  // Every key gets an item; a value that is no item gives the defaults.
  auto all = manager_->allConfigItems();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["r"]->version, 3);
  EXPECT_EQ(all["junk"]->id, "");
  EXPECT_EQ(all["junk"]->version, 0);
}

TEST_F(PalloxConfigFetchManagerTest, BeforeTheStoreIsReadyEveryLoadPulls) {
  // An earlier process stored the item.
  Start();
  Store({{"r", ItemJson("r", 4)}});
  LetAnsweredPullsUnwind();
  manager_.reset();
  const size_t pulls = peer_.Requests().size();

  // Not yet told that the stored data is loaded: even a stored item pulls.
  Start(false);
  EXPECT_FALSE(manager_->localDataReady());
  EXPECT_EQ(manager_->configItemForResId("r"), nullptr);
  auto fetched = Fetch("r", kPalloxSceneUpdate);
  // The pull succeeded, but the store does not count as loaded yet.
  EXPECT_EQ(fetched.item, nullptr);
  ASSERT_NE(fetched.error, nullptr);
  EXPECT_EQ(fetched.error->code, 0);
  ASSERT_EQ(peer_.Requests().size(), pulls + 1);
  // The hub's client: system 10010, the device identity as user.
  const auto body = Bodies().back();
  EXPECT_EQ(body["systemID"].AsInteger(), 10010);
  EXPECT_EQ(body["appID"].AsString(), "hub");
  EXPECT_EQ(body["pullParams"]["properties"]["lorvid"].AsString(), "device-1");
  EXPECT_EQ(body["pullParams"]["keys"][0].AsString(), "r");

  // A failed load of the stored data still counts as loaded. The client
  // reports it on its own thread while the hub's queues read.
  std::thread client([&] { manager_->OnLocalDataInitComplete(501); });
  std::shared_ptr<PalloxConfigItem> now;
  EXPECT_TRUE(WaitUntil(
      [&] { return (now = manager_->configItemForResId("r")) != nullptr; }));
  client.join();
  EXPECT_TRUE(manager_->localDataReady());
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->version, 4);
}

TEST_F(PalloxConfigFetchManagerTest, TaskSceneAnswersAtOnce) {
  Start();
  auto fetched = Fetch("r", kPalloxSceneTask, "task-1");
  EXPECT_EQ(fetched.item, nullptr);
  ASSERT_NE(fetched.error, nullptr);
  EXPECT_EQ(fetched.error->code, 1004);
  EXPECT_EQ(fetched.error->message, "接口返回数据为空");
  auto task_item = std::make_shared<PalloxConfigItem>(ItemJson("r", 9));
  manager_->setTaskItemSource([&](const std::string& task) {
    return task == "task-1" ? task_item : nullptr;
  });
  fetched = Fetch("r", kPalloxSceneTask, "task-1");
  EXPECT_EQ(fetched.item, task_item);
  EXPECT_EQ(fetched.error, nullptr);
  EXPECT_EQ(fetched.thread, std::this_thread::get_id());
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(PalloxConfigFetchManagerTest, TaskLoadChainEnds) {
  // The update chain of a task load ends instead of waiting for ever.
  Start();
  auto chain = std::make_shared<PalloxProcessorChain>(
      std::vector<std::shared_ptr<PalloxProcessorProtocol>>{
          std::make_shared<PalloxConfigFetchProcessor>(),
          std::make_shared<PalloxReturnFetchedConfigProcessor>()});
  auto param = std::make_shared<PalloxProcessorParam>();
  param->hubParam = param_;
  param->configFetchManager = manager_;
  param->scene = kPalloxSceneTask;
  param->resId = "r";
  param->taskId = "task-x";
  std::promise<PalloxErrorPtr> done;
  chain->startWithParam(
      param, 1, nullptr,
      [&](bool, PalloxErrorPtr error, std::shared_ptr<PalloxProcessorParam>) {
        done.set_value(error);
      });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto error = future.get();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1004);
}

TEST_F(PalloxConfigFetchManagerTest, CustomPropertiesGoWithEveryPull) {
  Start();
  manager_->setCustomProperty("", "channelId");
  manager_->setCustomProperty("x", "");
  manager_->setCustomProperty("u1", "user_id");
  manager_->setCustomProperty("u2", "user_id");
  EXPECT_EQ(manager_->customProperties(),
            (std::map<std::string, std::string>{{"channelId", "c0"},
                                                {"user_id", "u2"}}));
  std::promise<void> done;
  manager_->refreshAll(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !peer_.Requests().empty(); }));
  Fetch("q", kPalloxSceneRealTimeUpdate);
  for (const auto& body : Bodies()) {
    const auto& props = body["pullParams"]["customProperties"];
    EXPECT_EQ(props["channelId"].AsString(), "c0");
    EXPECT_EQ(props["user_id"].AsString(), "u2");
  }
}

TEST_F(PalloxConfigFetchManagerTest,
       RefreshAllAnswersWithTheStoreEvenOnFailure) {
  Start();
  Store({{"r", ItemJson("r", 2)}, {"s", ItemJson("s", 1)}});
  peer_.Script(R"([{"mode": "status_404"}])");
  std::promise<PalloxModelMap> done;
  manager_->refreshAll([&](PalloxModelMap models) { done.set_value(models); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto models = future.get();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models["r"]->version, 2);
}

TEST_F(PalloxConfigFetchManagerTest, RefreshListenersHearOncePerPull) {
  Start();
  auto listener = std::make_shared<Listener>();
  manager_->addResRefreshListener(listener);
  manager_->addResRefreshListener(listener);
  manager_->addResRefreshListener(nullptr);
  Store({{"r", ItemJson("r", 2)}});
  ASSERT_TRUE(WaitUntil([&] { return !listener->Calls().empty(); }));
  // The listeners are told inside the answer's delivery, before the pull's
  // outcome: once that delivery has returned, a second call would be in.
  LetAnsweredPullsUnwind();
  EXPECT_EQ(listener->Calls(), (std::vector<size_t>{1}));
}

TEST_F(PalloxConfigFetchManagerTest, ClientLinesReachTheHubLogAtWarn) {
  Start();
  Store({{"r", ItemJson("r", 2)}});
  EXPECT_GT(sink_.Count("[Warn] | [Pallox] | PalloxConfigFetchManager | "), 0u);
  // The device id is masked in the client's own lines.
  for (const auto& line : sink_.Lines()) {
    if (line.find("PalloxConfigFetchManager") != std::string::npos) {
      EXPECT_EQ(line.find("device-1"), std::string::npos) << line;
    }
  }
}

TEST_F(PalloxConfigFetchManagerTest, PropertiesChangeWhilePullsCopyThem) {
  Start();
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      manager_->setCustomProperty(std::to_string(i),
                                  "k" + std::to_string(i % 7));
    }
  });
  for (int i = 0; i < 5; ++i) {
    Fetch("q" + std::to_string(i), kPalloxSceneRealTimeUpdate);
  }
  stop = true;
  setter.join();
  EXPECT_EQ(manager_->customProperties().size(), 8u);
}

}  // namespace

namespace {

TEST_F(PalloxConfigFetchManagerTest, ReleasingTheHubFreesTheManager) {
  Start();
  Store({{"r", ItemJson("r", 2)}});
  std::weak_ptr<PalloxConfigFetchManager> weak = manager_;
  std::weak_ptr<kestrand::IKestrandService> service = manager_->service();
  LetAnsweredPullsUnwind();
  manager_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(service.expired());
}

}  // namespace
}  // namespace pallox_config_fetch_manager_test
