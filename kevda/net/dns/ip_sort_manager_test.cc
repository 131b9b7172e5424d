#include "kevda/net/dns/ip_sort_manager.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"

namespace kevda::net {
namespace ip_sort_manager_test {
namespace {

using base::threading::test::RunOnMainLooper;
using Hosts = std::set<std::string>;

// Records the hosts it is asked for and answers each with "not found".
class RecordingResolver : public base::net::DnsResolver {
 public:
  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override {
    {
      std::lock_guard lock(mutex_);
      hosts_.push_back(request->host());
    }
    base::net::DnsResult result;
    result.error_code = base::net::kDnsErrorNotFound;
    NotifyResponse(looper, request, result);
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> hosts_;
};

class FakeNetworkInfo : public util::networkinfo::INetworkInfo {
 public:
  explicit FakeNetworkInfo(bool connected) : connected_(connected) {}
  util::networkinfo::NetworkType GetNetworkType() const override {
    return connected_ ? util::networkinfo::kNetworkTypeEthernet
                      : util::networkinfo::kNetworkTypeNone;
  }
  bool IsConnected() const override { return connected_; }
  bool IsAvailable() const override { return connected_; }
  bool HasDetail() const override { return false; }
  int32_t GetInterfaceIndex() const override { return 0; }
  int32_t GetIPStack() const override { return connected_ ? 1 : 0; }

 private:
  bool connected_;
};

// A started runtime whose web host is web.p.test and API host api.p.test,
// with a resolver that records lookups as the global one. The preload set
// lives on the main looper, which runs on a thread of its own as in
// production; the rankings and the network's changes come from any thread,
// the test's here.
class IPSortManagerTest : public ::testing::Test {
 protected:
  IPSortManagerTest() : log_(/*start=*/false) {
    utils::NetSettings settings;
    settings.production = {"api.p.test", "web.p.test", "lc.p.test", "q.p.test",
                           ""};
    utils::SetNetSettingsForTest(settings);
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
    RunMain();
    base::net::DnsResolver::SetGlobal(resolver_);
  }
  ~IPSortManagerTest() override {
    base::net::DnsResolver::SetGlobal(nullptr);
    Runtime::ShutdownRuntime();
    RunMain();
    utils::SetNetSettingsForTest(saved_net_settings_);
  }

  void RunMain() {
    base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }
  IPSortManager* manager() { return IPSortManager::Instance(); }
  // The rankings of the hosts only these cases rank. The manager is the
  // process's: a lookup another part started (of the API host, say) may
  // still end and rank its host at any moment.
  Hosts OwnSorters() {
    static const Hosts kOwn = {"a.test", "b.test"};
    Hosts own;
    for (const std::string& host :
         IPSortManagerTestPeer::SorterHosts(manager())) {
      if (kOwn.count(host))
        own.insert(host);
    }
    return own;
  }
  std::shared_ptr<base::zkv::ZKV> store() { return utils::GetSharedZkv(); }
  std::string Saved() { return store()->GetString("network_preload_hosts"); }

  // The preload set, loaded again from the store as at the first start, and
  // as it stands; both on its looper.
  void ReloadPreloadHosts() {
    ASSERT_TRUE(RunOnMainLooper(
        [&] { IPSortManagerTestPeer::ReloadPreloadHosts(manager()); }));
  }
  Hosts PreloadHosts() {
    Hosts hosts;
    EXPECT_TRUE(RunOnMainLooper(
        [&] { hosts = IPSortManagerTestPeer::PreloadHosts(manager()); }));
    return hosts;
  }

  // The hosts the next preload looks up, in order.
  std::vector<std::string> PreloadOnce() {
    const size_t before = resolver_->hosts().size();
    FakeNetworkInfo connected(true);
    manager()->OnConnectivityChanged(&connected);
    RunMain();
    // The lookups start on the IO looper and record their host at once.
    EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::IOLooper()));
    auto all = resolver_->hosts();
    return std::vector<std::string>(all.begin() + before, all.end());
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
  std::shared_ptr<RecordingResolver> resolver_ =
      std::make_shared<RecordingResolver>();
};

TEST_F(IPSortManagerTest, PreloadSetFromTheSavedListOrTheWebHost) {
  const struct {
    const char* saved;
    Hosts expected;
    bool cleared;
    const char* log;
  } cases[] = {
      {"", {"web.p.test"}, true, "no local cache"},
      {R"({"version": 0, "preload_hosts": "h1.test,h2.test"})",
       {"h1.test", "h2.test"},
       false,
       "use local cache"},
      {R"({"version": 0, "preload_hosts": "h1.test,,192.0.2.7"})",
       {"h1.test", "192.0.2.7"},
       false,
       "preload host can not be ip, host: "},
      {R"({"version": 1, "preload_hosts": "h1.test"})",
       {"web.p.test"},
       true,
       "cache version do not match, current:0,local:1"},
      {R"({"version": 0, "preload_hosts": ""})",
       {"web.p.test"},
       true,
       "local ips is empty"},
      {R"({"version": 0, "preload_hosts": ","})",
       {"web.p.test"},
       true,
       "local ips is empty"},
      {"{broken", {"web.p.test"}, true, "parse json error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    ASSERT_TRUE(store()->SetString("network_preload_hosts", c.saved));
    const size_t logged = log_.Count(c.log);
    ReloadPreloadHosts();
    EXPECT_EQ(PreloadHosts(), c.expected);
    EXPECT_EQ(Saved().empty(), c.cleared);
    EXPECT_GT(log_.Count(c.log), logged);
  }
}

// With nothing saved the start writes nothing: the write would hold up the
// main looper, and the start-up waiting on it, for no change.
TEST_F(IPSortManagerTest, NothingSavedIsNothingToClear) {
  auto keys = [this] {
    std::vector<std::string> all = store()->AllKeys();
    return std::count(all.begin(), all.end(), "network_preload_hosts");
  };
  store()->Remove("network_preload_hosts");
  ReloadPreloadHosts();
  EXPECT_EQ(PreloadHosts(), Hosts{"web.p.test"});
  EXPECT_EQ(keys(), 0);
  // An unusable list is still cleared.
  ASSERT_TRUE(store()->SetString("network_preload_hosts", "{broken"));
  ReloadPreloadHosts();
  EXPECT_EQ(keys(), 1);
  EXPECT_EQ(Saved(), "");
}

TEST_F(IPSortManagerTest, ConfiguredListIsSavedForTheNextStart) {
  store()->SetString("network_preload_hosts", "");
  ReloadPreloadHosts();
  adapters_.config->Set("kevda_dns_preload_hosts", "c1.test,c2.test");
  adapters_.config->Fire("kevda_dns_preload_hosts", "kevda_dns_preload_hosts");
  RunMain();
  // This start keeps its list; the next one reads the saved one.
  EXPECT_EQ(PreloadHosts(), Hosts{"web.p.test"});
  base::json::JsonValue saved;
  const std::string text = Saved();
  ASSERT_EQ(saved.ParseFromJson(text.data(), text.size()), 0) << text;
  EXPECT_EQ(saved["version"].AsInteger(), 0);
  EXPECT_EQ(saved["preload_hosts"].AsString(), "c1.test,c2.test");
  ReloadPreloadHosts();
  EXPECT_EQ(PreloadHosts(), (Hosts{"c1.test", "c2.test"}));
  EXPECT_EQ(PreloadOnce(),
            (std::vector<std::string>{"api.p.test", "c1.test", "c2.test"}));

  // An empty value saves nothing.
  adapters_.config->Set("kevda_dns_preload_hosts", "");
  adapters_.config->Fire("kevda_dns_preload_hosts", "kevda_dns_preload_hosts");
  RunMain();
  EXPECT_EQ(Saved(), text);
}

TEST_F(IPSortManagerTest, ConnectivityChangesDropRankingsAndPreloadOnlyOnline) {
  store()->SetString(
      "network_preload_hosts",
      R"({"version": 0, "preload_hosts": "z.test,api.p.test,192.0.2.7"})");
  ReloadPreloadHosts();
  manager()->GetSorter("a.test")->AddAddress({});
  manager()->GetSorter("b.test");
  EXPECT_EQ(OwnSorters(), (Hosts{"a.test", "b.test"}));

  FakeNetworkInfo offline(false);
  const size_t asked = resolver_->hosts().size();
  manager()->OnConnectivityChanged(&offline);
  RunMain();
  EXPECT_EQ(OwnSorters(), Hosts{});
  EXPECT_EQ(resolver_->hosts().size(), asked);
  EXPECT_GE(log_.Count("network not connected, skip preload"), 1u);

  manager()->GetSorter("a.test");
  // Each host once, in order, the IP literal skipped.
  EXPECT_EQ(PreloadOnce(), (std::vector<std::string>{"api.p.test", "z.test"}));
  EXPECT_EQ(OwnSorters(), Hosts{});
  EXPECT_GE(log_.Count("preload host can not be ip, host: 192.0.2.7"), 1u);
}

TEST_F(IPSortManagerTest, OneSorterPerHostAcrossThreadsUntilCleaned) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<IPSorter>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] {
      got[i] = IPSortManager::Instance()->GetSorter("same.test");
      if (i % 2)
        utils::dns::CleanAllDns();
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (const auto& sorter : got) {
    ASSERT_NE(sorter, nullptr);
    EXPECT_EQ(sorter->host(), "same.test");
  }
  auto first = manager()->GetSorter("one.test");
  EXPECT_EQ(manager()->GetSorter("one.test"), first);
  utils::dns::CleanAllDns();
  EXPECT_NE(manager()->GetSorter("one.test"), first);
}

}  // namespace
}  // namespace ip_sort_manager_test
}  // namespace kevda::net
