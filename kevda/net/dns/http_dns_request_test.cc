#include "kevda/net/dns/http_dns_request.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/net_types.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "tests/peers/httpdns/httpdns_peer_for_test.h"
#include "util/crypto/cipher.h"
#include "util/url/url_util.h"

namespace kevda::net {
namespace http_dns_request_test {
namespace {

// A key of these tests only; a build brings its own.
constexpr char kKey[] = "k3y-4tst";

std::string Encrypt(const std::string& text) {
  std::string cipher;
  EXPECT_TRUE(util::crypto::DesPkscs5Encrypt(text, kKey, &cipher));
  return cipher;
}

struct Outcome {
  int error = 0;
  int detail = 0;
  std::vector<std::string> addresses;
  std::string client_ip;
};

using base::threading::test::RunOnMainLooper;

// Queries are made, started and ended on the main looper, which runs on a
// thread of its own as in production, and answer there.
class HttpDnsRequestTest : public ::testing::Test {
 protected:
  HttpDnsRequestTest() : log_(/*start=*/true), peer_(log_.temp().Path("")) {
    HttpDnsSettings settings;
    settings.account_id = "77";
    settings.des_key = kKey;
    SetHttpDnsSettingsForTest(settings);
  }
  ~HttpDnsRequestTest() override {
    SetHttpDnsSettingsForTest(HttpDnsSettings());
  }

  // Runs one query of `host` against the peer to its end.
  std::optional<Outcome> Query(const std::string& host,
                               const std::string& client_ip = "",
                               uint64_t timeout_ms = 0) {
    std::shared_ptr<HttpDnsRequest> request;
    // Written by the callback on the main looper, read there.
    std::optional<Outcome> outcome;
    EXPECT_TRUE(RunOnMainLooper([&] {
      request = std::make_shared<HttpDnsRequest>(host, 443, client_ip,
                                                 peer_.server());
      request->Start(
          base::threading::LooperThread::MainLooper(),
          [&outcome](HttpDnsResult* result) {
            Outcome got;
            got.error = result->error_code;
            got.detail = result->detail_error_code;
            for (const auto& address : result->addresses)
              got.addresses.push_back(address.ip);
            got.client_ip = result->client_ip;
            outcome = got;
          },
          timeout_ms);
    }));
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] {
          bool answered = false;
          EXPECT_TRUE(RunOnMainLooper([&] { answered = outcome.has_value(); }));
          return answered;
        },
        20000));
    std::optional<Outcome> answer;
    EXPECT_TRUE(RunOnMainLooper([&] {
      answer = outcome;
      request.reset();
    }));
    return answer;
  }

  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  test::LogCaptureForTest log_;
  test::HttpDnsPeer peer_;
};

TEST_F(HttpDnsRequestTest, OutcomesOfThePeersReplies) {
  ASSERT_NE(peer_.port(), 0);
  const std::string answer = Encrypt("192.0.2.1;192.0.2.2,60|198.51.100.9");
  const struct {
    std::string reply;
    int error;
    int detail;
    std::vector<std::string> addresses;
  } cases[] = {
      {R"({"body": ")" + answer + R"("})", 0, 0, {"192.0.2.1", "192.0.2.2"}},
      {R"({"status": 206, "body": ")" + answer + R"("})",
       0,
       0,
       {"192.0.2.1", "192.0.2.2"}},
      {R"({"body": ""})", -119, -1001, {}},
      {R"({"status": 500, "body": ")" + answer + R"("})", -119, 500, {}},
      {R"({"status": 302, "headers": {"Location": "http://127.0.0.2/d"}})",
       -119,
       302,
       {}},
      {R"({"status": 302, "headers": {"Location": "/d?again=1"}})",
       -119,
       302,
       {}},
      {R"({"body": "garbage"})", -101, -1003, {}},
      {R"({"body": ")" + Encrypt("a.test;b.test") + R"("})", -101, -1005, {}},
      // Up to the bound the body is read (and here does not decrypt);
      // beyond it the query fails as the client fails any response.
      {R"({"body": ")" + std::string(kMaxHttpDnsBodyBytes, 'x') + R"("})",
       -101,
       -1003,
       {}},
      {R"({"body": ")" + std::string(kMaxHttpDnsBodyBytes + 1, 'x') + R"("})",
       -103,
       base::net::kHttpBadResponse,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    peer_.Reply(c.reply);
    const auto outcome = Query("h.test");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, c.error);
    EXPECT_EQ(outcome->detail, c.detail);
    EXPECT_EQ(outcome->addresses, c.addresses);
  }
  // The redirects were not followed, within the peer's origin or out of
  // it: one request per case reached the peer, and each refusal is logged.
  EXPECT_EQ(peer_.Targets().size(), std::size(cases));
  EXPECT_EQ(log_.Count("http dns can not be redirected"), 2u);
}

TEST_F(HttpDnsRequestTest, QueryNamesTheHostAndClientEncrypted) {
  ASSERT_NE(peer_.port(), 0);
  peer_.Reply(R"({"body": ")" + Encrypt("192.0.2.1|198.51.100.9") + R"("})");
  const auto outcome = Query("Mixed.Case.TEST", "198.51.100.9");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->client_ip, "198.51.100.9");
  const auto targets = peer_.Targets();
  ASSERT_EQ(targets.size(), 1u);
  const std::string url = "http://x" + targets[0];
  EXPECT_EQ(targets[0].rfind("/d?ttl=1&clientip=1", 0), 0u);
  EXPECT_EQ(util::url::GetQueryParam(url, "dn"), Encrypt("mixed.case.test"));
  EXPECT_EQ(util::url::GetQueryParam(url, "ip"), Encrypt("198.51.100.9"));
  EXPECT_EQ(util::url::GetQueryParam(url, "id"), "77");
  // The host never travels in the clear.
  EXPECT_EQ(targets[0].find("mixed"), std::string::npos);
}

TEST_F(HttpDnsRequestTest, WithoutAKeyNothingIsSent) {
  ASSERT_NE(peer_.port(), 0);
  HttpDnsSettings keyless;
  keyless.account_id = "77";
  SetHttpDnsSettingsForTest(keyless);
  peer_.Reply(R"({"body": ""})");
  const auto outcome = Query("h.test");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error, -100);
  EXPECT_EQ(outcome->detail, -1002);
  EXPECT_TRUE(peer_.Targets().empty());

  // A request gone before its posted failure runs calls nobody: made,
  // started and dropped in one task of the main looper, where the failure
  // runs after it.
  bool called = false;
  ASSERT_TRUE(RunOnMainLooper([&] {
    auto request =
        std::make_shared<HttpDnsRequest>("h.test", 443, "", peer_.server());
    request->Start(
        base::threading::LooperThread::MainLooper(),
        [&called](HttpDnsResult*) { called = true; }, 0);
  }));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  bool was_called = true;
  ASSERT_TRUE(RunOnMainLooper([&] { was_called = called; }));
  EXPECT_FALSE(was_called);
}

TEST_F(HttpDnsRequestTest, SilentPeerEndsInAFailure) {
  ASSERT_NE(peer_.port(), 0);
  peer_.Reply(R"({"delay_ms": 3000, "body": ")" + Encrypt("192.0.2.1") +
              R"("})");
  const auto outcome = Query("h.test", "", 300);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->error, 0);
  EXPECT_TRUE(outcome->addresses.empty());
}

}  // namespace
}  // namespace http_dns_request_test
}  // namespace kevda::net
