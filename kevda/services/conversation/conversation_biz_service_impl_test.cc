#include "kevda/services/conversation/conversation_biz_service_impl.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/streaming_message_content.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_message_repository.h"
#include "kevda/services/conversation/conversation_biz_service_fixture_for_test.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda::conversation_service_test {
namespace {

// Follows one visible question from the caller to the reload that comes after its answer. The
// checks run in that order: listener events, both messages in memory, the request on the wire, the
// reload, and the index given to the next question.
TEST_F(ConversationBizServiceTest, OneQuestionTravelsInOrder) {
  ConversationChatOptions options = Question("hello?");
  Media image;
  image.width = 10;
  image.height = 20;
  image.size = 3000;
  image.type = "image";
  image.url = "https://img.test/q.png";
  // The same image twice makes the count matter: the question must hold three entities and the
  // request body two media items, so dropping duplicates would show in both places.
  options.multimedia = {image, image};
  // A report parameter must stay out of the JSON body; the check that the body has no "trId"
  // further down depends on this entry.
  options.report_params = {{"trId", "tr"}};

  const auto answer = Ask(options);
  EXPECT_TRUE(answer.first);
  EXPECT_EQ(answer.second.code, 0);
  ASSERT_TRUE(WaitUntilIdle(conversation_));

  const Lines lines = listener_.Take();
  // IndexOf gives lines.size() for a line it does not find. The strict chain below ends with idle
  // < lines.size(), so it proves both the order and that all seven lines occurred.
  const size_t question = IndexOf(lines, "Insert 0 c_local_id_0");
  const size_t answer_insert = IndexOf(lines, "Insert 1 c_local_id_1");
  const size_t generating = IndexOf(lines, "State 2");
  const size_t first_entity = IndexOf(lines, "EntityInsert 1 0 0 0");
  const size_t text = IndexOf(lines, "Text 1 0 0");
  const size_t finished = IndexOf(lines, "Update 1 1 state 4");
  const size_t idle = IndexOf(lines, "State 1");
  EXPECT_LT(question, answer_insert);
  EXPECT_LT(answer_insert, generating);
  EXPECT_LT(generating, first_entity);
  EXPECT_LT(first_entity, text);
  EXPECT_LT(text, finished);
  EXPECT_LT(finished, idle);
  EXPECT_LT(idle, lines.size());
  // The search starts one past the first idle line, so a second state change after the answer
  // ended, such as a repeated "State 1", would be found and fail here.
  EXPECT_EQ(IndexOf(lines, "State", idle + 1), lines.size());

  // A fatal assertion inside the lambda leaves only the lambda, not the test body, which is why
  // the result of Step is asserted as well.
  ASSERT_TRUE(Step([&] {
    // The question: two images, then the prompt, sealed and finished.
    IChatMessage* asked = conversation_->GetChatMessage(0);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->GetSpeaker(), ChatMessageSpeaker::kHuman);
    EXPECT_EQ(asked->GetState(), ChatMessageState::kFinished);
    IChatMessageContent* content = asked->GetContent(0);
    ASSERT_EQ(content->EntityCount(), 3u);
    auto* first = dynamic_cast<IChatImageEntity*>(content->GetEntity(0));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(dynamic_cast<IChatImageEntity*>(content->GetEntity(1)), nullptr);
    auto* prompt = dynamic_cast<IChatTextEntity*>(content->GetEntity(2));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->GetText(), "hello?");
    // Masked before comparing, so other flags may be set on the content without failing this
    // check.
    EXPECT_EQ(content->flags() & kContentFlagDone, kContentFlagDone);

    // Paired crosswise once the headers named both messages.
    IChatMessage* answered = conversation_->GetChatMessage(1);
    EXPECT_EQ(answered->GetPairId(), asked->GetLocalId());
    EXPECT_EQ(asked->GetPairId(), answered->GetLocalId());
    EXPECT_EQ(asked->GetServerId(), "q_11");
    EXPECT_EQ(asked->GetServerIndex(), 11);
    EXPECT_EQ(answered->GetServerId(), "ans_12");
    EXPECT_EQ(
        dynamic_cast<IChatTextEntity*>(answered->GetContent(0)->GetEntity(0))
            ->GetText(),
        "Hello");
  }));

  // One request, its body built from the options, its headers passed on.
  const std::vector<JsonValue> requests = ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].AsString(), "/api/chat/c");
  EXPECT_EQ(requests[0]["method"].AsString(), "POST");
  EXPECT_EQ(HeaderOf(requests[0], "x-event-input-type"), "text");
  EXPECT_EQ(HeaderOf(requests[0], "x-event-chat-source"), "test");
  JsonValue body;
  const std::string text_body = requests[0]["body"].AsString();
  // ParseFromJson takes the length separately and returns 0 on success. The text is kept in a
  // named string so that the pointer and its size come from the same object.
  ASSERT_EQ(body.ParseFromJson(text_body, text_body.size()), 0);
  EXPECT_EQ(body["agentId"].AsString(), "naQivTmsDa");
  EXPECT_EQ(body["prompt"].AsString(), "hello?");
  EXPECT_EQ(body["multimedia"].Size(), 2u);
  EXPECT_FALSE(body.Contain("trId"));

  // The finished answer is reloaded from the server with its question.
  ASSERT_EQ(calls_->loads.size(), 1u);
  const LoadConversationOptions& load = calls_->loads[0];
  EXPECT_TRUE(load.skip_local_cache);
  // One past the answer's 12, with a limit of 2 in descending order: that spans the answer at 12
  // and its question at 11.
  EXPECT_EQ(load.offset, 13);
  EXPECT_EQ(load.limit, 2);
  EXPECT_EQ(load.conversation_id, "c");
  EXPECT_EQ(load.agent_id, "agent-1");
  EXPECT_EQ(load.order, "desc");
  EXPECT_EQ(load.load_type, 1);

  // The next question follows the answer's server index, as it is asked
  // (the script's headers then name it again, with the first question's).
  const int64_t next_index = OnMainLooper([&] {
    // Asking and reading the index share one main looper turn. In a later turn the reply's headers
    // could already have replaced the 13, because the script names the first question's index
    // again.
    EXPECT_TRUE(Ask(Question("again")).first);
    // Messages 0 and 1 are the first question and its answer, so 2 is the question just asked. The
    // cast gives the lambda the int64_t that is compared below.
    return static_cast<int64_t>(
        conversation_->GetChatMessage(2)->GetServerIndex());
  });
  EXPECT_EQ(next_index, 13);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
}

TEST_F(ConversationBizServiceTest, AQuestionWhileAnAnswerStreamsIsRefused) {
  // Sending the answer in three pieces keeps the conversation generating while the refusals and
  // the stop are tried.
  Script(kAnswerEvents, /*pieces=*/3);
  ASSERT_TRUE(Ask(Question("first")).first);
  ASSERT_TRUE(
      RunUntil([&] { return conversation_->state() == kConvGenerating; }));
  // Counted before the refused calls and compared after them: a refusal must leave behind neither
  // a question nor an empty answer.
  const uint64_t count =
      OnMainLooper([&] { return conversation_->GetChatMessageCount(); });
  // Both the plain and the repeat request must be refused, with the same code and message.
  for (bool repeat : {false, true}) {
    const auto refused = Ask(Question("second"), repeat);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second.code, -1);
    EXPECT_EQ(refused.second.message, "conversation is generating");
  }
  EXPECT_EQ(OnMainLooper([&] { return conversation_->GetChatMessageCount(); }),
            count);

  // Stopping seals the answer at once, then asks the server.
  std::vector<std::pair<bool, int32_t>> stopped;
  ASSERT_TRUE(Step([&] {
    service()->StopGenerateMessage(
        "c", [&stopped](bool ok, const CommonChatServiceResult& result) {
          stopped.push_back({ok, result.code});
        });
    // Checked before the server's callback has run: the message is stopped and the conversation
    // idle by the time StopGenerateMessage returns, while the caller's completion still waits for
    // the server.
    EXPECT_EQ(conversation_->GetLastChatMessage()->GetState(),
              ChatMessageState::kStopped);
    EXPECT_EQ(conversation_->state(), kConvIdle);
    ASSERT_EQ(calls_->stops, (Lines{"c"}));
    EXPECT_TRUE(stopped.empty());
    // The server's true becomes {true, 0} for the caller, in the same turn as the callback.
    calls_->stop_callbacks[0](true);
    EXPECT_EQ(stopped, (std::vector<std::pair<bool, int32_t>>{{true, 0}}));

    // Nothing streams now: the server is still asked.
    service()->StopGenerateMessage("c",
                                   [](bool, const CommonChatServiceResult&) {});
    EXPECT_EQ(calls_->stops.size(), 2u);
    // The count is 1 after two stops: the first found a streaming answer and logged nothing, the
    // second found the content already in state 5, logged that and still went on to the data
    // service.
    EXPECT_EQ(log_.Count("last content state is not streaming, state [5]"), 1u);
  }));
}

TEST_F(ConversationBizServiceTest, StopWithoutTheDataServiceAnswersAtOnce) {
  // The recording service's factory goes first, or its removal would put
  // the built-in one back over the empty one.
  data_.reset();
  data_ = std::make_unique<test::ScopedBizService>(31, ServiceFactory());
  std::vector<std::pair<bool, int32_t>> stopped;
  OnMain([&] {
    service()->StopGenerateMessage(
        "c", [&stopped](bool ok, const CommonChatServiceResult& result) {
          stopped.push_back({ok, result.code});
        });
  });
  // Read straight after OnMain returns, so a completion that was dropped, postponed or run twice
  // would not match the single {false, -1}.
  EXPECT_EQ(stopped, (std::vector<std::pair<bool, int32_t>>{{false, -1}}));
}

// A maintenance call that cannot be carried out is answered at once.
using Call = std::function<void(ConversationBizService::Completion)>;
// One call with the answer it must give. Success and code are compared as a pair because neither
// follows from the other: "load message" without the data service fails with code 0, while its
// neighbours fail with -1.
struct AnsweredCase {
  const char* name;
  Call call;
  bool success;
  int32_t code;
};

// Runs each call and compares its answers as soon as it returns, so none, a late one or two of
// them all fail. The completion refers to a vector that lives for one iteration, which means only
// calls that answer before returning belong here. The service checks its looper, so callers run
// this inside OnMain or Step.
void ExpectAnsweredAtOnce(const std::vector<AnsweredCase>& cases) {
  for (const AnsweredCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<bool, int32_t>> answers;
    c.call([&answers](bool ok, const CommonChatServiceResult& result) {
      answers.push_back({ok, result.code});
    });
    EXPECT_EQ(answers,
              (std::vector<std::pair<bool, int32_t>>{{c.success, c.code}}));
  }
}

// Only the two ids vary between cases; they decide whether a conversation and a message are found.
// The value of suitable plays no part in these failures.
MessageSuitableOptions Suitable(const std::string& conversation_id,
                                const std::string& local_id) {
  MessageSuitableOptions options;
  options.conversation_id = conversation_id;
  options.local_id = local_id;
  options.suitable = 1;
  return options;
}

// First the calls whose conversation or message is absent, then a deletion whose conversation
// disappears while the server is still working on it.
TEST_F(ConversationBizServiceTest, MissingPartsAreAnsweredAtOnce) {
  OnMain([&] {
    auto* s = service();
    ExpectAnsweredAtOnce({
        {"suitable, no conversation",
         [s](auto done) {
           s->SetMessageSuitable(Suitable("absent", "x"), done);
         },
         false, -1},
        {"suitable, no message",
         [s](auto done) { s->SetMessageSuitable(Suitable("c", "x"), done); },
         false, -1},
        {"latest page, no conversation",
         [s](auto done) { s->LoadLatestPageMessage("absent", done); }, false,
         -1},
        {"load, no conversation",
         [s](auto done) { s->LoadMessage("absent", LoadOptions(), done); },
         false, -1},
    });
    // The two load cases failed before reaching the data service; a request recorded here would
    // mean the lookup of the conversation came too late.
    EXPECT_TRUE(calls_->loads.empty());

    // Deleted on the server while the conversation left memory: done.
    std::vector<std::pair<bool, int32_t>> deleted;
    // No message "x" is held in memory, as the second case above shows, yet the deletion is still
    // passed to the data service.
    service()->DeleteMessage(
        "c", {"x"}, [&deleted](bool ok, const CommonChatServiceResult& result) {
          deleted.push_back({ok, result.code});
        });
    ASSERT_EQ(calls_->delete_callbacks.size(), 1u);
    manager()->DestroyConversation("c");
    // DestroyConversation ends the object this raw pointer refers to, so the fixture's copy is
    // cleared before anything else can use it.
    conversation_ = nullptr;
    calls_->delete_callbacks[0](true);
    EXPECT_EQ(deleted, (std::vector<std::pair<bool, int32_t>>{{true, 0}}));
  });
}

TEST_F(ConversationBizServiceTest, WithoutTheDataServiceEveryCallerHears) {
  // The reset must be a step of its own. With the assignment alone, make_unique would install the
  // empty factory first and the old scope would be destroyed afterwards, putting the built-in
  // service back.
  data_.reset();
  data_ = std::make_unique<test::ScopedBizService>(31, ServiceFactory());
  // Asking still works and reaches idle here: generating an answer does not depend on the data
  // service, only the calls below do.
  ASSERT_TRUE(Ask(Question("q")).first);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  ASSERT_TRUE(Step([&] {
    const std::string local_id =
        conversation_->GetLastChatMessage()->GetLocalId();
    auto* s = service();
    ExpectAnsweredAtOnce({
        {"delete conversation",
         [s](auto done) { s->DeleteConversation("c", done); }, false, -1},
        {"delete message",
         [s, local_id](auto done) { s->DeleteMessage("c", {local_id}, done); },
         false, -1},
        {"suitable",
         [s, local_id](auto done) {
           s->SetMessageSuitable(Suitable("c", local_id), done);
         },
         false, -1},
        {"latest page", [s](auto done) { s->LoadLatestPageMessage("c", done); },
         false, -1},
        {"load message",
         [s](auto done) { s->LoadMessage("c", LoadOptions(), done); }, false,
         0},
    });
    std::vector<int32_t> codes;
    service()->LoadConversation(
        "c", LoadOptions(),
        [&codes](const LoadConversationResult& r) { codes.push_back(r.code); });
    EXPECT_EQ(codes, std::vector<int32_t>{2});
    // The question and its answer are both still held: a deletion that could not be asked of the
    // data service removes nothing from memory.
    EXPECT_EQ(conversation_->GetChatMessageCount(), 2u);
  }));
}

// An id is escaped before it joins the path. In "a/../b?x=1" each slash becomes %2F, the question
// mark %3F and the equals sign %3D, while the dots stay. Unescaped, the id would split into
// several segments and a query and so name a different path.
TEST_F(ConversationBizServiceTest, ConversationIdsTravelAsOnePathSegment) {
  struct Case {
    bool repeat;
    std::string id;
    std::string path;
  };
  const Case cases[] = {
      {false, "c", "/api/chat/c"},
      {true, "c", "/api/chat/repeat/c"},
      {false, "a/../b?x=1", "/api/chat/a%2F..%2Fb%3Fx%3D1"},
      {true, "a/../b?x=1", "/api/chat/repeat/a%2F..%2Fb%3Fx%3D1"},
  };
  OnMain([] { manager()->CreateConversation("a/../b?x=1"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared for every case so that the single request counted below belongs to this one.
    peer_.ClearRequests();
    ASSERT_TRUE(Ask(Question("q"), c.repeat, c.id).first);
    ChatConversation* conversation =
        OnMainLooper([&] { return manager()->GetConversation(c.id); });
    // Each id is used by two cases, plain and repeat, so the stream has to end first or the later
    // question to the same conversation would be refused as still generating.
    ASSERT_TRUE(WaitUntilIdle(conversation));
    const std::vector<JsonValue> requests = ChatRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"].AsString(), c.path);
  }
}

TEST_F(ConversationBizServiceTest, HiddenQuestionsAndMissingConversations) {
  // No question is made; the answer pairs with the last human question.
  ConversationChatOptions hidden = Question("hidden");
  hidden.hide_conv = true;
  EXPECT_TRUE(Ask(hidden).first);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  ASSERT_TRUE(Step([&] {
    // Only the answer was added. It is also the first message of the conversation, so there is no
    // earlier human question to pair with and its pair id stays empty.
    ASSERT_EQ(conversation_->GetChatMessageCount(), 1u);
    EXPECT_EQ(conversation_->GetChatMessage(0)->GetPairId(), "");
  }));

  // A conversation that is not in memory.
  auto missing = Ask(Question("q"), false, "absent");
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second.code, -1);
  EXPECT_EQ(missing.second.message, "add question message fail");
  // The same absent conversation fails at a later step: a hidden question skips adding the
  // question message, which is what gives -1 and its text above, and the failure to start the
  // answer carries code 0.
  missing = Ask(hidden, false, "absent");
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second.code, 0);
}

// Continuing is accepted only for the message that ends the conversation, and the new answer takes
// over the old one's place, local id and pair id.
TEST_F(ConversationBizServiceTest, ContinueReplacesTheLastAnswer) {
  ASSERT_TRUE(Ask(Question("q")).first);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  std::string local_id, pair_id;
  ConversationContinueOptions options;
  bool continuing = false;
  // The refusal and the start share one turn with the look at the last
  // message, as a caller's would.
  ASSERT_TRUE(Step([&] {
    IChatMessage* last = conversation_->GetLastChatMessage();
    local_id = last->GetLocalId();
    pair_id = last->GetPairId();
    peer_.ClearRequests();
    // Drops the events of the first answer, so that the order checked at the end comes from the
    // continuation alone.
    listener_.Take();

    options.local_id = "not-the-last";
    EXPECT_FALSE(service()->ContinueGenerate("c", options));
    // Compares the object itself, not its id: a refused continuation must not have rebuilt the
    // last message.
    EXPECT_EQ(conversation_->GetLastChatMessage(), last);

    options.local_id = local_id;
    options.msg_id = "ans_12";
    options.version = "v1";
    continuing = service()->ContinueGenerate("c", options);
  }));
  ASSERT_TRUE(continuing);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  ASSERT_TRUE(Step([&] {
    // Still two messages, so the continuation replaced the answer instead of adding a third.
    EXPECT_EQ(conversation_->GetChatMessageCount(), 2u);
    IChatMessage* continued = conversation_->GetLastChatMessage();
    EXPECT_EQ(continued->GetLocalId(), local_id);
    EXPECT_EQ(continued->GetPairId(), pair_id);
    EXPECT_EQ(continued->GetServerId(), "ans_12");
  }));

  const Lines lines = listener_.Take();
  // The old answer has to leave before the new one enters, because both carry the same local id.
  EXPECT_LT(IndexOf(lines, "Removes " + local_id),
            IndexOf(lines, "Insert 1 " + local_id));
  const std::vector<JsonValue> requests = ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  // This path is the same for every conversation; the conversation is named in the body instead.
  EXPECT_EQ(requests[0]["path"].AsString(),
            "/api/user/agent/conversation/continue");
  JsonValue body;
  const std::string text_body = requests[0]["body"].AsString();
  ASSERT_EQ(body.ParseFromJson(text_body, text_body.size()), 0);
  EXPECT_EQ(body["conversationId"].AsString(), "c");
  EXPECT_EQ(body["msgId"].AsString(), "ans_12");
  EXPECT_EQ(body["version"].AsString(), "v1");
  EXPECT_EQ(HeaderOf(requests[0], "x-event-input-type"), "");
}

// A continuation of an answer whose stream still runs supersedes it: once
// the continuation's headers came, the old stream is closed, not left to run
// to its end beside the new one.
TEST_F(ConversationBizServiceTest, ContinueClosesTheStreamItSupersedes) {
  JsonValue script(base::json::kJsonObject);
  // Half of the answer, then a pause longer than any wait here.
  script.SetJsonObject("/api/chat/c", AnswerReply(kAnswerEvents, 2, 60000));
  script.SetJsonObject("/api/user/agent/conversation/continue",
                       AnswerReply(kAnswerEvents, 1, 0));
  peer_.Script(script.ToStyledString());
  ASSERT_TRUE(Ask(Question("q")).first);
  // The old answer's headers came: its stream is open on the server.
  ASSERT_TRUE(RunUntil([&] {
    // Opened and streaming both count, since the message may already have moved on when the
    // condition is next evaluated. The null and speaker checks keep the question from being taken
    // for the answer.
    IChatMessage* last = conversation_->GetLastChatMessage();
    return last && last->GetSpeaker() == ChatMessageSpeaker::kAi &&
           (last->GetState() == ChatMessageState::kOpened ||
            last->GetState() == ChatMessageState::kStreaming);
  }));
  // Nothing has been closed yet, so the entry expected later can only come from the continuation.
  EXPECT_TRUE(peer_.ClosedEarly().empty());

  std::string local_id;
  bool continuing = false;
  ASSERT_TRUE(Step([&] {
    IChatMessage* last = conversation_->GetLastChatMessage();
    local_id = last->GetLocalId();
    ConversationContinueOptions options;
    options.local_id = local_id;
    options.msg_id = "ans_12";
    continuing = service()->ContinueGenerate("c", options);
  }));
  ASSERT_TRUE(continuing);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  // The old connection went while the peer still held the rest of its
  // answer; the continuation's was whole.
  EXPECT_TRUE(
      RunUntil([&] { return peer_.ClosedEarly() == Lines{"/api/chat/c"}; }));
  EXPECT_EQ(peer_.ClosedEarly(), Lines{"/api/chat/c"});
  ASSERT_TRUE(Step([&] {
    ASSERT_EQ(conversation_->GetChatMessageCount(), 2u);
    IChatMessage* continued = conversation_->GetLastChatMessage();
    EXPECT_EQ(continued->GetLocalId(), local_id);
    // Closing the old stream must not touch its successor, although both go by the same local id:
    // the new answer ends as finished, not stopped.
    EXPECT_EQ(continued->GetState(), ChatMessageState::kFinished);
  }));
}

// An older page starts at the first held question: an even (answer) index
// is lowered to its question; the latest page always starts at 0.
TEST_F(ConversationBizServiceTest, LoadMessageAdjustsTheOffset) {
  // `held` lists the server indexes in memory, oldest first, and `asked` is the offset the data
  // service must receive.
  struct Case {
    const char* name;
    std::vector<int64_t> held;
    int32_t load_type;
    int64_t asked;
  };
  // With 10 first the offset becomes 9; 7 is already a question and stays. 0 is even but is not
  // lowered to -1, and an unknown -1 passes through unchanged. The 33 expected in two cases is the
  // caller's own offset, kept when nothing older can be derived or the load type is neither 0 nor
  // 1.
  const Case cases[] = {
      {"older, first index even", {10, 11}, 0, 9},
      {"older, first index odd", {7, 8}, 0, 7},
      {"older, first index 0", {0}, 0, 0},
      {"older, first index unknown", {-1}, 0, -1},
      {"older, nothing held", {}, 0, 33},
      {"latest", {10}, 1, 0},
      {"latest, nothing held", {}, 1, 0},
      {"other load type", {10}, 2, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Step([&] {
      // Every case needs a conversation without the previous case's messages: "older, nothing
      // held" follows one that held -1 and would otherwise ask for -1. The fixture's pointer is
      // renewed along with it.
      conversation_ = manager()->CreateConversation("c");
      for (int64_t index : c.held) {
        std::unique_ptr<ChatMessage> message = MakeChatMessage("c", "");
        message->SetServerIndex(index);
        conversation_->AppendChatMessage(std::move(message));
      }
      calls_->loads.clear();
      calls_->load_callbacks.clear();
      LoadOptions options;
      options.load_type = c.load_type;
      options.offset = 33;
      options.limit = 4;
      options.agent_id = "agent-2";
      Answers answers;
      service()->LoadMessage(
          "c", options, [&answers](bool ok, const CommonChatServiceResult& r) {
            answers.push_back({ok, r.code});
          });
      ASSERT_EQ(calls_->loads.size(), 1u);
      const LoadConversationOptions& load = calls_->loads[0];
      EXPECT_EQ(load.offset, c.asked);
      EXPECT_EQ(load.limit, 4);
      EXPECT_EQ(load.load_type, c.load_type);
      EXPECT_EQ(load.conversation_id, "c");
      EXPECT_EQ(load.agent_id, "agent-2");
      // Paging may be served from the local cache, unlike the reload after a finished answer,
      // which skips it.
      EXPECT_FALSE(load.skip_local_cache);
      EXPECT_TRUE(answers.empty());
      LoadConversationResult loaded;
      loaded.code = 1;
      calls_->load_callbacks[0](loaded);
      EXPECT_EQ(answers, (Answers{{true, 0}}));
    }));
  }
}

// What the load answers decides what the caller hears, and an unfinished
// answer is continued only when nothing was generating as the load began.
TEST_F(ConversationBizServiceTest, LoadMessageAnswersFromTheLoad) {
  ASSERT_TRUE(Ask(Question("q")).first);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  const std::string last_id = OnMainLooper(
      [&] { return conversation_->GetLastChatMessage()->GetLocalId(); });
  struct Case {
    const char* name;
    // The load's own code, which the caller does not see: in every case below the caller hears 0,
    // and only the flag tells success from failure.
    int32_t code;
    bool need_continue;
    std::string continued_id;
    Answers heard;
  };
  // Code 2 fails even with a valid answer to continue, so the code is looked at before
  // need_continue. In the last case the load succeeded, but "gone" is not the last message's id,
  // so ContinueGenerate refuses and that refusal becomes the caller's failure.
  const Case cases[] = {
      {"failed", 2, true, last_id, {{false, 0}}},
      {"refused as running", 5, false, "", {{false, 0}}},
      {"finished", 1, false, "", {{true, 0}}},
      // The conversation no longer ends with the answer to continue.
      {"continue refused", 1, true, "gone", {{false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Step([&] {
      calls_->load_callbacks.clear();
      peer_.ClearRequests();
      Answers answers;
      service()->LoadMessage(
          "c", LoadOptions(),
          [&answers](bool ok, const CommonChatServiceResult& r) {
            answers.push_back({ok, r.code});
          });
      ASSERT_EQ(calls_->load_callbacks.size(), 1u);
      LoadConversationResult loaded;
      loaded.code = c.code;
      loaded.need_continue = c.need_continue;
      loaded.continue_options.conversation_id = "c";
      loaded.continue_options.local_id = c.continued_id;
      loaded.continue_options.msg_id = "ans_12";
      calls_->load_callbacks[0](loaded);
      EXPECT_EQ(answers, c.heard);
      // None of the four outcomes may send a continuation, including the failed load that names
      // the right message.
      EXPECT_TRUE(ChatRequests().empty());
    }));
  }

  // Generating when the load began: the answer streams on, untouched.
  Script(kAnswerEvents, /*pieces=*/3);
  ASSERT_TRUE(Ask(Question("again")).first);
  // Opened: its request has reached the peer, before the record is cleared.
  ASSERT_TRUE(RunUntil([&] {
    return conversation_->GetLastChatMessage()->GetState() !=
           ChatMessageState::kInit;
  }));
  // The load and its answer in one turn: the stream goes on meanwhile.
  ASSERT_TRUE(Step([&] {
    calls_->load_callbacks.clear();
    peer_.ClearRequests();
    Answers answers;
    service()->LoadMessage(
        "c", LoadOptions(),
        [&answers](bool ok, const CommonChatServiceResult& r) {
          answers.push_back({ok, r.code});
        });
    ASSERT_EQ(calls_->load_callbacks.size(), 1u);
    LoadConversationResult loaded;
    loaded.code = 1;
    loaded.need_continue = true;
    // Code, flag and id would all allow a continuation now. The only thing that holds it back is
    // that an answer was generating when the load began, and the caller still hears success.
    loaded.continue_options.local_id =
        conversation_->GetLastChatMessage()->GetLocalId();
    loaded.continue_options.msg_id = "ans_12";
    calls_->load_callbacks[0](loaded);
    EXPECT_EQ(answers, (Answers{{true, 0}}));
    EXPECT_TRUE(ChatRequests().empty());
  }));
  ASSERT_TRUE(WaitUntilIdle(conversation_));
}

TEST_F(ConversationBizServiceTest, ClearMessageCacheReportsTheStoredDeletion) {
  for (bool stored_deleted : {true, false}) {
    SCOPED_TRACE(stored_deleted ? "deleted" : "not deleted");
    // Asked anew in each round, because the previous one emptied the conversation; without
    // messages the count of 0 below would prove nothing.
    ASSERT_TRUE(Ask(Question("q")).first);
    ASSERT_TRUE(WaitUntilIdle(conversation_));
    ASSERT_TRUE(Step([&] {
      calls_->delete_all.clear();
      calls_->delete_all_callbacks.clear();
      Answers answers;
      service()->ClearConversationMessageCache(
          "c", [&answers](bool ok, const CommonChatServiceResult& r) {
            answers.push_back({ok, r.code});
          });
      // Memory is emptied at once; the stored rows follow.
      EXPECT_EQ(conversation_->GetChatMessageCount(), 0u);
      // Only the messages go: the manager still returns the same conversation object, so pointers
      // to it remain usable.
      EXPECT_EQ(manager()->GetConversation("c"), conversation_);
      ASSERT_EQ(calls_->delete_all, (Lines{"c"}));
      EXPECT_TRUE(answers.empty());
      calls_->delete_all_callbacks[0](stored_deleted);
      // The outcome of the stored deletion reaches the caller as the flag alone; the code is 0
      // even when the rows were not deleted.
      EXPECT_EQ(answers, (Answers{{stored_deleted, 0}}));
    }));
  }
}

// The built-in data service under id 31, a signed-in user (the API asks for
// its token) and the user's chat database file under the test's temporary
// tree.
}  // namespace
}  // namespace kevda::conversation_service_test
