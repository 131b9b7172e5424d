#include "kevda/services/fail_over/fail_over_service_impl.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_resolver.h"
#include "base/net/http_connection_pool.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/fail_over/fail_over_ip_manager.h"
#include "kevda/services/fail_over/fail_over_service_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

using net::fail_over::FailOverIpManager;

constexpr char kServerListKey[] = "infra.network.failover_request_address_list";
constexpr char kSwitchKey[] = "infra.network.failover_switch";
constexpr char kPath[] = "/api/devops/getfailoverinfo";

// The API peer with a certificate of the test's choice.
class CertifiedApiPeer : public base::net::test::TestPeer {
 public:
  CertifiedApiPeer(const std::string& dir,
                   const std::string& cert,
                   const std::string& key)
      : TestPeer("tests/peers/api/api_peer.py",
                 {"--dir", dir, "--cert", cert, "--key", key}) {}
};

class RecordingDelegate : public IFailOverDelegate {
 public:
  void OnBackupHostsChanged(const BackupHostMap& hosts) override {
    backup_calls.push_back(hosts);
  }
  void OnFailOverChanged(bool in_fail_over) override {
    fail_over_calls.push_back(in_fail_over);
  }
  std::vector<BackupHostMap> backup_calls;
  std::vector<bool> fail_over_calls;
};

int g_restarts = 0;
int32_t g_restart_reason = 0;
void CountRestart(int32_t reason) {
  ++g_restarts;
  g_restart_reason = reason;
}

// The runtime, the API peer as the fail-over server (reached by address,
// its certificate naming 127.0.0.1) and the service with a recording
// delegate.
// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call and read it there.
class FailOverServiceTest : public test::ApiClientTest {
 protected:
  FailOverServiceTest() : ApiClientTest() {}

  void SetUp() override {
    ApiClientTest::SetUp();
    g_restarts = 0;
    MutableRuntimeHooks().restart_long_connection = &CountRestart;
    SetServers({"127.0.0.1:" + std::to_string(peer_.port())});
  }
  void TearDown() override {
    if (service_)
      OnMain([&] { service_->RemoveFailOverDelegate(&delegate_); });
    FailOverIpManager::GetInstance()->ClearFailOverIp();
    FailOverIpManager::GetInstance()->SetBackupHosts({});
    MutableRuntimeHooks().restart_long_connection = nullptr;
    ApiClientTest::TearDown();
  }

  void SetServers(const std::vector<std::string>& servers) {
    std::string json = "[";
    for (const std::string& server : servers)
      json += (json.size() > 1 ? ",\"" : "\"") + server + "\"";
    adapters_.config->Set(kServerListKey, json + "]");
  }
  // The service, made (and watching) on first use, on the main looper.
  FailOverServiceImpl* Service() {
    if (!service_) {
      OnMain([&] {
        service_ = dynamic_cast<FailOverServiceImpl*>(QueryFailOverService());
        EXPECT_NE(service_, nullptr);
        if (service_)
          service_->AddFailOverDelegate(&delegate_);
      });
    }
    return service_;
  }
  // The server's next reply carries `data` in a success envelope.
  void Reply(const std::string& data, int delay_ms = 0) {
    peer_.Script(std::string("{\"") + kPath +
                 "\": {\"delay_ms\": " + std::to_string(delay_ms) +
                 ", \"body\": {\"code\": 0, " + "\"data\": " + data + "}}}");
  }
  // Runs one poll: the first starts the watch, later ones fire the timer.
  void Poll() {
    const int before =
        FromMain([&] { return FailOverServiceTestPeer::replies(*Service()); });
    OnMain([&] {
      if (!watching_) {
        watching_ = true;
        service_->StartWatchFailOver();
      } else {
        FailOverServiceTestPeer::FireTimer(*service_);
      }
    });
    ASSERT_TRUE(RunUntil(
        [&] { return FailOverServiceTestPeer::replies(*service_) > before; }));
  }
  static std::string FailOverIp(const std::string& host) {
    auto items = FailOverIpManager::GetInstance()->GetFailOverIp(host);
    return items.empty() ? "" : items.front().address;
  }
  size_t PeerRequests() {
    size_t count = 0;
    for (const auto& request : peer_.Requests())
      count += request["path"].AsString() == kPath;
    return count;
  }

  FailOverServiceImpl* service_ = nullptr;
  RecordingDelegate delegate_;
  bool watching_ = false;
};

TEST_F(FailOverServiceTest, EntersRefreshesAndRecovers) {
  // A ranking learned before: dropped on entering.
  net::IPSortManager::Instance()->GetSorter("r.test")->AddAddress(
      {{"192.0.2.50", net::kIPSourceLocal, "r.test"}});
  const struct {
    const char* name;
    const char* data;
    bool in_fail_over;
    const char* ip_of_h;    // h.test's fail-over address
    const char* ip_of_sub;  // a.x.test's
    std::vector<bool> told;
    int restarts;
    size_t events;
  } steps[] = {
      {"enter",
       R"({"next_access_conf": {"failover": true, "ip_list_version": "V1"},
           "rz_ip_list": {"h.test": ["192.0.2.1"]}})",
       true,
       "192.0.2.1",
       "",
       {true},
       1,
       1},
      {"same version",
       R"({"next_access_conf": {"failover": true, "ip_list_version": "V1"},
           "rz_ip_list": {"h.test": ["192.0.2.2"]}})",
       true,
       "192.0.2.1",
       "",
       {true},
       1,
       2},
      {"new version, empty list",
       R"({"next_access_conf": {"failover": true, "ip_list_version": "V2"},
           "rz_ip_list": {}})",
       true,
       "192.0.2.1",
       "",
       {true},
       1,
       3},
      {"new version",
       R"({"next_access_conf": {"failover": true, "ip_list_version": "V3"},
           "rz_ip_list": {"*.x.test": ["192.0.2.9"], "h.test": 5}})",
       true,
       "",
       "192.0.2.9",
       {true},
       2,
       4},
      {"\"failover\" as a string recovers",
       R"({"next_access_conf": {"failover": "true", "ip_list_version": "V3"},
           "rz_ip_list": {"h.test": ["192.0.2.1"]}})",
       false,
       "",
       "",
       {true, false},
       3,
       4},
      {"reply without data", "null", false, "", "", {true, false}, 3, 4},
  };
  int restarts = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Reply(step.data);
    Poll();
    if (step.restarts > restarts) {
      // The pool let go of its connections, the fail-over request's own too.
      EXPECT_TRUE(RunUntil([] {
        return base::net::HttpConnectionPool::GetInstance()
                   ->GetIdleConnectionCount() == 0;
      }));
      restarts = step.restarts;
    }
    EXPECT_EQ(FromMain([&] { return Service()->IsInFailOver(); }),
              step.in_fail_over);
    EXPECT_EQ(FailOverIp("h.test"), step.ip_of_h);
    EXPECT_EQ(FailOverIp("a.x.test"), step.ip_of_sub);
    EXPECT_EQ(delegate_.fail_over_calls, step.told);
    EXPECT_EQ(g_restarts, step.restarts);
    EXPECT_EQ(EventsOf("kevda_event_fail_over").size(), step.events);
    EXPECT_EQ(FromMain([&] {
                return FailOverServiceTestPeer::armed_delay_ms(*service_);
              }),
              600000u);
  }
  EXPECT_EQ(g_restart_reason, 2);
  const auto events = EventsOf("kevda_event_fail_over");
  EXPECT_EQ(events[0].params.at("MV501"), "1");
  EXPECT_EQ(events[0].params.at("MV502"), "0");
  EXPECT_TRUE(
      net::IPSortManager::Instance()->GetSorter("r.test")->GetBest().empty());
}

TEST_F(FailOverServiceTest, BackupHostsFollowTheirVersion) {
  const struct {
    const char* name;
    const char* data;
    BackupHostMap hosts;
    size_t told;
    const char* a_test_goes_to;
    std::vector<std::string> anycast_of_c;
  } steps[] = {
      {"first use with the empty version applies nothing",
       R"({"next_access_conf": {"use_backup_host": true},
           "dns_backup_host": {"a.test": "b.test"}})",
       {},
       0,
       "a.test",
       {}},
      {"a version",
       R"({"next_access_conf": {"use_backup_host": true,
                                "backup_host_version": "B1"},
           "dns_backup_host": {"a.test": "b.test", "d.test": 7},
           "dns_backup_anycast": {"c.test": {"ips": ["192.0.2.7", 3]},
                                  "e.test": "x"}})",
       {{"a.test", "b.test"}},
       1,
       "b.test",
       {"192.0.2.7"}},
      {"the same version",
       R"({"next_access_conf": {"use_backup_host": true,
                                "backup_host_version": "B1"},
           "dns_backup_host": {"a.test": "c.test"}})",
       {{"a.test", "b.test"}},
       1,
       "b.test",
       {"192.0.2.7"}},
      {"given up; the anycast lists stay",
       R"({"next_access_conf": {"use_backup_host": false}})",
       {},
       2,
       "a.test",
       {"192.0.2.7"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Reply(step.data);
    Poll();
    EXPECT_EQ(FromMain([&] { return Service()->GetBackupHosts(); }),
              step.hosts);
    EXPECT_EQ(delegate_.backup_calls.size(), step.told);
    EXPECT_EQ(FailOverIpManager::GetInstance()->InterceptHost("a.test"),
              step.a_test_goes_to);
    EXPECT_EQ(base::net::StaticDnsResolver::GetStaticAddressList("c.test"),
              step.anycast_of_c);
  }
  EXPECT_EQ(delegate_.backup_calls.back(), BackupHostMap());
  EXPECT_EQ(EventsOf("kevda_event_fail_over").back().params.at("MV502"), "1");
  EXPECT_EQ(g_restarts, 0);
  base::net::StaticDnsResolver::SetStaticAddressList("c.test", {});
}

// The interval the server asks for, never waited out: the armed delay is
// read back.
TEST_F(FailOverServiceTest, NextRequestIntervalIsBoundedIn64Bits) {
  const struct {
    const char* interval;
    uint64_t delay_ms;
  } cases[] = {
      {"0", 600000},
      {"30", 60000},
      {"120", 120000},
      {"-5", 600000},
      {"-4294968", 600000},
      {"4294967", 4294967000},
      {"4294968", 4294967295},
      {"9223372036854775807", 4294967295},
      {"18446744073709551615", 4294967295},
      {"\"120\"", 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    Reply(std::string(R"({"next_access_conf": {"next_req_interval": )") +
          c.interval + "}}");
    Poll();
    EXPECT_EQ(FromMain([&] {
                return FailOverServiceTestPeer::armed_delay_ms(*service_);
              }),
              c.delay_ms);
    EXPECT_TRUE(FromMain(
        [&] { return FailOverServiceTestPeer::timer_armed(*service_); }));
  }
}

TEST_F(FailOverServiceTest, FailedRequestsMoveToTheNextAddress) {
  SetServers(
      {"127.0.0.1:" + std::to_string(base::net::test::ClosedLoopbackPort()),
       "127.0.0.1:" + std::to_string(peer_.port())});
  peer_.Script(std::string("{\"") + kPath + "\": {\"status\": 500}}");
  const size_t expected_at_peer[] = {0, 1, 1, 2};
  for (size_t expected : expected_at_peer) {
    Poll();
    EXPECT_EQ(PeerRequests(), expected);
    // A failure retries after the interval in force.
    EXPECT_EQ(FromMain([&] {
                return FailOverServiceTestPeer::armed_delay_ms(*service_);
              }),
              600000u);
  }
  EXPECT_FALSE(FromMain([&] { return service_->IsInFailOver(); }));
}

// Fail-over servers are named by address, so the address is what their
// certificate must hold: a server whose certificate, from a trusted CA,
// names only a host fails the handshake and its reply is never read. The
// next address, a server whose certificate holds 127.0.0.1, is taken.
TEST_F(FailOverServiceTest, ServerCertificateWithoutTheAddressFails) {
  util::file::TempDirForTest dir;
  ASSERT_TRUE(
      base::net::test::MakeTestCertificates(dir.path(), "noip", "a.test"));
  ASSERT_TRUE(base::net::AddTrustedCaFile(dir.path() + "/noip_ca.pem"));
  CertifiedApiPeer no_ip(dir.path(), dir.path() + "/noip_cert.pem",
                         dir.path() + "/noip_key.pem");
  ASSERT_GT(no_ip.port(), 0);
  const std::string enter =
      R"({"next_access_conf": {"failover": true, "ip_list_version": "V1"},
          "rz_ip_list": {"h.test": ["192.0.2.1"]}})";
  Reply(enter);
  std::ofstream(dir.path() + "/replies.json")
      << "{\"" << kPath << "\": {\"body\": {\"code\": 0, \"data\": " << enter
      << "}}}";
  SetServers({"127.0.0.1:" + std::to_string(no_ip.port()),
              "127.0.0.1:" + std::to_string(peer_.port())});

  Poll();
  EXPECT_FALSE(FromMain([&] { return service_->IsInFailOver(); }));
  EXPECT_EQ(FailOverIp("h.test"), "");
  EXPECT_TRUE(delegate_.fail_over_calls.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/requests.jsonl"));
  EXPECT_EQ(PeerRequests(), 0u);

  Poll();
  EXPECT_TRUE(FromMain([&] { return service_->IsInFailOver(); }));
  EXPECT_EQ(FailOverIp("h.test"), "192.0.2.1");
  EXPECT_EQ(delegate_.fail_over_calls, (std::vector<bool>{true}));
  EXPECT_EQ(PeerRequests(), 1u);
}

TEST_F(FailOverServiceTest, NeedAuthOnlyWhenSignedIn) {
  Reply("{}");
  Poll();
  SignIn("user-9", "token-9");
  // The account change keeps the due time; the request is made when due.
  EXPECT_TRUE(FromMain(
      [&] { return FailOverServiceTestPeer::timer_armed(*service_); }));
  Poll();
  std::vector<base::json::JsonValue> requests;
  for (auto& request : peer_.Requests()) {
    if (request["path"].AsString() == kPath)
      requests.push_back(std::move(request));
  }
  ASSERT_EQ(requests.size(), 2u);
  auto token_of = [](const base::json::JsonValue& request) {
    const auto& headers = request["headers"];
    for (size_t i = 0; i < headers.Size(); ++i) {
      if (headers[i][0].AsString() == "X-Token")
        return headers[i][1].AsString();
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(token_of(requests[0]), "<absent>");
  EXPECT_EQ(token_of(requests[1]), "token-9");
}

TEST_F(FailOverServiceTest, SwitchedOffMidRequestEverythingReturnsToNormal) {
  Reply(R"({"next_access_conf": {"failover": true, "use_backup_host": true,
             "ip_list_version": "V1", "backup_host_version": "B1"},
            "rz_ip_list": {"h.test": ["192.0.2.1"]},
            "dns_backup_host": {"a.test": "b.test"}})");
  Poll();
  ASSERT_TRUE(FromMain([&] { return service_->IsInFailOver(); }));
  // The next reply is slow; the switch goes off while it is on its way.
  Reply("{}", 1500);
  const size_t before = PeerRequests();
  OnMain([&] { FailOverServiceTestPeer::FireTimer(*service_); });
  ASSERT_TRUE(RunUntil([&] { return PeerRequests() > before; }));
  adapters_.config->Set(kSwitchKey, false);
  adapters_.config->Fire(kSwitchKey, kSwitchKey);
  RunMain();
  EXPECT_FALSE(FromMain([&] { return service_->IsInFailOver(); }));
  EXPECT_TRUE(FromMain([&] { return service_->GetBackupHosts(); }).empty());
  EXPECT_EQ(FailOverIp("h.test"), "");
  EXPECT_EQ(FailOverIpManager::GetInstance()->InterceptHost("a.test"),
            "a.test");
  EXPECT_EQ(delegate_.fail_over_calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(FromMain(
      [&] { return FailOverServiceTestPeer::timer_armed(*service_); }));
  // The cancelled reply is never handled, and no request follows.
  const int replies =
      FromMain([&] { return FailOverServiceTestPeer::replies(*service_); });
  OnMain([&] { FailOverServiceTestPeer::FireTimer(*service_); });
  RunMain();
  EXPECT_EQ(PeerRequests(), before + 1);
  EXPECT_EQ(
      FromMain([&] { return FailOverServiceTestPeer::replies(*service_); }),
      replies);
}

TEST_F(FailOverServiceTest, DelegatesAreKeptOnceInOrder) {
  RecordingDelegate second;
  OnMain([&] {
    Service()->AddFailOverDelegate(&delegate_);  // again: kept once
    service_->AddFailOverDelegate(nullptr);
    service_->AddFailOverDelegate(&second);
    service_->RemoveFailOverDelegate(&second);
    service_->RemoveFailOverDelegate(&second);  // not found: logged
  });
  Reply(R"({"next_access_conf": {"failover": true}})");
  Poll();
  EXPECT_EQ(delegate_.fail_over_calls, (std::vector<bool>{true}));
  EXPECT_TRUE(second.fail_over_calls.empty());
}

}  // namespace
}  // namespace kevda
