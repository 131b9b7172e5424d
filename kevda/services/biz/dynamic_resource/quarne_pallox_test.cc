/*
 * Runs QuarnePallox from end to end against two local peers, one answering configuration pulls and
 * one serving zip files over TLS. Publish builds a zip and returns its description, Answer wraps
 * that into the script for the configuration peer, and Start creates the adapter and initialises
 * it on the main looper. Notices arrive on another thread than the test's, so Recorder collects
 * them under a lock and the test waits for them.
 */
#include "kevda/services/biz/dynamic_resource/quarne_pallox.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "kevda/framework/src/runtime/runtime.h"
#include "kevda/framework/src/runtime/runtime_hooks.h"
#include "kevda/platform/Desktop/desktop_account_service.h"
#include "kevda/services/biz/common/common_config.h"
#include "kevda/services/biz/dynamic_resource/dynamic_config_test_util.h"
#include "pallox/core/model/pallox_config_item.h"
#include "tests/peers/kestrand/config_peer_for_test.h"

namespace kevda {
namespace {

using namespace std::chrono_literals;
using kevda::test::ConfigPeer;
namespace fs = std::filesystem;

// A pull answer that stores `values` (key -> config_value text).
std::string Answer(
    const std::vector<std::pair<std::string, std::string>>& values) {
  base::json::JsonValue configs(base::json::kJsonArray);
  for (const auto& [key, text] : values) {
    // The "value" field is JSON text inside JSON, not a nested object. The text from Publish is
    // itself JSON, so a resource description ends up encoded twice.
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
  // The same entry is repeated eight times, so that repeated pulls can be given the same configs.
  for (int i = 0; i < 8; ++i)
    script.AddaJsonObject(entry);
  return script.ToCompactString();
}

std::string Md5Hex(const std::string& path) {
  int status = 0;
  std::string out;
  // md5sum prints the 32 hex digits first, so the start of the line is the digest. The result is
  // empty when the command cannot be started or fails. The path stands in single quotes and must
  // not contain one.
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
  // Returns a copy made under the lock, so the test can look through it while more notices come
  // in.
  std::vector<Notice> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  // Looks every 20 ms for up to 30 seconds. True means at least this many notices, so a test that
  // needs an exact number has to check the size afterwards.
  bool WaitFor(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (notices().size() < count) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  void Record(const std::string& kind, const DynamicResourceInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The looper check is made here, in the thread that delivers the notice; made later by the
    // test it would say nothing about the delivery.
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
    // Differs from the startup channel "test-channel" on purpose of the check at the end: finding
    // "chan-1" in a pull shows that the value came from this setting.
    config->SetStringConfig("dkey_channel_id", "chan-1");
    config->SetStringConfig("dkey_pkg_version", "");
  }
  void TearDown() override {
    // Printed while the peer still exists, and cut to 300 characters a request to keep the output
    // readable.
    if (HasFailure()) {
      for (auto& request : config_peer_.Requests())
        std::cerr << "REQ " << request.ToCompactString().substr(0, 300) << "\n";
    }
    // Has to come before the runtime shuts down, because OnMain needs a running main looper. The
    // adapter is null when SetUp failed or Start was not called.
    if (adapter_)
      OnMain([&] { adapter_->UnInit(); });
    adapter_.reset();
    Runtime::ShutdownRuntime();
  }

  dynamic_resource::DynamicConfigService Service() {
    dynamic_resource::DynamicConfigService service;
    // All three hosts are the same peer, so a pull reaches it whichever one is chosen.
    service.hosts = {config_peer_.Origin(), config_peer_.Origin(),
                     config_peer_.Origin()};
    service.app_id = "hubapp";
    service.app_key = ConfigPeer::kAppKey;
    service.sign_text = ConfigPeer::kSignText;
    service.public_key = ConfigPeer::PublicKey();
    return service;
  }
  template <typename Fn>
  auto OnMain(Fn&& fn) -> decltype(fn()) {
    using Result = decltype(fn());
    // Runs fn on the main looper and blocks until it is done, passing on its value or exception.
    // Called from the main looper itself it would block the very thread that has to run the task.
    std::packaged_task<Result()> task(std::forward<Fn>(fn));
    std::future<Result> done = task.get_future();
    base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE,
                                                          [&task] { task(); });
    return done.get();
  }
  // A zip of one file served by the files peer, described as resource `id`.
  std::string Publish(const std::string& id, const std::string& content) {
    const std::string zip = files_.base() + "/" + id + ".zip";
    const std::string made = log_.temp().Path("made");
    fs::create_directories(made);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // zip reads it.
    std::ofstream(made + "/sampling_config.json") << content;
    const int rc =
        std::system(("cd '" + made + "' && rm -f '" + zip + "' && zip -q '" +
                     zip + "' sampling_config.json")
                        .c_str());
    EXPECT_EQ(rc, 0);
    PalloxConfigItem item;
    item.id = id;
    item.version = 1;
    // Taken after the zip is written, since the digest has to match the bytes that are served.
    item.md5 = Md5Hex(zip);
    item.downloadUrl =
        "https://127.0.0.1:" + std::to_string(files_peer_->port()) + "/files/" +
        id + ".zip";
    return item.toJsonString();
  }
  void Start() {
    adapter_ = std::make_shared<QuarnePallox>(Service());
    OnMain([&] { adapter_->Init(); });
  }

  // Members are built in this order and destroyed in reverse. The configuration peer uses the
  // folder of peer_dir_, so that must come first, and both peers are gone before the folders they
  // use.
  kevda::test::LogCaptureForTest log_{/*start=*/false};
  dynamic_resource::test::TempConfigDir peer_dir_;
  dynamic_resource::test::TempConfigDir certs_;
  dynamic_resource::test::TempConfigDir files_;
  ConfigPeer config_peer_{peer_dir_.base()};
  std::unique_ptr<base::net::test::TestPeer> files_peer_;
  std::shared_ptr<QuarnePallox> adapter_;
};

TEST_F(QuarnePalloxTest, ASubscriptionLoadsAndDeliversOnTheMainLooper) {
  // The zip and the script are ready before Start, so even the first pull finds the resource.
  config_peer_.Script(Answer({{"res_a", Publish("res_a", "{\"x\":1}")}}));
  Start();
  ASSERT_NE(adapter_->hub(), nullptr);
  auto recorder = std::make_shared<Recorder>();
  const uint64_t id = OnMain(
      [&] { return adapter_->SubscribeDynamicResource("res_a", recorder); });
  // The subscription id is the address of the listener object.
  EXPECT_EQ(id, reinterpret_cast<uintptr_t>(recorder.get()));
  ASSERT_TRUE(recorder->WaitFor(1));
  const auto notices = recorder->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "first");
  EXPECT_TRUE(notices[0].on_main);
  const DynamicResourceInfo& info = notices[0].info;
  EXPECT_EQ(info.res_id, "res_a");
  // The digest is that of the served zip, not of the unpacked folder.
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

}  // namespace
}  // namespace kevda
