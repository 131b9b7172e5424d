#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service_impl.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/ai_pic_edit/ai_pic_template_parser.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::ai_pic_edit {
namespace {

constexpr char kPath[] = "/api/image/edit/prompt/list";

struct Answer {
  bool success = false;
  AiPicTemplateResult result;
};

// The server's list: one image template and one text template.
constexpr char kServerList[] = R"({"code": 0, "message": "ok", "data": {
  "imageTemplate": [
    {"templateDesc": "Sketch", "templateID": "s1", "templateType": 1,
     "templateAction": 2,
     "templateInfo": {"prompt": "draw it", "imageUrl": "https://p/s1.png"}},
    "not an object", 7,
    {"templateDesc": "Bare", "templateID": "b1", "templateType": 1,
     "templateAction": "3"}],
  "textTemplate": [{"templateDesc": "Fix", "templateID": "f",
                    "templateType": 0, "templateInfo": {"prompt": "fix"}}]}})";

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there, and read its answers once RunUntil
// saw them there.
class AiPicEditListTest : public test::ApiClientTest {
 protected:
  AiPicEditListTest() : ApiClientTest() {}

  void SetUp() override {
    ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    OnMain([&] {
      service_ = dynamic_cast<AiPicEditListBizServiceImpl*>(
          QueryAiPicEditListBizService());
    });
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    service_ = nullptr;
    ApiClientTest::TearDown();
  }

  void Reply(int status, const std::string& body) {
    peer_.Script(std::string("{\"") + kPath + "\": {\"status\": " +
                 std::to_string(status) + ", \"body\": " + body + "}}");
  }
  void SetLanguage(const std::string& tag) {
    OnMain([&] {
      static_cast<LocalizationServiceImpl*>(QueryLocalizationService())
          ->SetCurrentLanguageTag(tag);
    });
    RunMain();
    std::string current;
    OnMain([&] { current = utils::GetCurrentLanguageTag(); });
    ASSERT_EQ(current, tag);
  }
  // Starts one call; the answer lands in the returned slot, on the main
  // looper.
  std::shared_ptr<std::optional<Answer>> Call() {
    auto slot = std::make_shared<std::optional<Answer>>();
    OnMain([&] {
      service_->GetAiPicEditList(
          false, [slot](bool success, const AiPicTemplateResult& result) {
            slot->emplace(Answer{success, result});
          });
    });
    return slot;
  }
  // Starts one call and gives what it answered before it returned, if
  // anything.
  std::optional<Answer> CallAnsweredAtOnce() {
    std::optional<Answer> at_once;
    OnMain([&] { at_once = *Call(); });
    return at_once;
  }
  Answer CallAndWait() {
    auto slot = Call();
    EXPECT_TRUE(RunUntil([&] { return slot->has_value(); }));
    return slot->value_or(Answer{});
  }
  size_t RequestsToList() {
    size_t n = 0;
    for (const auto& request : peer_.Requests()) {
      if (request["path"].AsString() == kPath)
        ++n;
    }
    return n;
  }

  AiPicEditListBizServiceImpl* service_ = nullptr;
};

TEST_F(AiPicEditListTest, SuccessIsCachedPerLanguageAndAnswersWithoutARequest) {
  SignIn("u1", "t1");
  Reply(200, kServerList);
  Answer first = CallAndWait();
  ASSERT_TRUE(first.success);
  ASSERT_EQ(first.result.image_templates.size(), 2u);
  const AiPicTemplate& sketch = first.result.image_templates[0];
  EXPECT_EQ(sketch.template_desc, "Sketch");
  EXPECT_EQ(sketch.template_action, 2);
  EXPECT_EQ(sketch.template_info.image_url, "https://p/s1.png");
  const AiPicTemplate& bare = first.result.image_templates[1];
  EXPECT_EQ(bare.template_action, 0);  // a string is not taken
  EXPECT_EQ(bare.template_info.prompt, "");
  ASSERT_EQ(first.result.text_templates.size(), 1u);
  // GET, with the login token.
  std::vector<base::json::JsonValue> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].AsString(), "GET");
  EXPECT_EQ(test::HeaderOf(requests[0], "x-token"), "t1");

  // Cached for "zh-CN": answered before the call returns, nothing sent.
  Reply(500, "{}");
  const std::optional<Answer> cached = CallAnsweredAtOnce();
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->success);
  EXPECT_EQ(cached->result.image_templates.size(), 2u);
  RunMain();
  EXPECT_EQ(RequestsToList(), 1u);

  // Another language has no cached list of its own.
  SetLanguage("en-US");
  Answer other = CallAndWait();
  EXPECT_FALSE(other.success);
  EXPECT_EQ(RequestsToList(), 2u);
}

TEST_F(AiPicEditListTest, CallsAreNotMerged) {
  SignIn("u1", "t1");
  peer_.Script(std::string("{\"") + kPath +
               "\": {\"delay_ms\": 200, \"body\": " + kServerList + "}}");
  auto a = Call();
  auto b = Call();
  ASSERT_TRUE(RunUntil([&] { return a->has_value() && b->has_value(); }));
  EXPECT_TRUE((*a)->success);
  EXPECT_TRUE((*b)->success);
  EXPECT_EQ(RequestsToList(), 2u);
}

TEST_F(AiPicEditListTest, EmptySuccessIsCached) {
  SignIn("u1", "t1");
  Reply(200, R"({"code": 200, "data": {"textTemplate": []}})");
  Answer first = CallAndWait();
  EXPECT_TRUE(first.success);
  EXPECT_TRUE(first.result.image_templates.empty());
  const std::optional<Answer> cached = CallAnsweredAtOnce();
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->success);
  EXPECT_EQ(RequestsToList(), 1u);
}

// Failures answer false with the built-in list of the language at reply
// time, and nothing is cached.
TEST_F(AiPicEditListTest, FailuresAnswerTheBuiltInListOfTheLanguage) {
  const struct {
    const char* what;
    bool signed_in;
    int status;
    const char* body;
    const char* tag;
    int32_t status_code;
    int32_t biz_code;
    const char* msg;
    const char* first_desc;
  } cases[] = {
      {"http 500", true, 500, "{}", "zh-HK", 500, 0, "http error", "像素藝術"},
      {"failing envelope", true, 200, R"({"code": 1001, "message": "no"})",
       "en-US", 200, 1001, "no", "Pixel"},
      {"no token", false, 200, "{}", "en-GB", -404, 0, "http error",
       "像素艺术"},
      {"empty tag", true, 500, "{}", "", 500, 0, "http error", "像素艺术"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.signed_in)
      SignIn("u1", "t1");
    else
      PlatformLogout();
    RunMain();
    Reply(c.status, c.body);
    SetLanguage(c.tag);
    Answer answer = CallAndWait();
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.result.status_code, c.status_code);
    EXPECT_EQ(answer.result.biz_code, c.biz_code);
    EXPECT_EQ(answer.result.msg, c.msg);
    ASSERT_EQ(answer.result.image_templates.size(), 12u);
    EXPECT_EQ(answer.result.image_templates[0].template_desc, c.first_desc);
    EXPECT_EQ(answer.result.text_templates.size(), 3u);
  }
}

// Changing the language between request and reply: the fallback follows the
// language at reply time.
TEST_F(AiPicEditListTest, FallbackUsesTheLanguageAtReplyTime) {
  SignIn("u1", "t1");
  peer_.Script(std::string("{\"") + kPath +
               "\": {\"status\": 500, \"delay_ms\": 300, \"body\": {}}}");
  auto slot = Call();
  SetLanguage("zh-HK");
  ASSERT_TRUE(RunUntil([&] { return slot->has_value(); }));
  EXPECT_EQ((*slot)->result.image_templates.at(0).template_desc, "像素藝術");
}

size_t Utf16Length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80)
      ++n;
  }
  return n;
}

TEST(AiPicEditBuiltinTest, EveryListHasItsShape) {
  for (const char* tag : {"zh-CN", "zh-HK", "en-US"}) {
    SCOPED_TRACE(tag);
    base::json::JsonValue value;
    const std::string text = BuiltinTemplatesOf(tag);
    ASSERT_EQ(value.ParseFromJson(text, text.size(), 2, true), 0);
    // Compact: no white space between tokens.
    EXPECT_EQ(text.find("\": "), std::string::npos);
    EXPECT_EQ(text.find(", \""), std::string::npos);
    AiPicTemplateResult result;
    ParseAiPicTemplates(value, result);
    ASSERT_EQ(result.image_templates.size(), 12u);
    ASSERT_EQ(result.text_templates.size(), 3u);
    for (const AiPicTemplate& t : result.image_templates) {
      EXPECT_EQ(t.template_type, 1);
      EXPECT_EQ(t.template_action, 0);
      EXPECT_EQ(t.template_id, "91000086_" + t.template_desc);
      // No picture host is configured in this build.
      EXPECT_EQ(t.template_info.image_url, "");
    }
    for (const AiPicTemplate& t : result.text_templates) {
      EXPECT_EQ(t.template_type, 0);
      EXPECT_EQ(t.template_id, t.template_desc);
      EXPECT_EQ(t.template_info.image_url, "");
    }
  }
  AiPicTemplateResult en, hk, cn;
  for (auto [tag, out] : {std::pair{"en-US", &en}, std::pair{"zh-HK", &hk},
                          std::pair{"zh-CN", &cn}}) {
    base::json::JsonValue value;
    const std::string text = BuiltinTemplatesOf(tag);
    ASSERT_EQ(value.ParseFromJson(text, text.size(), 2, true), 0);
    ParseAiPicTemplates(value, *out);
  }
  EXPECT_EQ(Utf16Length(en.image_templates[1].template_info.prompt), 43u);
  EXPECT_EQ(Utf16Length(hk.image_templates[0].template_info.prompt), 13u);
  EXPECT_EQ(cn.image_templates[8].template_info.prompt,
            "把图片转换为赛璐璐风格");
  EXPECT_EQ(cn.image_templates[0].template_info.prompt.find("\u200b"),
            std::string::npos);
  EXPECT_EQ(std::string(BuiltinTemplatesOf("en-GB")),
            std::string(BuiltinTemplatesOf("zh-CN")));
}

}  // namespace
}  // namespace kevda::ai_pic_edit
