// The HTTP client's redirects: through the delegate, the method as HTTP
// says, and what a hop to another origin may take along.
#include "base/net/http_client_fixture_for_test.h"

namespace base::net {
namespace http_client_test {
namespace {

// ---- Redirects
// ------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsGoThroughTheDelegate) {
  RecordingDelegate refusing;
  refusing.set_follow_redirects(false);
  Outcome kept = Fetch(Request("/redirect?to=/hello"), &refusing);
  EXPECT_EQ(kept.redirect_calls, 1);
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.body, "moved");

  RecordingDelegate following;
  Outcome followed = Fetch(Request("/redirect?to=/hello"), &following);
  EXPECT_EQ(followed.redirect_calls, 1);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");
  EXPECT_EQ(followed.redirect_count, 1);
  EXPECT_EQ(followed.url, peer_->Url("/hello"));
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodAsHttpSays) {
  struct Case {
    int status;
    const char* method_after;
    const char* body_after;
  } cases[] = {{303, "GET", ""},
               {302, "GET", ""},
               {307, "POST", "data"},
               {308, "POST", "data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto request =
        Request("/redirect?to=/echo&status=" + std::to_string(c.status),
                HttpMethod::kPost);
    request->SetBody(std::string("data"));
    RecordingDelegate delegate;
    Outcome outcome = Fetch(std::move(request), &delegate);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, c.body_after);
    std::string method;
    for (const auto& [name, value] : outcome.headers) {
      if (name == "X-Method")
        method = value;
    }
    EXPECT_EQ(method, c.method_after);
  }
}

// What a redirect to another origin may take there, by the request's
// policy: nothing at all unless the request is a plain download, and then
// none of the caller's fields and no body.
TEST_F(HttpClientTest, RedirectToAnotherOriginFollowsThePolicy) {
  RecordingServer other;
  ASSERT_GT(other.port(), 0);
  constexpr int32_t kRefused = -1;  // kHttpBadResponse, cross-origin detail
  struct Case {
    const char* name;
    std::optional<RedirectPolicy> policy;  // none: the default
    HttpMethod method;
    int redirect_status;
    int32_t status;      // what the caller sees
    bool reaches_other;  // the other origin gets one request
    bool delegate_follows = true;
  } cases[] = {
      {"kNever, GET", RedirectPolicy::kNever, HttpMethod::kGet, 307, 307,
       false},
      {"kNever, POST", RedirectPolicy::kNever, HttpMethod::kPost, 307, 307,
       false},
      {"the default, GET", std::nullopt, HttpMethod::kGet, 307, kRefused,
       false},
      {"kSameOrigin, POST 307", RedirectPolicy::kSameOrigin, HttpMethod::kPost,
       307, kRefused, false},
      {"kSameOrigin, PUT 308", RedirectPolicy::kSameOrigin, HttpMethod::kPut,
       308, kRefused, false},
      {"kSameOrigin, POST 303", RedirectPolicy::kSameOrigin, HttpMethod::kPost,
       303, kRefused, false},
      {"kAnyOriginWithoutHeaders, GET 307",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kGet, 307, 200,
       true},
      {"kAnyOriginWithoutHeaders, GET 302",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kGet, 302, 200,
       true},
      // The body goes nowhere but where it was sent.
      {"kAnyOriginWithoutHeaders, POST 303",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kPost, 303, 200,
       true},
      {"kAnyOriginWithoutHeaders, POST 307",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kPost, 307,
       kRefused, false},
      {"kAnyOriginWithoutHeaders, PUT 308",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kPut, 308,
       kRefused, false},
      // A delegate may still keep a redirect it is asked about.
      {"kSameOrigin, kept by the delegate", RedirectPolicy::kSameOrigin,
       HttpMethod::kPost, 307, 307, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int connections_before = other.connections();
    const size_t received_before = other.received().size();
    auto request =
        Request("/redirect?status=" + std::to_string(c.redirect_status) +
                    "&to=" + Escaped(other.Url("/landing")),
                c.method);
    if (c.policy)
      request->SetRedirectPolicy(*c.policy);
    request->AddHeader("X-Token", "token-secret");
    request->AddHeader("Authorization", "Bearer auth-secret");
    request->AddHeader("X-device-id", "device-secret");
    if (c.method != HttpMethod::kGet)
      request->SetBody(std::string("body-secret"));
    RecordingDelegate delegate;
    delegate.set_follow_redirects(c.delegate_follows);
    Outcome outcome = Fetch(std::move(request), &delegate);
    if (c.status == kRefused) {
      EXPECT_EQ(outcome.status, kHttpBadResponse);
      EXPECT_EQ(outcome.detail, kDetailCrossOriginRedirect);
      EXPECT_EQ(outcome.header_calls, 0);
    } else {
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.body, c.status == 200 ? "elsewhere" : "moved");
      EXPECT_EQ(outcome.header_calls, 1);
    }
    // The delegate is asked unless the request follows none; its yes does
    // not take the request past its policy.
    const bool never = c.policy == RedirectPolicy::kNever;
    EXPECT_EQ(outcome.redirect_calls, never ? 0 : 1);
    EXPECT_EQ(other.connections() - connections_before,
              c.reaches_other ? 1 : 0);
    const std::string there = other.received().substr(received_before);
    EXPECT_EQ(there.find("secret"), std::string::npos) << there;
    if (c.reaches_other) {
      EXPECT_EQ(there.rfind("GET /landing HTTP/1.1\r\n", 0), 0u) << there;
      EXPECT_NE(there.find("\r\nHost: 127.0.0.1:" +
                           std::to_string(other.port()) + "\r\n"),
                std::string::npos)
          << there;
    }
  }
}

// An origin is scheme, host and port: a change of any one leaves it. The
// host-only change lands on the same peer under another name, whose answer
// lists the fields it got.
TEST_F(HttpClientTest, AnyPartOfTheOriginChangedLeavesIt) {
  const std::string port = std::to_string(peer_->port());
  struct Case {
    const char* name;
    std::string to;
  } cases[] = {
      {"scheme", "https://127.0.0.1:" + port + "/headers"},
      {"host", "http://other.test:" + port + "/headers"},
      {"port", "http://127.0.0.1:" +
                   std::to_string(test::ClosedLoopbackPort()) + "/headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request("/redirect?status=307&to=" + Escaped(c.to));
    request->AddHeader("X-Token", "token-secret");
    Outcome outcome = Fetch(std::move(request), nullptr,
                            std::make_shared<test::LoopbackResolver>());
    EXPECT_EQ(outcome.status, kHttpBadResponse);
    EXPECT_EQ(outcome.detail, kDetailCrossOriginRedirect);
  }
  auto request = Request("/redirect?status=307&to=" + Escaped(cases[1].to));
  request->SetRedirectPolicy(RedirectPolicy::kAnyOriginWithoutHeaders);
  request->AddHeader("X-Token", "token-secret");
  Outcome outcome = Fetch(std::move(request), nullptr,
                          std::make_shared<test::LoopbackResolver>());
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.url, cases[1].to);
  EXPECT_EQ(outcome.body.find("X-Token"), std::string::npos) << outcome.body;
  EXPECT_NE(outcome.body.find("Host: other.test:" + port), std::string::npos)
      << outcome.body;
}

// Within the origin every policy but kNever follows, fields and body kept;
// the fields removed on leaving the origin do not come back with a later
// hop back to it, which the other origin chose.
TEST_F(HttpClientTest, RedirectWithinTheOriginKeepsTheFields) {
  const std::string back = peer_->Url("/headers");
  const std::string away =
      "http://other.test:" + std::to_string(peer_->port()) +
      "/redirect?status=307&to=" + Escaped(back);
  struct Case {
    const char* name;
    RedirectPolicy policy;
    std::string path;
    int32_t status;
    bool token_arrives;
    int redirects;
  } cases[] = {
      {"kNever", RedirectPolicy::kNever, "/redirect?status=307&to=/headers",
       307, false, 0},
      {"kSameOrigin", RedirectPolicy::kSameOrigin,
       "/redirect?status=307&to=/headers", 200, true, 1},
      {"kAnyOriginWithoutHeaders", RedirectPolicy::kAnyOriginWithoutHeaders,
       "/redirect?status=307&to=/headers", 200, true, 1},
      {"kAnyOriginWithoutHeaders, away and back",
       RedirectPolicy::kAnyOriginWithoutHeaders,
       "/redirect?status=307&to=" + Escaped(away), 200, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(c.path);
    request->SetRedirectPolicy(c.policy);
    request->AddHeader("X-Token", "token-secret");
    Outcome outcome = Fetch(std::move(request), nullptr,
                            std::make_shared<test::LoopbackResolver>());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.redirect_count, c.redirects);
    EXPECT_EQ(outcome.body.find("X-Token: token-secret") != std::string::npos,
              c.token_arrives)
        << outcome.body;
    if (c.status == 200) {
      EXPECT_EQ(outcome.url, back);
    }
  }

  // A 307 keeps method and body within the origin.
  auto request = Request("/redirect?status=307&to=/echo", HttpMethod::kPost);
  request->SetBody(std::string("data"));
  Outcome echoed = Fetch(std::move(request));
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "data");
}

}  // namespace
}  // namespace http_client_test
}  // namespace base::net
