/*
 * Checks the page merge against real conversations filled with small numbered records, where index
 * 5 has server id s5 and the parity of the index decides the speaker. Each test fills memory,
 * builds a page newest first, often with gaps or altered records, runs one or two merge functions
 * and compares the ids, indexes and links left behind. Everything in a test body runs inside
 * OnMain, because the merge asserts that it is on the main looper. Cases that share a test and
 * change the conversation create it anew first.
 */
#include "kevda/services/conversation/conversation_page_merge.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/services/conversation/fetched_messages.h"

namespace kevda::test {
namespace {

constexpr char kConv[] = "c1";

std::string ServerId(int64_t index) {
  return "s" + std::to_string(index);
}

// Answers carry even indexes, their questions the odd one below.
ChatMessageData Record(int64_t index, size_t speeches = 1) {
  ChatMessageData record;
  record.conversation_id = kConv;
  record.message_id = ServerId(index);
  record.message_index = index;
  record.speaker = index % 2 == 0 ? "ai" : "human";
  record.create_time = 1000 + index;
  // A message built from the record has one content per speech, so this count steers whether a
  // held answer is rebuilt.
  for (size_t i = 0; i < speeches; ++i) {
    ChatSpeechData speech;
    speech.trace_id = "t" + std::to_string(i);
    record.speeches.push_back(speech);
  }
  return record;
}

// Newest first, without the indexes in `missing`.
std::vector<ChatMessageData> Page(int64_t newest,
                                  int64_t oldest,
                                  std::vector<int64_t> missing = {}) {
  std::vector<ChatMessageData> page;
  for (int64_t i = newest; i >= oldest; --i) {
    if (std::find(missing.begin(), missing.end(), i) == missing.end())
      page.push_back(Record(i));
  }
  return page;
}

// Keeps the order given; the tests compare whole vectors and so check the order of a result too.
std::vector<std::string> Ids(std::vector<int64_t> indexes) {
  std::vector<std::string> ids;
  for (int64_t i : indexes)
    ids.push_back(ServerId(i));
  return ids;
}

// Counts up or down with both ends included: Range(88, 70) gives the 19 ids from s88 to s70.
std::vector<std::string> Range(int64_t from, int64_t to) {
  std::vector<std::string> ids;
  for (int64_t i = from; from <= to ? i <= to : i >= to;
       from <= to ? ++i : --i) {
    ids.push_back(ServerId(i));
  }
  return ids;
}

// The merge works on conversations of the main looper, which runs on a
// thread of its own as in production: each case runs there as a whole, as
// one load's merge does.
class PageMergeTest : public ConversationTest {
 protected:
  PageMergeTest() : ConversationTest() {}

  void SetUp() override {
    ConversationTest::SetUp();
    OnMain([&] { conversation_ = manager()->CreateConversation(kConv); });
  }

  // Puts a record into memory without going through the merge. The pair fields are left unset, so
  // what a test later reads there was written by the merge. The returned pointer stays good after
  // the move, since only ownership passes to the conversation.
  ChatMessage* Hold(const ChatMessageData& record) {
    FetchedMessageFields fields;
    fields.speaker = record.speaker;
    fields.server_id = record.message_id;
    fields.server_index = record.message_index;
    auto message = BuildChatMessage(record, fields);
    ChatMessage* held = message.get();
    conversation_->AppendChatMessage(std::move(message));
    return held;
  }

  // Appends in ascending order, which the walks by index in the merge count on.
  void HoldRange(int64_t from, int64_t to) {
    for (int64_t i = from; i <= to; ++i)
      Hold(Record(i));
  }

  // Lists the indexes in the conversation's own order, so it shows where messages were inserted as
  // well as which are left.
  std::vector<int64_t> Indexes() const {
    std::vector<int64_t> indexes;
    for (uint64_t i = 0; i < conversation_->GetChatMessageCount(); ++i)
      indexes.push_back(conversation_->GetChatMessage(i)->GetServerIndex());
    return indexes;
  }

  // Not owned. It has to be set again whenever a test creates the conversation anew.
  ChatConversation* conversation_ = nullptr;
};

TEST_F(PageMergeTest, ObsoleteMessagesAreThoseTheWindowCoversAndThePageLacks) {
  OnMain([&] {
    struct Case {
      const char* name;
      int64_t offset;
      int64_t limit;
      std::vector<ChatMessageData> page;
      std::vector<std::string> obsolete;
    };
    const Case cases[] = {
        // Window 81..100 from the last message: 101 is skipped, 80 ends it.
        {"full newest page", 0, 18, Page(100, 81, {95, 90}), Ids({95, 90})},
        // Fewer records than asked: the window reaches down to 0.
        {"short newest page", 0, 20, Page(100, 89), Range(88, 70)},
        // Nothing on the server: every message with a server id goes.
        {"empty newest page", 0, 20, {}, Range(101, 70)},
        // Offset below the last index: walked from the first message up,
        // window 21..40.
        {"older page", 41, 18, Page(40, 21, {30, 25}), Ids({25, 30})},
        // One pair below offset 11 over a last index of 10: window 9..10.
        {"one pair", 11, 2, Page(10, 9), {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager()->CreateConversation(kConv);
      conversation_ = manager()->GetConversation(kConv);
      // The offset picks what memory holds. Offset 11 lies above the last index 10, so the walk
      // starts at the newest message; 41 lies below the last index 60, so it starts at the oldest.
      if (c.offset == 11)
        HoldRange(1, 10);
      else if (c.offset == 41)
        HoldRange(10, 60);
      else
        HoldRange(70, 101);
      LoadConversationOptions options;
      options.conversation_id = kConv;
      options.offset = c.offset;
      options.limit = c.limit;
      EXPECT_EQ(FindObsoleteMessages(options, c.page), c.obsolete);
    }
  });
}

TEST_F(PageMergeTest, ObsoleteSearchSkipsUnsentMessagesAndMissingConversation) {
  OnMain([&] {
    HoldRange(1, 4);
    DrivenMessage unsent = MakeDrivenMessage(kConv, "local-q", "human");
    // Index 2 is inside the window and missing from the page, so only the empty server id keeps
    // this message out of the result. The s2 expected below belongs to the held message with the
    // same index.
    unsent.message->SetServerIndex(2);
    conversation_->AppendChatMessage(std::move(unsent.message));
    LoadConversationOptions options;
    options.conversation_id = kConv;
    // Two records for a limit of 20 make a short page, so the window reaches down to 0 and takes
    // in 2 and 1.
    options.limit = 20;
    EXPECT_EQ(FindObsoleteMessages(options, Page(4, 3)), Ids({2, 1}));

    options.conversation_id = "gone";
    EXPECT_TRUE(FindObsoleteMessages(options, {}).empty());
    EXPECT_EQ(log_.Count("[SSE Load] FindObsoleteMessages conversation is "
                         "null, conversation_id = gone"),
              1u);
  });
}

TEST_F(PageMergeTest, RemovesByServerIdAndReportsUnknownIds) {
  OnMain([&] {
    HoldRange(1, 6);
    // The unknown s9 stands between two known ids, which shows that the loop goes on after a miss.
    RemoveMessagesInMemory(kConv, Ids({2, 9, 5}));
    EXPECT_EQ(Indexes(), (std::vector<int64_t>{1, 3, 4, 6}));
    EXPECT_EQ(log_.Count("message nullptr, server_id = s9"), 1u);
    // An empty id must not find a message that has no server id yet.
    conversation_->AppendChatMessage(
        MakeDrivenMessage(kConv, "local-q", "human").message);
    RemoveMessagesInMemory(kConv, {""});
    // Four numbered messages are left from the removal above, plus the one without a server id.
    EXPECT_EQ(conversation_->GetChatMessageCount(), 5u);
  });
}

TEST_F(PageMergeTest, FailedUnsentPairIsDropped) {
  OnMain([&] {
    struct Case {
      const char* name;
      ChatMessageState state;
      std::string server_id;
      // Messages left out of four: two held ones and the question and answer added below.
      uint64_t left;
    };
    const Case cases[] = {
        {"failed without server id", ChatMessageState::kFailed, "", 2},
        {"failed with server id", ChatMessageState::kFailed, "s6", 4},
        {"stopped without server id", ChatMessageState::kStopped, "", 4},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      conversation_ = manager()->CreateConversation(kConv);
      HoldRange(1, 2);
      DrivenMessage question = MakeDrivenMessage(kConv, "q", "human");
      DrivenMessage answer = MakeDrivenMessage(kConv, "a", "ai");
      ChatMessage* held = answer.message.get();
      conversation_->AppendChatMessage(std::move(question.message));
      conversation_->AppendChatMessage(std::move(answer.message));
      answer.content->Open("t", c.server_id, 6, "", 5);
      answer.content->Seal(c.state);
      // This link is what takes the question along. Without it only the answer would go, and the
      // first case would end with 3 messages instead of 2.
      held->SetPairId("q");
      held->SetServerId(c.server_id);
      // Confirms the state first, since the count below would prove little if the answer were not
      // in the state the case names.
      ASSERT_EQ(conversation_->GetLastChatMessage()->GetState(), c.state);
      RemoveInvalidMessagesInMemory(kConv);
      EXPECT_EQ(conversation_->GetChatMessageCount(), c.left);
    }
    RemoveInvalidMessagesInMemory("gone");
  });
}

TEST_F(PageMergeTest, NewPairsAreBuiltOldestFirstAndInsertedInRuns) {
  OnMain([&] {
    // Memory lacks 5, 6, 9 and 10, so the page from 10 to 3 alternates between pairs to build and
    // pairs to refresh.
    HoldRange(1, 4);
    HoldRange(7, 8);
    std::vector<std::unique_ptr<ChatMessage>> made;
    GenerateChatMessages(kConv, Page(10, 3), made);
    ASSERT_EQ(made.size(), 4u);
    std::vector<int64_t> made_indexes;
    for (const auto& message : made)
      made_indexes.push_back(message->GetServerIndex());
    EXPECT_EQ(made_indexes, (std::vector<int64_t>{5, 6, 9, 10}));
    // Each new question and answer name each other.
    EXPECT_EQ(made[0]->GetPairId(), made[1]->GetLocalId());
    EXPECT_EQ(made[1]->GetPairId(), made[0]->GetLocalId());
    EXPECT_EQ(made[1]->GetServerPairId(), "s5");
    EXPECT_EQ(made[1]->GetServerPairIndex(), 5);
    // The held messages learn their partners' local ids.
    ChatMessage* held4 = conversation_->FindChatMessageByServerId("s4").message;
    ChatMessage* held3 = conversation_->FindChatMessageByServerId("s3").message;
    EXPECT_EQ(held4->GetPairId(), held3->GetLocalId());

    // The two runs cover both kinds of place: 5 and 6 go between held messages, 9 and 10 after the
    // last one.
    InsertMessagesToMemoryCache(kConv, made);
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(Indexes(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  });
}

TEST_F(PageMergeTest, HeldAnswersAreRefreshedOrRebuilt) {
  OnMain([&] {
    struct Case {
      const char* name;
      size_t speeches_on_server;
      bool sensitive;
      // Whether the held answer is still the same object afterwards, meaning it was refreshed in
      // place and not rebuilt.
      bool same_object;
    };
    const Case cases[] = {
        {"finished, same content count", 1, false, true},
        {"finished, sensitive record", 1, true, true},
        {"finished, content count differs", 2, false, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      conversation_ = manager()->CreateConversation(kConv);
      ChatMessage* question = Hold(Record(1));
      ChatMessage* answer = Hold(Record(2));
      // Copied before the merge, because the object behind `answer` may be replaced by it.
      const std::string answer_id = answer->GetLocalId();
      std::vector<ChatMessageData> page = {Record(2, c.speeches_on_server),
                                           Record(1)};
      page[0].sensitive = c.sensitive;
      // Differs from the 1002 that Record gives index 2, so the check below shows that the time
      // came from this page.
      page[0].create_time = 77;
      std::vector<std::unique_ptr<ChatMessage>> made;
      GenerateChatMessages(kConv, page, made);
      EXPECT_TRUE(made.empty());
      ChatMessagePosition found =
          conversation_->FindChatMessageByServerId("s2");
      ASSERT_TRUE(found.message);
      // Only the address is compared; `answer` is not read after a possible rebuild. `question`
      // may still be read, as the merge refreshes questions in place.
      EXPECT_EQ(found.message == answer, c.same_object);
      EXPECT_EQ(found.message->GetLocalId(), answer_id);
      EXPECT_EQ(found.message->GetPairId(), question->GetLocalId());
      EXPECT_EQ(question->GetPairId(), answer_id);
      EXPECT_EQ(found.message->GetCreateTime(), 77u);
      EXPECT_EQ(found.message->GetContentCount(), c.speeches_on_server);
      EXPECT_EQ(found.message->GetFlags() & kChatMessageFlagSensitive,
                c.sensitive ? kChatMessageFlagSensitive : 0);
    }

    // An answer still streaming is rebuilt from the record.
    conversation_ = manager()->CreateConversation(kConv);
    Hold(Record(1));
    DrivenMessage streaming = MakeDrivenMessage(kConv, "a", "ai");
    // The server id lets the page's record find this message. Without it the merge would build a
    // second answer under a new local id and leave this one as it is.
    streaming.message->SetServerId("s2");
    conversation_->AppendChatMessage(std::move(streaming.message));
    std::vector<std::unique_ptr<ChatMessage>> made;
    GenerateChatMessages(kConv, Page(2, 1), made);
    ChatMessagePosition found = conversation_->FindChatMessageByServerId("s2");
    ASSERT_TRUE(found.message);
    EXPECT_EQ(found.message->GetLocalId(), "a");
    EXPECT_EQ(found.message->GetState(), ChatMessageState::kFinished);
  });
}

TEST_F(PageMergeTest, HiddenAndSilentRecordsMakeNoMessage) {
  OnMain([&] {
    // The positions are 4, 3, 2, 1, so page[0] is the newer answer and page[3] the older question.
    std::vector<ChatMessageData> page = Page(4, 1);
    page[0].display_type = 1;  // the newer pair makes nothing
    page[3].hide_conv = true;  // the older question is hidden
    std::vector<std::unique_ptr<ChatMessage>> made;
    GenerateChatMessages(kConv, page, made);
    // Only answer 2 is left to build. Its question was given no local id, hence the empty pair id.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->GetServerIndex(), 2);
    EXPECT_TRUE(made[0]->GetPairId().empty());
  });
}

TEST_F(PageMergeTest, PageOutOfPairsAppliesThePairsBeforeTheFirstBadOne) {
  OnMain([&] {
    struct Case {
      const char* name;
      std::vector<ChatMessageData> page;
      const char* line;
    };
    // Becomes 6, 5, 3, 4, 2, 1. The pair 6 and 5 is built, the next one stops the loop, and 2 and
    // 1 are not reached although they are in order.
    std::vector<ChatMessageData> swapped = Page(6, 1);
    std::swap(swapped[2], swapped[3]);  // question 3 before answer 4
    const Case cases[] = {
        {"speakers swapped", swapped,
         "raw data speaker is not pair, answer speaker is human, question "
         "speaker is ai"},
        {"odd record at the end", Page(6, 4), "raw data is not pair"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::unique_ptr<ChatMessage>> made;
      // The new messages are never inserted, so both cases start from the same empty conversation.
      GenerateChatMessages(kConv, c.page, made);
      ASSERT_EQ(made.size(), 2u);
      EXPECT_EQ(made[0]->GetServerIndex(), 5);
      EXPECT_EQ(made[1]->GetServerIndex(), 6);
      EXPECT_EQ(log_.Count(c.line), 1u);
    }
  });
}

TEST_F(PageMergeTest, LastMessageCheck) {
  OnMain([&] {
    // Runs before anything is held, to reach the branch for a conversation without a last message.
    EXPECT_FALSE(IsLastMessageDataInMemory(Record(4)));
    EXPECT_EQ(log_.Count("[SSE Load]  check is last message [c1], last message "
                         "not exist"),
              1u);
    HoldRange(1, 4);
    EXPECT_TRUE(IsLastMessageDataInMemory(Record(4)));
    EXPECT_FALSE(IsLastMessageDataInMemory(Record(3)));
    // Has the index that matched above, so only the conversation id can make the answer false.
    ChatMessageData elsewhere = Record(4);
    elsewhere.conversation_id = "gone";
    EXPECT_FALSE(IsLastMessageDataInMemory(elsewhere));
  });
}

TEST_F(PageMergeTest, MissingConversationLeavesTheMessagesToTheCaller) {
  OnMain([&] {
    std::vector<std::unique_ptr<ChatMessage>> made;
    GenerateChatMessages(kConv, Page(2, 1), made);
    ASSERT_EQ(made.size(), 2u);
    // The lookup fails before any pointer is moved, so both messages are still in the list.
    InsertMessagesToMemoryCache("gone", made);
    EXPECT_EQ(made.size(), 2u);
    // Returns before building anything: the list stays at 2 and does not grow to 4.
    GenerateChatMessages("gone", Page(4, 3), made);
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(log_.Count("InsertMessagesToMemoryCache conversation is null"),
              1u);
  });
}

}  // namespace
}  // namespace kevda::test
