/*
 * Runs the conversation-support service against a scripted HTTP peer and checks what its callers
 * receive. The fixture points the API domain at the peer, signs in and fetches the service on the
 * main looper. A case then scripts a reply, calls the service there, waits for the callback and
 * compares both the answer and the body that was sent. The last test needs no network: it feeds
 * hand-made responses to the function that turns a reply into a ResponseCommonInfo.
 */
#include "kevda/services/conversation/conversation_support_biz_service_impl.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
namespace {

constexpr char kCreate[] = "/api/user/agent/conversation/create";
constexpr char kCount[] = "/api/user/agent/conversation/v1/queryMsgTotal";

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there, and read its answers once RunUntil
// saw them there.
class ConversationSupportTest : public test::ApiClientTest {
 protected:
  ConversationSupportTest() : ApiClientTest() {}

  void SetUp() override {
    test::ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    // Drops whatever was recorded so far, so that LastBody and the checks on Requests see the
    // traffic of the case alone.
    peer_.ClearRequests();
    // The lambda writes service_ by reference and the next line reads it, so OnMain has to finish
    // the call before it returns.
    OnMain([&] { service_ = QueryConversationSupportBizService(); });
    ASSERT_NE(service_, nullptr);
  }

  // Splices the reply in as raw JSON under its path, giving {"/api/...": {"body": ...}}. The reply
  // must therefore be valid JSON itself; a body that is not JSON goes in as a "text" string.
  void Serve(const char* path, const std::string& reply) {
    peer_.Script(std::string("{\"") + path + "\": " + reply + "}");
  }

  // The peer records a body as a string, so it is parsed a second time here. With no request
  // recorded the result is a default value, on which the field checks of the cases fail.
  base::json::JsonValue LastBody() {
    base::json::JsonValue body;
    auto requests = peer_.Requests();
    if (requests.empty())
      return body;
    const std::string text = requests.back()["body"].AsString();
    body.ParseFromJson(text, text.size());
    return body;
  }

  ConversationSupportBizService* service_ = nullptr;
};

TEST_F(ConversationSupportTest, CreateReplies) {
  struct Case {
    const char* reply;
    bool success;
    int32_t status;
    const char* msg;
    const char* id;
    // What the debug line shows of the reply body, when the body parser
    // reads it.
    const char* logged;
  };
  // The first case carries code 7 and still succeeds, because the create parser does not read that
  // field. In the last three the HTTP exchange went well, so msg stays "success" although success
  // is false.
  const Case cases[] = {
      {R"({"body": {"id": "conv-9", "code": 7}})", true, 200, "success",
       "conv-9", "conv-9"},
      {R"({"body": [1, 2]})", false, 200, "parse json error", "", "["},
      {R"({"text": "not json"})", false, 200, "parse json error", "",
       "not json"},
      {R"({"status": 500, "body": {"id": "conv-9"}})", false, 500, "http error",
       "", nullptr},
      // Success without an id would hand the caller nothing to open.
      {R"({"body": {"code": 0}})", false, 200, "success", "", "code"},
      {R"({"body": {"id": ""}})", false, 200, "success", "", "id"},
      {R"({"body": {"id": 7}})", false, 200, "success", "", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Serve(kCreate, c.reply);
    const std::string body_line = "CreateConversationResponseBodyParser body: ";
    // The log keeps growing over the cases, so a new line shows only as a rise above this count.
    const size_t lines_before = log_.Count(body_line);
    std::optional<std::pair<ResponseCommonInfo, std::string>> out;
    OnMain([&] {
      service_->CreateConversation(
          "agent-1",
          [&](const ResponseCommonInfo& info, const std::string& id) {
            // Fails on a second answer to the same call.
            ASSERT_FALSE(out.has_value());
            out.emplace(info, id);
          });
    });
    ASSERT_TRUE(RunUntil([&] { return out.has_value(); }));
    EXPECT_EQ(out->first.success, c.success);
    EXPECT_EQ(out->first.status_code, c.status);
    EXPECT_EQ(out->first.biz_code, 0);
    EXPECT_EQ(out->first.msg, c.msg);
    EXPECT_EQ(out->second, c.id);
    // The log line may turn up after the answer, hence the second wait. rfind then picks the
    // newest such line, and the text is cut at its line end.
    if (c.logged) {
      ASSERT_TRUE(
          RunUntil([&] { return log_.Count(body_line) > lines_before; }));
      const std::string text = log_.Text();
      const size_t line = text.rfind(body_line);
      const std::string shown =
          text.substr(line + body_line.size(),
                      text.find('\n', line) - line - body_line.size());
      EXPECT_NE(shown.find(c.logged), std::string::npos) << shown;
    }
    base::json::JsonValue body = LastBody();
    // The agent id is the only field sent.
    EXPECT_EQ(body.Size(), 1u);
    EXPECT_EQ(body["agentId"].AsString(), "agent-1");
  }
}

TEST_F(ConversationSupportTest, CountReplies) {
  struct Case {
    const char* reply;
    bool success;
    int32_t count;
    int32_t unselectable;
  };
  // Counts of the wrong type give 0 but leave the call a success; a bad status, a bad code or a
  // body that is not JSON makes it fail with both counts 0.
  const Case cases[] = {
      {R"({"body": {"code": 0, "data": {"conversationCount": 12}}})", true, 12,
       0},
      {R"({"body": {"code": 200, "data": {"conversationCount": 3,)"
       R"( "unselectableCount": 1}}})",
       true, 3, 1},
      {R"({"body": {"code": 0, "data": {"conversationCount": "12",)"
       R"( "unselectableCount": null}}})",
       true, 0, 0},
      {R"({"status": 500, "body": {"code": 0, "data": {}}})", false, 0, 0},
      {R"({"body": {"code": 7, "data": {"conversationCount": 12}}})", false, 0,
       0},
      {R"({"text": "<html></html>"})", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Serve(kCount, c.reply);
    std::optional<std::tuple<bool, int32_t, int32_t>> out;
    OnMain([&] {
      // The slash in the id shows that it travels in the body and arrives unchanged, not as part
      // of the path.
      service_->QueryConversationCount(
          "c/1", [&](bool success, int32_t count, int32_t unselectable) {
            ASSERT_FALSE(out.has_value());
            out.emplace(success, count, unselectable);
          });
    });
    ASSERT_TRUE(RunUntil([&] { return out.has_value(); }));
    EXPECT_EQ(*out, std::make_tuple(c.success, c.count, c.unselectable));
    EXPECT_EQ(LastBody()["conversationId"].AsString(), "c/1");
  }

  // Without a callback the request still goes out.
  peer_.ClearRequests();
  // The recorded requests were cleared just before, so a non-empty list can only mean that this
  // one arrived.
  OnMain([&] { service_->QueryConversationCount("c/2", nullptr); });
  ASSERT_TRUE(RunUntil([&] { return !peer_.Requests().empty(); }));
  EXPECT_EQ(LastBody()["conversationId"].AsString(), "c/2");
}

TEST(ResponseCommonInfoTest, FromReply) {
  struct Case {
    int32_t status;
    int64_t code;
    bool success;
    const char* msg;
  };
  // The status is judged first: anything but 200 gives "http error" and hides the reply's own
  // message. With status 200, codes 0 and 200 succeed, while 7 fails but keeps "m".
  const Case cases[] = {
      {200, 0, true, "m"},           {200, 200, true, "m"},
      {200, 7, false, "m"},          {500, 0, false, "http error"},
      {-1, -1, false, "http error"},
  };
  for (const Case& c : cases) {
    cgi::HttpResponse response;
    response.status_code = c.status;
    response.code = c.code;
    response.message = "m";
    ResponseCommonInfo info = GenericErrorFromHttpResponse(response);
    EXPECT_EQ(info.success, c.success) << c.status << " " << c.code;
    EXPECT_EQ(info.status_code, c.status);
    EXPECT_EQ(info.biz_code, 0);
    EXPECT_EQ(info.msg, c.msg);
  }
}

}  // namespace
}  // namespace kevda
