// The remote configuration end to end: the real kevda runtime (its main
// looper on a thread of its own, data and XDG folders of the test) against
// the service stand-in on 127.0.0.1, started and set up the way run.sh
// does it, with the documents scripts/standin_documents.sh makes for both.
// After the stand-in's sign-in the network configuration service reads the
// key the stand-in serves, and a per-key listener hears a changed value
// after the next periodic pull.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/variant/variant.h"
#include "kestrand/core/internal/util/build_secrets.h"
#include "kestrand/core/kestrand_manager_for_test.h"
#include "kestrand/core/kestrand_service.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_config_interface.h"
#include "kevda/services/dynamic_resource/quarne_kestrand.h"
#include "kevda/services/dynamic_resource/quarne_kestrand_peer_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/remote_config/standin_process_for_test.h"
#include "util/deviceinfo/device_info.h"

namespace kevda {
namespace {

using namespace std::chrono_literals;
using base::json::JsonValue;
using base::net::test::RunCommand;
using base::net::test::ShellQuoted;
using base::threading::LooperThread;
using test::OnMain;
using test::Standin;
using test::WaitFor;

// The key the stand-in serves in its own document for system 10001.
constexpr char kServedKey[] = "standin_remote_config_probe";
constexpr char kServedValue[] = "stand-in";
constexpr char kChangedValue[] = "changed-by-the-test";
constexpr char kStandinUser[] = "standin-user";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces `path` in one step: the stand-in may read it at any moment.
void WriteAtomically(const std::string& path, const std::string& text) {
  std::ofstream(path + ".new", std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(path + ".new", path);
}

// Records the keys it is told of, from whichever thread tells it.
class KeyRecorder : public OnConfigChangeListener {
 public:
  void OnConfigChanged(const std::string& key) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  size_t Count(const std::string& key) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const std::string& k : keys_)
      count += k == key;
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

class RemoteConfigStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application's folders, and the stand-in's, are the test's own.
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const std::string path = log_.temp().Path(name);
      std::filesystem::create_directories(path);
      setenv(name, path.c_str(), 1);
    }
    std::filesystem::create_directories(served_);

    // The certificates, the key pair and the stand-in's environment, as
    // run.sh makes them: signed with the texts this build was made with, or
    // with a stand-in build's when it was made with none (a build without
    // them sends no pulls).
    const bool build_has_texts =
        !kestrand::BuildAppKey().empty() && !kestrand::BuildSignText().empty();
    ASSERT_TRUE(RunCommand(
        "bash " +
        ShellQuoted(std::string(TAVELIN_SOURCE_DIR) +
                    "/scripts/standin_documents.sh") +
        " keys " + ShellQuoted(dir_) +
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
    // What the stand-in serves, in a folder the test may change: at first
    // the stand-in's own document.
    WriteAtomically(
        served_ + "/10001.json",
        ReadText(std::string(TAVELIN_SOURCE_DIR) +
                 "/tools/service_standin/remote_config/10001.json"));
    setenv("TAVELIN_STANDIN_RC_FOLDER", served_.c_str(), 1);

    standin_ = std::make_unique<Standin>(
        dir_, std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py");
    ASSERT_TRUE(standin_->started());
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const char* name : {"port", "lcport", "anport"}) {
            if (!std::filesystem::exists(dir_ + "/" + name) ||
                std::filesystem::file_size(dir_ + "/" + name) == 0)
              return false;
          }
          return true;
        },
        10s))
        << ReadText(dir_ + "/standin.err");
    ASSERT_TRUE(RunCommand("bash " +
                           ShellQuoted(std::string(TAVELIN_SOURCE_DIR) +
                                       "/scripts/standin_documents.sh") +
                           " settings " + ShellQuoted(dir_)));

    // The settings document as the application reads it: refused, the
    // embedded settings would stay and nothing would reach the stand-in.
    std::string error;
    std::optional<utils::NetSettings> settings =
        utils::ParseNetSettings(ReadText(dir_ + "/net_settings.json"), &error);
    ASSERT_TRUE(settings) << error;
    setenv("TAVELIN_NET_SETTINGS", (dir_ + "/net_settings.json").c_str(), 1);
    utils::SetNetSettingsForTest(*settings);
    // run.sh trusts the stand-in's CA through the environment.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    // The client's trust store reads that file once, as the process makes
    // its first connection; each case's stand-in has a CA of its own.
    ASSERT_TRUE(base::net::AddTrustedCaFile(dir_ + "/ca.pem"));

    // The holder is made with the build's own service: the settings above,
    // and the texts a stand-in build would bring where this one has none.
    dynamic_resource::DynamicConfigService service =
        dynamic_resource::DynamicConfigServiceFromBuild();
    if (!build_has_texts) {
      service.app_key = standin_env["TAVELIN_STANDIN_RC_APP_KEY"];
      service.sign_text = standin_env["TAVELIN_STANDIN_RC_SIGN_TEXT"];
    }
    dynamic_resource::QuarneKestrandHolderTestPeer::Reset(service);
    if (auto main = LooperThread::MainLooper(); main && main->IsCurrent())
      LooperThread::UnInitializeLoopers();
    test::StartRuntimeForTest(log_);
    // The holder in the runtime's slot, as the built-in services put it
    // there: an earlier case's fakes may have emptied the slot.
    dynamic_resource::RegisterRemoteConfigAdapter();
    started_ = true;
    ASSERT_FALSE(LooperThread::MainLooper()->IsCurrent());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::istringstream lines(log_.Text());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("kestrand") != std::string::npos ||
            line.find("Kestrand") != std::string::npos ||
            line.find("DynamicConfigListenerImpl") != std::string::npos ||
            line.find("net settings") != std::string::npos)
          std::cerr << line.substr(0, 300) << "\n";
      }
      std::cerr << ReadText(dir_ + "/requests.jsonl").substr(0, 4000);
    }
    if (started_) {
      OnMain([this] {
        if (config_) {
          config_->RemoveConfigChangeListener(kServedKey, &recorder_);
          config_.reset();
        }
        PlatformLogout();
        return 0;
      });
      dynamic_resource::QuarneKestrandHolderTestPeer::Reset();
      Runtime::ShutdownRuntime();
      base::DestroyScopeSingletons();
    }
    standin_.reset();
    utils::SetNetSettingsForTest(utils::NetSettings());
    for (const char* name :
         {"TAVELIN_STANDIN_RC_FOLDER", "TAVELIN_STANDIN_RC_KEY",
          "TAVELIN_STANDIN_RC_APP_KEY", "TAVELIN_STANDIN_RC_SIGN_TEXT",
          "SSL_CERT_FILE", "TAVELIN_NET_SETTINGS"})
      unsetenv(name);
  }

  // The stand-in's record of the configuration pulls.
  std::vector<JsonValue> Pulls() const {
    std::ifstream in(dir_ + "/requests.jsonl");
    std::vector<JsonValue> pulls;
    for (std::string line; std::getline(in, line);) {
      JsonValue entry;
      if (entry.ParseFromJson(line.data(), line.size()) == 0 &&
          entry["kind"].IsString() &&
          entry["kind"].AsString() == "remote_config")
        pulls.push_back(std::move(entry));
    }
    return pulls;
  }

  std::string Read(const std::string& key) {
    return OnMain([&] { return config_->GetStringValue(key, "default"); });
  }

  // The stand-in's sign-in, as its sign-in button makes it: its test user
  // with a token made for this sign-in.
  void SignInAsStandinUser() {
    token_ = "standin-" + std::to_string(getpid()) + "-" +
             std::to_string(
                 std::chrono::steady_clock::now().time_since_epoch().count());
    OnMain([this] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["mv_user"] = kStandinUser;
      info["user_id"] = kStandinUser;
      info["token"] = token_;
      info["nickname"] = "Stand-in test user";
      PlatformLoginSucceeded(info);
      return 0;
    });
  }

  kevda::test::LogCaptureForTest log_{/*start=*/false};
  const std::string dir_ = log_.temp().Path("standin");
  const std::string served_ = log_.temp().Path("served");
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<DesktopNetworkConfigInterface> config_;
  KeyRecorder recorder_;
  std::string token_;
  bool started_ = false;
};

TEST_F(RemoteConfigStandinTest, AServedKeyIsReadAndItsChangeHeardAfterAPull) {
  OnMain([this] {
    config_ = std::make_unique<DesktopNetworkConfigInterface>();
    config_->AddConfigChangeListener(kServedKey, &recorder_);
    return 0;
  });
  SignInAsStandinUser();

  // The sign-in's pull brings the stand-in's value.
  ASSERT_TRUE(WaitFor([&] { return Read(kServedKey) == kServedValue; }))
      << "pulls recorded: " << Pulls().size();
  auto adapter = dynamic_resource::QuarneKestrandHolder::Instance()->adapter();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->user_id(), kStandinUser);
  ASSERT_TRUE(WaitFor([&] { return recorder_.Count(kServedKey) >= 1; }));

  // Periodic pulls a second apart, through the client's own schedule.
  auto client =
      std::dynamic_pointer_cast<kestrand::KestrandService>(adapter->service());
  ASSERT_TRUE(client);
  ::kestrand::KestrandManagerTestPeer::SetScheduleFloor(*client->manager(),
                                                        100ms);
  client->SetUpdateInterval(1);

  // Pulls that bring the same value tell nobody. Counted once two periodic
  // pulls went out, so that no answer of the sign-in's is still on its way.
  const size_t before = Pulls().size();
  ASSERT_TRUE(WaitFor([&] { return Pulls().size() >= before + 2; }));
  const size_t heard = recorder_.Count(kServedKey);
  ASSERT_TRUE(WaitFor([&] { return Pulls().size() >= before + 4; }));
  EXPECT_EQ(recorder_.Count(kServedKey), heard);
  EXPECT_EQ(Read(kServedKey), kServedValue);

  // The stand-in serves another value: the next pull brings it, and the
  // key's listener hears of it.
  WriteAtomically(served_ + "/10001.json",
                  std::string(R"({"configs": [{"key": ")") + kServedKey +
                      R"(", "op": 1, "value": "{\"config_value_type\": 1, )"
                      R"(\"config_value\": \")" +
                      kChangedValue + R"(\"}"}], "context": "standin-2"})");
  ASSERT_TRUE(WaitFor([&] { return recorder_.Count(kServedKey) > heard; }));
  EXPECT_EQ(Read(kServedKey), kChangedValue);

  // Every pull was the desktop's system, signed with this build's texts;
  // the record holds no values, user, token or device id.
  const std::vector<JsonValue> pulls = Pulls();
  ASSERT_GE(pulls.size(), 3u);
  for (const JsonValue& pull : pulls) {
    EXPECT_EQ(pull["system_id"].AsInteger(), 10001);
    EXPECT_TRUE(pull["sign_ok"].AsBoolean());
    EXPECT_TRUE(pull["keys"].IsInteger());
    EXPECT_TRUE(pull["pull_type"].IsInteger());
    std::set<std::string> members;
    for (const auto& member : pull)
      members.insert(member.first);
    EXPECT_EQ(members, (std::set<std::string>{"kind", "time", "system_id",
                                              "pull_type", "keys", "sign_ok"}));
  }
  const std::string record = ReadText(dir_ + "/requests.jsonl");
  for (const std::string& secret :
       {std::string(kStandinUser), token_, std::string(kServedValue),
        std::string(kChangedValue), util::deviceinfo::GetUniqueDeviceId()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(record.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kevda
