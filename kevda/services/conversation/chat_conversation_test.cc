/*
 * Drives conversations through their messages' contents and compares the lines a recording
 * listener collected with the expected ones. A test builds its conversation on the main looper
 * with Fresh and Add, empties the record with Take, triggers one change, and copies what it wants
 * to check into locals. The checks then mostly run on the test thread, after OnMain has returned.
 * Pointers to conversations and contents are shared between such steps, so they may be used only
 * while the manager still holds the conversation. The table-driven tests destroy all conversations
 * between rounds so that one round cannot colour the next.
 */
#include "kevda/services/conversation/chat_conversation.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/services/conversation/conversation_service.h"

namespace kevda {
namespace chat_conversation_test {
namespace {

using Lines = std::vector<std::string>;
using test::DrivenMessage;
using test::MakeDrivenMessage;

// Conversations whose reports reach a recording listener through the
// conversation service, as in production. They live on the main looper,
// which runs on a thread of its own as in production: each step runs there,
// and what the listener recorded is read here once it ran.
class ChatConversationTest : public test::ConversationTest {
 public:
  using test::ConversationTest::log_;

 protected:
  ChatConversationTest() : ConversationTest() {}

  void SetUp() override {
    test::ConversationTest::SetUp();
    ConversationService* service = nullptr;
    OnMain([&] {
      service = QueryConversationService();
      if (service)
        service->AddListener(&listener_);
    });
    // Checked out here and not inside the lambda, where a fatal assertion would leave only the
    // lambda and let SetUp go on.
    ASSERT_NE(service, nullptr);
  }
  // The recorder is a member of this fixture, so the service must let go of its address before the
  // fixture is destroyed.
  void TearDown() override {
    OnMain([] {
      if (ConversationService* service = QueryConversationService())
        service->AddListener(nullptr);
    });
    test::ConversationTest::TearDown();
  }

 public:
  // Creating over a held id replaces the old conversation, so each call starts from an empty list
  // in state kConvInit. Take then discards whatever was recorded so far, and the caller sees only
  // its own reports. Must run on the main looper.
  ChatConversation* Fresh(const std::string& id = "c") {
    ChatConversation* conversation = manager()->CreateConversation(id);
    listener_.Take();
    return conversation;
  }

  // Appends a message and keeps its content for driving it.
  MutableMessageContent* Add(ChatConversation* conversation,
                             const std::string& local_id,
                             const std::string& speaker = "ai") {
    DrivenMessage made =
        MakeDrivenMessage(conversation->conversation_id(), local_id, speaker);
    // Only ownership moves; the message object stays where it is, so the content pointer taken
    // before the move still works while the conversation holds the message.
    conversation->AppendChatMessage(std::move(made.message));
    return made.content;
  }

  static std::vector<std::string> Ids(ChatConversation* conversation) {
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < conversation->GetChatMessageCount(); ++i)
      ids.push_back(
          conversation->GetChatMessage(static_cast<int64_t>(i))->GetLocalId());
    return ids;
  }

  // Messages for conversation "c", the default id of Fresh, ready for InsertChatMessages, which
  // takes them over.
  static std::vector<std::unique_ptr<ChatMessage>> Batch(
      const std::vector<std::string>& ids) {
    std::vector<std::unique_ptr<ChatMessage>> batch;
    for (const auto& id : ids)
      batch.push_back(MakeChatMessage("c", id));
    return batch;
  }

  test::RecordingConversationListener listener_;
};

TEST_F(ChatConversationTest, ListAndManagerEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(ChatConversationTest&, ChatConversation*)> run;
    // The complete record in order, so an extra report fails the case just as a missing one does.
    // "Insert 0 a" is position 0 with id a, "State 2" is kConvGenerating, and "Update 0 1" is
    // position 0 with update type 1.
    Lines reports;
  };
  const Case cases[] = {
      {"a duplicate local id is refused and reported nowhere",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.Add(c, "a");
         // The second message has the same local id: the count stays 1, and neither a second
         // Insert nor a second State line appears.
         t.Add(c, "a");
         EXPECT_EQ(c->GetChatMessageCount(), 1u);
         EXPECT_EQ(t.log_.Count("insert message failed, id: a"), 1u);
       },
       {"Insert 0 a", "State 2"}},
      {"an insert past the end appends and reports the count",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.Add(c, "a");
         auto batch = Batch({"b", "c"});
         // Position 9 lies beyond a list of one, so the batch goes to the end and is reported at
         // 1, the count before the insertion. No State line follows the batch.
         c->InsertChatMessages(9, batch);
         EXPECT_TRUE(batch.empty());
         EXPECT_EQ(Ids(c), (Lines{"a", "b", "c"}));
       },
       {"Insert 0 a", "State 2", "Insert 1 b,c"}},
      {"an insert at 0 keeps the batch's order before the first message",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.Add(c, "z");
         // The batch brings a second "z". It is refused while x and y go in, so the report names
         // only x,y and the z left at the end is the one added first.
         auto batch = Batch({"x", "y", "z"});
         c->InsertChatMessages(0, batch);
         EXPECT_EQ(Ids(c), (Lines{"x", "y", "z"}));
       },
       {"Insert 0 z", "State 2", "Insert 0 x,y"}},
      {"an empty batch is still reported",
       [](ChatConversationTest&, ChatConversation* c) {
         std::vector<std::unique_ptr<ChatMessage>> batch;
         // The report carries position 0 and no ids, hence the expected line that ends after the
         // space.
         c->InsertChatMessages(0, batch);
       },
       {"Insert 0 "}},
      {"removing outside the list gives nothing",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.Add(c, "a");
         // With one message only position 0 is valid; -1 and 1 are the nearest values outside on
         // either side.
         EXPECT_EQ(c->RemoveChatMessage(-1), nullptr);
         EXPECT_EQ(c->RemoveChatMessage(1), nullptr);
       },
       {"Insert 0 a", "State 2"}},
      {"a message taken out reports no more",
       [](ChatConversationTest& t, ChatConversation* c) {
         MutableMessageContent* content = t.Add(c, "a");
         // Ownership passes to the local variable, which keeps the message, and so the content
         // pointer, alive for the change below. That change must leave no line. The removal itself
         // is reported without a State line, even though the list is now empty.
         std::unique_ptr<ChatMessage> taken = c->RemoveChatMessage(0);
         ASSERT_NE(taken, nullptr);
         content->SetFlags(2);
       },
       {"Insert 0 a", "State 2", "Removes a"}},
      {"removing only absent ids reports no removal but settles the state",
       [](ChatConversationTest&, ChatConversation* c) {
         // Nothing matches, but the state is recomputed all the same: an empty list counts as
         // idle, so the conversation goes from kConvInit to kConvIdle and reports State 1.
         c->RemoveChatMessages({"nope"});
         EXPECT_EQ(c->state(), kConvIdle);
       },
       {"State 1"}},
      {"emptying a generating conversation makes it idle",
       [](ChatConversationTest& t, ChatConversation* c) {
         // The append already made the conversation generating, so opening the answer adds an
         // Update line but no second State 2; a state is reported only when it changes.
         t.Add(c, "a")->Open("t", "s", 1, "q", 0);
         EXPECT_EQ(c->state(), kConvGenerating);
         c->RemoveAllChatMessages();
       },
       {"Insert 0 a", "State 2", "Update 0 1 state 1", "Removes a", "State 1"}},
      {"an unchanged has-more value raises nothing",
       [](ChatConversationTest&, ChatConversation* c) {
         // False is the starting value and the second true repeats the first, so of three calls
         // only the middle one raises MetaData.
         c->SetHasMoreMessage(false);
         c->SetHasMoreMessage(true);
         c->SetHasMoreMessage(true);
       },
       {"MetaData"}},
      {"a message replaced in place is reported as kind 0",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.Add(c, "a");
         // The replacement reuses the local id and keeps position 0. The next call names an id
         // that is not held: it neither adds a message nor reports one, so the count stays 1.
         c->UpdateChatMessage("a", MakeChatMessage("c", "a"));
         c->UpdateChatMessage("absent", MakeChatMessage("c", "absent"));
         EXPECT_EQ(c->GetChatMessageCount(), 1u);
       },
       {"Insert 0 a", "State 2", "Update 0 0 state 0"}},
      {"two lookups of one id give one conversation",
       [](ChatConversationTest& t, ChatConversation* c) {
         // Destroyed first so that the next lookup has to create. From here on the pointer passed
         // in as c is dead, which is why the case does not use it again.
         t.manager()->DestroyConversation("c");
         ChatConversation* made = t.manager()->GetOrCreateConversation("c");
         EXPECT_NE(made, nullptr);
         EXPECT_EQ(t.manager()->GetOrCreateConversation("c"), made);
         (void)c;
       },
       {}},
      {"creating over a held id starts empty and reports nothing",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.Add(c, "a");
         // The old conversation and its message go without a Removes line, and c must not be used
         // after this call.
         ChatConversation* again = t.manager()->CreateConversation("c");
         EXPECT_EQ(again->GetChatMessageCount(), 0u);
         EXPECT_EQ(t.manager()->GetConversation("c"), again);
       },
       {"Insert 0 a", "State 2"}},
      {"destroying an absent id keeps its local ids counting",
       [](ChatConversationTest& t, ChatConversation* c) {
         // "other" was never created, so DestroyConversation returns before it reaches
         // ResetLocalId, and the counter goes from 0 on to 1.
         EXPECT_EQ(MakeLocalId("other"), "other_local_id_0");
         t.manager()->DestroyConversation("other");
         EXPECT_EQ(t.log_.Count("DestroyConversation failed"), 1u);
         EXPECT_EQ(MakeLocalId("other"), "other_local_id_1");
         // The counter exists apart from any conversation, so the case restarts it itself;
         // otherwise the next id made for "other" would continue at 2.
         ResetLocalId("other");
         (void)c;
       },
       {}},
      {"destroying a held id restarts its local ids",
       [](ChatConversationTest& t, ChatConversation* c) {
         // An empty local id is filled with a generated one, here c_local_id_0 and then
         // c_local_id_1. After the destruction the next id is 0 again instead of 2.
         t.Add(c, "");
         t.Add(c, "");
         t.manager()->DestroyConversation("c");
         EXPECT_EQ(t.manager()->GetConversation("c"), nullptr);
         EXPECT_EQ(MakeLocalId("c"), "c_local_id_0");
       },
       {"Insert 0 c_local_id_0", "State 2", "Insert 1 c_local_id_1"}},
      {"conversations made before and after the listener both report",
       [](ChatConversationTest& t, ChatConversation* c) {
         // Detached while "before" gets its first message, so neither the insert of x nor the
         // change to generating is heard. When y arrives the state is already 2, which is why
         // "Insert 1 y" has no State line while z in the new conversation has one.
         t.manager()->SetListener(nullptr);
         ChatConversation* before = t.manager()->CreateConversation("before");
         t.Add(before, "x");
         // Puts the service back as the manager's listener, which the following cases rely on too.
         // The cast goes from the service interface across to the listener interface.
         t.manager()->SetListener(dynamic_cast<ChatConversationListener*>(
             QueryConversationService()));
         t.Add(before, "y");
         t.Add(t.manager()->CreateConversation("after"), "z");
         t.manager()->DestroyConversation("before");
         t.manager()->DestroyConversation("after");
         (void)c;
       },
       {"Insert 1 y", "Insert 0 z", "State 2"}},
      {"destroying all of an empty table does nothing",
       [](ChatConversationTest& t, ChatConversation* c) {
         t.manager()->DestroyAllConversations();
         // The first call clears away the conversation made by Fresh, so this second one meets an
         // empty table.
         t.manager()->DestroyAllConversations();
         EXPECT_EQ(t.manager()->GetConversation("c"), nullptr);
         (void)c;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMain([&] { c.run(*this, Fresh()); });
    // The record is read only after the whole case has run on the looper.
    EXPECT_EQ(listener_.Take(), c.reports);
    OnMain([] {
      manager()->DestroyAllConversations();
      // Needed besides the destruction: one case makes an id for "c" after destroying it, and
      // DestroyAllConversations restarts counters only for conversations still held.
      ResetLocalId("c");
    });
  }
}

// A question, then an answer that is still streaming: the state follows the
// answer at the end, whatever an older message reports meanwhile.
TEST_F(ChatConversationTest, StateFollowsTheLastMessage) {
  struct Case {
    const char* name;
    std::function<void(MutableMessageContent* old_answer)> late_report;
  };
  const Case cases[] = {
      {"late security flags of an older answer",
       [](MutableMessageContent* old_answer) {
         ContentSecurityInfo info;
         // Sets the conversation's end flag, which is separate from its state; the state must stay
         // with the newer answer.
         info.end_conv = true;
         old_answer->SetSecurityFlag(info);
       }},
      {"a like on an older, sensitive answer",
       [](MutableMessageContent* old_answer) {
         old_answer->ForceSetSuitable(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatConversation* conversation = nullptr;
    MutableMessageContent* old_answer = nullptr;
    MutableMessageContent* answer = nullptr;
    ChatConversationState state{};
    OnMain([&] {
      conversation = Fresh();
      old_answer = Add(conversation, "old");
      // Makes the old answer a sensitive one before it is opened, which the second case depends
      // on.
      old_answer->SetFlags(kContentFlagSensitive);
      old_answer->Open("t0", "s-old", 1, "s-q0", 0);
      // Finished before anything newer arrives, so a state wrongly taken from this message would
      // be idle and not generating.
      old_answer->Seal(ChatMessageState::kFinished);
      Add(conversation, "q", "human");
      answer = Add(conversation, "a");
      answer->Open("t1", "s-a", 3, "s-q", 2);
      answer->ReceiveFirstDisplayMessage();
      state = conversation->state();
    });
    ASSERT_EQ(state, kConvGenerating);
    // Drops the reports of the setup, so the loop below sees only what the late report caused.
    listener_.Take();

    OnMain([&] {
      c.late_report(old_answer);
      state = conversation->state();
    });
    EXPECT_EQ(state, kConvGenerating);
    // Other reports are allowed, since the old answer did change. Searching backwards from
    // position 0 matches only at the start of a line, so "Update 0 1 state 1" passes and "State 1"
    // does not.
    for (const std::string& line : listener_.Take())
      EXPECT_NE(line.rfind("State", 0), 0u) << line;

    OnMain([&] {
      // The counterpart check: sealing the last answer does end the busy state, so the result
      // above was not just a state that never moves.
      answer->Seal(ChatMessageState::kFinished);
      state = conversation->state();
      manager()->DestroyAllConversations();
    });
    EXPECT_EQ(state, kConvIdle);
  }
}

// An answer is appended before its request has been answered: from then on
// until its stream seals it the conversation is busy, whatever else is
// recomputed meanwhile.
TEST_F(ChatConversationTest, AnAnswerAwaitingItsStreamIsGenerating) {
  // Each way of ending must free the conversation, also for an answer that was never opened, as
  // when its request fails before a stream starts.
  for (ChatMessageState end :
       {ChatMessageState::kFailed, ChatMessageState::kStopped,
        ChatMessageState::kFinished}) {
    SCOPED_TRACE(static_cast<int>(end));
    ChatConversation* conversation = nullptr;
    ChatConversationState state{};
    OnMain([&] {
      conversation = Fresh();
      // An appended question alone would leave the state at kConvInit. Sealing it makes the
      // conversation idle, so the change to busy below can come only from the new answer.
      Add(conversation, "q", "human")->Seal(ChatMessageState::kFinished);
      state = conversation->state();
    });
    EXPECT_EQ(state, kConvIdle);
    listener_.Take();

    MutableMessageContent* answer = nullptr;
    OnMain([&] {
      answer = Add(conversation, "a");
      state = conversation->state();
    });
    EXPECT_EQ(state, kConvGenerating);
    EXPECT_EQ(listener_.Take(), (Lines{"Insert 1 a", "State 2"}));
    // A removal recomputes the state from the answer still waiting.
    OnMain([&] {
      // The id matches nothing and the list stays as it is, but the removal still recomputes the
      // state from the last message. That message is not streaming yet, so only the rule for
      // awaiting answers keeps the result at generating.
      conversation->RemoveChatMessages({"absent"});
      state = conversation->state();
    });
    EXPECT_EQ(state, kConvGenerating);

    OnMain([&] {
      // Sealed without a prior Open: the message stops counting as awaiting its stream, and the
      // state follows it to idle.
      answer->Seal(end);
      state = conversation->state();
      manager()->DestroyAllConversations();
    });
    EXPECT_EQ(state, kConvIdle);
  }
}

// Only an answer waits for a stream: appending a question, or an answer
// that is already whole, leaves the state alone.
TEST_F(ChatConversationTest, AppendingWholeMessagesLeavesTheState) {
  ChatConversationState after_question{}, after_answer{};
  OnMain([&] {
    ChatConversation* conversation = Fresh();
    Add(conversation, "q", "human");
    after_question = conversation->state();
    DrivenMessage whole = MakeDrivenMessage("c", "a", "ai");
    // Sealed before it is appended, so at the append there is no stream left to wait for.
    whole.content->Seal(ChatMessageState::kFinished);
    conversation->AppendChatMessage(std::move(whole.message));
    after_answer = conversation->state();
  });
  // Both values are still kConvInit and not kConvIdle: these appends do not recompute the state to
  // idle either, and the record holds no State line.
  EXPECT_EQ(after_question, kConvInit);
  EXPECT_EQ(after_answer, kConvInit);
  EXPECT_EQ(listener_.Take(), (Lines{"Insert 0 q", "Insert 1 a"}));
}

TEST_F(ChatConversationTest, OpeningAnAnswerPairsItWithItsQuestionCrosswise) {
  ChatConversation* conversation = nullptr;
  MutableMessageContent* content = nullptr;
  OnMain([&] {
    conversation = Fresh();
    Add(conversation, "q", "human");
    DrivenMessage answer = MakeDrivenMessage("c", "a", "ai");
    // The local pair id is what leads from the answer to its question once the server ids arrive,
    // so it is set before the answer is opened.
    answer.message->SetPairId("q");
    content = answer.content;
    conversation->AppendChatMessage(std::move(answer.message));
  });
  listener_.Take();

  // Plain copies made on the looper, so the checks further down touch no message from the test
  // thread.
  struct Question {
    std::string pair_id, server_id, server_pair_id;
    int64_t server_index = 0, server_pair_index = 0, position = -1;
  } question;
  OnMain([&] {
    // Gives the answer its own server id and index (s-a, 7) and those of its question (s-q, 6).
    content->Open("trace", "s-a", 7, "s-q", 6);
    IChatMessage* found = conversation->FindChatMessage("q", nullptr);
    question.pair_id = found->GetPairId();
    question.server_id = found->GetServerId();
    question.server_index = found->GetServerIndex();
    question.server_pair_id = found->GetServerPairId();
    question.server_pair_index = found->GetServerPairIndex();
    // The question can be found by a server id it learned only through the pairing.
    question.position = conversation->FindChatMessageByServerId("s-q").position;
  });
  // The metadata report itself is the conversation's own business; the
  // conversation was busy since the answer came.
  EXPECT_EQ(listener_.Take(), (Lines{"Update 1 1 state 1"}));
  // The answer's pair values become the question's own (s-q, 6), and the answer's own become the
  // question's pair values (s-a, 7). The local pair id is filled in as well, although only the
  // answer had one before.
  EXPECT_EQ(question.pair_id, "a");
  EXPECT_EQ(question.server_id, "s-q");
  EXPECT_EQ(question.server_index, 6);
  EXPECT_EQ(question.server_pair_id, "s-a");
  EXPECT_EQ(question.server_pair_index, 7);
  EXPECT_EQ(question.position, 0);
}

TEST_F(ChatConversationTest, RevokeRemovesQuestionAndAnswerOnTheNextTurn) {
  // The second round destroys the conversation between the flag and the removal it queued, so the
  // queued work has to cope with a conversation that is gone.
  for (bool destroyed_first : {false, true}) {
    SCOPED_TRACE(destroyed_first ? "conversation gone first" : "still held");
    ChatConversation* conversation = nullptr;
    MutableMessageContent* content = nullptr;
    OnMain([&] {
      conversation = Fresh();
      Add(conversation, "q", "human");
      DrivenMessage answer = MakeDrivenMessage("c", "a", "ai");
      answer.message->SetPairId("q");
      content = answer.content;
      conversation->AppendChatMessage(std::move(answer.message));
    });
    listener_.Take();

    // The flag, the checks that nothing was removed yet and the destruction
    // share one turn: the removal comes on a later one.
    uint64_t count = 0;
    int64_t flags = 0;
    // Starts at true, the opposite of what is expected, so a value that was never written would
    // fail the check.
    bool end_conv = true;
    OnMain([&] {
      ContentSecurityInfo info;
      info.revoke_qa_pair = true;
      // Set on the answer only. The question carries the same flag at once, while both messages
      // stay in the list until a later turn.
      content->SetSecurityFlag(info);
      count = conversation->GetChatMessageCount();
      flags = conversation->FindChatMessage("q", nullptr)->GetSecurityFlags();
      end_conv = conversation->is_end_conv();
      // Drops the reports the flag itself raised. The removal cannot have run yet, so its lines
      // are not lost here.
      listener_.Take();
      if (destroyed_first)
        manager()->DestroyConversation("c");
    });
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(flags, kSecurityFlagRevokeQAPair);
    // Revoking a pair does not end the conversation; that takes the separate end_conv flag.
    EXPECT_FALSE(end_conv);
    // Lets the looper run the queued removal before the record is read.
    RunMain();
    if (destroyed_first) {
      EXPECT_EQ(listener_.Take(), Lines{});
    } else {
      // One report covers both messages, the answer's id first. The list is empty afterwards, so
      // the state settles at idle.
      EXPECT_EQ(listener_.Take(), (Lines{"Removes a,q", "State 1"}));
      OnMain([&] { count = conversation->GetChatMessageCount(); });
      EXPECT_EQ(count, 0u);
    }
    OnMain([] { manager()->DestroyAllConversations(); });
  }
}

TEST_F(ChatConversationTest, EndFlagFollowsEverySecurityChange) {
  // Each starts at the opposite of its expected value, so the checks prove that the values were
  // really read.
  bool after_tips = true, after_end = false;
  OnMain([&] {
    ChatConversation* conversation = Fresh();
    MutableMessageContent* content = Add(conversation, "a");
    // Set by hand so that the next security change has something to overwrite.
    conversation->SetEndConvFlag(true);
    ContentSecurityInfo info;
    info.tips_type = 1;
    // This info carries tips but no end_conv, and the flag set above falls back to false: the
    // latest security info decides, and earlier values are not kept.
    content->SetSecurityFlag(info);
    after_tips = conversation->is_end_conv();
    info.end_conv = true;
    content->SetSecurityFlag(info);
    after_end = conversation->is_end_conv();
  });
  EXPECT_FALSE(after_tips);
  EXPECT_TRUE(after_end);
}

TEST_F(ChatConversationTest, StreamRemovalNamingItsOwnIndexIsRefused) {
  ChatConversation* conversation = nullptr;
  MutableMessageContent* answer = nullptr;
  OnMain([&] {
    conversation = Fresh();
    MutableMessageContent* old_content = Add(conversation, "old");
    old_content->Open("t", "s-old", 1, "s-oq", 0);
    answer = Add(conversation, "a");
    // Index 5 is the answer's own, which the refused request below will name; the older answer has
    // index 1.
    answer->Open("t", "s-a", 5, "s-q", 4);
  });
  listener_.Take();

  uint64_t count = 0;
  OnMain([&] {
    // One request naming both the older answer and the sender. It is refused as a whole: index 1
    // stays too, and the count remains 2.
    answer->RemoveMessageByStream({1, 5});
    count = conversation->GetChatMessageCount();
  });
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(log_.Count("OnChatMessageRemoveByStream remove self message"), 1u);
  Lines ids;
  OnMain([&] {
    // An empty request removes nothing. In the next one, 42 matches no message and is skipped
    // while 1 still removes the older answer.
    answer->RemoveMessageByStream({});
    answer->RemoveMessageByStream({42, 1});
    ids = Ids(conversation);
  });
  EXPECT_EQ(ids, (Lines{"a"}));
  const Lines lines = listener_.Take();
  // Fatal, because front() on an empty list would be undefined. Only the first line is compared,
  // so reports that follow the removal do not matter here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Removes old");
}

TEST_F(ChatConversationTest, WithoutAListenerOnlyStreamRemovalsWork) {
  ChatConversation* conversation = nullptr;
  MutableMessageContent* content = nullptr;
  std::string server_id = "unset";
  ChatConversationState state{};
  OnMain([&] {
    // Cleared before Fresh, so the new conversation is created without a listener.
    manager()->SetListener(nullptr);
    conversation = Fresh();
    Add(conversation, "q", "human");
    DrivenMessage answer = MakeDrivenMessage("c", "a", "ai");
    answer.message->SetPairId("q");
    content = answer.content;
    conversation->AppendChatMessage(std::move(answer.message));
    content->Open("t", "s-a", 3, "s-q", 2);
    server_id = conversation->FindChatMessage("q", nullptr)->GetServerId();
    state = conversation->state();
  });
  // Still empty: without a listener the answer's opening is not handled, so the question never
  // learns its server id.
  EXPECT_EQ(server_id, "");
  // Busy from the answer's arrival; the opening itself went unheard.
  EXPECT_EQ(state, kConvGenerating);
  // At least one, since more than one update may arrive without a listener.
  EXPECT_GE(log_.Count("OnChatMessageUpdate listener is nullptr"), 1u);
  Lines ids;
  OnMain([&] {
    // The skipped pairing left the question without its server index, so it is set by hand for the
    // removal by index to find.
    conversation->FindChatMessageById("q").message->SetServerIndex(2);
    content->RemoveMessageByStream({2});
    ids = Ids(conversation);
  });
  EXPECT_EQ(ids, (Lines{"a"}));
  // The removal took effect in the list but went unreported.
  EXPECT_EQ(listener_.Take(), Lines{});
}

// The lookups read the conversation's own state: the case runs on the main
// looper as a whole.
TEST_F(ChatConversationTest, LookupsOfEntitiesAndMessages) {
  OnMain([&] {
    ChatConversation* conversation = Fresh();
    MutableMessageContent* content = Add(conversation, "a");
    content->Append(TextMessageEntityImpl::Create("hello", 0));
    // Starts at a value no lookup here would give, so -1 proves that a miss writes the position
    // too.
    int64_t position = 9;
    EXPECT_EQ(conversation->FindChatMessage("absent", &position), nullptr);
    EXPECT_EQ(position, -1);
    // Content -1 picks the last content, here the only one. The misses below are an entity one
    // past the end, a content outside the message and an unknown message; each gives null.
    EXPECT_NE(conversation->GetChatEntity("a", -1, 0), nullptr);
    EXPECT_EQ(conversation->GetChatEntity("a", 0, 1), nullptr);
    EXPECT_EQ(conversation->GetChatEntity("a", 3, 0), nullptr);
    EXPECT_EQ(conversation->GetChatEntity("absent", 0, 0), nullptr);
    // Read back from the entity, so the test assumes nothing about how the key is formed.
    const std::string key =
        conversation->GetChatEntity("a", 0, 0)->custom_key();
    int64_t entity_position = 9;
    EXPECT_NE(conversation->FindChatEntityByCustomKey("a", content->id(), key,
                                                      &entity_position),
              nullptr);
    EXPECT_EQ(entity_position, 0);
    EXPECT_EQ(conversation->FindChatEntityByCustomKey("a", content->id(),
                                                      "nope", &entity_position),
              nullptr);
    // The list holds one message, so 1 is the first position past its end.
    EXPECT_EQ(conversation->GetChatMessage(1), nullptr);
    EXPECT_EQ(conversation->GetLastChatMessage()->GetLocalId(), "a");
  });
}

}  // namespace
}  // namespace chat_conversation_test
}  // namespace kevda
