// "kConversationSupport" and "kConversationPush" on the real kevda runtime:
// the conversation services as the registry makes them, their requests
// answered by the API peer, pushes handed to the server push service as the
// long connection hands them.
#include "quenmark/models/conversation_support/conversation_support_biz_model.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/conversation/conversation_support_biz_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/conversation_support/conversation_push_biz_model.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"
#include "quenmark/models/photo_correct/photo_correct_fixture_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv {
namespace {

using base::variant::Variant;
using Env = test::BizModelEnvForTest;
using test::CallAsync;

constexpr char kCreate[] = "/api/user/agent/conversation/create";
constexpr char kCount[] = "/api/user/agent/conversation/v1/queryMsgTotal";

class ConversationSupportTest : public ::testing::Test {
 protected:
  ConversationSupportTest() : peer_(api_.peer) {
    RunOnMainLooperAndWait(FROM_HERE, [] {
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    base::threading::test::WaitUntil(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; },
        10000);
    model_ = env_.Make<ConversationSupportBizModel>("kConversationSupport");
  }
  ~ConversationSupportTest() override {
    RunOnMainLooperAndWait(FROM_HERE, [] { kevda::PlatformLogout(); });
  }

  void Serve(const char* path, const std::string& reply) {
    peer_.Script(std::string("{\"") + path + "\": " + reply + "}");
  }
  Variant LastBody(const char* path) {
    Variant body;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == path)
        body = base::json::JsonStrToVariant(request["body"].AsString());
    }
    return body;
  }

  test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  Env env_;
  std::shared_ptr<ConversationSupportBizModel> model_;
};

TEST_F(ConversationSupportTest, CreatesAConversationForTheAgent) {
  const struct {
    const char* reply;
    const char* answer;
  } cases[] = {
      {R"({"body": {"id": "conv-9", "code": 0}})",
       R"({"biz_code":0,"conversation_id":"conv-9","msg":"success",)"
       R"("status_code":200,"success":true})"},
      {R"({"status": 500, "body": {}})",
       R"({"biz_code":0,"conversation_id":"","msg":"http error",)"
       R"("status_code":500,"success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Serve(kCreate, c.reply);
    auto call = CallAsync(*model_, 2, R"({"agent_id": "agent-7"})");
    EXPECT_TRUE(call.accepted);
    EXPECT_EQ(call.answer->Get(), c.answer);
    EXPECT_EQ(LastBody(kCreate).GetString("agentId"), "agent-7");
  }
}

TEST_F(ConversationSupportTest, CountsAConversationsMessages) {
  const struct {
    const char* reply;
    const char* answer;
  } cases[] = {
      {R"({"body": {"code": 0, "data": {"conversationCount": 12,
           "unselectableCount": 2}}})",
       R"({"conversation_count":12,"suc":true,"unselectable_count":2})"},
      {R"({"body": {"code": 5, "data": {"conversationCount": 12}}})",
       R"({"conversation_count":0,"suc":false,"unselectable_count":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Serve(kCount, c.reply);
    auto call = CallAsync(*model_, 1, R"({"conversation_id": "conv-1"})");
    EXPECT_TRUE(call.accepted);
    EXPECT_EQ(call.answer->Get(), c.answer);
    EXPECT_EQ(LastBody(kCount).GetString("conversationId"), "conv-1");
  }
}

TEST_F(ConversationSupportTest, RefusedArgumentsAreAnsweredAtOnce) {
  const struct {
    int method;
    const char* args;
    bool with_callback;
    const char* answer;
  } cases[] = {
      {2, R"({"agent_id": ""})", true,
       R"({"biz_code":0,"conversation_id":"","msg":"","status_code":0,)"
       R"("success":false})"},
      {2, R"({"agent_id": 7})", true,
       R"({"biz_code":0,"conversation_id":"","msg":"","status_code":0,)"
       R"("success":false})"},
      {1, R"({"conversation_id": 12})", true, R"({"suc":false})"},
      {1, "", true, R"({"suc":false})"},
      {3, R"({"agent_id": "a"})", true, "released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto call = CallAsync(*model_, c.method, c.args, c.with_callback);
    EXPECT_FALSE(call.accepted);
    EXPECT_EQ(call.answer->Peek(), c.answer);
  }
  // Any synchronous call is taken and writes nothing.
  Variant result(7);
  EXPECT_TRUE(Env::Call(*model_, 5, "", &result));
  EXPECT_EQ(result.AsInt32(), 7);
}

TEST_F(ConversationSupportTest, AnAnswerReachesThePageAfterTheModelIsGone) {
  Serve(kCreate, R"({"delay_ms": 300, "body": {"id": "conv-3"}})");
  auto call = CallAsync(*model_, 2, R"({"agent_id": "agent-7"})");
  ASSERT_TRUE(call.accepted);
  RunOnMainLooperAndWait(FROM_HERE, [this] { model_.reset(); });
  EXPECT_NE(call.answer->Get().find("\"conversation_id\":\"conv-3\""),
            std::string::npos);
}

TEST_F(ConversationSupportTest, WithoutTheServiceTheFailureIsAnsweredAtOnce) {
  test::ScopedServiceForTest service(
      25, [] { kevda::RegisterConversationSupportServices(); });
  service.Remove();
  auto model = env_.Make<ConversationSupportBizModel>("kConversationSupport");
  auto create = CallAsync(*model, 2, R"({"agent_id": "agent-7"})");
  EXPECT_TRUE(create.accepted);
  EXPECT_EQ(create.answer->Peek(),
            R"({"biz_code":-1,"conversation_id":"",)"
            R"("msg":"conversation support service not found",)"
            R"("status_code":0,"success":false})");
  auto count = CallAsync(*model, 1, R"({"conversation_id": "c"})");
  EXPECT_TRUE(count.accepted);
  EXPECT_EQ(count.answer->Peek(), R"({"suc":false})");
}

class ConversationPushTest : public ::testing::Test {
 protected:
  // Before the runtime: the server push service subscribes through it when
  // it is made, and unsubscribes when the runtime stops.
  PhotoCorrect::test::FakeLongConnection connection_;
  Env env_;
};

TEST_F(ConversationPushTest, RefiresTheServersConversationPushes) {
  auto model = env_.Make<ConversationPushBizModel>("kConversationPush");
  std::mutex mutex;
  std::vector<std::string> heard;
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    model->Subscribe(1, 3, [&](const Variant* payload) {
      std::lock_guard lock(mutex);
      heard.push_back(payload ? test::SortedJson(*payload) : "");
    });
  });
  auto heard_now = [&] {
    Env::RunMainLooper();
    std::lock_guard lock(mutex);
    return heard;
  };
  PhotoCorrect::test::FakeLongConnection::Push(
      9, R"({"url":"u1","req_param":{"template_key":"k1","x":1}})");
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return heard_now().size() == 1; }, 10000));
  EXPECT_EQ(heard_now()[0],
            R"({"req_param":{"template_key":"k1"},"url":"u1"})");

  // After UnInit the model hears nothing more.
  RunOnMainLooperAndWait(FROM_HERE, [&] { model->UnInit(); });
  PhotoCorrect::test::FakeLongConnection::Push(
      9, R"({"url":"u2","req_param":{"template_key":"k2"}})");
  Env::RunMainLooper();
  EXPECT_EQ(heard_now().size(), 1u);
  EXPECT_FALSE(Env::Call(*model, 1, ""));
  auto call = CallAsync(*model, 1, "{}");
  EXPECT_FALSE(call.accepted);
}

}  // namespace
}  // namespace tv
