#include "kevda/net/dns/http_dns_ip_manager.h"

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/kevda_utils.h"

namespace kevda::net {
namespace {

using base::threading::test::RunOnMainLooper;
using Entries = std::vector<std::pair<std::string, int>>;

// A started runtime (for the shared store and the configuration) with two
// default servers of the test. The manager is reached from any thread, the
// test's here; configuration changes reach it on the main looper, which
// runs on a thread of its own as in production.
class HttpDnsIPManagerTest : public ::testing::Test {
 protected:
  HttpDnsIPManagerTest() : log_(/*start=*/false) {
    // A case of another suite may have made the manager (it is reached from
    // many places) and left it registered with that case's runtime, which
    // is gone: this case's runtime makes its own.
    base::DestroyScopeSingletons();
    HttpDnsSettings settings;
    settings.default_servers = {"192.0.2.1", "192.0.2.2"};
    settings.account_id = "1";
    settings.des_key = "k3y-4tst";
    SetHttpDnsSettingsForTest(settings);
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
    RunMain();
    store()->SetString("network_http_dns_ips", "");
    HttpDnsIPManagerTestPeer::Reload(manager());
  }
  ~HttpDnsIPManagerTest() override {
    Runtime::ShutdownRuntime();
    RunMain();
    // The manager registered with this runtime's configuration service: the
    // next case makes its own, as the next start of the process would.
    base::DestroyScopeSingletons();
    SetHttpDnsSettingsForTest(HttpDnsSettings());
  }

  void RunMain() {
    base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }
  // A change of the servers' key as the configuration service delivers it.
  void ServersChanged() {
    ASSERT_TRUE(RunOnMainLooper(
        [&] { manager()->OnConfigChanged("kevda_http_dns_server_ips"); }));
  }
  HttpDnsIPManager* manager() { return HttpDnsIPManager::Instance(); }
  std::shared_ptr<base::zkv::ZKV> store() { return utils::GetSharedZkv(); }
  std::string Saved() { return store()->GetString("network_http_dns_ips"); }

  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
};

TEST_F(HttpDnsIPManagerTest, ServerChoiceByFailureCount) {
  EXPECT_EQ(manager()->GetBestIP(), "192.0.2.1");
  manager()->MarkIp("192.0.2.1", false);
  EXPECT_EQ(manager()->GetBestIP(), "192.0.2.2");
  manager()->MarkIp("192.0.2.2", false);
  // Every server failed once: the first with the fewest failures.
  EXPECT_EQ(manager()->GetBestIP(), "192.0.2.1");
  manager()->MarkIp("192.0.2.1", false);
  EXPECT_EQ(manager()->GetBestIP(), "192.0.2.2");
  manager()->MarkIp("192.0.2.1", true);
  EXPECT_EQ(manager()->GetBestIP(), "192.0.2.1");
  manager()->MarkIp("192.0.2.99", false);
  EXPECT_EQ(log_.Count("No such IP 192.0.2.99"), 1u);
  EXPECT_EQ(HttpDnsIPManagerTestPeer::Entries(manager()),
            (Entries{{"192.0.2.1", 0}, {"192.0.2.2", 1}}));
  // Failure counts are not saved; nothing is saved by marking.
  EXPECT_EQ(Saved(), "");
}

TEST_F(HttpDnsIPManagerTest, SavedListsOfEveryShape) {
  const struct {
    const char* saved;
    Entries entries;
    bool emptied;  // an empty list saved over it
  } cases[] = {
      {R"({"version": 0, "IPs": "198.51.100.1,2001:db8::53"})",
       {{"198.51.100.1", 0}, {"2001:db8::53", 0}},
       false},
      {R"({"version": 1, "IPs": "198.51.100.1"})",
       {{"192.0.2.1", 0}, {"192.0.2.2", 0}},
       false},
      {R"({"version": 0, "IPs": "198.51.100.1,evil.test"})",
       {{"192.0.2.1", 0}, {"192.0.2.2", 0}},
       true},
      {R"({"version": 0, "IPs": "198.51.100.1:53"})",
       {{"192.0.2.1", 0}, {"192.0.2.2", 0}},
       true},
      {R"({"version": 0, "IPs": ""})",
       {{"192.0.2.1", 0}, {"192.0.2.2", 0}},
       false},
      {"not json", {{"192.0.2.1", 0}, {"192.0.2.2", 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    store()->SetString("network_http_dns_ips", c.saved);
    HttpDnsIPManagerTestPeer::Reload(manager());
    EXPECT_EQ(HttpDnsIPManagerTestPeer::Entries(manager()), c.entries);
    if (!c.emptied) {
      EXPECT_EQ(Saved(), c.saved);
      continue;
    }
    base::json::JsonValue saved;
    const std::string text = Saved();
    ASSERT_EQ(saved.ParseFromJson(text.data(), text.size()), 0) << text;
    EXPECT_EQ(saved["version"].AsInteger(), 0);
    EXPECT_EQ(saved["IPs"].AsString(), "");
  }
}

TEST_F(HttpDnsIPManagerTest, ConfiguredServersReplaceTheListWhole) {
  RunMain();  // the configuration registration
  manager()->MarkIp("192.0.2.2", false);
  const struct {
    const char* configured;
    Entries entries;
  } cases[] = {
      {"198.51.100.1,192.0.2.2", {{"198.51.100.1", 0}, {"192.0.2.2", 1}}},
      {"198.51.100.2,not-an-ip", {{"198.51.100.1", 0}, {"192.0.2.2", 1}}},
      {"", {{"198.51.100.1", 0}, {"192.0.2.2", 1}}},
      {"198.51.100.1,192.0.2.2", {{"198.51.100.1", 0}, {"192.0.2.2", 1}}},
      {"2001:db8::53", {{"2001:db8::53", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    adapters_.config->Set("kevda_http_dns_server_ips", c.configured);
    ServersChanged();
    EXPECT_EQ(HttpDnsIPManagerTestPeer::Entries(manager()), c.entries);
    base::json::JsonValue saved;
    const std::string text = Saved();
    ASSERT_EQ(saved.ParseFromJson(text.data(), text.size()), 0) << text;
    EXPECT_EQ(saved["version"].AsInteger(), 0);
    EXPECT_EQ(saved["IPs"].AsString(), manager()->GetIPsString());
  }
  // The saved list is the next start's.
  HttpDnsIPManagerTestPeer::Reload(manager());
  EXPECT_EQ(HttpDnsIPManagerTestPeer::Entries(manager()),
            (Entries{{"2001:db8::53", 0}}));
}

// In production the remote configuration reports a change on a thread of its
// own and the manager hears of it on the main looper, while other owners of
// the key register and leave on theirs.
TEST_F(HttpDnsIPManagerTest, ServersReportedOnAnotherThreadReachTheManager) {
  RunMain();  // the configuration registration
  NetworkConfigReader* config = QueryNetworkConfigReader();
  ASSERT_NE(config, nullptr);
  struct OtherOwner : OnConfigChangeListener {
    void OnConfigChanged(const std::string&) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
  } other;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    while (!done.load()) {
      config->AddConfigChangeListener("kevda_http_dns_server_ips", &other);
      config->RemoveConfigChangeListener("kevda_http_dns_server_ips", &other);
    }
  });
  for (const char* configured :
       {"198.51.100.1", "198.51.100.1,198.51.100.2", "2001:db8::53"}) {
    SCOPED_TRACE(configured);
    adapters_.config->Set("kevda_http_dns_server_ips", configured);
    std::thread([&] {
      adapters_.config->Fire("kevda_http_dns_server_ips",
                             "kevda_http_dns_server_ips");
    }).join();
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return manager()->GetIPsString() == configured; }));
  }
  done.store(true);
  owner.join();
  base::json::JsonValue saved;
  const std::string text = Saved();
  ASSERT_EQ(saved.ParseFromJson(text.data(), text.size()), 0) << text;
  EXPECT_EQ(saved["IPs"].AsString(), "2001:db8::53");
}

}  // namespace
}  // namespace kevda::net
