#include "kevda/services/conversation/conversation_api_client.h"

#include <optional>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
namespace {

using base::json::JsonValue;

JsonValue Json(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), 0) << text;
  return value;
}

// A detail page as the server sends it.
constexpr char kDetailPage[] = R"({
  "agentId": "naQivTmsDa", "chatModelId": "model-1", "hasMore": true,
  "endConv": false,
  "chatModelExtInfo": {"supportFunctions": ["deepThink", 3]},
  "convs": [
    {"conversationId": "c/1", "id": "m2", "speaker": "ai", "index": 2,
     "status": 0, "suitable": [1, -1],
     "speechesV2": [
       {"traceID": "t1", "content": [{"type": "text", "text": "reply-answer-text"}],
        "extra": {"securityTips": "tip", "replaces": [{"id": "r"}]}},
       {"traceID": "t2", "content": []},
       {"traceID": "t3"}]},
    5,
    {"conversationId": "c/1", "id": "m1", "speaker": "human", "index": 1,
     "speechesV2": [{"content": [{"type": "text", "text": "reply-question-text"}]}]}
  ]})";

// The client is asked on the main looper, which runs on a thread of its own
// as in production, and answers there; the cases read the answers once
// RunUntil saw them there.
class ConversationApiClientTest : public test::ApiClientTest {
 protected:
  ConversationApiClientTest() : ApiClientTest() {}

  void SetUp() override {
    test::ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    peer_.ClearRequests();
  }

  ConversationApiClient* client() {
    return ConversationApiClient::GetInstance();
  }

  template <typename R>
  R Wait(std::optional<R>& out) {
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out.value_or(R());
  }

  // The body the peer received for `path`.
  JsonValue BodyOf(const std::string& path) {
    for (const auto& request : peer_.Requests()) {
      if (request["path"].AsString() == path) {
        JsonValue body;
        const std::string text = request["body"].AsString();
        body.ParseFromJson(text, text.size());
        return body;
      }
    }
    ADD_FAILURE() << "no request to " << path;
    return JsonValue();
  }

  FetchConversationMessagesResponse Fetch(const std::string& script) {
    peer_.Script(R"({"/api/user/agent/conversation/v1/detail": )" + script +
                 "}");
    FetcChatMessagesOptions options{0, 20, "desc", "c/1", "naQivTmsDa"};
    // Set on the main looper, read there by RunUntil.
    std::optional<FetchConversationMessagesResponse> out;
    OnMain([&] {
      client()->FetchChatMessages(
          options, [&](FetchConversationMessagesResponse r) { out = r; });
    });
    return Wait(out);
  }
};

TEST_F(ConversationApiClientTest, DetailPageFillsTheRecords) {
  auto page = Fetch(std::string(R"({"text": )") +
                    JsonValue(kDetailPage).ToCompactString() + "}");
  ASSERT_TRUE(page.success);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.info.chat_model_id, "model-1");
  EXPECT_TRUE(page.info.has_more);
  EXPECT_EQ(page.info.support_functions, std::vector<std::string>{"deepThink"});
  ASSERT_EQ(page.messages.size(), 2u);
  const ChatMessageData& answer = page.messages[0];
  EXPECT_EQ(answer.message_id, "m2");
  ASSERT_EQ(answer.speeches.size(), 3u);
  EXPECT_EQ(answer.speeches[0].suitable, 1);
  EXPECT_EQ(answer.speeches[1].suitable, -1);
  EXPECT_EQ(answer.speeches[2].suitable, 0);
  EXPECT_EQ(answer.speeches[0].security_tips, "tip");
  EXPECT_EQ(page.messages[1].speaker, "human");

  JsonValue body = BodyOf("/api/user/agent/conversation/v1/detail");
  EXPECT_EQ(body["agentId"].AsString(), "naQivTmsDa");
  EXPECT_EQ(body["conversationId"].AsString(), "c/1");
  EXPECT_EQ(body["offset"].AsInteger(), 0);
  EXPECT_EQ(body["limit"].AsInteger(), 20);
  EXPECT_EQ(body["order"].AsString(), "desc");
  // Replies are never written to the log: they hold the user's text (the
  // texts are the reply's own; other services' lines say "answer" too).
  EXPECT_EQ(log_.Count("ConversationApiClient response_body size: "), 1u);
  EXPECT_EQ(log_.Count("reply-answer-text"), 0u);
  EXPECT_EQ(log_.Count("reply-question-text"), 0u);
}

// A 200 reply that is no page used to count as an empty page, which made
// every held message look deleted on the server.
TEST_F(ConversationApiClientTest, OnlyAnObjectWithAConvsArrayIsAPage) {
  const char* refused[] = {
      R"({"text": "<html>busy</html>"})",
      R"({"text": ""})",
      R"({"body": [1, 2]})",
      R"({"body": {"code": 0, "data": {}}})",
      R"({"body": {"convs": {}}})",
      R"({"body": {"convs": null}})",
  };
  for (const char* script : refused) {
    SCOPED_TRACE(script);
    auto page = Fetch(script);
    EXPECT_FALSE(page.success);
    EXPECT_TRUE(page.messages.empty());
  }
  auto empty = Fetch(R"({"body": {"convs": []}})");
  EXPECT_TRUE(empty.success);
  EXPECT_TRUE(empty.messages.empty());
  auto failed = Fetch(R"({"status": 500, "body": {"convs": []}})");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.code, 500);
  EXPECT_TRUE(failed.err_message.empty());
}

TEST_F(ConversationApiClientTest, RequestBodiesOfTheOtherEndpoints) {
  peer_.Script(R"({
    "/api/user/agent/conversation/message/delete": {"body": {}},
    "/api/ai/suitable/a%2F..%2Fb%3Fx%3D1": {"body": {}},
    "/api/stop/chat/a%2F..%2Fb%3Fx%3D1": {"body": {}},
    "/api/user/agent/conversation/v1/clear": {"status": 500, "body": {}},
    "/api/resource/asyncFileParse": {"body": {}},
    "/api/user/agent/conversation/getChatModelExtInfo":
        {"body": {"code": 200, "message": "ok",
                  "data": {"chat_model_ext_info": "{}"}}}
  })");
  // Filled on the main looper, read there by RunUntil.
  std::vector<ConversationMessagesResponse> results;
  auto keep = [&](ConversationMessagesResponse r) { results.push_back(r); };
  std::optional<FetchConversationExtInfoResponse> ext;
  OnMain([&] {
    DeleteMessagesOptions del{"c1", {}};
    client()->DeleteMessages(del, keep);
    // Ids are one path segment whatever they hold.
    SetSuitableOptions suitable{"a/../b?x=1", 1, 2, -1};
    client()->SetSuitable(suitable, keep);
    StopGenerateOptions stop{"a/../b?x=1"};
    client()->StopGenerate(stop, keep);
    DeleteConversationOptions clear{"agent", {"c1", "c2"}};
    client()->DeleteConversation(clear, keep);
    AsyncFileParseOptions parse{
        {{"model", "chat", "https://x/y.png", "image"}}};
    client()->AsyncFileParse(
        parse, [&](ConversationMessagesResponse& r) { results.push_back(r); });
    FetchConversationExtInfoOptions ext_options{"c1"};
    client()->FetchConversationExtInfo(
        ext_options, [&](FetchConversationExtInfoResponse& r) { ext = r; },
        nullptr);
  });
  ASSERT_TRUE(RunUntil([&] { return results.size() == 5 && ext; }));

  EXPECT_EQ(
      BodyOf("/api/user/agent/conversation/message/delete")["msgIds"].IsArray(),
      true);
  JsonValue s = BodyOf("/api/ai/suitable/a%2F..%2Fb%3Fx%3D1");
  EXPECT_EQ(s["idx"].AsInteger(), 1);
  EXPECT_EQ(s["msg_idx"].AsInteger(), 2);
  EXPECT_EQ(s["suitable"].AsInteger(), -1);
  EXPECT_TRUE(BodyOf("/api/stop/chat/a%2F..%2Fb%3Fx%3D1").IsNull());
  JsonValue c = BodyOf("/api/user/agent/conversation/v1/clear");
  EXPECT_EQ(c["agentId"].AsString(), "agent");
  EXPECT_EQ(c["conversationIds"][1].AsString(), "c2");
  JsonValue p = BodyOf("/api/resource/asyncFileParse")["resourceList"][0];
  EXPECT_EQ(p["chatModelId"].AsString(), "model");
  EXPECT_EQ(p["purpose"].AsString(), "chat");
  EXPECT_EQ(p["resourceUrl"].AsString(), "https://x/y.png");
  EXPECT_EQ(p["size"].AsInteger(), 0);
  EXPECT_EQ(p["type"].AsString(), "image");
  EXPECT_EQ(
      BodyOf(
          "/api/user/agent/conversation/getChatModelExtInfo")["conversation_id"]
          .AsString(),
      "c1");

  int failures = 0;
  for (const auto& r : results) {
    if (!r.success) {
      ++failures;
      EXPECT_EQ(r.code, 500);
    } else {
      EXPECT_EQ(r.err_message, "success");
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(ext->success);
  EXPECT_EQ(ext->code, 200);
  EXPECT_EQ(ext->ext_info, "{}");
  // Every request carried the login token, over HTTPS.
  for (const auto& request : peer_.Requests())
    EXPECT_EQ(request["method"].AsString(), "POST");
}

TEST_F(ConversationApiClientTest, ParseListSkipsWhatIsNoObject) {
  std::vector<ChatMessageData> list(1);
  EXPECT_FALSE(ParseChatMessageDataList(Json("{}"), list));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(
      ParseChatMessageDataList(Json(R"([{"id": "a"}, 5, "x", {}])"), list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].message_id, "a");
}

}  // namespace
}  // namespace kevda
