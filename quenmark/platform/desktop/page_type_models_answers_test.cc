// A page's repeat and continue of an answer through the door to kChat, with
// the real chat model and conversation services against the API peer on
// 127.0.0.1 and kevda's main looper on its own thread.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "quenmark/models/photo_answer/photo_answer_fixture_for_test.h"
#include "quenmark/platform/desktop/page_type_models.h"

namespace tv {
namespace page_type_models_answers_test {
namespace {

using base::json::JsonValue;
using PhotoAnswer::test::kDetailPath;
using PhotoAnswer::test::WaitOnMain;

constexpr char kId[] = "door-answers";
constexpr char kContinuePath[] = "/api/user/agent/conversation/continue";

// The options of a typed question, as the chat page sends them.
std::string AskArgs(const std::string& prompt) {
  return std::string(R"({"conversation_id":")") + kId +
         R"(","options":{"chat_scene":0,"display_prompt_type":0,"prompt":")" +
         prompt +
         R"(","chat_model_id":"","chat_model_ext_info":"","skill_id":"",)"
         R"("options":"","support_functions":[],"multimedia":[],)"
         R"("external_header":{"event_input_type":"11",)"
         R"("event_chat_source":"1"},"custom_params":{}}})";
}

// An answer stream of `pieces` under the ids of question `q` and answer `a`
// at `index`, ended by "[DONE]" when `done`.
JsonValue Stream(const std::vector<std::string>& pieces,
                 const std::string& q,
                 const std::string& a,
                 int index,
                 bool done) {
  std::string text;
  for (const std::string& piece : pieces)
    text += "data: {\"type\":\"text\",\"msg\":\"" + piece + "\"}\n\n";
  if (done) {
    text += "data: {\"type\":\"meta\",\"messageId\":\"" + a +
            "\",\"index\":" + std::to_string(index) + ",\"replyId\":\"" + q +
            "\",\"replyIndex\":" + std::to_string(index - 1) +
            "}\n\ndata: [DONE]\n\n";
  }
  JsonValue reply(base::json::kJsonObject);
  reply.SetJsonObject("text", text);
  JsonValue headers(base::json::kJsonObject);
  headers.SetJsonObject("x-query-msgid", q);
  headers.SetJsonObject("x-answer-msgid", a);
  reply.SetJsonObject("headers", std::move(headers));
  return reply;
}

// A history record of the detail page; a `hidden` question is one asked
// with "hideConv".
JsonValue Record(const std::string& id,
                 const std::string& speaker,
                 int index,
                 int status,
                 const std::string& text,
                 bool hidden = false) {
  JsonValue record(base::json::kJsonObject);
  record.SetJsonObject("conversationId", kId);
  record.SetJsonObject("id", id);
  record.SetJsonObject("speaker", speaker);
  record.SetJsonObject("index", index);
  record.SetJsonObject("status", status);
  record.SetJsonObject("hideConv", hidden);
  JsonValue content(base::json::kJsonObject);
  content.SetJsonObject("type", "text");
  content.SetJsonObject("msg", text);
  JsonValue contents(base::json::kJsonArray);
  contents.AddaJsonObject(std::move(content));
  JsonValue speech(base::json::kJsonObject);
  speech.SetJsonObject("traceID", "t");
  speech.SetJsonObject("content", std::move(contents));
  JsonValue speeches(base::json::kJsonArray);
  speeches.AddaJsonObject(std::move(speech));
  record.SetJsonObject("speechesV2", std::move(speeches));
  return record;
}

JsonValue Detail(std::vector<JsonValue> newest_first, bool has_more = false) {
  JsonValue convs(base::json::kJsonArray);
  for (JsonValue& record : newest_first)
    convs.AddaJsonObject(std::move(record));
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", "naQivTmsDa");
  body.SetJsonObject("hasMore", has_more);
  body.SetJsonObject("endConv", false);
  body.SetJsonObject("convs", std::move(convs));
  JsonValue reply(base::json::kJsonObject);
  reply.SetJsonObject("body", std::move(body));
  return reply;
}

// A detail script that answers the page below `offset` (the reload behind a
// finished answer asks for it) with `reload` and any other load with
// `other`.
JsonValue DetailByOffset(int offset, JsonValue reload, JsonValue other) {
  JsonValue cases(base::json::kJsonObject);
  cases.SetJsonObject(std::to_string(offset), std::move(reload));
  JsonValue script(base::json::kJsonObject);
  script.SetJsonObject("match", "offset");
  script.SetJsonObject("cases", std::move(cases));
  script.SetJsonObject("default", std::move(other));
  return script;
}

class PageAnswersTest : public PhotoAnswer::test::PhotoAnswerRuntimeTest {
 protected:
  void Script(JsonValue detail,
              JsonValue chat,
              JsonValue repeat,
              JsonValue resume) {
    JsonValue script(base::json::kJsonObject);
    script.SetJsonObject(kDetailPath, std::move(detail));
    script.SetJsonObject(std::string("/api/chat/") + kId, std::move(chat));
    script.SetJsonObject(std::string("/api/chat/repeat/") + kId,
                         std::move(repeat));
    script.SetJsonObject(kContinuePath, std::move(resume));
    peer_.Script(script.ToStyledString());
  }

  // Calls asynchronous method `method` and waits for its one answer.
  JsonValue AsyncCall(int method, const std::string& args) {
    test::Recorder recorder;
    EXPECT_TRUE(KEVDABizModelAsyncCall("kChat", method, args.c_str(),
                                       &test::Recorder::OnText,
                                       recorder.Descriptor()));
    // The door lets go of the descriptor after its answer, on its own
    // looper: the recorder lives on this stack until it has.
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return !recorder.Texts().empty() && recorder.releases == 1; },
        20000))
        << "method " << method;
    JsonValue answer;
    if (!recorder.Texts().empty()) {
      const std::string text = recorder.Texts()[0];
      answer.ParseFromJson(text, text.size());
    }
    return answer;
  }

  JsonValue Call(int method, const std::string& args) {
    const char* text = nullptr;
    JsonValue answer;
    if (KEVDABizModelCall("kChat", method, args.c_str(), &text) && text)
      answer.ParseFromJson(text, std::string(text).size());
    return answer;
  }

  // The conversation as the page reads it: each message's local id,
  // speaker and text, oldest first.
  struct Shown {
    std::string id;
    int64_t speaker = 0;
    int64_t state = 0;
    std::string text;
  };
  std::vector<Shown> Messages() {
    std::vector<Shown> out;
    JsonValue list = Call(
        7, std::string(R"({"conversation_id":")") + kId + R"("})")["messages"];
    for (size_t i = 0; i < list.Size(); ++i) {
      Shown shown;
      shown.id = list[i]["id"].AsString();
      shown.speaker = list[i]["speaker"].AsInteger();
      shown.state = list[i]["state"].AsInteger();
      JsonValue entities = Call(11, std::string(R"({"conversation_id":")") +
                                        kId + R"(","msg_id":")" + shown.id +
                                        R"(","content_idx":0})")["entities"];
      for (size_t e = 0; e < entities.Size(); ++e)
        shown.text += entities[e]["text_entity"]["text"].AsString();
      out.push_back(std::move(shown));
    }
    return out;
  }

  // Waits until the conversation holds `count` messages and the newest
  // shows `text`.
  bool WaitShown(size_t count, const std::string& text) {
    return base::threading::test::WaitUntil(
        [&] {
          std::vector<Shown> now = Messages();
          return now.size() == count && now.back().text == text;
        },
        20000);
  }

  std::string Describe() {
    std::string out;
    for (const Shown& shown : Messages()) {
      out += shown.id + " " + std::to_string(shown.speaker) + " " +
             std::to_string(shown.state) + " \"" + shown.text + "\"\n";
    }
    return out;
  }

  static std::string IdArgs() {
    return std::string(R"({"conversation_id":")") + kId + R"("})";
  }
};

TEST_F(PageAnswersTest, RegenerateAsksTheRepeatPathForANewAnswer) {
  // The opening finds an empty conversation; the reload behind the first
  // answer (below index 3) finds the turn the server wrote, as a real server
  // does: an empty page there would rightly remove both messages, and under
  // load before the wait below saw them.
  Script(DetailByOffset(3,
                        Detail({Record("ans_2", "ai", 2, 0, "Hello"),
                                Record("q_1", "human", 1, 0, "greet me")}),
                        Detail({})),
         Stream({"Hel", "lo"}, "q_1", "ans_2", 2, true),
         Stream({"Hi ", "again"}, "q_3", "ans_4", 4, true), JsonValue());
  ASSERT_TRUE(AsyncCall(20, IdArgs())["success"].AsBoolean());
  ASSERT_TRUE(AsyncCall(0, AskArgs("greet me"))["success"].AsBoolean());
  ASSERT_TRUE(WaitShown(2, "Hello")) << Describe();
  // The answer's end reloads the newest page (the second detail request,
  // after the opening's); it must meet the page as it was, or under load it
  // could bring the repeat's records in before the repeat was asked.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return RequestsTo(kDetailPath).size() >= 2; }, 20000));
  // What the server's page holds once the repeat is written: the repeat's
  // own turn, its question hidden as asked. The client reloads it after
  // the new answer ends; that reload's page alone says there is more, so
  // that the case can tell when it has been taken in.
  auto whole = [](bool has_more) {
    return Detail({Record("ans_4", "ai", 4, 0, "Hi again"),
                   Record("q_3", "human", 3, 0, "greet me", /*hidden=*/true),
                   Record("ans_2", "ai", 2, 0, "Hello"),
                   Record("q_1", "human", 1, 0, "greet me")},
                  has_more);
  };
  Script(DetailByOffset(5, whole(true), whole(false)), JsonValue(),
         Stream({"Hi ", "again"}, "q_3", "ans_4", 4, true), JsonValue());

  JsonValue regenerated = AsyncCall(1, AskArgs("greet me"));
  EXPECT_TRUE(regenerated["success"].AsBoolean())
      << regenerated.ToCompactString();
  ASSERT_TRUE(WaitShown(3, "Hi again")) << Describe();
  const std::vector<JsonValue> repeats =
      RequestsTo(std::string("/api/chat/repeat/") + kId);
  const std::vector<JsonValue> chats =
      RequestsTo(std::string("/api/chat/") + kId);
  ASSERT_EQ(repeats.size(), 1u);
  ASSERT_EQ(chats.size(), 1u);
  // The question asked again is not shown again: the server is asked to
  // keep its copy hidden, a question sent the usual way is not.
  EXPECT_TRUE(BodyOf(repeats[0])["hideConv"].AsBoolean());
  EXPECT_EQ(BodyOf(repeats[0])["prompt"].AsString(), "greet me");
  EXPECT_FALSE(BodyOf(chats[0])["hideConv"].AsBoolean());
  // The reload after the new answer's end has been taken in.
  ASSERT_TRUE(WaitOnMain([] {
    kevda::ChatConversation* conversation =
        kevda::ChatConversationManager::GetInstance()->GetConversation(kId);
    return conversation && conversation->has_more_message();
  }));
  const std::vector<Shown> shown = Messages();
  ASSERT_EQ(shown.size(), 3u) << Describe();
  // The question once, its first answer kept, the new one after it.
  EXPECT_EQ(shown[0].text, "greet me");
  // Speakers as the page reads them: 1 a question, 0 an answer.
  EXPECT_EQ(shown[0].speaker, 1) << Describe();
  EXPECT_EQ(shown[1].speaker, 0) << Describe();
  EXPECT_EQ(shown[1].text, "Hello");
  EXPECT_EQ(shown[2].text, "Hi again");
  EXPECT_EQ(shown[2].speaker, 0) << Describe();
  EXPECT_NE(shown[2].id, shown[1].id);
}

// An answer cut before its end, which the server's page marks unfinished
// (status 2): the reload of the newest page behind the interrupted tip
// continues it in its own row, as the load from the newest page does (the
// refused continuation below goes that way).
TEST_F(PageAnswersTest, TheNewestPageLoadContinuesAnInterruptedAnswer) {
  Script(Detail({}), Stream({"Hel"}, "q_1", "ans_2", 2, false), JsonValue(),
         Stream({"Hel", "lo"}, "q_1", "ans_2", 2, true));
  ASSERT_TRUE(AsyncCall(20, IdArgs())["success"].AsBoolean());
  ASSERT_TRUE(AsyncCall(0, AskArgs("greet me"))["success"].AsBoolean());
  ASSERT_TRUE(WaitShown(2, "Hel")) << Describe();
  const std::string row = Messages().back().id;
  {
    JsonValue detail = Detail({Record("ans_2", "ai", 2, 2, "Hel"),
                               Record("q_1", "human", 1, 0, "greet me")});
    JsonValue whole(base::json::kJsonObject);
    whole.SetJsonObject(kDetailPath, std::move(detail));
    whole.SetJsonObject(kContinuePath,
                        Stream({"Hel", "lo"}, "q_1", "ans_2", 2, true));
    peer_.Script(whole.ToStyledString());
  }

  EXPECT_TRUE(AsyncCall(19, IdArgs())["success"].AsBoolean());
  ASSERT_TRUE(WaitShown(2, "Hello")) << Describe();
  ASSERT_EQ(RequestsTo(kContinuePath).size(), 1u);

  JsonValue body = BodyOf(RequestsTo(kContinuePath)[0]);
  EXPECT_EQ(body["conversationId"].AsString(), kId);
  EXPECT_EQ(body["msgId"].AsString(), "ans_2");
  EXPECT_EQ(Messages().back().id, row);
}

// The server refuses to continue an answer its page marks unfinished: the
// row keeps the text the user had, shows the refusal after it and is
// failed (interrupted) again, so that it can be continued once more.
TEST_F(PageAnswersTest, ARefusedContinueKeepsTheInterruptedAnswer) {
  Script(Detail({}), Stream({"Hel"}, "q_1", "ans_2", 2, false), JsonValue(),
         JsonValue());
  ASSERT_TRUE(AsyncCall(20, IdArgs())["success"].AsBoolean());
  ASSERT_TRUE(AsyncCall(0, AskArgs("greet me"))["success"].AsBoolean());
  ASSERT_TRUE(WaitShown(2, "Hel")) << Describe();
  const std::string row = Messages().back().id;
  {
    JsonValue detail = Detail({Record("ans_2", "ai", 2, 2, "Hel"),
                               Record("q_1", "human", 1, 0, "greet me")});
    JsonValue envelope(base::json::kJsonObject);
    envelope.SetJsonObject("code", 409);
    envelope.SetJsonObject("message", "the answer is finished");
    JsonValue refusal(base::json::kJsonObject);
    refusal.SetJsonObject("status", 409);
    refusal.SetJsonObject("body", std::move(envelope));
    JsonValue whole(base::json::kJsonObject);
    whole.SetJsonObject(kDetailPath, std::move(detail));
    whole.SetJsonObject(kContinuePath, std::move(refusal));
    peer_.Script(whole.ToStyledString());
  }

  JsonValue loaded = AsyncCall(6, std::string(R"({"conversation_id":")") + kId +
                                      R"(","options":{"load_flag":1}})");
  EXPECT_TRUE(loaded["success"].AsBoolean()) << loaded.ToCompactString();
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !RequestsTo(kContinuePath).empty(); }, 20000));
  ASSERT_TRUE(WaitShown(2, "Helthe answer is finished")) << Describe();
  const std::vector<Shown> shown = Messages();
  EXPECT_EQ(shown.back().id, row);
  EXPECT_EQ(shown.back().state, 3) << Describe();
  EXPECT_EQ(shown[0].text, "greet me");
  // Nothing streams: the conversation takes the next question. The page
  // read after that answer holds the whole conversation.
  Script(Detail({Record("ans_4", "ai", 4, 0, "Hi"),
                 Record("q_3", "human", 3, 0, "again"),
                 Record("ans_2", "ai", 2, 2, "Hel"),
                 Record("q_1", "human", 1, 0, "greet me")}),
         Stream({"Hi"}, "q_3", "ans_4", 4, true), JsonValue(), JsonValue());
  JsonValue asked = AsyncCall(0, AskArgs("again"));
  EXPECT_TRUE(asked["success"].AsBoolean()) << asked.ToCompactString();
  ASSERT_TRUE(WaitShown(4, "Hi")) << Describe();
  EXPECT_EQ(Messages()[1].id, row);
  EXPECT_EQ(Messages()[1].text.rfind("Hel", 0), 0u) << Describe();
}

}  // namespace
}  // namespace page_type_models_answers_test
}  // namespace tv
