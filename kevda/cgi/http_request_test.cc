/*
 * Drives the request code against a scripted peer and compares what the callback, the interceptors
 * and the peer saw with what the script calls for. A typical test scripts the peer, sends through
 * a scope on the main looper, waits with RunUntil and then reads copies of the recorded replies.
 * The recorded list is shared between the looper's thread and the test's thread, so it is touched
 * on the looper alone. Tests that depend on order put their steps into one looper task, since no
 * other task can run between them.
 */
#include "kevda/cgi/http_request.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/log/log.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/common_headers.h"
#include "kevda/util/number_string.h"

namespace kevda::cgi {
namespace {

// A plain copy of the fields under test, because HttpResponse can be moved but not copied and the
// callback gets it by const reference. Status and code start at 0, so a Got that was not filled in
// does not pass for a refusal with code -1.
struct Got {
  int32_t status = 0;
  int64_t code = 0;
  std::string message;
  std::string data;  // compact JSON
  std::string trace_id;
  bool had_request = false;
};

// Scopes are made, used and let go on the main looper, which runs on a
// thread of its own as in production; the replies are kept there and read
// through Replies().
class HttpRequestTest : public test::ApiClientTest {
 protected:
  HttpRequestTest() : ApiClientTest() {}

  // A scope made on the main looper; Drop lets it go there.
  std::shared_ptr<HttpRequestScope> MakeScope() {
    return FromMain([] { return MakeHttpRequestScope(); });
  }
  // Takes the caller's pointer by reference: with a copy, the caller would still hold the scope
  // and might release it on the test's thread.
  void Drop(std::shared_ptr<HttpRequestScope>& scope) {
    OnMain([&] { scope.reset(); });
  }
  // Sends `builder`'s request through `scope` on the main looper.
  uint64_t SendOnMain(
      HttpRequestScope& scope,
      const HttpRequestBuilder& builder,
      std::shared_ptr<base::CancellationToken> token = nullptr) {
    return FromMain([&] { return Send(scope, builder, token); });
  }
  // The replies so far, read on the main looper where they are kept.
  std::vector<Got> Replies() {
    return FromMain([&] { return replies_; });
  }
  // Sends `builder`'s request through `scope` and records the reply. On the
  // main looper.
  uint64_t Send(HttpRequestScope& scope,
                const HttpRequestBuilder& builder,
                std::shared_ptr<base::CancellationToken> token = nullptr) {
    // The lambda captures the fixture, so a request must not stay open past the test; letting the
    // scope go ends that, as its destruction cancels what is left.
    return scope.SendRequest(
        builder.Build(),
        [this](const HttpResponse& response) {
          Got got;
          got.status = response.status_code;
          got.code = response.code;
          got.message = response.message;
          got.data = response.data.ToCompactString();
          got.trace_id = response.trace_id;
          got.had_request = response.request_ != nullptr;
          replies_.push_back(got);
        },
        std::move(token));
  }
  // One GET of `path` on a.test, answered.
  Got Exchange(const std::string& path) {
    auto scope = MakeScope();
    // Earlier exchanges of the same test stay in replies_, so the wait is for growth: with 3
    // replies there, it ends at the fourth, which is the one returned.
    const size_t before = Replies().size();
    EXPECT_NE(SendOnMain(*scope, HttpRequestBuilder().SetUrl(
                                     peer_.HttpsUrl("a.test", path))),
              0u);
    EXPECT_TRUE(RunUntil([&] { return replies_.size() > before; }));
    Drop(scope);
    const std::vector<Got> replies = Replies();
    return replies.empty() ? Got() : replies.back();
  }
  // Empty when the peer received nothing, so callers assert on it before they read the request.
  std::optional<base::json::JsonValue> LastRequest() {
    auto requests = peer_.Requests();
    if (requests.empty())
      return std::nullopt;
    return requests.back();
  }
  // Headers come as [name, value] pairs and the name must match in case. The first match is
  // returned; "<absent>" tells a missing header from an empty one.
  static std::string Header(const base::json::JsonValue& request,
                            const std::string& name) {
    const auto& headers = request["headers"];
    for (size_t i = 0; i < headers.Size(); ++i) {
      if (headers[i][0].AsString() == name)
        return headers[i][1].AsString();
    }
    return "<absent>";
  }

  // Written and read on the main looper (RunUntil asks there).
  std::vector<Got> replies_;
};

// Exchange sends without need-auth, so these replies come from the peer and pass through
// HandleResponse: the 200 and 500 rows through the default parser, the 401 and 403 rows through
// the nested "error" object.
TEST_F(HttpRequestTest, EnvelopeRulesOfTheDefaultParserAndOfRefusals) {
  // Rows that look alike differ in one rule. A code of "0" is a string and fails even with an
  // integer error_code beside it, a message survives a bad code, and the 403 row's outer "code": 0
  // does not hide the inner 9.
  const struct {
    const char* script;
    int32_t status;
    int64_t code;
    const char* message;
    const char* data;
  } cases[] = {
      {R"({"status": 200, "body": {"code": 0, "message": "ok", "data": {"a": 1}}})",
       200, 0, "ok", R"({"a":1})"},
      {R"({"status": 200, "body": {"error_code": 5, "msg": "m", "data": [1]}})",
       200, 5, "m", "[1]"},
      {R"({"status": 200, "body": {"biz_code": 7, "error_msg": "e"}})", 200, 7,
       "e", "null"},
      {R"({"status": 200, "body": {"code": "0", "message": "t"}})", 200, -1,
       "t", "null"},
      {R"({"status": 200, "body": {"code": "0"}})", 200, -1,
       "response body no code field", "null"},
      {R"({"status": 200, "body": {"code": "0", "error_code": 3}})", 200, -1,
       "response body no code field", "null"},
      {R"({"status": 200, "body": [1, 2]})", 200, -1,
       "response body is not a json object", "null"},
      {R"({"status": 200, "text": "<html>"})", 200, -1,
       "response body is not a json object", "null"},
      {R"({"status": 500, "body": {"code": 0, "message": "x"}})", 500, -1, "",
       "null"},
      {R"({"status": 401, "body": {"error": {"code": "7", "message": "gone"}}})",
       401, 7, "gone", "null"},
      {R"({"status": 403, "body": {"error": {"code": 9}, "code": 0}})", 403, 9,
       "", "null"},
      {R"({"status": 401, "text": ""})", 401, -1, "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Wraps the row's reply under the path asked for, so the peer gets {"/api/e": {"status": 500,
    // ...}} and each row replaces the one before.
    peer_.Script(std::string(R"({"/api/e": )") + c.script + "}");
    const Got got = Exchange("/api/e");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.data, c.data);
    EXPECT_TRUE(got.had_request);
  }
}

class CommonHeadersTest : public HttpRequestTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the values are there by the time
  // the fixture is set up.
  CommonHeadersTest() {
    startup_.app_version = "2.10.5.1234";
    startup_.channel = "ch";
    startup_.app_bundle_id = "bundle";
  }
};

TEST_F(CommonHeadersTest, AccountHeadersOnlyWithNeedAuth) {
  // Signed in for both rounds, so when the account headers are absent it is need_auth that kept
  // them out and not a missing login.
  SignIn("user-1", "token-1");
  peer_.Script(R"({"/api/h": {"body": {"code": 0}}})");

  for (bool need_auth : {false, true}) {
    SCOPED_TRACE(need_auth);
    auto scope = MakeScope();
    const size_t before = Replies().size();
    SendOnMain(*scope, HttpRequestBuilder()
                           .SetUrl(peer_.HttpsUrl("a.test", "/api/h"))
                           .SetNeedAuth(need_auth));
    ASSERT_TRUE(RunUntil([&] { return replies_.size() > before; }));
    Drop(scope);
    auto request = LastRequest();
    ASSERT_TRUE(request);
    // The startup version has four parts and the header carries three: "2.10.5.1234" is sent as
    // "2.10.5".
    EXPECT_EQ(Header(*request, "X-AppVersion"), "2.10.5");
    EXPECT_EQ(Header(*request, "X-Source"), "web");
    EXPECT_EQ(Header(*request, "X-Channel"), "ch");
    EXPECT_EQ(Header(*request, "X-AppBundleID"), "bundle");
    EXPECT_EQ(Header(*request, "X-OperationSystem"), "win");
    EXPECT_EQ(Header(*request, "Content-Type"), "application/json");
    // Pins the length and leaves the value open.
    EXPECT_EQ(Header(*request, "X-Traceid").size(), 32u);
    EXPECT_EQ(Header(*request, "X-Token"), need_auth ? "token-1" : "<absent>");
    EXPECT_EQ(Header(*request, "X-ID"), need_auth ? "user-1" : "<absent>");
    // Compares two booleans: the header must be there exactly when need_auth is set, whatever its
    // value.
    EXPECT_EQ(Header(*request, "X-A3") == "<absent>", !need_auth);
  }

  // At most the first three dot-separated parts are kept; a shorter or empty version comes back
  // unchanged.
  const struct {
    const char* version;
    const char* cut;
  } versions[] = {{"2.10.5", "2.10.5"},
                  {"2.10.5.1234", "2.10.5"},
                  {"2", "2"},
                  {"1.2.3.4.5", "1.2.3"},
                  {"", ""}};
  for (const auto& v : versions)
    EXPECT_EQ(ShortAppVersion(v.version), v.cut) << v.version;
}

TEST_F(HttpRequestTest, ABuilderHeaderReplacesTheCommonOneAndIsTheToken) {
  peer_.Script(R"({"/api/h": {"body": {"code": 0}}})");
  auto scope = MakeScope();
  // Nobody is signed in here. The request gets past the need-auth check because Build copies the
  // builder's "X-Token" into token_; otherwise the status below would be -404.
  SendOnMain(*scope, HttpRequestBuilder()
                         .SetUrl(peer_.HttpsUrl("a.test", "/api/h"))
                         .SetNeedAuth(true)
                         .AddHeader("X-Token", "own-token")
                         .AddHeader("X-Source", "mine"));
  ASSERT_TRUE(RunUntil([&] { return !replies_.empty(); }));
  Drop(scope);
  EXPECT_EQ(Replies()[0].status, 200);
  auto request = LastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(Header(*request, "X-Token"), "own-token");
  EXPECT_EQ(Header(*request, "X-Source"), "mine");
}

TEST_F(HttpRequestTest, ParametersAreOneJsonObjectOfStringsForPostOnly) {
  peer_.Script(R"({"/api/p": {"body": {"code": 0}}})");
  auto scope = MakeScope();
  for (Method method : {Method::kPost, Method::kGet}) {
    const size_t before = Replies().size();
    // "a" is added twice and the later value wins, hence "3". The body text is set as well, to
    // show that it reaches the peer with neither method.
    SendOnMain(*scope, HttpRequestBuilder()
                           .SetUrl(peer_.HttpsUrl("a.test", "/api/p"))
                           .SetMethod(method)
                           .AddParam("b", "2")
                           .AddParam("a", "1")
                           .AddParam("a", "3")
                           .SetBody("ignored"));
    ASSERT_TRUE(RunUntil([&] { return replies_.size() > before; }));
    auto request = LastRequest();
    ASSERT_TRUE(request);
    if (method == Method::kPost) {
      EXPECT_EQ((*request)["method"].AsString(), "POST");
      base::json::JsonValue body;
      const std::string text = (*request)["body"].AsString();
      // Parsed and written again in compact form, so spacing in the sent text does not matter to
      // the comparison.
      ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
      EXPECT_EQ(body.ToCompactString(), R"({"a":"3","b":"2"})");
    } else {
      EXPECT_EQ((*request)["method"].AsString(), "GET");
      // Says that a GET carries no body; where its parameters go is not checked.
      EXPECT_EQ((*request)["body"].AsString(), "");
    }
  }
  Drop(scope);
}

TEST_F(HttpRequestTest, NeedAuthWithoutTokenAnswersMinus404AndSendsNothing) {
  peer_.Script(R"({"/api/a": {"body": {"code": 0}}})");
  {
    auto scope = MakeScope();
    // Both variables start at the value the test must not see, so the checks fail if the task did
    // not set them.
    uint64_t id = 1;
    bool answered_at_once = true;
    // One task: the posted answer cannot run between the two.
    OnMain([&] {
      id = Send(*scope, HttpRequestBuilder()
                            .SetUrl(peer_.HttpsUrl("a.test", "/api/a"))
                            .SetNeedAuth(true));
      answered_at_once = !replies_.empty();
    });
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(answered_at_once);
    // Lets the posted answer run before the replies are read.
    RunMain();
    const std::vector<Got> replies = Replies();
    Drop(scope);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, -404);
    EXPECT_EQ(replies[0].code, -1);
    EXPECT_TRUE(replies[0].had_request);
  }
  // Gone before the posted answer runs: no callback.
  OnMain([&] {
    // A local of the task, so it is destroyed before the posted answer gets its turn; the answer
    // then cannot lock the scope and the reply count stays at 1.
    HttpRequestScope scope;
    Send(scope, HttpRequestBuilder()
                    .SetUrl(peer_.HttpsUrl("a.test", "/api/a"))
                    .SetNeedAuth(true));
  });
  RunMain();
  EXPECT_EQ(Replies().size(), 1u);
  EXPECT_TRUE(peer_.Requests().empty());
  // Two, although one callback ran: the line is logged in SendRequest, before the answer is
  // posted.
  EXPECT_EQ(log_.Count("need auth , but token is empty:"), 2u);
}

TEST_F(HttpRequestTest, CancelledTokensAndDestroyedScopesGetNoCallback) {
  peer_.Script(R"({"/api/slow": {"delay_ms": 300, "body": {"code": 0}}})");
  auto cancelled = base::CancellationToken::Create();
  cancelled->Cancel();
  auto scope = MakeScope();
  // These four start opposite to what is expected, so a step that did not run shows up as a
  // failure.
  uint64_t refused = 1;
  uint64_t id = 0;
  bool held_before_cancel = false;
  bool held_after_cancel = true;
  // One task: nothing of the main looper's runs between the steps.
  OnMain([&] {
    // A refused request still takes an id.
    refused =
        Send(*scope,
             HttpRequestBuilder().SetUrl(peer_.HttpsUrl("a.test", "/api/slow")),
             cancelled);
    auto token = base::CancellationToken::Create();
    id =
        Send(*scope,
             HttpRequestBuilder().SetUrl(peer_.HttpsUrl("a.test", "/api/slow")),
             token);
    held_before_cancel = scope->GetRequestState(id).has_value();
    // Runs the callback that SendRequest registered on the token, within this call: the id is held
    // just before it and gone just after.
    token->Cancel();
    held_after_cancel = scope->GetRequestState(id).has_value();
  });
  EXPECT_EQ(refused, 0u);
  // The refused send returned 0 but had already taken id 1.
  EXPECT_EQ(id, 2u);
  EXPECT_TRUE(held_before_cancel);
  EXPECT_FALSE(held_after_cancel);

  auto other = MakeScope();
  SendOnMain(*other, HttpRequestBuilder().SetUrl(
                         peer_.HttpsUrl("b.test", "/api/slow")));
  ASSERT_TRUE(RunUntil([&] { return !peer_.Requests().empty(); }));
  Drop(other);

  // A later request of the same scope is answered, and only it; it comes
  // after the dropped replies would have.
  peer_.Script(R"({"/api/slow": {"delay_ms": 300, "body": {"code": 0}},
                   "/api/ok": {"delay_ms": 600, "body": {"code": 0}}})");
  // This reply is due after 600 ms and the dropped ones after 300 ms, so a stray callback would
  // have been recorded by the time this one arrives and the count of 1 would fail.
  const uint64_t last = SendOnMain(
      *scope, HttpRequestBuilder().SetUrl(peer_.HttpsUrl("a.test", "/api/ok")));
  EXPECT_EQ(last, 3u);
  ASSERT_TRUE(RunUntil([&] { return !replies_.empty(); }));
  EXPECT_EQ(Replies().size(), 1u);
  // HandleResponse erases the entry before it calls back, so an answered id is no longer held.
  EXPECT_FALSE(
      FromMain([&] { return scope->GetRequestState(last).has_value(); }));
  Drop(scope);
}

// Owners share a scope; its requests go only with the last reference.
TEST_F(HttpRequestTest, AScopeCancelsItsRequestsWithItsLastReference) {
  // The kept request is answered after the dropped one would have been.
  peer_.Script(R"({"/api/slow": {"delay_ms": 300, "body": {"code": 0}},
                   "/api/ok": {"delay_ms": 600, "body": {"code": 0}}})");
  auto scope = MakeScope();
  auto other = MakeScope();
  ASSERT_NE(scope, nullptr);
  EXPECT_NE(scope, other);
  // Copies the pointer, not the scope: both names refer to one set of requests.
  std::shared_ptr<HttpRequestScope> second_owner = scope;
  uint64_t kept = 0;
  uint64_t dropped = 0;
  // Sending and letting go happen in one task, so no reply can be handled in between.
  OnMain([&] {
    dropped = Send(*other, HttpRequestBuilder().SetUrl(
                               peer_.HttpsUrl("b.test", "/api/slow")));
    kept =
        Send(*scope,
             HttpRequestBuilder().SetUrl(peer_.HttpsUrl("a.test", "/api/ok")));
    // second_owner still holds this scope, so its request stays open. The next line drops the last
    // reference to the other scope and cancels the request to b.test.
    scope.reset();
    other.reset();
  });
  EXPECT_NE(kept, 0u);
  EXPECT_NE(dropped, 0u);
  ASSERT_TRUE(RunUntil([&] { return !replies_.empty(); }));
  // Released on the looper like the others; `scope` is already null by now.
  Drop(second_owner);
  const std::vector<Got> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
}

// Copies the status and the URL because the response and its request are gone after the call
// returns.
class CountingInterceptor : public HttpResponseInterceptor {
 public:
  void Intercept(const HttpResponse& response) override {
    statuses.push_back(response.status_code);
    urls.push_back(response.GetRequest() ? response.GetRequest()->GetUrl()
                                         : "");
  }
  std::vector<int32_t> statuses;
  std::vector<std::string> urls;
};

TEST_F(HttpRequestTest, InterceptorsSeeEveryParsedReplyButNoRefusal) {
  // Told on the main looper; read there.
  CountingInterceptor interceptor;
  // Registered twice, yet one 401 is expected below: the set keeps one entry. The null is logged
  // and not added.
  OnMain([&] {
    AddGlobalHttpResponseInterceptor(&interceptor);
    AddGlobalHttpResponseInterceptor(&interceptor);
    AddGlobalHttpResponseInterceptor(nullptr);
  });
  // No parser is asked for a 401, but the interceptors still run, and before the callback.
  peer_.Script(R"({"/api/i": {"status": 401, "text": ""}})");
  Exchange("/api/i");
  {
    auto scope = MakeScope();
    // Nobody is signed in, so this is answered with -404 from the posted task, which does not call
    // the interceptors.
    SendOnMain(*scope, HttpRequestBuilder()
                           .SetUrl(peer_.HttpsUrl("a.test", "/api/i"))
                           .SetNeedAuth(true));
    RunMain();
    Drop(scope);
  }
  // Removed before the local object goes out of scope. The exchange after it shows that the
  // removal worked, since it adds no second status.
  OnMain([&] { RemoveGlobalHttpResponseInterceptor(&interceptor); });
  Exchange("/api/i");
  // One element with the value 401: braces choose the list constructor, not the one that takes a
  // size.
  EXPECT_EQ(FromMain([&] { return interceptor.statuses; }),
            std::vector<int32_t>{401});
  EXPECT_EQ(FromMain([&] { return interceptor.urls; }),
            std::vector<std::string>{peer_.HttpsUrl("a.test", "/api/i")});
  EXPECT_EQ(log_.Count("interceptor is nullptr"), 1u);
}

TEST_F(HttpRequestTest, TraceIdOfTheReplyWhateverTheCaseOfItsName) {
  // The name is scripted in lower case, while the tests above look for "X-Traceid" on the way out.
  peer_.Script(
      R"({"/api/t": {"headers": {"x-traceid": "trace-7"}, "body": {"code": 0}}})");
  EXPECT_EQ(Exchange("/api/t").trace_id, "trace-7");
  peer_.Script(R"({"/api/t": {"body": {"code": 0}}})");
  // A reply without the header gives an empty trace id, not the one from the exchange before.
  EXPECT_EQ(Exchange("/api/t").trace_id, "");
}

TEST(StringToInt64Test, RefusesTextsOutsideTheNumberRule) {
  // The whole text must be a number: a leading space or a trailing letter gives 0 rather than the
  // digits found. A value too large for 64 bits stops at INT64_MAX and does not wrap.
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"", 0},     {"abc", 0}, {"7", 7},
               {"-12x", 0}, {" 42", 0}, {"99999999999999999999", INT64_MAX}};
  for (const auto& c : cases)
    EXPECT_EQ(StringToInt64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kevda::cgi
