// The photo-answer page's road through the exported view-model functions:
// the question list (view model 35) and its adapter, the question's
// conversation, kPhotoAnswer, service 29, the conversation services and kChat
// against the API peer on 127.0.0.1.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/photo_answer/photo_answer_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using kevda::test::HeaderOf;
using test::JsonValue;
using test::OnMain;

// The literals join into one JSON object. Scene 0 is why the filled edu_chat_options must not show
// up in the request. The id "pq1" occurs once, which lets the test derive a second question by
// replacing it.
constexpr char kQuestionJson[] =
    R"({"conversation_id":"pq1","params":{"agent_id":"naQivTmsDa",)"
    R"("model_id":"model-1","display_prompt":"what is 2+2?",)"
    R"("medias":{"type":1,"width":640,"height":480,)"
    R"("url":"https://img.test/q.png"},"skill_option":{"skill_id":""},)"
    R"("model_ext_info":{"model_id":"model-1","supportFunctions":["f1"]},)"
    R"("main_conversation_info":{"cid":"main","question_msg_id":"mq",)"
    R"("answer_msg_id":"ma"},"edu_chat_options":{"right_answer_count":1,)"
    R"("is_oral_all_right":true},"imageQuestionSource":2,)"
    R"("image_question_scene":0}})";

class PhotoAnswerRoadTest : public test::PhotoAnswerRuntimeTest {
 protected:
  // The subscriptions end before the events they write into go.
  ~PhotoAnswerRoadTest() override {
    // scope_ is inherited and would outlive events_, which is destroyed with this class. The reset
    // runs on the main thread, where events_ is also read.
    OnMain([&] { scope_.reset(); });
  }

  // A kChat subscriber: the answer's text as it streams and its states.
  void WatchAnswers() {
    OnMain([&] {
      std::optional<Chat::ChatBizModelProxy> chat =
          Chat::ChatBizModelProxy::Create();
      ASSERT_TRUE(chat.has_value());
      // Calling emplace on a filled optional would destroy the scope in it and end its
      // subscriptions, so one is made only when there is none.
      if (!scope_)
        scope_.emplace();
      using ChatStub = Chat::ChatBizModelStub;
      // The first piece of an answer arrives as a new text entity and later pieces as inserts into
      // it: "Hel" is recorded as "text Hel", then "lo" as "edit lo". Entities of other types are
      // skipped.
      chat->SubscribeChatMessageEntityInsertEvent(
          *scope_, [this](const ChatStub::ChatMessageEntityInsertEvent& e) {
            if (e.entity.type == static_cast<int64_t>(Chat::EntityType::kText))
              events_.push_back("text " + e.entity.text_entity.text);
          });
      chat->SubscribeChatMessageEntityTextUpdateEvent(
          *scope_, [this](const ChatStub::ChatMessageEntityTextUpdateEvent& e) {
            events_.push_back("edit " + e.insert_text);
          });
      chat->SubscribeChatMessageStateUpdateEvent(
          *scope_, [this](const ChatStub::ChatMessageStateUpdateEvent& e) {
            // Only the state lines carry the conversation id, so they are the ones that tell pq1
            // and pq2 apart.
            events_.push_back(e.conversation_id + " state " +
                              std::to_string(e.state));
          });
    });
  }
  // Compares whole lines, and looks on the main thread so that events_ is not read while a handler
  // appends to it.
  bool WaitEvent(const std::string& line) {
    return test::WaitOnMain([&] {
      return std::find(events_.begin(), events_.end(), line) != events_.end();
    });
  }
  std::vector<std::string> Events() {
    std::vector<std::string> copy;
    OnMain([&] { copy = events_; });
    return copy;
  }

  std::vector<std::string> events_;
};

TEST_F(PhotoAnswerRoadTest, PageQuestionIsLoadedAskedAndAnswered) {
  ASSERT_TRUE(peer_.trusted());
  ScriptPeer({"pq1", "pq2"});
  // Subscribed before any question is handed over, so that no early piece of an answer is missed.
  WatchAnswers();
  void* list = KEVDAViewModelOf(35, 3);
  ASSERT_NE(list, nullptr);
  // Handler 0 sets the page's context, 1 hands over the questions and 2 moves to an index. The
  // context goes first so that the first question's report already carries it.
  KEVDAViewModelHandle(
      list, 0,
      R"({"source":1,"agent_id":"naQivTmsDa","chat_model_id":"model-1",)"
      R"("page_id":"PhotoPage","refer_page_id":"main-chat","trid":"tr-77"})");
  std::string second = kQuestionJson;
  second.replace(second.find("pq1"), 3, "pq2");
  KEVDAViewModelHandle(
      list, 1,
      (std::string(R"({"questions":{"questions":[)") + kQuestionJson + "," +
       second + R"(]},"preload_count":1})")
          .c_str());
  // The page moves to the second question and back while the first one's
  // history may still load: each question is asked once.
  KEVDAViewModelHandle(list, 2, R"({"index":1})");
  KEVDAViewModelHandle(list, 2, R"({"index":0})");
  ASSERT_TRUE(WaitEvent("pq1 state 4"))
      << ::testing::PrintToString(Events()) << env_.log().Text();
  ASSERT_TRUE(WaitEvent("pq2 state 4")) << ::testing::PrintToString(Events());

  // The answer streamed to its end, in order.
  std::vector<std::string> events = Events();
  // Each search starts where the last one ended, so the three lines must come in this order, while
  // events of the other question may lie between them.
  auto at = events.begin();
  for (const char* line : {"text Hel", "edit lo", "pq1 state 4"}) {
    at = std::find(at, events.end(), line);
    ASSERT_NE(at, events.end())
        << line << " in " << ::testing::PrintToString(events);
  }

  std::vector<JsonValue> requests = peer_.Requests();
  // Returns requests.size() for a path that was not requested, which is past every valid index.
  auto index_of = [&](const std::string& path) {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i]["path"].AsString() == path)
        return i;
    }
    return requests.size();
  };
  // A missing detail request fails here, but a missing chat request would pass, since its index is
  // then the largest. The next check rules that out and makes the index valid for the lookup
  // below.
  ASSERT_LT(index_of(test::kDetailPath), index_of("/api/chat/pq1"));
  ASSERT_LT(index_of("/api/chat/pq1"), requests.size());
  // Exactly one request each, although the page went to pq2 and came back to pq1.
  EXPECT_EQ(RequestsTo("/api/chat/pq1").size(), 1u);
  EXPECT_EQ(RequestsTo("/api/chat/pq2").size(), 1u);
  const JsonValue& chat = requests[index_of("/api/chat/pq1")];
  JsonValue body = BodyOf(chat);
  EXPECT_EQ(body["chatScene"].AsInteger(), 19);
  EXPECT_TRUE(body.Contain("skillId"));
  EXPECT_TRUE(body["hideConv"].AsBoolean());
  EXPECT_EQ(body["prompt"].AsString(), "what is 2+2?");
  EXPECT_EQ(body["chatModelId"].AsString(), "model-1");
  EXPECT_EQ(body["imageQuestionSource"].AsInteger(), 2);
  EXPECT_EQ(body["options"]["mainConversationInfo"]["cid"].AsString(), "main");
  EXPECT_EQ(body["options"]["mainConversationInfo"]["queryMsgId"].AsString(),
            "mq");
  EXPECT_FALSE(body["options"].Contain("eduChatOptions"));  // scene 0
  ASSERT_EQ(body["multimedia"].Size(), 1u);
  EXPECT_EQ(body["multimedia"][0]["url"].AsString(), "https://img.test/q.png");
  EXPECT_EQ(HeaderOf(chat, "x-event-input-type"), "14");
  EXPECT_EQ(HeaderOf(chat, "x-event-chat-source"), "1");
  // These names would hold the page's report data, which belongs in the stream's reports and not
  // in the request.
  for (const char* key : {"trid", "refer", "reportpageid"})
    EXPECT_EQ(HeaderOf(chat, key), "") << key;
  // The image came with a URL, which is sent on unchanged, so nothing may have been uploaded.
  EXPECT_TRUE(test::UploadRecord::Get().calls.empty());

  // The page's report data reached the stream's monitor.
  bool monitored = false;
  // Checks each chat report found, whichever question it belongs to; the flag keeps the loop from
  // passing when there is none.
  for (const test::StreamReport& report : test::StreamReports::Get().Take()) {
    if (report.code != "OnAgentChat")
      continue;
    monitored = true;
    EXPECT_EQ(report.params.at("MV50"), "PhotoPage");
    EXPECT_EQ(report.params.at("MV57"), "tr-77");
    EXPECT_EQ(report.params.at("MV56"), "main-chat");
  }
  EXPECT_TRUE(monitored);
  EXPECT_TRUE(KEVDAViewModelRelease(list));
  // Two empty turns on the main thread give work queued by the release, and work which that queues
  // in turn, a chance to run before the fixture is torn down.
  OnMain([] {});
  OnMain([] {});
}

}  // namespace
}  // namespace tv::PhotoAnswer
