#include "kevda/net/dns/http_dns_resolver.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_request.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "tests/peers/httpdns/httpdns_peer_for_test.h"
#include "util/crypto/cipher.h"
#include "util/url/url_util.h"

namespace kevda::net {
namespace http_dns_resolver_test {
namespace {

// A key of these tests only; a build brings its own.
constexpr char kKey[] = "k3y-4tst";

std::string Encrypt(const std::string& text) {
  std::string cipher;
  EXPECT_TRUE(util::crypto::DesPkscs5Encrypt(text, kKey, &cipher));
  return cipher;
}

std::string Decrypt(const std::string& cipher) {
  std::string plain;
  EXPECT_TRUE(util::crypto::DesPkscs5Decrypt(cipher, kKey, &plain));
  return plain;
}

struct Answer {
  int error = 0;
  std::vector<std::string> addresses;
};

// A started runtime recording quality events, the HTTP DNS stand-in and a
// resolver of the test's own that queries it. The main looper runs on a
// thread of its own as in production: the resolver is asked from the test's
// thread, as the connections ask it from theirs, and answers there.
class HttpDnsResolverTest : public test::ApiClientTest {
 protected:
  HttpDnsResolverTest() : ApiClientTest(), dns_peer_(log_.temp().Path("")) {
    HttpDnsSettings settings;
    settings.account_id = "77";
    settings.des_key = kKey;
    SetHttpDnsSettingsForTest(settings);
  }
  ~HttpDnsResolverTest() override {
    SetHttpDnsSettingsForTest(HttpDnsSettings());
  }

  // Starts a lookup of `host` answered on the main looper.
  std::shared_ptr<base::net::DnsRequest> Lookup(const std::string& host,
                                                uint64_t timeout_ms,
                                                bool allow_report = true) {
    auto request = base::net::CreateDnsRequest(
        host, 443, timeout_ms, base::threading::LooperThread::MainLooper(),
        "conn-1", false, false, allow_report);
    request->SetCallback([this](base::net::DnsResult& result) {
      Answer answer;
      answer.error = result.error_code;
      for (const auto& address : result.addresses)
        answer.addresses.push_back(address.ip);
      answers_.push_back(answer);
    });
    EXPECT_TRUE(resolver_->Lookup(request));
    return request;
  }
  // The answers so far, read on the main looper where they are kept.
  std::vector<Answer> Answers() {
    return FromMain([&] { return answers_; });
  }
  void ClearAnswers() {
    OnMain([&] { answers_.clear(); });
  }
  std::vector<test::ReportedEvent> DnsEvents() {
    return EventsOf("kevda_event_dns");
  }

  test::HttpDnsPeer dns_peer_;
  std::shared_ptr<HttpDnsResolver> resolver_ =
      std::make_shared<HttpDnsResolver>(dns_peer_.server());
  // Written and read on the main looper (RunUntil asks there).
  std::vector<Answer> answers_;
};

TEST_F(HttpDnsResolverTest, TimeOutBoundary) {
  ASSERT_NE(dns_peer_.port(), 0);
  const struct {
    const char* host;
    uint64_t timeout_ms;
    int delay_ms;
    bool delivered;
  } cases[] = {
      // 0 is no limit: the connection that asked arms its own.
      {"zero.test", 0, 300, true},
      {"ample.test", 20000, 0, true},
      {"late.test", 200, 1200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ClearAnswers();
    const size_t events = DnsEvents().size();
    dns_peer_.Reply(R"({"delay_ms": )" + std::to_string(c.delay_ms) +
                    R"(, "body": ")" + Encrypt("192.0.2.1,60") + R"("})");
    Lookup(c.host, c.timeout_ms);
    ASSERT_TRUE(RunUntil([&] { return DnsEvents().size() > events; }));
    const std::vector<Answer> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    const test::ReportedEvent event = DnsEvents().back();
    EXPECT_EQ(event.params.at("MV504"), c.host);
    EXPECT_EQ(event.params.at("MV505"), "http_dns");
    EXPECT_EQ(event.params.at("MV506"), dns_peer_.server());
    base::net::DnsResult cached;
    const bool was_cached =
        base::net::InetAddressCache::GetInstance()->Get(c.host, &cached);
    if (c.delivered) {
      EXPECT_EQ(answers[0].error, 0);
      EXPECT_EQ(answers[0].addresses, std::vector<std::string>{"192.0.2.1"});
      EXPECT_EQ(event.params.at("MV502"), "0");
      EXPECT_FALSE(was_cached);
    } else {
      // The base time-out answered the request; the late answer is cached.
      EXPECT_NE(answers[0].error, 0);
      EXPECT_TRUE(answers[0].addresses.empty());
      EXPECT_EQ(event.params.at("MV502"), "-103");
      EXPECT_EQ(event.params.at("MV503"), "0");
      ASSERT_TRUE(was_cached);
      ASSERT_EQ(cached.addresses.size(), 1u);
      EXPECT_EQ(cached.addresses[0].ip, "192.0.2.1");
    }
  }
}

TEST_F(HttpDnsResolverTest, ClientAddressRememberedForLaterQueries) {
  ASSERT_NE(dns_peer_.port(), 0);
  dns_peer_.Reply(R"({"body": ")" + Encrypt("192.0.2.1|198.51.100.9") +
                  R"("})");
  Lookup("a.test", 0);
  ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1; }));
  EXPECT_EQ(resolver_->client_ip(), "198.51.100.9");
  // An answer without one leaves it in place.
  dns_peer_.Reply(R"({"body": ")" + Encrypt("192.0.2.2") + R"("})");
  Lookup("b.test", 0);
  ASSERT_TRUE(RunUntil([&] { return answers_.size() == 2; }));
  EXPECT_EQ(resolver_->client_ip(), "198.51.100.9");
  const auto targets = dns_peer_.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(util::url::GetQueryParam("http://x" + targets[0], "ip"), "");
  EXPECT_EQ(Decrypt(util::url::GetQueryParam("http://x" + targets[1], "ip")),
            "198.51.100.9");
}

TEST_F(HttpDnsResolverTest, FailuresDeliveredReportsOnlyWhenAllowed) {
  ASSERT_NE(dns_peer_.port(), 0);
  dns_peer_.Reply(R"({"status": 503, "body": "x"})");
  Lookup("quiet.test", 0, /*allow_report=*/false);
  ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1; }));
  EXPECT_EQ(Answers()[0].error, -119);
  RunMain();
  EXPECT_TRUE(DnsEvents().empty());

  // Without a key nothing is sent and the failure comes at once.
  SetHttpDnsSettingsForTest(HttpDnsSettings());
  Lookup("keyless.test", 0);
  ASSERT_TRUE(RunUntil([&] { return answers_.size() == 2; }));
  EXPECT_EQ(Answers()[1].error, -100);
  ASSERT_TRUE(RunUntil([&] { return DnsEvents().size() == 1; }));
  EXPECT_EQ(DnsEvents()[0].params.at("MV503"), "-1002");
  EXPECT_EQ(dns_peer_.Targets().size(), 1u);
}

TEST_F(HttpDnsResolverTest, CancelledLookupGetsNothingButTheQueryEnds) {
  ASSERT_NE(dns_peer_.port(), 0);
  dns_peer_.Reply(R"({"delay_ms": 300, "body": ")" + Encrypt("192.0.2.1") +
                  R"("})");
  auto request = Lookup("cancel.test", 0);
  resolver_->Cancel(request);
  EXPECT_TRUE(request->IsCancelled());
  ASSERT_TRUE(RunUntil([&] { return DnsEvents().size() == 1; }));
  RunMain();
  EXPECT_TRUE(Answers().empty());
}

// A query in flight as the runtime goes must not keep what its lookup
// holds (the caller's request and looper) until an answer that may never
// come: Uninit ends it, delivering nothing, and later lookups still work.
TEST_F(HttpDnsResolverTest, UninitEndsQueriesInFlight) {
  ASSERT_NE(dns_peer_.port(), 0);
  dns_peer_.Reply(R"({"delay_ms": 5000, "body": ")" + Encrypt("192.0.2.1") +
                  R"("})");
  auto looper = base::threading::LooperThread::Create("http-dns-going");
  std::weak_ptr<base::threading::Looper> watch = looper;
  auto request = base::net::CreateDnsRequest("going.test", 443, 0, looper,
                                             "conn-1", false, false, false);
  // Would be set on the lookup's own looper.
  std::atomic<bool> answered{false};
  request->SetCallback([&](base::net::DnsResult&) { answered = true; });
  ASSERT_TRUE(resolver_->Lookup(request));
  ASSERT_TRUE(RunUntil([&] { return dns_peer_.Targets().size() == 1; }));
  request.reset();
  looper.reset();
  resolver_->Uninit();
  EXPECT_TRUE(
      base::threading::test::WaitUntil([&] { return watch.expired(); }, 2000));
  EXPECT_FALSE(answered);

  ClearAnswers();
  dns_peer_.Reply(R"({"body": ")" + Encrypt("192.0.2.2,60") + R"("})");
  Lookup("after.test", 0);
  ASSERT_TRUE(RunUntil([&] { return answers_.size() == 1; }));
  EXPECT_EQ(Answers()[0].addresses, std::vector<std::string>{"192.0.2.2"});
}

TEST(HttpDnsInstanceTest, OneInstanceInTheRuntimeSlot) {
  auto first = utils::dns::GetHttpDnsInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(utils::dns::GetHttpDnsInstance(), first);
  EXPECT_NE(dynamic_cast<HttpDnsResolver*>(first.get()), nullptr);
}

}  // namespace
}  // namespace http_dns_resolver_test
}  // namespace kevda::net
