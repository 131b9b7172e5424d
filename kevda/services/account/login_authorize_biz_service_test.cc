/*
 * Checks which refusals the login-authorize service passes on to a listener, which it drops, and
 * how it answers a binding check. Replies are scripted by path and fetched through the request
 * scope, while two tests skip the network and hand the service a finished response or stream
 * result. The service belongs to the main looper, so the tests reach it inside OnMain and carry
 * results back in locals captured by reference; Intercept is the one call made from the test's own
 * thread. SetUp registers the listener before a test body runs, and TearDown removes it before the
 * runtime goes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/account/login_authorize_biz_service_impl.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "kevda/services/sse/sse_request.h"

namespace kevda::test {
namespace {

using base::threading::test::WaitUntil;

class RecordingAuthListener : public LoginAuthorizeBizListener {
 public:
  // Both vectors grow together, so on_main[i] tells whether heard[i] arrived on the main looper.
  // The info is copied because the tests read it after this call has returned.
  void OnLoginAuthorizeFail(const LoginAuthorizeErrorInfo& info) override {
    heard.push_back(info);
    on_main.push_back(base::threading::LooperThread::MainLooper()->IsCurrent());
  }
  std::vector<LoginAuthorizeErrorInfo> heard;
  std::vector<bool> on_main;
};

class LoginAuthorizeTest : public AgentRuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start());
    OnMain([&] {
      LoginAuthorizeBizService* service = LoginAuthorizeBizServiceInstance();
      ASSERT_NE(service, nullptr);
      service->AddLoginAuthorizeBizListener(&listener_);
      // The same pointer a second time. The service keeps its listeners in a std::set, so one
      // entry remains and one refusal is heard once; a list would make the Heard() checks see 2.
      service->AddLoginAuthorizeBizListener(&listener_);
      scope_ = std::make_shared<cgi::HttpRequestScope>();
    });
  }
  // Runs even when SetUp failed, hence the null check on the service. The service holds a raw
  // pointer to listener_, a member of this fixture, so it must be removed before the fixture dies,
  // and before the base class tears down.
  void TearDown() override {
    OnMain([&] {
      if (LoginAuthorizeBizService* service =
              LoginAuthorizeBizServiceInstance())
        service->RemoveLoginAuthorizeBizListener(&listener_);
      scope_.reset();
    });
    AgentRuntimeTest::TearDown();
  }

  std::string Url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(peer_.port()) + "/" + path;
  }

  // Sends one request to `url` and waits for its reply; `between` runs on
  // the main looper while the request is on its way.
  void Send(const std::string& url,
            bool need_auth,
            const std::function<void()>& between = nullptr) {
    bool answered = false;
    OnMain([&] {
      cgi::HttpRequestBuilder builder;
      builder.SetUrl(url)
          .SetMethod(cgi::Method::kPost)
          .SetNeedAuth(need_auth)
          .SetBody("{}");
      scope_->SendRequest(
          builder.Build(),
          [&answered](const cgi::HttpResponse&) { answered = true; }, nullptr);
    });
    // SendRequest has returned by now, but the reply may come at any moment. A test that needs
    // this step to happen first must script a delayed reply, as "api/slow" does with 800 ms.
    if (between)
      between();
    // A fatal assertion leaves only this helper, so callers wrap Send in ASSERT_NO_FATAL_FAILURE
    // to stop as well. The flag is polled through OnMain instead of being read straight from the
    // test's thread.
    ASSERT_TRUE(WaitUntil(
        [&] {
          bool done = false;
          OnMain([&] { done = answered; });
          return done;
        },
        20000));
  }

  size_t Heard() {
    size_t n = 0;
    OnMain([&] { n = listener_.heard.size(); });
    return n;
  }

  RecordingAuthListener listener_;
  std::shared_ptr<cgi::HttpRequestScope> scope_;
};

// The outer status becomes the HTTP status, while the listener's biz_code and error_message come
// from body.error: 401, 40101 and "expired".
constexpr char kRefused[] =
    R"({"status": 401, "body": {"error": {"code": 40101, "message": "expired"}}})";

TEST_F(LoginAuthorizeTest, ARefusalOfTheSignedInAccountReachesListenersOnce) {
  Script({{"api/x", kRefused}});
  ASSERT_NO_FATAL_FAILURE(Send(Url("a.test", "api/x"), true));
  // No further wait is needed: the refusal must have been told by the time Send has seen the
  // reply.
  ASSERT_EQ(Heard(), 1u);
  OnMain([&] {
    const LoginAuthorizeErrorInfo& info = listener_.heard[0];
    EXPECT_EQ(info.status_code, 401);
    EXPECT_EQ(info.biz_code, 40101);
    EXPECT_EQ(info.error_message, "expired");
    EXPECT_EQ(info.path, "/api/x");
    EXPECT_TRUE(info.is_need_auth_info);
    EXPECT_EQ(info.user_id, "u1");
    // The login token never leaves the service.
    EXPECT_EQ(info.token, "");
  });
  EXPECT_EQ(log_.Count("t-u1"), 0u) << "the token was logged";
}

TEST_F(LoginAuthorizeTest, RefusalsNotOfThisLoginOrHostAreDropped) {
  Script({{"api/x", kRefused},
          {"api/slow", std::string(R"({"status": 401, "delay_ms": 800,)") +
                           R"( "body": {}})"},
          {"api/forbidden", R"({"status": 403, "body": {}})"}});
  // Without login headers.
  ASSERT_NO_FATAL_FAILURE(Send(Url("a.test", "api/x"), false));
  // The log count runs on through the test: this request brings it to at least 1, and by the end
  // it must have reached 2.
  EXPECT_GE(log_.Count("That is not same user, token is not same"), 1u);
  // Another host.
  ASSERT_NO_FATAL_FAILURE(Send(Url("b.test", "api/x"), true));
  // Counted over the log so far, so neither the request without login headers nor the one to
  // another host got as far as this line.
  EXPECT_EQ(log_.Count("response url : "), 0u);
  // Not a 401.
  ASSERT_NO_FATAL_FAILURE(Send(Url("a.test", "api/forbidden"), true));
  // Sent with the old token, refused after a new sign-in.
  ASSERT_NO_FATAL_FAILURE(
      Send(Url("a.test", "api/slow"), true, [&] { Login("u2"); }));
  // The request sent with the old token is dropped the same way.
  EXPECT_GE(log_.Count("That is not same user, token is not same"), 2u);
  // Covers the four requests above together.
  EXPECT_EQ(Heard(), 0u);
}

TEST_F(LoginAuthorizeTest, AReplyCompletedOffTheMainLooperIsToldThere) {
  cgi::HttpResponse response;
  OnMain([&] {
    cgi::HttpRequestBuilder builder;
    builder.SetUrl(Url("a.test", "api/y")).SetNeedAuth(true);
    // Built while u1 is signed in and with login headers, so the refusal counts as one of the
    // current login.
    response.request_ = builder.Build();
  });
  response.status_code = 401;
  response.code = 5;
  cgi::HttpResponseInterceptor* interceptor = nullptr;
  OnMain([&] {
    // A cross cast: the accessor returns the service interface, which is no interceptor itself,
    // but the implementing class derives from both. The result is null if it ever stops doing so.
    interceptor = dynamic_cast<cgi::HttpResponseInterceptor*>(
        LoginAuthorizeBizServiceInstance());
  });
  ASSERT_NE(interceptor, nullptr);
  // This test's own thread stands for an API client thread.
  interceptor->Intercept(response);
  // Intercept hands a copy to the main looper and returns, so the listener may hear it a little
  // later; a plain check here would race with it.
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 1; }, 20000));
  OnMain([&] {
    EXPECT_TRUE(listener_.on_main[0]);
    EXPECT_EQ(listener_.heard[0].path, "/api/y");
    EXPECT_EQ(listener_.heard[0].biz_code, 5);
  });
}

TEST_F(LoginAuthorizeTest, AStreamRefusalCarriesTheConnectCode) {
  OnMain([&] {
    // Only the first entry may be heard: the second is no 401, and the third is a 401 from a host
    // that is not the account's.
    for (const auto& [host, codes] :
         std::vector<std::pair<std::string, std::pair<int32_t, int32_t>>>{
             {"a.test", {401, 7}},
             {"a.test", {200, 0}},
             {"c.test", {401, 7}}}) {
      std::unique_ptr<sse::SSERequest> request =
          sse::SSERequestBuilder(Url(host, "api/chat"), sse::SSERequest::kPost)
              .SetNeedAuth(true)
              .Build();
      // No stream is opened. The pair is the HTTP status and the business code, {401, 7} here,
      // with no message, which is why error_message is expected to be empty. The request is merely
      // lent and dies at the end of this round.
      sse::NotifyGlobalSSEResponseInterceptors(request.get(), codes);
    }
  });
  ASSERT_EQ(Heard(), 1u);
  OnMain([&] {
    const LoginAuthorizeErrorInfo& info = listener_.heard[0];
    EXPECT_EQ(info.status_code, 401);
    EXPECT_EQ(info.biz_code, 7);
    EXPECT_EQ(info.error_message, "");
    EXPECT_EQ(info.path, "/api/chat");
    EXPECT_EQ(info.user_id, "u1");
    EXPECT_EQ(info.token, "");
  });
}

TEST_F(LoginAuthorizeTest, CheckBindVelmoAnswersAsTheReplySays) {
  constexpr char kPath[] = "api/v5/accountLogic/checkBindVelmo";
  // Status 500 gives -2 although the body says 0, code 200 succeeds with the data, and code 3
  // keeps its message but drops the data that came with it.
  const struct {
    std::string reply;
    bool success;
    int32_t code;
    std::string message;
    bool has_data;
  } cases[] = {
      {R"({"status": 500, "body": {"code": 0}})", false, -2, "", false},
      {R"({"body": {"code": 200, "message": "ok", "data": {"status": 1,
          "bind_velmo_status": 2, "is_corbelin_equal_velmo": true,
          "corbelin_link_status": 3}}})",
       true, 200, "ok", true},
      {R"({"body": {"code": 3, "message": "no", "data": {"status": 1}}})",
       false, 3, "no", false},
  };
  // Goes up by one per case (4, 5, 6), so the last recorded body can be told from those of earlier
  // rounds.
  int scene = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Script({{kPath, c.reply}});
    bool answered = false;
    // Starts as the opposite of the expected value, so a callback that leaves it unset fails the
    // check.
    bool success = !c.success;
    LoginAuthorizeBizService::CommonRequestResult result;
    OnMain([&] {
      LoginAuthorizeBizServiceInstance()->CheckBindVelmo(
          static_cast<LoginAuthorizeBizService::CheckBindVelmoScene>(scene),
          [&](bool ok, const LoginAuthorizeBizService::CommonRequestResult& r) {
            success = ok;
            result = r;
            answered = true;
          });
    });
    ASSERT_TRUE(WaitUntil(
        [&] {
          bool done = false;
          OnMain([&] { done = answered; });
          return done;
        },
        20000));
    OnMain([&] {
      EXPECT_EQ(success, c.success);
      EXPECT_EQ(result.code, c.code);
      EXPECT_EQ(result.message, c.message);
      ASSERT_EQ(result.data.IsMap(), c.has_data);
      if (c.has_data) {
        EXPECT_EQ(result.data["status"].AsInteger(), 1);
        EXPECT_EQ(result.data["bind_velmo_status"].AsInteger(), 2);
        EXPECT_TRUE(result.data["is_corbelin_equal_velmo"].AsBoolean());
        EXPECT_EQ(result.data["corbelin_link_status"].AsInteger(), 3);
      }
    });
    const std::vector<base::json::JsonValue> bodies = BodiesTo(kPath);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back()["scene"].AsInteger(), scene);
    ++scene;
  }
}

}  // namespace
}  // namespace kevda::test
