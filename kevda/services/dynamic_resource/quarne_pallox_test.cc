#include "kevda/services/dynamic_resource/quarne_pallox.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kestrand/core/kestrand_service.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/analytics/event_reporter/file_looper_for_test.h"
#include "kevda/services/analytics/event_reporter/report_sampling_impl.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/dynamic_resource/dynamic_config_fixture_for_test.h"
#include "kevda/services/dynamic_resource/dynamic_resource_listener_impl.h"
#include "pallox/core/model/pallox_config_item.h"
#include "pallox/core/pallox.h"
#include "tests/peers/kestrand/config_peer_for_test.h"

namespace kevda {
namespace {

using namespace std::chrono_literals;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using kevda::test::ConfigPeer;
namespace fs = std::filesystem;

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
  for (int i = 0; i < 8; ++i)
    script.AddaJsonObject(entry);
  return script.ToCompactString();
}

std::string Md5Hex(const std::string& path) {
  int status = 0;
  std::string out;
  FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
  char buffer[64] = {};
  if (pipe && std::fgets(buffer, sizeof buffer, pipe))
    out.assign(buffer, 32);
  if (pipe)
    status = ::pclose(pipe);
  return status == 0 ? out : std::string();
}

// Every notice a subscriber gets, with the thread it came on.
class Recorder : public DynamicResourceListener {
 public:
  void OnFirstLoaded(const DynamicResourceInfo& info) override {
    Record("first", info);
  }
  void OnUpdated(const DynamicResourceInfo& info) override {
    Record("updated", info);
  }
  struct Notice {
    std::string kind;
    DynamicResourceInfo info;
    bool on_main = false;
  };
  std::vector<Notice> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  bool WaitFor(size_t count) {
    return WaitUntil([&] { return notices().size() >= count; }, 30000);
  }

 private:
  void Record(const std::string& kind, const DynamicResourceInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(
        {kind, info, base::threading::LooperThread::MainLooper()->IsCurrent()});
  }
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

class QuarnePalloxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(config_peer_.port(), 0);
    ASSERT_TRUE(config_peer_.trusted());
    ASSERT_TRUE(base::net::test::MakeTestCertificates(certs_.base(), "hubfiles",
                                                      "127.0.0.1"));
    ASSERT_TRUE(
        base::net::AddTrustedCaFile(certs_.base() + "/hubfiles_ca.pem"));
    files_peer_ =
        std::make_unique<base::net::test::TestPeer>(std::vector<std::string>{
            "--cert", certs_.base() + "/hubfiles_cert.pem", "--key",
            certs_.base() + "/hubfiles_key.pem", "--files", files_.base()});
    ASSERT_GT(files_peer_->port(), 0);
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    PlatformLogout();
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    startup.channel = "test-channel";
    Runtime::StartupRuntime(startup);
    Config* config = Config::Instance();
    config->SetStringConfig("dkey_root_data_dir", log_.temp().Path("root"));
    config->SetStringConfig("dkey_app_full_version", "1.2.0.1");
    config->SetStringConfig("dkey_os_type", "linux");
    config->SetStringConfig("dkey_channel_id", "chan-1");
    config->SetStringConfig("dkey_pkg_version", "");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::istringstream lines(log_.Text());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("pallox") != std::string::npos ||
            line.find("resource") != std::string::npos ||
            line.find("RES") != std::string::npos)
          std::cerr << line.substr(0, 300) << "\n";
      }
      for (auto& request : config_peer_.Requests())
        std::cerr << "REQ " << request.ToCompactString().substr(0, 300) << "\n";
    }
    if (adapter_) {
      EXPECT_TRUE(RunOnMainLooper([&] { adapter_->UnInit(); }));
    }
    adapter_.reset();
    Runtime::ShutdownRuntime();
  }

  dynamic_resource::DynamicConfigService Service() {
    dynamic_resource::DynamicConfigService service;
    service.hosts = {config_peer_.Origin(), config_peer_.Origin(),
                     config_peer_.Origin()};
    service.app_id = "hubapp";
    service.app_key = ConfigPeer::kAppKey;
    service.sign_text = ConfigPeer::kSignText;
    service.public_key = ConfigPeer::PublicKey();
    return service;
  }
  // A zip of one file served by the files peer, described as resource `id`.
  std::string Publish(const std::string& id, const std::string& content) {
    const std::string zip = files_.base() + "/" + id + ".zip";
    const std::string made = log_.temp().Path("made");
    fs::create_directories(made);
    std::ofstream(made + "/sampling_config.json") << content;
    const int rc =
        std::system(("cd '" + made + "' && rm -f '" + zip + "' && zip -q '" +
                     zip + "' sampling_config.json")
                        .c_str());
    EXPECT_EQ(rc, 0);
    PalloxConfigItem item;
    item.id = id;
    item.version = 1;
    item.md5 = Md5Hex(zip);
    item.downloadUrl =
        "https://127.0.0.1:" + std::to_string(files_peer_->port()) + "/files/" +
        id + ".zip";
    return item.toJsonString();
  }
  void Start() {
    adapter_ = std::make_shared<QuarnePallox>(Service());
    ASSERT_TRUE(RunOnMainLooper([&] { adapter_->Init(); }));
  }
  // What the configuration object hears when the account signs in.
  void Login(const std::string& user_id) {
    Config::Instance()->OnUserLogin(R"({"user_id": ")" + user_id + R"("})");
  }
  // The custom properties of every full pull the peer saw, in order.
  std::vector<std::map<std::string, std::string>> FullPullProperties() {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& request : config_peer_.Requests()) {
      base::json::JsonValue body = request["body"];
      if (!body.IsObject())
        continue;
      base::json::JsonValue props = body["pullParams"]["customProperties"];
      std::map<std::string, std::string> map;
      if (props.IsObject()) {
        for (const auto& [key, value] : props)
          map[key] = value.AsString();
      }
      out.push_back(std::move(map));
    }
    return out;
  }
  // Waits for `done`, letting the main looper run what the hub posted
  // before each look.
  template <typename Done>
  bool Eventually(const Done& done) {
    return WaitUntil(
        [&] {
          EXPECT_TRUE(RunOnMainLooper([] {}));
          return done();
        },
        20000);
  }
  // The pulls of the adapter's hub: its client's manager (null without one).
  std::shared_ptr<kestrand::KestrandManager> HubPulls() {
    auto hub = adapter_ ? adapter_->hub() : nullptr;
    auto fetch = hub ? hub->configFetchManager() : nullptr;
    auto client = fetch ? std::dynamic_pointer_cast<kestrand::KestrandService>(
                              fetch->service())
                        : nullptr;
    return client ? client->manager() : nullptr;
  }

  kevda::test::LogCaptureForTest log_{/*start=*/false};
  dynamic_resource::test::TempConfigDir peer_dir_;
  dynamic_resource::test::TempConfigDir certs_;
  dynamic_resource::test::TempConfigDir files_;
  ConfigPeer config_peer_{peer_dir_.base()};
  std::unique_ptr<base::net::test::TestPeer> files_peer_;
  std::shared_ptr<QuarnePallox> adapter_;
};

// Stores that cannot be opened leave the adapter without a hub instead of
// ending the process.
TEST_F(QuarnePalloxTest, WithoutStoresTheAdapterGoesOnWithoutAHub) {
  class NoStores : public MORVKVStorageFactoryProtocol {
   public:
    std::shared_ptr<MORVKVStorageProtocol> createStorage(const std::string&,
                                                         bool) override {
      return nullptr;
    }
    void setRootPath(const std::string&) override {}
  };
  dynamic_resource::DynamicConfigService service = Service();
  // Its own app id: the process's hub table may hold one of another case.
  service.app_id = "nostoreapp";
  service.storage_factory = std::make_shared<NoStores>();
  adapter_ = std::make_shared<QuarnePallox>(service);
  ASSERT_TRUE(RunOnMainLooper([&] { adapter_->Init(); }));
  EXPECT_EQ(adapter_->hub(), nullptr);
  EXPECT_GE(log_.Count("pallox hub cannot start"), 1u);
}

TEST_F(QuarnePalloxTest, ASubscriptionLoadsAndDeliversOnTheMainLooper) {
  config_peer_.Script(Answer({{"res_a", Publish("res_a", "{\"x\":1}")}}));
  Start();
  ASSERT_NE(adapter_->hub(), nullptr);
  auto recorder = std::make_shared<Recorder>();
  const uint64_t id = OnMainLooper(
      [&] { return adapter_->SubscribeDynamicResource("res_a", recorder); });
  EXPECT_EQ(id, reinterpret_cast<uintptr_t>(recorder.get()));
  ASSERT_TRUE(recorder->WaitFor(1));
  const auto notices = recorder->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "first");
  EXPECT_TRUE(notices[0].on_main);
  const DynamicResourceInfo& info = notices[0].info;
  EXPECT_EQ(info.res_id, "res_a");
  EXPECT_EQ(info.md5, Md5Hex(files_.base() + "/res_a.zip"));
  EXPECT_TRUE(fs::is_directory(info.path)) << info.path;
  // The subscriber reads its files from this folder.
  EXPECT_TRUE(fs::exists(info.source_path + "/sampling_config.json"))
      << info.source_path;

  // The pulls carry the channel, the system of the hub and the app id.
  bool saw_channel = false;
  for (auto& request : config_peer_.Requests()) {
    const std::string text = request.ToCompactString();
    saw_channel |= text.find("chan-1") != std::string::npos;
  }
  EXPECT_TRUE(saw_channel);
}

// Every full-pull notice after the first reloads each resource id the table
// knows, also one whose last subscriber left; sign-ins and package versions
// reach the pulls' custom properties, a sign-out changes nothing.
TEST_F(QuarnePalloxTest, FullPullsFollowTheUserAndReloadKnownResources) {
  config_peer_.Script(Answer({{"res_a", Publish("res_a", "{}")}}));
  Start();
  auto recorder = std::make_shared<Recorder>();
  const uint64_t id = OnMainLooper(
      [&] { return adapter_->SubscribeDynamicResource("res_a", recorder); });
  ASSERT_TRUE(recorder->WaitFor(1));
  ASSERT_TRUE(RunOnMainLooper(
      [&] { adapter_->UnSubscribeDynamicResource("res_a", id); }));
  const size_t loads = log_.Count("load latest id: res_a");
  EXPECT_EQ(loads, 1u);

  const size_t pulls = config_peer_.Requests().size();
  Login("user-1");
  ASSERT_TRUE(Eventually([&] { return log_.Count(", first_load: 1") == 1; }));
  EXPECT_EQ(log_.Count("load latest id: res_a"), loads);
  ASSERT_GT(config_peer_.Requests().size(), pulls);
  auto props = FullPullProperties();
  ASSERT_FALSE(props.empty());
  EXPECT_EQ(props.back()["user_id"], "user-1");
  EXPECT_EQ(props.back()["channelId"], "chan-1");

  const size_t before_logout = config_peer_.Requests().size();
  Config::Instance()->OnUserLogout();
  // The configuration object tells its subscribers at once, so a pull of
  // the sign-out would be queued now; the hub's client keeps each pull's
  // listener until its outcome: with none left, the peer has seen them all.
  auto pulls_left = HubPulls();
  ASSERT_NE(pulls_left, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return pulls_left->PendingPulls() == 0; }));
  EXPECT_EQ(config_peer_.Requests().size(), before_logout);

  // An empty package version sets nothing but still pulls.
  Config::Instance()->SetStringConfig("dkey_pkg_version", "");
  ASSERT_TRUE(Eventually([&] { return log_.Count(", first_load: 0") == 1; }));
  // The second notice reloads res_a though nobody subscribes it any more.
  ASSERT_TRUE(Eventually(
      [&] { return log_.Count("load latest id: res_a") == loads + 1; }));
  props = FullPullProperties();
  EXPECT_EQ(props.back().count("pkg_version"), 0u);
  EXPECT_EQ(props.back()["user_id"], "user-1");

  Config::Instance()->SetStringConfig("dkey_pkg_version", "7.1");
  ASSERT_TRUE(Eventually([&] {
    auto all = FullPullProperties();
    return !all.empty() && all.back()["pkg_version"] == "7.1";
  }));
  EXPECT_EQ(recorder->notices().size(), 1u);
}

TEST_F(QuarnePalloxTest, AfterUnInitLateNoticesDoNothing) {
  config_peer_.Script(Answer({}));
  Start();
  auto hub = adapter_->hub();
  ASSERT_NE(hub, nullptr);
  ASSERT_TRUE(RunOnMainLooper([&] { adapter_->UnInit(); }));
  EXPECT_EQ(adapter_->hub(), nullptr);
  const size_t pulls = config_peer_.Requests().size();
  Login("user-2");
  Config::Instance()->SetStringConfig("dkey_pkg_version", "9");
  // The adapter holds no hub and the hub no client: nothing is left to
  // pull. The notices came at once; what they might have posted has run
  // once the main looper, then the IO looper that sends, are idle.
  ASSERT_TRUE(RunOnMainLooper([] {}));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::IOLooper()));
  EXPECT_EQ(config_peer_.Requests().size(), pulls);
  // The hub the adapter had was torn down with the center's hubs.
  EXPECT_EQ(hub->resLoader(), nullptr);
  // Subscribing after the end answers 0 and loads nothing.
  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(OnMainLooper([&] {
              return adapter_->SubscribeDynamicResource("res_b", recorder);
            }),
            0u);
  adapter_.reset();
}

// The listener's table on its own: ids, entries and deliveries.
TEST_F(QuarnePalloxTest, TheListenerDeliversToTheNoticesSubscribers) {
  std::vector<std::vector<std::string>> pulls;
  auto listener = std::make_shared<DynamicResourceListenerImpl>(
      [&](const std::vector<std::string>& ids) { pulls.push_back(ids); });
  // No subscription at all: no call.
  listener->onResConfigInfoPullTypeAllFinished({});
  ASSERT_TRUE(RunOnMainLooper([] {}));
  EXPECT_TRUE(pulls.empty());

  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  const uint64_t first = listener->SubscribeListener("r", a);
  EXPECT_EQ(listener->SubscribeListener("r", a), first);
  listener->SubscribeListener("s", b);
  listener->UnSubscribeListener("s", reinterpret_cast<uintptr_t>(b.get()));

  const std::string dir = log_.temp().Path("unpacked");
  fs::create_directories(dir);
  auto model = std::make_shared<PalloxModel>();
  model->id = "other";
  model->md5 = "m";
  model->fileExtra = "extra";
  model->relativeLocalPath = dir;
  model->sourceRelativeLocalPath = dir + ".zip";
  listener->onResFirstLoaded("r", model);
  listener->onResRefreshed("s", model);
  listener->onResRefreshed("r", model);
  listener->onResConfigInfoPullTypeAllFinished({});
  ASSERT_TRUE(RunOnMainLooper([] {}));
  ASSERT_TRUE(RunOnMainLooper([] {}));
  const auto got = a->notices();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "first");
  EXPECT_EQ(got[1].kind, "updated");
  EXPECT_TRUE(got[0].on_main);
  // The record's id is the model's, not the notice's.
  EXPECT_EQ(got[0].info.res_id, "other");
  EXPECT_EQ(got[0].info.path, dir);
  EXPECT_EQ(got[0].info.source_path, dir);
  EXPECT_EQ(got[0].info.md5, "m");
  EXPECT_EQ(got[0].info.file_extra, "extra");
  EXPECT_TRUE(b->notices().empty());
  // "s" has no subscriber left but is still listed.
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0], (std::vector<std::string>{"r", "s"}));

  // A single-file resource: its folder is where the subscriber looks.
  const std::string file = dir + "/one.json";
  std::ofstream(file) << "{}";
  model->relativeLocalPath = file;
  EXPECT_EQ(DynamicResourceListenerImpl::InfoFrom(*model).source_path, dir);

  // Once the listener is gone, notices already posted reach nobody.
  // (Both on the main looper, so the notice is still queued when the
  // listener goes.)
  ASSERT_TRUE(RunOnMainLooper([&] {
    listener->onResRefreshed("r", model);
    listener.reset();
  }));
  ASSERT_TRUE(RunOnMainLooper([] {}));
  EXPECT_EQ(a->notices().size(), 2u);
}

// Subscribers come and go on other threads while notices are delivered.
TEST_F(QuarnePalloxTest, TheTableTakesSubscribersFromAnyThread) {
  auto listener = std::make_shared<DynamicResourceListenerImpl>(nullptr);
  auto model = std::make_shared<PalloxModel>();
  model->id = "r";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto recorder = std::make_shared<Recorder>();
        const std::string id = t % 2 ? "r" : "s" + std::to_string(i % 5);
        const uint64_t sub = listener->SubscribeListener(id, recorder);
        if (i % 3 == 0)
          listener->onResRefreshed(id, model);
        listener->UnSubscribeListener(id, sub);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(RunOnMainLooper([] {}));
  listener->UnSubscribeAll();
  listener->onResConfigInfoPullTypeAllFinished({});
  ASSERT_TRUE(RunOnMainLooper([] {}));
}

// The adapter the runtime's resource service makes in the next test.
dynamic_resource::DynamicConfigService* g_slot_service = nullptr;

// The analytics sampler subscribes its resource through the runtime's
// resource service; once the hub has installed the package, its rule
// drops the event it names and no other.
TEST_F(QuarnePalloxTest, TheSamplerFollowsTheInstalledRules) {
  config_peer_.Script(Answer(
      {{"event_reporter_sampling_config",
        Publish("event_reporter_sampling_config",
                R"([{"event_code":"e2e_drop","default_sample_rate":0}])")}}));
  dynamic_resource::DynamicConfigService service = Service();
  g_slot_service = &service;
  auto saved = MutableRuntimeHooks().make_resource_hub_adapter;
  MutableRuntimeHooks().make_resource_hub_adapter = [] {
    return std::shared_ptr<ResourceHubAdapter>(
        std::make_shared<QuarnePallox>(*g_slot_service));
  };
  auto sampler = ReportSamplingImpl::Create();
  ASSERT_TRUE(RunOnMainLooper([&] { sampler->Init(); }));
  auto ignored = [&](const std::string& event) {
    bool ignore = false;
    test::OnFileLooper([&] { ignore = sampler->ShouldIgnore(event, {}, {}); });
    return ignore;
  };
  EXPECT_TRUE(Eventually([&] { return ignored("e2e_drop"); }));
  EXPECT_FALSE(ignored("e2e_keep"));
  ASSERT_TRUE(RunOnMainLooper([&] { sampler->UnInit(); }));
  test::FlushFileLooper();
  MutableRuntimeHooks().make_resource_hub_adapter = saved;
}

}  // namespace
}  // namespace kevda
