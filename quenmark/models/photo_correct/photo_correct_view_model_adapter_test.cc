// The JSON adapter of view model 51 at its edges, through the exported
// view-model functions, as a page (or a hostile one) sends actions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/photo_correct/photo_correct_fixture_for_test.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::PhotoCorrect {
namespace {

constexpr char kGetArgsError[] =
    "parser json to TV::PhotoCorrect::PhotoCorrectViewModelStub::"
    "GetEvaluationInfoArgs error";
constexpr char kCreateArgsError[] =
    "parser json to TV::PhotoCorrect::PhotoCorrectViewModelStub::"
    "RequestCreateEvaluationArgs error";
constexpr char kKeyError[] = "parser json key error,key name:";

struct ActionCase {
  int action;
  const char* text;
  bool accepted;
  const char* log_line;      // a line written for it, or null
  const char* handled_line;  // what the view model writes when reached
};

using PhotoCorrectViewModelAdapterTest = test::PhotoCorrectTest;

TEST_F(PhotoCorrectViewModelAdapterTest, ActionsAcceptedOrRefused) {
  // A fetch finds no evaluation, so that action 0 goes on to a creation,
  // which fails for good.
  Script(R"({"body": {"code": 200001}})", R"({"body": {"code": 5001}})");
  const ActionCase cases[] = {
      {0,
       R"({"conversation_id":"c1","message_id":"m1","img_url":"",)"
       R"("trace_id":"t1"})",
       true, nullptr, "photoCorrect getEvaluationInfo, conversationId:c1"},
      {1,
       R"({"conversation_id":"c2","message_id":"m2","img_url":"u",)"
       R"("trace_id":"t2","extra":[1]})",
       true, nullptr,
       // An address that is no web address may be a path: masked.
       "vm createEvaluation cid:c2 messageId: m2 imgUrl: ***(1) "
       "traceId: t2"},
      {1, R"({"conversation_id":"c3","message_id":"m3","img_url":"u"})", false,
       "parser json key error,key name:trace_id", "cid:c3"},
      {0,
       R"({"conversation_id":4,"message_id":5,"img_url":"u",)"
       R"("trace_id":"t"})",
       false, "parser json key error,key name:conversation_id", nullptr},
      {0,
       R"({"conversation_id":"c5","message_id":null,"img_url":"u",)"
       R"("trace_id":"t"})",
       false, "parser json key error,key name:message_id", "conversationId:c5"},
      {1,
       R"({"conversation_id":"c6","message_id":"m6","img_url":true,)"
       R"("trace_id":"t"})",
       false, "parser json key error,key name:img_url", "cid:c6"},
      {0, "{}", false, "parser json key error,key name:conversation_id",
       nullptr},
      {0, "[]", false, kGetArgsError, nullptr},
      {1, R"("c1")", false, kCreateArgsError, nullptr},
      {1, "{not json", false, kCreateArgsError, nullptr},
      {2, "{}", false, "can not find struct_name by action_id:2", nullptr},
      {-1, "{}", false, "can not find struct_name by action_id:4294967295",
       nullptr},
  };
  void* handle = KEVDAViewModelOf(51, 3);
  ASSERT_NE(handle, nullptr);
  size_t refused = 0;
  for (const ActionCase& c : cases) {
    refused += c.accepted ? 0 : 1;
    SCOPED_TRACE(std::to_string(c.action) + " " + c.text);
    const size_t errors = Logged("HandleVmActionInternal error;");
    const size_t key_errors = Logged(kKeyError);
    const size_t lines = c.log_line ? Logged(c.log_line) : 0;
    const size_t handled = c.handled_line ? Logged(c.handled_line) : 0;
    KEVDAViewModelHandle(handle, c.action, c.text);
    Settle();
    EXPECT_EQ(Logged("HandleVmActionInternal error;"),
              errors + (c.accepted ? 0 : 1));
    if (c.log_line) {
      EXPECT_EQ(Logged(c.log_line), lines + 1);
    }
    // Reading stops at the first bad key; text that is no object has none.
    const bool key_error =
        c.log_line && std::string(c.log_line).rfind(kKeyError, 0) == 0;
    EXPECT_EQ(Logged(kKeyError), key_errors + (key_error ? 1 : 0));
    if (c.handled_line) {
      EXPECT_EQ(Logged(c.handled_line), handled + (c.accepted ? 1 : 0));
    }
  }
  EXPECT_EQ(Logged("HandleVmActionInternal error;"), refused);
  // After every action that reached the adapter, refused or not.
  EXPECT_EQ(Logged("find TypedActionArgs sucess"), std::size(cases));
  // The empty photo address reached the view model as it was.
  ASSERT_TRUE(Wait([&] {
    for (const base::json::JsonValue& body : BodiesTo(test::kCreatePath)) {
      if (body["msgId"].AsString() == "m1")
        return body["imageUrl"].IsString() && body["imageUrl"].AsString() == "";
    }
    return false;
  }));
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
}

TEST_F(PhotoCorrectViewModelAdapterTest, StatesReachThePageAsJson) {
  Script(R"({"body": {"code": 0, "data": {"status": 1, "evaluation":
      {"performance": {"value": "\"A\" \u00e9\n"}}}}})",
         "");
  void* handle = KEVDAViewModelOf(51, 3);
  ASSERT_NE(handle, nullptr);
  tv::test::Recorder sub_title, unknown;
  KEVDAViewModelObserveState(handle, 0, &tv::test::Recorder::OnText,
                             sub_title.Descriptor());
  KEVDAViewModelObserveState(handle, 1, &tv::test::Recorder::OnText,
                             unknown.Descriptor());
  KEVDAViewModelHandle(
      handle, 0,
      R"({"conversation_id":"c1","message_id":"m1","img_url":"u",)"
      R"("trace_id":"t"})");
  ASSERT_TRUE(Wait([&] { return sub_title.Texts().size() == 2; }));
  // An id outside the table: the page's context goes at once, unused.
  EXPECT_EQ(unknown.releases, 1);
  EXPECT_TRUE(unknown.Texts().empty());
  std::vector<std::string> values;
  for (const std::string& text : sub_title.Texts()) {
    base::json::JsonValue state;
    ASSERT_EQ(state.ParseFromJson(text, text.size()), 0) << text;
    ASSERT_TRUE(state.IsObject());
    EXPECT_EQ(state.Size(), 1u);
    values.push_back(state["subTitle"].AsString());
  }
  EXPECT_EQ(values, (std::vector<std::string>{"", "\"A\" \xC3\xA9\n"}));
  EXPECT_TRUE(KEVDAViewModelRelease(handle));
  Settle();
  EXPECT_EQ(sub_title.releases, 1);
}

}  // namespace
}  // namespace tv::PhotoCorrect
