// "kLoginAuthorize" on the real kevda runtime with recording
// login-authorization (6) and velmo-association push (43) services.
#include "quenmark/models/account/login_authorize_biz_model.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/json/json_convert.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"
#include "quenmark/models/history_conversation/recording_services_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv {
namespace {

using base::variant::Variant;
using Env = test::BizModelEnvForTest;
using test::CallAsync;
using Service = kevda::LoginAuthorizeBizService;

class RecordingLoginService : public Service {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void AddLoginAuthorizeBizListener(
      kevda::LoginAuthorizeBizListener* listener) override {
    listeners.push_back(listener);
  }
  void RemoveLoginAuthorizeBizListener(
      kevda::LoginAuthorizeBizListener* listener) override {
    std::erase(listeners, listener);
  }
  void CheckBindVelmo(const CheckBindVelmoScene& scene,
                      CheckBindVelmoCallback callback) override {
    scenes.push_back(static_cast<uint32_t>(scene));
    callbacks.push_back(std::move(callback));
  }
  std::vector<kevda::LoginAuthorizeBizListener*> listeners;
  std::vector<uint32_t> scenes;
  std::vector<CheckBindVelmoCallback> callbacks;
};

class RecordingVelmoService : public kevda::VelmoAssociatePushBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void AddConversationPushBizListener(
      kevda::VelmoAssociateBizListener* listener) override {
    listeners.push_back(listener);
  }
  void RemoveConversationPushBizListener(
      kevda::VelmoAssociateBizListener* listener) override {
    std::erase(listeners, listener);
  }
  std::vector<kevda::VelmoAssociateBizListener*> listeners;
};

class LoginAuthorizeTest : public ::testing::Test {
 protected:
  LoginAuthorizeTest() {
    model_ = env_.Make<LoginAuthorizeBizModel>("kLoginAuthorize");
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      login_ = dynamic_cast<RecordingLoginService*>(
          kevda::LoginAuthorizeBizServiceInstance());
      velmo_ = dynamic_cast<RecordingVelmoService*>(
          kevda::VelmoAssociatePushBizServiceInstance());
      for (unsigned id = 1; id <= 2; ++id) {
        model_->Subscribe(id, 4, [this, id](const Variant* payload) {
          std::lock_guard lock(mutex_);
          events_.push_back(std::to_string(id) + " " +
                            test::SortedJson(*payload));
        });
      }
    });
  }
  ~LoginAuthorizeTest() override {
    RunOnMainLooperAndWait(FROM_HERE, [this] { model_.reset(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  test::ScopedRecordingService<Service, RecordingLoginService> login_service_;
  test::ScopedRecordingService<kevda::VelmoAssociatePushBizService,
                               RecordingVelmoService>
      velmo_service_;
  Env env_;
  std::shared_ptr<LoginAuthorizeBizModel> model_;
  RecordingLoginService* login_ = nullptr;
  RecordingVelmoService* velmo_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(LoginAuthorizeTest, ChecksTheVelmoBindingForAScene) {
  auto call = CallAsync(*model_, 1, R"({"scene": 2})");
  EXPECT_TRUE(call.accepted);
  ASSERT_EQ(login_->scenes, std::vector<uint32_t>{2});
  RunOnMainLooperAndWait(FROM_HERE, [this] {
    Service::CommonRequestResult result;
    result.code = 3;
    result.message = "m";
    result.data = base::json::JsonStrToVariant(R"({"bind_velmo_status": 1})");
    login_->callbacks[0](true, result);
  });
  EXPECT_EQ(call.answer->Peek(),
            R"({"code":3,"data":{"bind_velmo_status":1},"msg":"m",)"
            R"("success":true})");
  EXPECT_EQ(env_.log().Count("[velmo_partner] project callback, result:1"), 1u);
}

// A refused check still answers its failure, so the page never waits; a
// number the model does not have lets the callback go.
TEST_F(LoginAuthorizeTest, RefusedCallsAnswerTheFailureOrNothing) {
  constexpr char kFailure[] =
      R"({"code":-1,"data":null,"msg":"","success":false})";
  const struct {
    int method;
    const char* args;
    const char* answer;
  } cases[] = {
      {1, "{}", kFailure},
      {1, R"(["scene"])", kFailure},
      {1, R"({"scene": "2"})", kFailure},
      {1, R"({"scene": -1})", kFailure},
      {2, R"({"scene": 2})", "released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto call = CallAsync(*model_, c.method, c.args);
    EXPECT_FALSE(call.accepted);
    EXPECT_EQ(call.answer->Peek(), c.answer);
  }
  EXPECT_TRUE(login_->scenes.empty());
  Variant result(5);
  EXPECT_TRUE(Env::Call(*model_, 9, "", &result));
  EXPECT_EQ(result.AsInt32(), 5);
}

TEST_F(LoginAuthorizeTest, ACancelledOrOrphanedCheckIsDropped) {
  auto token = base::CancellationToken::Create();
  auto answer = std::make_shared<test::AsyncAnswer>();
  Variant args = base::json::JsonStrToVariant(R"({"scene": 1})");
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    model_->AsyncCall(
        1, &args,
        [answer](Variant&& reply) { answer->Set(test::SortedJson(reply)); },
        token);
    token->Cancel();
    login_->callbacks.back()(true, {});
  });
  EXPECT_EQ(answer->Peek(), "no answer");

  auto orphan = CallAsync(*model_, 1, R"({"scene": 1})");
  RunOnMainLooperAndWait(FROM_HERE, [this] {
    auto callback = login_->callbacks.back();
    model_.reset();
    callback(true, {});
  });
  EXPECT_EQ(orphan.answer->Peek(), "no answer");
}

TEST_F(LoginAuthorizeTest, ReportsBecomeEventsWithoutTheToken) {
  ASSERT_EQ(login_->listeners.size(), 1u);
  ASSERT_EQ(velmo_->listeners.size(), 1u);
  RunOnMainLooperAndWait(FROM_HERE, [this] {
    login_->listeners[0]->OnLoginAuthorizeFail(
        {401, 10001, "expired", "/api/x", true, "user-1", "secret-token"});
    velmo_->listeners[0]->ReceiveVelmoAssociatePushMsg({"bind_success"});
  });
  EXPECT_EQ(Events(),
            (std::vector<std::string>{
                R"(1 {"biz_code":10001,"error_message":"expired",)"
                R"("is_need_auth_info":true,"path":"/api/x","status_code":401,)"
                R"("token":"","user_id":"user-1"})",
                R"(2 {"action":"bind_success"})"}));
  EXPECT_EQ(env_.log().Count("secret-token"), 0u);
  EXPECT_EQ(env_.log().Count(
                "[velmo_partner] receive VelmoAssociate push msg action: "
                "bind_success"),
            1u);
  // A model released without UnInit leaves neither service holding it.
  RunOnMainLooperAndWait(FROM_HERE, [this] { model_.reset(); });
  EXPECT_TRUE(login_->listeners.empty());
  EXPECT_TRUE(velmo_->listeners.empty());
}

}  // namespace
}  // namespace tv
