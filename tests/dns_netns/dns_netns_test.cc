// The racing resolver over the real system resolver and the real HTTP DNS
// resolver. Runs only inside run_in_dns_netns.sh, whose namespace gives the
// test port 53 (dnsmasq), port 80 (the HTTP DNS stand-in) and its own
// /etc/resolv.conf; see that script for the names dnsmasq knows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_request.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/dns_result.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/net/dns/system_dns_resolver.h"
#include "base/net/http_client.h"
#include "base/net/net_types.h"
#include "base/net/resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/net/dns/http_dns_resolver.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "kevda/net/dns/ip_item.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/ip_sorter.h"
#include "kevda/net/dns/multiple_dns_resolver.h"
#include "kevda/util/domain/static_domains.h"
#include "tests/peers/httpdns/httpdns_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace {

using Addresses = std::vector<std::string>;

// The test build's key, given to the resolver and the stand-in alike.
constexpr char kKeyVariable[] = "TAVELIN_HTTP_DNS_TEST_KEY";
// dnsmasq's answer for "*.sys.dns.test".
constexpr char kSystemAddress[] = "10.20.0.1";
// dnsmasq forwards "*.slow.dns.test" here.
constexpr int kSilentPort = 5300;

// The name server that never answers: it only counts the queries it gets.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSilentPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address),
                              sizeof(address)) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0)
      close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool bound() const { return bound_; }
  // Queries received so far.
  int Received() {
    char buffer[512];
    while (recv(fd_, buffer, sizeof(buffer), 0) >= 0)
      ++received_;
    return received_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  int received_ = 0;
};

struct Outcome {
  Addresses addresses;
  int error = 0;
};

// A started runtime, the stand-in on 127.0.0.1:80 as the only HTTP DNS
// server (a bare IP, as the settings give them) and the racing resolver over
// the system resolver and the HTTP DNS resolver.
class DnsNamespaceTest : public test::ApiClientTest {
 protected:
  DnsNamespaceTest()
      : key_(std::getenv(kKeyVariable) ? std::getenv(kKeyVariable) : ""),
        dns_peer_(log_.temp().Path(""), 80, kKeyVariable) {
    HttpDnsSettings settings;
    settings.default_servers = {"127.0.0.1"};
    settings.account_id = "77";
    settings.des_key = key_;
    SetHttpDnsSettingsForTest(settings);
  }
  ~DnsNamespaceTest() override { SetHttpDnsSettingsForTest(HttpDnsSettings()); }

  void SetUp() override {
    ASSERT_EQ(key_.size(), 8u) << kKeyVariable << " holds no 8-byte key";
    ASSERT_EQ(dns_peer_.port(), 80);
    ASSERT_TRUE(silent_.bound());
    test::ApiClientTest::SetUp();
    IPSortManager::ClearSorters();
    resolver_ = std::make_shared<MultipleDnsResolverImpl>(
        MultipleDnsResolverImpl::Resolvers{
            {kIPSourceLocal, std::make_shared<base::net::SystemDnsResolver>()},
            {kIPSourceHttp, std::make_shared<HttpDnsResolver>()}});
  }
  void TearDown() override {
    if (resolver_)
      resolver_->Uninit();
    IPSortManager::ClearSorters();
    test::ApiClientTest::TearDown();
  }

  // Starts a lookup of `host` answered on the main looper into outcomes_.
  std::shared_ptr<base::net::DnsRequest> Lookup(const std::string& host,
                                                uint64_t timeout_ms = 0) {
    auto request = base::net::CreateDnsRequest(
        host, 443, timeout_ms, base::threading::LooperThread::MainLooper(),
        "conn-1", false, false, true);
    request->SetCallback([this](base::net::DnsResult& result) {
      Outcome outcome;
      for (const auto& address : result.addresses)
        outcome.addresses.push_back(address.ip);
      outcome.error = result.error_code;
      outcomes_.push_back(outcome);
    });
    EXPECT_TRUE(resolver_->Lookup(request));
    return request;
  }
  static Addresses Ranking(const std::string& host) {
    Addresses ranked;
    for (const IPItem& item :
         IPSortManager::Instance()->GetSorter(host)->GetIpList())
      ranked.push_back(item.address);
    return ranked;
  }

  const std::string key_;
  test::HttpDnsPeer dns_peer_;
  SilentNameServer silent_;
  std::shared_ptr<MultipleDnsResolverImpl> resolver_;
  std::vector<Outcome> outcomes_;
};

struct RaceCase {
  const char* name;
  const char* host;
  const char* reply;  // the stand-in's reply to this host
  Addresses anycast;
  Addresses answer;   // what the caller gets
  bool failed;        // ... with an error code
  Addresses ranking;  // the host's ranking once every side has answered
  const char* gate = nullptr;  // the reply waits until the caller is answered
};

TEST_F(DnsNamespaceTest, RaceOrdersWithRealResolvers) {
  const std::vector<RaceCase> cases = {
      {"system first, HTTP late",
       "first.sys.dns.test",
       R"({"hold": "late", "answer": "10.30.0.1,60"})",
       {},
       {kSystemAddress},
       false,
       {"10.30.0.1", kSystemAddress},
       "late"},
      {"slow system side, HTTP first",
       "first.slow.dns.test",
       R"({"answer": "10.30.0.2,60"})",
       {},
       {"10.30.0.2"},
       false,
       {"10.30.0.2"}},
      {"system NXDOMAIN, HTTP answers",
       "missing.dns.test",
       R"({"answer": "10.30.0.3"})",
       {},
       {"10.30.0.3"},
       false,
       {"10.30.0.3"}},
      {"HTTP status 503, system answers",
       "status.sys.dns.test",
       R"({"status": 503, "body": "busy"})",
       {},
       {kSystemAddress},
       false,
       {kSystemAddress}},
      {"garbage answer, system answers",
       "garbage.sys.dns.test",
       R"({"body": "<html>not a cipher</html>"})",
       {},
       {kSystemAddress},
       false,
       {kSystemAddress}},
      {"a 302 is not followed, system answers",
       "moved.sys.dns.test",
       R"({"status": 302, "headers": {"Location": "http://127.0.0.1/moved"}})",
       {},
       {kSystemAddress},
       false,
       {kSystemAddress}},
      {"both fail, no anycast",
       "gone.dns.test",
       R"({"status": 500})",
       {},
       {},
       true,
       {}},
      {"both fail, anycast fall-back",
       "backup.dns.test",
       R"({"body": "0123456789abcdef"})",
       {"10.9.9.1", "10.9.9.2"},
       {"10.9.9.1"},
       true,
       {}},
      {"slow system side, HTTP fails",
       "second.slow.dns.test",
       R"({"status": 503})",
       {},
       {},
       true,
       {}},
  };
  std::string hosts;
  for (const RaceCase& c : cases) {
    hosts += std::string(hosts.empty() ? "" : ", ") + "\"" + c.host +
             "\": " + c.reply;
  }
  dns_peer_.Reply(R"({"status": 404, "hosts": {)" + hosts + "}}");

  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables, as the static domains fill them.
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()
        ->SetAnycastIpList(c.host, c.anycast);
    base::net::StaticDnsResolver::SetStaticAddressList(c.host, c.anycast);
    const int silent_before = silent_.Received();
    outcomes_.clear();
    Lookup(c.host);
    ASSERT_TRUE(RunUntil([&] { return !outcomes_.empty(); }));
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].addresses, c.answer);
    EXPECT_EQ(outcomes_[0].error != 0, c.failed) << outcomes_[0].error;
    EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 0u);
    if (c.gate)
      dns_peer_.Release(c.gate);
    if (std::string(c.host).find(".slow.") != std::string::npos) {
      // The system side really asked: dnsmasq forwarded the query.
      EXPECT_TRUE(RunUntil([&] { return silent_.Received() > silent_before; }));
    }
    // Late answers are merged into the ranking too.
    EXPECT_TRUE(RunUntil([&] { return Ranking(c.host) == c.ranking; }))
        << testing::PrintToString(Ranking(c.host));
    EXPECT_EQ(outcomes_.size(), 1u);
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()
        ->SetAnycastIpList(c.host, {});
    base::net::StaticDnsResolver::SetStaticAddressList(c.host, {});
  }

  // Every query reached the stand-in with the host encrypted as the
  // service's own DES (the openssl tool) reads it.
  const Addresses queried = dns_peer_.Hosts();
  for (const RaceCase& c : cases) {
    EXPECT_EQ(std::count(queried.begin(), queried.end(), c.host), 1) << c.host;
  }
  EXPECT_EQ(queried.size(), cases.size());
}

// Answers come over plain HTTP, so their size is anyone's choice: one far
// beyond any real answer fails the HTTP side and the system side serves;
// one within bounds but with many addresses adds only the first of them.
TEST_F(DnsNamespaceTest, OversizedAnswersAreBounded) {
  std::string flood;  // about 180 KB once encrypted
  for (int i = 0; i < 8000; ++i) {
    flood += std::string(i ? ";" : "") + "10." + std::to_string(40 + i / 256) +
             "." + std::to_string(i % 256) + ".1";
  }
  std::string hundred;
  for (int i = 0; i < 100; ++i)
    hundred += std::string(i ? ";" : "") + "10.31.0." + std::to_string(i + 1);
  dns_peer_.Reply(R"({"hosts": {"big.sys.dns.test": {"answer": ")" + flood +
                  R"(,60"}, "hundred.dns.test": {"answer": ")" + hundred +
                  R"(,60"}}})");

  const size_t events = EventsOf("kevda_event_dns").size();
  Lookup("big.sys.dns.test");
  ASSERT_TRUE(RunUntil([&] { return !outcomes_.empty(); }));
  EXPECT_EQ(outcomes_[0].addresses, Addresses{kSystemAddress});
  EXPECT_EQ(outcomes_[0].error, 0);
  // The HTTP side failed like any failed query, and nothing of it was
  // merged.
  ASSERT_TRUE(
      RunUntil([&] { return EventsOf("kevda_event_dns").size() > events; }));
  const test::ReportedEvent event = EventsOf("kevda_event_dns").back();
  EXPECT_EQ(event.params.at("MV504"), "big.sys.dns.test");
  EXPECT_EQ(event.params.at("MV502"), "-103");
  EXPECT_EQ(event.params.at("MV503"),
            std::to_string(base::net::kHttpBadResponse));
  EXPECT_EQ(Ranking("big.sys.dns.test"), Addresses{kSystemAddress});

  outcomes_.clear();
  Lookup("hundred.dns.test");  // unknown to dnsmasq
  ASSERT_TRUE(RunUntil([&] { return !outcomes_.empty(); }));
  EXPECT_EQ(outcomes_[0].error, 0);
  EXPECT_EQ(outcomes_[0].addresses.size(), 32u);
  const Addresses ranked = Ranking("hundred.dns.test");
  ASSERT_EQ(ranked.size(), 32u);
  for (const std::string& address : ranked) {
    const int last = std::atoi(address.c_str() + address.rfind('.') + 1);
    EXPECT_LE(last, 32) << address << ": the answer's first ones are kept";
  }
}

// The caller's time-out ends its wait while the system side is silent and
// the HTTP DNS answer is held back. That answer, once it comes, is kept in
// the address cache and reaches nobody; a lookup without time-out (as the
// pool's) races again and waits for it however long it takes.
TEST_F(DnsNamespaceTest, TimedOutCallerAndLookupWithoutTimeOut) {
  const std::string host = "late.slow.dns.test";
  dns_peer_.Reply(R"({"hosts": {")" + host +
                  R"(": {"hold": "go", "answer": "10.30.0.9,60"}}})");
  Lookup(host, /*timeout_ms=*/300);
  ASSERT_TRUE(RunUntil([&] { return !outcomes_.empty(); }));
  EXPECT_EQ(outcomes_[0].error, base::net::kDnsErrorTimeout);
  EXPECT_TRUE(outcomes_[0].addresses.empty());
  EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 0u);

  dns_peer_.Release("go");
  base::net::DnsResult cached;
  ASSERT_TRUE(RunUntil([&] {
    return base::net::InetAddressCache::GetInstance()->Get(host, &cached);
  }));
  ASSERT_EQ(cached.addresses.size(), 1u);
  EXPECT_EQ(cached.addresses[0].ip, "10.30.0.9");
  EXPECT_EQ(outcomes_.size(), 1u);
  EXPECT_TRUE(Ranking(host).empty());

  dns_peer_.Reply(R"({"hosts": {")" + host +
                  R"(": {"delay_ms": 500, "answer": "10.30.0.9,60"}}})");
  const size_t queries = dns_peer_.Targets().size();
  Lookup(host);
  ASSERT_TRUE(RunUntil([&] { return outcomes_.size() == 2; }));
  EXPECT_EQ(outcomes_[1].error, 0);
  EXPECT_EQ(outcomes_[1].addresses, Addresses{"10.30.0.9"});
  EXPECT_EQ(dns_peer_.Targets().size(), queries + 1);
  EXPECT_EQ(Ranking(host), Addresses{"10.30.0.9"});
}

// HTTP DNS answers are not signed: what guards a connection is its
// certificate, checked against the host name. An answer that sends a host
// to a server holding another name's certificate ends in a failed
// handshake, and nothing of that server reaches the caller; the same path
// to the name the certificate holds succeeds.
TEST_F(DnsNamespaceTest, ForgedAnswerFailsTheHandshake) {
  util::file::TempDirForTest dir;
  ASSERT_TRUE(base::net::test::MakeTestCertificates(dir.path(), "server",
                                                    "server.dns.test"));
  ASSERT_TRUE(base::net::AddTrustedCaFile(dir.path() + "/server_ca.pem"));
  base::net::test::TestPeer server({"--cert", dir.path() + "/server_cert.pem",
                                    "--key", dir.path() + "/server_key.pem"});
  ASSERT_GT(server.port(), 0);
  // Neither name is known to dnsmasq: the HTTP DNS answer alone decides.
  dns_peer_.Reply(
      R"({"hosts": {"server.dns.test": {"answer": "127.0.0.1,60"},
                    "bank.dns.test": {"answer": "127.0.0.1,60"}}})");
  const struct {
    const char* host;
    bool genuine;
  } cases[] = {{"server.dns.test", true}, {"bank.dns.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    base::net::test::RecordingDelegate delegate;
    auto client = base::net::CreateHttpClient(
        base::threading::LooperThread::MainLooper(), &delegate, resolver_);
    ASSERT_TRUE(client->Execute(
        base::net::CreateHttpRequest(server.Url("/hello", c.host, true),
                                     base::net::HttpMethod::kGet, true)));
    ASSERT_TRUE(RunUntil([&] { return delegate.completions() == 1; }));
    const auto outcome = delegate.TakeResult();
    if (c.genuine) {
      EXPECT_EQ(outcome.status, 200);
      EXPECT_EQ(outcome.body, "hello");
    } else {
      EXPECT_LT(outcome.status, 0);
      EXPECT_EQ(outcome.connect_error, base::net::kConnectionSslVerifyFailed);
      EXPECT_EQ(outcome.header_calls, 0);
      EXPECT_TRUE(outcome.body.empty());
    }
  }
  EXPECT_EQ(dns_peer_.Hosts(), (Addresses{"server.dns.test", "bank.dns.test"}));
}

}  // namespace
}  // namespace kevda::net
