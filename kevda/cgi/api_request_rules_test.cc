// The rules every API request follows, whichever service builds it, seen on
// the wire of loopback servers: no redirect is followed, nothing goes out
// over plain HTTP (the HTTP DNS query being the one exchange that does), and
// each header field goes out once.
#include <strings.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/recording_server_for_test.h"
#include "base/threading/looper.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/common_headers.h"
#include "kevda/cgi/http_request.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/net/dns/http_dns_request.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "tests/peers/httpdns/httpdns_peer_for_test.h"
#include "util/crypto/cipher.h"

namespace kevda::cgi {
namespace {

struct Reply {
  int32_t status = 0;
  int64_t code = 0;
  std::string message;
};

// Calls every reply a success, as a service's own envelope rules might.
class EverythingSucceedsParser : public HttpResponseBodyParser {
 public:
  ResponseResult Parse(const Response&) override {
    ResponseResult result;
    result.code = 0;
    return result;
  }
};

// Requests are built, sent and answered on the main looper, which runs on a
// thread of its own as in production.
class ApiRequestRulesTest : public test::ApiClientTest {
 protected:
  ApiRequestRulesTest() : ApiClientTest() {}

  // Sends what `builder` builds through a scope of its own and waits for
  // the reply.
  Reply Send(const HttpRequestBuilder& builder) {
    std::unique_ptr<HttpRequestScope> scope;
    // Written on the main looper, read there by RunUntil.
    std::optional<Reply> got;
    OnMain([&] {
      scope = std::make_unique<HttpRequestScope>();
      scope->SendRequest(
          builder.Build(),
          [&](const HttpResponse& response) {
            got = Reply{response.status_code, response.code, response.message};
          },
          nullptr);
    });
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    OnMain([&] { scope.reset(); });
    return got.value_or(Reply{});
  }

  // The requests of `paths` the peer received, by path, in order.
  std::vector<base::json::JsonValue> RequestsOf(
      const std::vector<std::string>& paths) const {
    std::vector<base::json::JsonValue> found;
    for (const auto& request : peer_.Requests()) {
      for (const std::string& path : paths) {
        if (request["path"].AsString() == path)
          found.push_back(request);
      }
    }
    return found;
  }
};

TEST_F(ApiRequestRulesTest, RedirectsFailTheRequestAndAreNeverFollowed) {
  const std::string elsewhere = peer_.HttpsUrl("b.test", "/api/target");
  const std::string same_origin = peer_.HttpsUrl("a.test", "/api/target");
  const struct {
    const char* name;
    int status;
    std::string location;
    bool lenient_parser;
  } cases[] = {
      {"307 to another origin", 307, elsewhere, false},
      {"302 to the same origin", 302, same_origin, false},
      {"308 read by a parser that calls everything a success", 308, elsewhere,
       true},
  };
  SignIn("u-redirect", "token-redirect");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    peer_.Script(R"({"/api/moved": {"status": )" + std::to_string(c.status) +
                 R"(, "headers": {"Location": ")" + c.location +
                 R"("}, "body": {"code": 0}},
                    "/api/target": {"body": {"code": 0}}})");
    HttpRequestBuilder builder =
        MakeCgiHttpRequest(peer_.HttpsUrl("a.test", "/api/moved"), "{}");
    if (c.lenient_parser)
      builder.SetResponseBodyParser(
          std::make_shared<EverythingSucceedsParser>());
    const Reply reply = Send(builder);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.code, -1);
    EXPECT_EQ(reply.message, "redirect refused");
    // The redirect's target, on whichever origin, heard nothing: neither the
    // request nor its login token went there.
    const auto asked = RequestsOf({"/api/moved", "/api/target"});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["path"].AsString(), "/api/moved");
  }
}

// The HTTP DNS query's key; a build brings its own.
constexpr char kDnsKey[] = "k3y-4tst";

TEST_F(ApiRequestRulesTest, PlainHttpIsRefusedButTheHttpDnsQueryStillWorks) {
  // A plain listener: an API request must never connect to it.
  base::net::test::IdleListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());

  SignIn("u-plain", "token-plain");
  for (Method method : {Method::kPost, Method::kGet}) {
    const Reply reply = Send(MakeCgiHttpRequest(
        "http://a.test:" + port + "/api/x", "{\"secret\":1}", method));
    EXPECT_EQ(reply.status, -400);
  }
  EXPECT_FALSE(listener.Reached())
      << "an API request reached the plain listener";

  // The HTTP DNS query is no API request: it carries no login header and
  // goes to the settings' servers over plain HTTP, as it must.
  test::HttpDnsPeer dns(log_.temp().Path(""));
  ASSERT_NE(dns.port(), 0);
  net::HttpDnsSettings settings;
  settings.account_id = "77";
  settings.des_key = kDnsKey;
  net::SetHttpDnsSettingsForTest(settings);
  std::string answer;
  ASSERT_TRUE(util::crypto::DesPkscs5Encrypt("192.0.2.1;192.0.2.2,60", kDnsKey,
                                             &answer));
  dns.Reply(R"({"body": ")" + answer + R"("})");
  std::shared_ptr<net::HttpDnsRequest> query;
  // Written on the main looper, read there by RunUntil.
  std::optional<std::vector<std::string>> addresses;
  OnMain([&] {
    query =
        std::make_shared<net::HttpDnsRequest>("h.test", 443, "", dns.server());
    query->Start(
        base::threading::LooperThread::MainLooper(),
        [&](net::HttpDnsResult* result) {
          std::vector<std::string> got;
          for (const auto& item : result->addresses)
            got.push_back(item.ip);
          addresses = got;
        },
        0);
  });
  EXPECT_TRUE(RunUntil([&] { return addresses.has_value(); }));
  OnMain([&] { query.reset(); });
  net::SetHttpDnsSettingsForTest(net::HttpDnsSettings());
  EXPECT_EQ(addresses.value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(dns.Targets().size(), 1u);
}

TEST_F(ApiRequestRulesTest, EveryHeaderFieldGoesOutOnce) {
  peer_.Script(R"({"/api/h": {"body": {"code": 0}}})");
  SignIn("u-headers", "token-headers");
  // Names a caller spells in its own case, over common ones and the
  // request's own.
  const Reply reply =
      Send(MakeCgiHttpRequest(peer_.HttpsUrl("a.test", "/api/h"), "{}")
               .AddHeader("connection", "keep-alive")
               .AddHeader("x-source", "mine")
               .AddHeader("X-Extra", "1"));
  EXPECT_EQ(reply.status, 200);
  const auto requests = RequestsOf({"/api/h"});
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, int> counts;
  const base::json::JsonValue& headers = requests[0]["headers"];
  for (size_t i = 0; i < headers.Size(); ++i) {
    std::string name = headers[i][0].AsString();
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++counts[name];
  }
  for (const auto& [name, count] : counts)
    EXPECT_EQ(count, 1) << name;
  std::map<std::string, std::string> common;
  OnMain([&] {
    for (const auto& [name, value] : MakeCommonHeaders(true))
      common[name] = value;
  });
  ASSERT_TRUE(common.count("X-Token"));
  for (const auto& [name, value] : common) {
    std::string lower = name;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(counts[lower], 1) << name;
  }
  EXPECT_EQ(test::HeaderOf(requests[0], "x-token"), "token-headers");
  EXPECT_EQ(test::HeaderOf(requests[0], "x-source"), "mine");
  EXPECT_EQ(test::HeaderOf(requests[0], "x-extra"), "1");
  EXPECT_EQ(counts["x-traceid"], 1);
}

}  // namespace
}  // namespace kevda::cgi
