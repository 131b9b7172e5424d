// The page door to kChat through the business-model exports, with the real
// chat model and conversation services against the API peer on 127.0.0.1
// and kevda's main looper on its own thread.
#include "quenmark/platform/desktop/page_type_models.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/models/photo_answer/photo_answer_fixture_for_test.h"
#include "quenmark/models/web/web_models_registration.h"

namespace tv {
namespace {

using PhotoAnswer::test::kDetailPath;

// The records stand newest first, the answer at index 2 before the question at index 1, and
// "hasMore" is false, so these two make up the whole history. A load that finds them has messages
// to show, which is why opening "door-known" below must answer needs_first_message false.
constexpr char kOpenKnown[] =
    R"({"body":{"agentId":"naQivTmsDa","hasMore":false,"endConv":false,)"
    R"("convs":[{"conversationId":"door-known","id":"s2","speaker":"ai",)"
    R"("index":2,"status":0,"speechesV2":[{"traceID":"t","content":)"
    R"([{"type":"text","text":"4"}]}]},)"
    R"({"conversationId":"door-known","id":"s1","speaker":"human",)"
    R"("index":1,"status":0,"speechesV2":[{"traceID":"t","content":)"
    R"([{"type":"text","text":"2+2?"}]}]}]}})";

// Adds to the runtime fixture what the door's tests share: a wait for answers that arrive on the
// main looper's thread, a drain of that looper, and a log capture for checking the reason of a
// refusal.
class PageTypeModelsTest : public PhotoAnswer::test::PhotoAnswerRuntimeTest {
 protected:
  // The wait ends at `count` texts or more, so a surplus answer does not show here. A test that
  // needs exactly one answer drains the looper afterwards and compares the size.
  bool WaitForTexts(test::Recorder& recorder, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return recorder.Texts().size() >= count; }, 20000);
  }
  // Runs everything already posted to the main looper.
  static void Drain() { ASSERT_TRUE(test::ScopedMainLooper::Drain()); }

  // Counts add up over a whole test, so a reason that can occur more than once has to be compared
  // with its count from before the call.
  kevda::test::LogCaptureForTest log_;
};

TEST_F(PageTypeModelsTest, SynchronousMethodsAnswerJsonOrRefuseWithTheReason) {
  // One byte over the limit, 129 times an allowed letter, so that only the length can be the cause
  // of the refusal.
  const std::string long_id(kMaxConversationIdBytes + 1, 'a');
  // The padding alone fills the limit of 1048576 bytes and the JSON around it takes the text over.
  // The id "c1" is a good one, so the size is the only thing to refuse.
  const std::string huge = R"({"conversation_id":"c1","pad":")" +
                           std::string(kMaxPageArgsBytes, 'x') + "\"}";
  struct Case {
    int method;
    std::string args;
    const char* answer;  // null: refused
    const char* reason;  // the log line of a refusal
  };
  // The order of the first three rows matters: method 16 reads false, method 15 sets the mode to
  // true, and method 16 then has to read true. Moving or dropping the second row breaks the third.
  const std::vector<Case> cases = {
      {16, "{}", R"({"is_temporary_mode":false})", nullptr},
      {15, R"({"is_temporary_mode":true})", "{}", nullptr},
      {16, "", R"({"is_temporary_mode":true})", nullptr},
      {8, R"({"conversation_id":"nobody"})",
       R"({"conversation":{"state":0,"has_more_message":false,)"
       R"("is_end_conv":false}})",
       nullptr},
      {7, R"({"conversation_id":"nobody"})", R"({"messages":[]})", nullptr},
      {15, R"({"is_temporary_mode":"yes"})", nullptr,
       "parser json key error,key name:is_temporary_mode"},
      {8, "{}", nullptr, "parser json key error,key name:conversation_id"},
      {9, R"({"conversation_id":"c1"})", nullptr,
       "parser json key error,key name:msg_id"},
      {8, R"({"conversation_id":"../etc"})", nullptr,
       "conversation id refused, method = 8"},
      {8, R"({"conversation_id":"a b"})", nullptr,
       "conversation id refused, method = 8"},
      {8, R"({"conversation_id":""})", nullptr,
       "conversation id refused, method = 8"},
      {8, R"({"conversation_id":7})", nullptr,
       "conversation id refused, method = 8"},
      {8, R"({"conversation_id":")" + long_id + "\"}", nullptr,
       "conversation id refused, method = 8"},
      {8, "not json", nullptr, "arguments are not a JSON object, method = 8"},
      {8, "[1]", nullptr, "arguments are not a JSON object, method = 8"},
      {8, huge, nullptr, "arguments too large, method = 8"},
      {0, R"({"conversation_id":"c1"})", nullptr, "method 0 is asynchronous"},
      {99, "{}", nullptr, "method 99 unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + " " +
                 c.args.substr(0, 60));
    // Five rows share the reason "conversation id refused, method = 8", so each row checks that
    // the count grew by exactly one and not what it is in total.
    const size_t reasons = c.reason ? log_.Count(c.reason) : 0;
    // A marker for the out parameter: a refused call must leave it alone, and one that set it to
    // an empty text would fail the comparison below.
    const char* answer = "untouched";
    // Empty arguments go in as a null pointer, so the row {16, ""} shows that a method without
    // required keys accepts null.
    const bool ok = KEVDABizModelCall(
        "kChat", c.method, c.args.empty() ? nullptr : c.args.c_str(), &answer);
    if (c.answer) {
      ASSERT_TRUE(ok);
      EXPECT_STREQ(answer, c.answer);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(answer, "untouched");
      EXPECT_EQ(log_.Count(c.reason), reasons + 1);
    }
  }
  // The door's lines name numbers and sizes, never what the page sent.
  EXPECT_EQ(log_.Count("../etc"), 0u);
  EXPECT_EQ(log_.Count(long_id), 0u);
}

TEST_F(PageTypeModelsTest, TypeModelsNotOpenToPagesAreRefusedEveryWay) {
  test::Recorder call, subscription;
  EXPECT_FALSE(KEVDABizModelCall("kChatInputQuickBar", 4, "{}", nullptr));
  EXPECT_FALSE(KEVDABizModelAsyncCall("kChatInputQuickBar", 4, "{}",
                                      &test::Recorder::OnText,
                                      call.Descriptor()));
  EXPECT_FALSE(KEVDABizModelSubscribe("kChatInputQuickBar", 0, 1,
                                      &test::Recorder::OnText,
                                      subscription.Descriptor()));
  EXPECT_FALSE(KEVDABizModelUnSubscribe("kChatInputQuickBar", 0, 1));
  EXPECT_FALSE(KEVDABizModelUnSubscribeAll("kChatInputQuickBar", 1));
  // One line for each of the five exports called above, so no way in skips the check or logs it
  // twice.
  EXPECT_EQ(log_.Count("type model not open to pages: kChatInputQuickBar"), 5u);
  // A refused call still takes over the descriptor and has to release it. The count is read
  // without a wait, so the release must happen before the export returns.
  EXPECT_EQ(call.releases, 1);
  EXPECT_EQ(subscription.releases, 1);
  // A name in both tables keeps its business model.
  EXPECT_EQ(log_.Count("type model not open to pages: kCall"), 0u);
  (void)KEVDABizModelCall("kCall", 9999, nullptr, nullptr);
  // The result of method 9999 is ignored, as only the table that answered for the name matters
  // here: the type model's refusal must not have been logged.
  EXPECT_EQ(log_.Count("type model not open to pages: kCall"), 0u);
}

TEST_F(PageTypeModelsTest, SubscriptionsAreOnePerTokenAndReleasedOnce) {
  test::Recorder first, second, unknown, other;
  ASSERT_TRUE(KEVDABizModelSubscribe("kChat", 2, 7, &test::Recorder::OnText,
                                     first.Descriptor()));
  // Same event and same token as the first subscription. The refusal releases the second
  // descriptor and leaves the first subscription in place, which the successful unsubscribe below
  // shows.
  EXPECT_FALSE(KEVDABizModelSubscribe("kChat", 2, 7, &test::Recorder::OnText,
                                      second.Descriptor()));
  EXPECT_EQ(second.releases, 1);
  EXPECT_EQ(log_.Count("already subscribed with this token"), 1u);
  // Event 11 is a hole of the table, 17 past its end.
  for (unsigned event : {11u, 17u}) {
    EXPECT_FALSE(KEVDABizModelSubscribe(
        "kChat", event, 7, &test::Recorder::OnText, unknown.Descriptor()));
  }
  // One recorder gave out two descriptors, one for each refused event, hence two releases.
  EXPECT_EQ(unknown.releases, 2);
  // Token 7 already holds event 2, yet event 0 is accepted: the limit is one subscription per pair
  // of event and token, not one per token.
  ASSERT_TRUE(KEVDABizModelSubscribe("kChat", 0, 7, &test::Recorder::OnText,
                                     other.Descriptor()));

  // Token 8 never subscribed, so this must fail without ending the subscription of token 7.
  EXPECT_FALSE(KEVDABizModelUnSubscribe("kChat", 2, 8));
  EXPECT_TRUE(KEVDABizModelUnSubscribe("kChat", 2, 7));
  EXPECT_EQ(first.releases, 1);
  EXPECT_FALSE(KEVDABizModelUnSubscribe("kChat", 2, 7));
  // The token may subscribe again once its subscription ended.
  test::Recorder again;
  ASSERT_TRUE(KEVDABizModelSubscribe("kChat", 2, 7, &test::Recorder::OnText,
                                     again.Descriptor()));
  // Ends both subscriptions token 7 still holds, event 2 (`again`) and event 0 (`other`). With
  // nothing left, the repeated call below answers false.
  EXPECT_TRUE(KEVDABizModelUnSubscribeAll("kChat", 7));
  EXPECT_EQ(again.releases, 1);
  EXPECT_EQ(other.releases, 1);
  EXPECT_FALSE(KEVDABizModelUnSubscribeAll("kChat", 7));
  // Still one: ending the later subscription with the same event and token must not release the
  // first descriptor a second time.
  EXPECT_EQ(first.releases, 1);
}

TEST_F(PageTypeModelsTest, OpeningANewAKnownAndABadConversation) {
  ScriptPeer({"door-new"});
  // Subscribed before either conversation is opened, so that the messages inserted by the second
  // opening cannot be missed.
  test::Recorder inserted;
  ASSERT_TRUE(KEVDABizModelSubscribe("kChat", 2, 5, &test::Recorder::OnText,
                                     inserted.Descriptor()));

  test::Recorder fresh;
  ASSERT_TRUE(
      KEVDABizModelAsyncCall("kChat", 20, R"({"conversation_id":"door-new"})",
                             &test::Recorder::OnText, fresh.Descriptor()));
  ASSERT_TRUE(WaitForTexts(fresh, 1));
  {
    base::json::JsonValue answer;
    ASSERT_EQ(answer.ParseFromJson(fresh.Texts()[0], fresh.Texts()[0].size()),
              0);
    EXPECT_TRUE(answer["success"].AsBoolean()) << fresh.Texts()[0];
    EXPECT_EQ(answer["code"].AsInteger(), 0);
    EXPECT_TRUE(answer["message"].IsString());
    EXPECT_TRUE(answer["needs_first_message"].AsBoolean());
  }

  peer_.Script(std::string("{\"") + kDetailPath + "\": " + kOpenKnown + "}");
  test::Recorder known;
  ASSERT_TRUE(
      KEVDABizModelAsyncCall("kChat", 20, R"({"conversation_id":"door-known"})",
                             &test::Recorder::OnText, known.Descriptor()));
  ASSERT_TRUE(WaitForTexts(known, 1));
  {
    base::json::JsonValue answer;
    ASSERT_EQ(answer.ParseFromJson(known.Texts()[0], known.Texts()[0].size()),
              0);
    EXPECT_TRUE(answer["success"].AsBoolean()) << known.Texts()[0];
    EXPECT_FALSE(answer["needs_first_message"].AsBoolean());
  }
  // The history reached the subscriber as view-model JSON.
  ASSERT_TRUE(WaitForTexts(inserted, 1));
  // The subscription names no conversation, so every text is searched for one that carries the
  // opened id and at least one message.
  bool saw_history = false;
  for (const std::string& text : inserted.Texts()) {
    base::json::JsonValue event;
    ASSERT_EQ(event.ParseFromJson(text, text.size()), 0) << text;
    if (event["conversation_id"].AsString() == "door-known" &&
        event["messages"].IsArray() && event["messages"].Size() >= 1)
      saw_history = true;
  }
  EXPECT_TRUE(saw_history);
  // Each answer came once; the call's descriptor went with it.
  Drain();
  EXPECT_EQ(fresh.Texts().size(), 1u);
  // The descriptor is released on the main looper after the answer is delivered, so seeing the
  // text is not enough; the drain above lets the release run first.
  EXPECT_EQ(fresh.releases, 1);
  EXPECT_EQ(known.releases, 1);

  // Taken before the bad call, so that an equal count afterwards proves the refused id caused no
  // request.
  const size_t loads = RequestsTo(kDetailPath).size();
  test::Recorder bad;
  EXPECT_FALSE(
      KEVDABizModelAsyncCall("kChat", 20, R"({"conversation_id":"x/../y"})",
                             &test::Recorder::OnText, bad.Descriptor()));
  EXPECT_EQ(bad.releases, 1);
  EXPECT_TRUE(bad.Texts().empty());
  EXPECT_EQ(RequestsTo(kDetailPath).size(), loads);
  EXPECT_TRUE(KEVDABizModelUnSubscribe("kChat", 2, 5));
  EXPECT_EQ(inserted.releases, 1);
}

// The opening checks the id itself too, for callers that do not come
// through the door, and answers them once.
TEST_F(PageTypeModelsTest, TheOpeningRefusesAnUnsafeIdOnce) {
  // Filled by the callbacks on the main looper and read here once OnMain has returned. There is no
  // further wait, so all three answers must have come by then.
  std::vector<Chat::ChatBizModelStub::OpenConversationResult> answers;
  PhotoAnswer::test::OnMain([&] {
    kevda::TypeModel* model = TypeModelOf("kChat");
    // An ASSERT inside a lambda leaves only the lambda. If the model were absent, the check for
    // three answers below would end the test.
    ASSERT_NE(model, nullptr);
    for (const char* id : {"", "a?b=c", "white space"}) {
      // Built anew in each pass, because the arguments are moved into the call.
      Chat::ChatBizModelStub::OpenConversationArgs args;
      args.conversation_id = id;
      model->AsyncCall(
          Chat::ChatBizModelStub::kMethodOpenConversation, std::move(args),
          [&](std::unique_ptr<kevda::TypedActionResult> result) {
            // The result comes as the base type; a null cast means the model answered with another
            // type of result.
            auto* typed =
                dynamic_cast<Chat::ChatBizModelStub::OpenConversationResult*>(
                    result.get());
            ASSERT_NE(typed, nullptr);
            // Copied, because the callback owns the result and destroys it on return.
            answers.push_back(*typed);
          },
          nullptr);
    }
  });
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, -1);
    EXPECT_FALSE(answer.needs_first_message);
  }
  EXPECT_TRUE(RequestsTo(kDetailPath).empty());
}

// The chat page's link road: whether a link is trusted, the server's check
// of one that is not, and the page's web view (type 47), each through the
// exports the page's bridge calls.
TEST_F(PageTypeModelsTest, ThePageChecksLinksAndFollowsItsWebView) {
  Web::RegisterWebModels(runtime_.bindings());
  runtime_.Init("");
  const struct {
    const char* url;
    const char* answer;
  } trust[] = {
      {"https://www.halvenor.com/a", R"({"is_trusted":true})"},
      {"https://page.test/", R"({"is_trusted":false})"},
  };
  for (const auto& c : trust) {
    SCOPED_TRACE(c.url);
    const std::string args = std::string(R"({"url":")") + c.url + "\"}";
    const char* answer = nullptr;
    ASSERT_TRUE(KEVDABizModelCall("kWeb", 0, args.c_str(), &answer));
    EXPECT_STREQ(answer, c.answer);
  }

  // The last part of the path equals the "check_path" argument sent below.
  constexpr char kCheckPath[] = "/api/url/check/chat";
  peer_.Script(std::string("{\"") + kCheckPath +
               R"(": {"body": {"is_safe": false}}})");
  test::Recorder verdict;
  ASSERT_TRUE(KEVDABizModelAsyncCall(
      "kWeb", 1,
      R"({"url_str":"https://page.test/","trace_id":"t1","agent_id":"chat",)"
      R"("check_path":"chat"})",
      &test::Recorder::OnText, verdict.Descriptor()));
  ASSERT_TRUE(WaitForTexts(verdict, 1));
  // The page gets the content of the reply's "body" without the envelope around it.
  EXPECT_EQ(verdict.Texts()[0], R"({"is_safe":false})");
  std::vector<base::json::JsonValue> checks = RequestsTo(kCheckPath);
  ASSERT_EQ(checks.size(), 1u);
  base::json::JsonValue body = BodyOf(checks[0]);
  EXPECT_EQ(body["url_str"].AsString(), "https://page.test/");
  EXPECT_EQ(body["trace_id"].AsString(), "t1");
  EXPECT_EQ(body["agent_id"].AsString(), "chat");
  // The arguments go by their own names only.
  test::Recorder refused;
  EXPECT_FALSE(KEVDABizModelAsyncCall(
      "kWeb", 1,
      R"({"url":"https://page.test/","trace_id":"t1","agent_id":"chat",)"
      R"("path_suffix":"chat"})",
      &test::Recorder::OnText, refused.Descriptor()));
  EXPECT_EQ(log_.Count("parser json key error,key name:url_str"), 1u);
  // Still the one request from before: the call with the wrong key names was refused before
  // anything was sent.
  EXPECT_EQ(RequestsTo(kCheckPath).size(), 1u);

  void* web_view = KEVDAViewModelOf(47, 3);
  ASSERT_NE(web_view, nullptr);
  test::Recorder alert;
  KEVDAViewModelObserveState(web_view, 5, &test::Recorder::OnText,
                             alert.Descriptor());
  // No action has been sent yet, so this first text is the state the view model already had when
  // the observer was added.
  ASSERT_TRUE(WaitForTexts(alert, 1));
  {
    base::json::JsonValue state;
    const std::string text = alert.Texts()[0];
    ASSERT_EQ(state.ParseFromJson(text, text.size()), 0) << text;
    EXPECT_FALSE(state["alert_state"]["visible"].AsBoolean()) << text;
    EXPECT_EQ(state["alert_state"]["id"]["_value"].AsString(), "0") << text;
  }
  KEVDAViewModelHandle(web_view, 0, R"({"native_id":"7"})");
  Drain();
  // Read only after the drain; before it, a count of zero could just mean that the action had not
  // run yet.
  EXPECT_EQ(log_.Count("unknown action: view model type = 47"), 0u);
  EXPECT_TRUE(KEVDAViewModelRelease(web_view));
  Drain();
  // Neither action 0 nor the release brought the observer another text.
  EXPECT_EQ(alert.Texts().size(), 1u);
}

// The limit is inclusive: 128 letters pass and 129 are refused.
TEST(ConversationIdTest, OnlyShortTokensOfLettersDigitsAndDashes) {
  const std::string longest(kMaxConversationIdBytes, 'z');
  for (const std::string& id :
       {std::string("a"), std::string("chat-0123456789abcdef"),
        std::string("A_b-9"), longest}) {
    EXPECT_TRUE(IsSafeConversationId(id)) << id;
  }
  // The last id needs its explicit length of 3. Without it the string would end at the zero byte
  // and become "a", which is a valid id.
  for (const std::string& id :
       {std::string(), longest + "z", std::string("a/b"), std::string("a%2f"),
        std::string("a.b"), std::string("é"), std::string("a\nb"),
        std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsSafeConversationId(id)) << id;
  }
}

}  // namespace
}  // namespace tv
