// The resource hub end to end: the real kevda runtime (its main and file
// loopers on threads of their own, data and XDG folders of the test)
// against the service stand-in on 127.0.0.1, started and set up the way
// run.sh does it. The analytics sampler subscribes its rules as at every
// analytics start; the hub pulls its items from the stand-in, downloads,
// checks and installs the sampling package the stand-in serves, and from
// then on the event the rules drop no longer reaches the stand-in's
// analytics collector while other events still do.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kestrand/core/internal/util/build_secrets.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/analytics/event_reporter/file_looper_for_test.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/dynamic_resource/quarne_kestrand.h"
#include "kevda/services/dynamic_resource/quarne_kestrand_peer_for_test.h"
#include "kevda/services/dynamic_resource/quarne_pallox.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "kevda/util/report_util.h"
#include "tests/remote_config/standin_process_for_test.h"
#include "vinsora_sdk/client/vinsora_client.h"
#include "vinsora_sdk/client/vinsora_client_for_test.h"
#include "vinsora_sdk/storage/request_storage.h"
#include "vinsora_sdk/storage/request_storage_for_test.h"

namespace kevda {
namespace {

using namespace std::chrono_literals;
using base::json::JsonValue;
using base::net::test::RunCommand;
using base::net::test::ShellQuoted;
using base::threading::LooperThread;
using test::OnMain;
using test::WaitFor;
namespace fs = std::filesystem;

constexpr char kResourceId[] = "event_reporter_sampling_config";
constexpr char kPackagePath[] =
    "/standin-resources/event_reporter_sampling_config.zip";
// The event the stand-in's shipped rules drop, and one they leave alone.
constexpr char kDroppedEvent[] = "standin_sampling_probe";
constexpr char kKeptEvent[] = "standin_sampling_kept";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service the runtime's resource-hub slot builds its adapter with.
std::optional<dynamic_resource::DynamicConfigService> g_hub_service;

class StandinResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const std::string path = log_.temp().Path(name);
      fs::create_directories(path);
      setenv(name, path.c_str(), 1);
    }
    // Signed with this build's texts, or with a stand-in build's when it
    // was made with none (a build without them sends no pulls).
    const bool build_has_texts =
        !kestrand::BuildAppKey().empty() && !kestrand::BuildSignText().empty();
    const std::string documents = ShellQuoted(std::string(TAVELIN_SOURCE_DIR) +
                                              "/scripts/standin_documents.sh");
    ASSERT_TRUE(RunCommand(
        "bash " + documents + " keys " + ShellQuoted(dir_) +
        (build_has_texts ? " " + ShellQuoted(kestrand::BuildAppKey()) + " " +
                               ShellQuoted(kestrand::BuildSignText())
                         : std::string())));
    std::ifstream env(dir_ + "/remote_config.env");
    ASSERT_TRUE(env);
    std::map<std::string, std::string> standin_env;
    for (std::string line; std::getline(env, line);) {
      const size_t equals = line.find('=');
      ASSERT_NE(equals, std::string::npos) << line;
      standin_env[line.substr(0, equals)] = line.substr(equals + 1);
      setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(),
             1);
    }
    standin_ = std::make_unique<test::Standin>(
        dir_, std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py");
    ASSERT_TRUE(standin_->started());
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const char* name : {"port", "lcport", "anport"}) {
            std::error_code error;
            if (fs::file_size(dir_ + "/" + name, error) == 0 || error)
              return false;
          }
          return true;
        },
        10s))
        << ReadText(dir_ + "/standin.err");
    ASSERT_TRUE(
        RunCommand("bash " + documents + " settings " + ShellQuoted(dir_)));
    std::string error;
    std::optional<utils::NetSettings> settings =
        utils::ParseNetSettings(ReadText(dir_ + "/net_settings.json"), &error);
    ASSERT_TRUE(settings) << error;
    setenv("TAVELIN_NET_SETTINGS", (dir_ + "/net_settings.json").c_str(), 1);
    utils::SetNetSettingsForTest(*settings);
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    // The client's trust store reads that file once, as the process makes
    // its first connection; each case's stand-in has a CA of its own.
    ASSERT_TRUE(base::net::AddTrustedCaFile(dir_ + "/ca.pem"));

    // The hub's adapter with the build's service, and the texts a
    // stand-in build would bring where this one has none.
    g_hub_service = dynamic_resource::DynamicConfigServiceFromBuild();
    if (!build_has_texts) {
      g_hub_service->app_key = standin_env["TAVELIN_STANDIN_RC_APP_KEY"];
      g_hub_service->sign_text = standin_env["TAVELIN_STANDIN_RC_SIGN_TEXT"];
    }
    dynamic_resource::QuarneKestrandHolderTestPeer::Reset(*g_hub_service);
    saved_hub_slot_ = MutableRuntimeHooks().make_resource_hub_adapter;
    MutableRuntimeHooks().make_resource_hub_adapter = [] {
      return std::shared_ptr<ResourceHubAdapter>(
          std::make_shared<QuarnePallox>(*g_hub_service));
    };

    if (auto main = LooperThread::MainLooper(); main && main->IsCurrent())
      LooperThread::UnInitializeLoopers();
    // The analytics client starts with the runtime: its data folder and
    // key are there first. The stand-in's collector takes any key.
    Config::Instance()->SetStringConfig("dkey_root_data_dir",
                                        log_.temp().Path("root") + "/");
    Config::Instance()->SetStringConfig("dkey_data_report_app_key",
                                        "STANDIN0ANALYTIC");
    test::StartRuntimeForTest(log_);
    started_ = true;
    ASSERT_FALSE(LooperThread::MainLooper()->IsCurrent());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::istringstream lines(log_.Text());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("RES") != std::string::npos ||
            line.find("pallox") != std::string::npos ||
            line.find("sampling") != std::string::npos)
          std::cerr << line.substr(0, 300) << "\n";
      }
      std::cerr << ReadText(dir_ + "/requests.jsonl").substr(0, 4000);
    }
    if (started_) {
      if (sampling_)
        OnMain([] {
          GetRuntimeHooks().stop_event_sampling();
          return 0;
        });
      dynamic_resource::QuarneKestrandHolderTestPeer::Reset();
      // The runtime's shutdown leaves the analytics client's workers
      // running; they would still be reading its keys as the process exits.
      vinsora::VinsoraClient::UninitSDK();
      vinsora::VinsoraClientTestPeer::Reset();
      vinsora::ReleaseInstanceLocksForTest();
      Runtime::ShutdownRuntime();
      base::DestroyScopeSingletons();
    }
    MutableRuntimeHooks().make_resource_hub_adapter = saved_hub_slot_;
    g_hub_service.reset();
    standin_.reset();
    utils::SetNetSettingsForTest(utils::NetSettings());
    for (const char* name :
         {"TAVELIN_STANDIN_RC_KEY", "TAVELIN_STANDIN_RC_APP_KEY",
          "TAVELIN_STANDIN_RC_SIGN_TEXT", "SSL_CERT_FILE",
          "TAVELIN_NET_SETTINGS"})
      unsetenv(name);
  }

  // The stand-in's record lines of `kind`.
  std::vector<JsonValue> Record(const std::string& kind) const {
    std::ifstream in(dir_ + "/requests.jsonl");
    std::vector<JsonValue> out;
    for (std::string line; std::getline(in, line);) {
      JsonValue entry;
      if (entry.ParseFromJson(line.data(), line.size()) == 0 &&
          entry["kind"].IsString() && entry["kind"].AsString() == kind)
        out.push_back(std::move(entry));
    }
    return out;
  }

  // How often the stand-in's collector took `event`.
  size_t Collected(const std::string& event) const {
    size_t count = 0;
    for (const JsonValue& frame : Record("analytics")) {
      const JsonValue& events = frame["events"];
      for (size_t i = 0; events.IsArray() && i < events.Size(); ++i)
        count += events[i]["event_code"].AsString() == event;
    }
    return count;
  }

  // The installed copies of the sampling file under the hub's folder.
  std::vector<std::string> InstalledRules() const {
    std::vector<std::string> found;
    std::error_code error;
    const std::string root = Config::Instance()->GetDynamicResourceDir();
    for (fs::recursive_directory_iterator it(root, error), end;
         !error && it != end; it.increment(error)) {
      if (it->is_regular_file() &&
          it->path().filename() == "sampling_config.json")
        found.push_back(it->path().string());
    }
    return found;
  }

  // The sampler subscribes its rules as the analytics start does, and the
  // hub installs the stand-in's package; true once the sampler has read
  // the installed file.
  bool StartSamplingAndAwaitTheRules() {
    OnMain([] {
      GetRuntimeHooks().start_event_sampling();
      return 0;
    });
    sampling_ = true;
    if (!WaitFor([&] { return log_.Count("report sampling res file : ") > 0; }))
      return false;
    // The file looper read the rules in the task that logged.
    test::FlushFileLooper();
    return true;
  }

  kevda::test::LogCaptureForTest log_{/*start=*/false};
  const std::string dir_ = log_.temp().Path("standin");
  std::unique_ptr<test::Standin> standin_;
  decltype(RuntimeHooks::make_resource_hub_adapter) saved_hub_slot_ = nullptr;
  bool started_ = false;
  bool sampling_ = false;
};

TEST_F(StandinResourcesTest, TheSamplingPackageIsDownloadedCheckedInstalled) {
  ASSERT_TRUE(StartSamplingAndAwaitTheRules());

  // The hub pulled its system, signed, and asked for the package once.
  bool pulled = false;
  for (const JsonValue& pull : Record("remote_config")) {
    if (pull["system_id"].AsInteger() == 10010) {
      pulled = true;
      EXPECT_TRUE(pull["sign_ok"].AsBoolean());
    }
  }
  EXPECT_TRUE(pulled);
  std::vector<std::string> asked;
  for (const JsonValue& package : Record("resource_package")) {
    asked.push_back(package["path"].AsString());
    EXPECT_EQ(package["status"].AsInteger(), 200);
  }
  EXPECT_EQ(asked, std::vector<std::string>{kPackagePath});

  // Installed whole under the hub's folder: the shipped file's bytes.
  const std::vector<std::string> installed = InstalledRules();
  ASSERT_FALSE(installed.empty());
  const std::string shipped = ReadText(std::string(TAVELIN_SOURCE_DIR) +
                                       "/tools/service_standin/resources/" +
                                       kResourceId + "/sampling_config.json");
  for (const std::string& path : installed)
    EXPECT_EQ(ReadText(path), shipped) << path;
}

TEST_F(StandinResourcesTest, TheInstalledRulesKeepTheirEventFromTheCollector) {
  // Before the rules the event travels like any other.
  utils::ReportQualityEvent(kDroppedEvent, {});
  ASSERT_TRUE(WaitFor([&] { return Collected(kDroppedEvent) >= 1; }))
      << "collected frames: " << Record("analytics").size();
  const size_t before = Collected(kDroppedEvent);

  ASSERT_TRUE(StartSamplingAndAwaitTheRules());
  for (int i = 0; i < 3; ++i) {
    utils::ReportQualityEvent(kDroppedEvent, {});
    utils::ReportBusinessEvent(kDroppedEvent, {});
  }
  utils::ReportQualityEvent(kKeptEvent, {});
  utils::ReportBusinessEvent(kKeptEvent, {});
  // Reported after the dropped ones and from the same looper: once both
  // kept events are in, a dropped one that got through would be too.
  ASSERT_TRUE(WaitFor([&] { return Collected(kKeptEvent) >= 2; }))
      << "collected frames: " << Record("analytics").size();
  EXPECT_EQ(Collected(kDroppedEvent), before);
}

}  // namespace
}  // namespace kevda
