/*
 * Drives the chat database operation against a real database file and checks both the answers and
 * what is left on disk. The helpers post a call to the main looper, then block the test thread
 * until the completion has filled a Result, so the cases read as plain sequential code. Stored
 * rows are checked with an SQL tool reading the file, and the path a request took through log
 * lines and quality events. Checks for an immediate answer are made inside the same looper task as
 * the call, before a later task could deliver one.
 */
#include "kevda/services/chat/data/database/chat_message_db_operation.h"

#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/cache/clean_task_for_test.h"
#include "kevda/services/chat/data/database/chat_database_fixture_for_test.h"

namespace kevda {
namespace {

namespace fs = std::filesystem;
using base::variant::Variant;
using Use = ConversationDBOperation::FileUse;

// Filled on the main looper and read by the test thread after Wait; done tells a failed answer
// from one that has not come.
struct Result {
  bool done = false;
  bool success = false;
  std::vector<ChatMessageData> messages;
};

// Gives four entities per message: text, image and replace under "ta" with indexes 0 to 2, then
// one text under "tb" that starts again at 0.
ChatMessageData Message(const std::string& cid,
                        const std::string& mid,
                        int64_t index) {
  ChatMessageData m;
  m.conversation_id = cid;
  m.message_id = mid;
  m.message_index = index;
  ChatSpeechData first;
  first.trace_id = "ta";
  first.contents = {{"text", "{\"a\":1}"}, {"image", "{\"b\":2}"}};
  first.replaces = {"@replace=x"};
  ChatSpeechData second;
  second.trace_id = "tb";
  second.contents = {{"text", "{}"}};
  m.speeches = {first, second};
  return m;
}

// The limit of 20 is well above the two messages the largest conversation here holds, so one page
// returns the whole conversation.
Variant Page(const std::string& cid) {
  Variant v;
  v.Set("conversation_id", Variant(cid));
  v.Set("offset", Variant(0));
  v.Set("limit", Variant(20));
  return v;
}

class ConversationDBOperationTest : public test::ChatDatabaseRuntimeTest {
 protected:
  // The completion writes through a reference, so r must outlive the answer. The messages are
  // copied because the list belongs to the response.
  ConversationDBOperation::Completion Into(Result& r) {
    return [&r](bool success, const Variant&,
                const std::vector<ChatMessageData>& messages) {
      EXPECT_FALSE(r.done) << "answered twice";
      r.done = true;
      r.success = success;
      r.messages = messages;
    };
  }
  Result Wait(Result& r) {
    EXPECT_TRUE(RunUntil([&] { return r.done; }));
    return r;
  }
  // Capturing messages by reference works because OnMain returns only after the task ran, and the
  // request holds its own rows by then.
  Result Insert(const std::vector<ChatMessageData>& messages,
                Use use = Use::kCreate) {
    Result r;
    OnMain([&] { op_->InsertMessagesOfConversation(messages, Into(r), use); });
    return Wait(r);
  }
  Result Query(const std::string& cid, Use use = Use::kCreate) {
    Result r;
    OnMain([&] { op_->QueryChatMessagesList(Page(cid), Into(r), use); });
    return Wait(r);
  }
};

TEST_F(ConversationDBOperationTest, MessagesTurnIntoRowsAndReadBack) {
  ASSERT_TRUE(Insert({Message("c", "m1", 1), Message("c", "m2", 2)}).success);
  EXPECT_EQ(Tool("SELECT group_concat(entity_id || ':' || entity_index || ':' "
                 "|| type, ' ') FROM ChatMessageEntities WHERE "
                 "message_id='m1'"),
            "m1_ta_0:0:text m1_ta_1:1:image m1_ta_2:2:replace m1_tb_0:0:text");
  EXPECT_EQ(Tool("SELECT group_concat(content_id || ':' || content_index, ' ') "
                 "FROM ChatMessagesContecnt WHERE message_id='m2'"),
            "m2_ta:0 m2_tb:1");
  // Both messages put "c" in the request, yet one conversation row is stored.
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatConversations"), "1");
  Result page = Query("c");
  ASSERT_TRUE(page.success);
  ASSERT_EQ(page.messages.size(), 2u);
  // The message with index 2 comes before the one with index 1: the page starts with the latest.
  EXPECT_EQ(page.messages[0].message_id, "m2");
  ASSERT_EQ(page.messages[0].speeches.size(), 2u);
  // The "replace" entity returns as a replacement text and not as a third content.
  EXPECT_EQ(page.messages[0].speeches[0].replaces,
            std::vector<std::string>{"@replace=x"});
  auto events = database::test::EventSink::With("chat_message_database_error");
  // One event for the insert and one for the query, in that order; the SQL tool's reads add none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].params["MV501"],
            "dataroute:chat_message:query_chat_message");
  EXPECT_EQ(events[1].params["MV502"], "0");
}

TEST_F(ConversationDBOperationTest, ExistingFileOnlyCreatesNothing) {
  Result r = Query("c", Use::kExistingOnly);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.messages.empty());
  // Success here does not mean that the message was stored, only that there was no file to write
  // to.
  EXPECT_TRUE(Insert({Message("c", "m1", 1)}, Use::kExistingOnly).success);
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(Insert({Message("c", "m1", 1)}).success);
  EXPECT_EQ(Query("c", Use::kExistingOnly).messages.size(), 1u);
}

TEST_F(ConversationDBOperationTest, DeletedFileIsRecreatedByTheNextRequest) {
  ASSERT_TRUE(Insert({Message("c", "m1", 1)}).success);
  // The router is still open when the files go. The next request has to notice this and open a new
  // database; going on with the old handle could still read "m1", since Linux keeps an unlinked
  // file readable while it is open. The "-wal" and "-shm" files are SQLite's companions of the
  // main file.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(file_ + suffix);
  Result r = Query("c");
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(fs::exists(file_));
}

// An empty conversation id used to leave its caller waiting forever.
TEST_F(ConversationDBOperationTest, EmptyConversationIdIsAnsweredWithFailure) {
  Result r;
  bool answered_at_once = false;
  OnMain([&] {
    op_->RemoveChatMessages("", {}, Into(r));
    // Read within the task that made the call, so an answer posted for later would leave this
    // false.
    answered_at_once = r.done;
  });
  EXPECT_TRUE(answered_at_once);
  EXPECT_FALSE(r.success);
}

TEST_F(ConversationDBOperationTest, RemovalsThroughTheRouter) {
  ASSERT_TRUE(Insert({Message("a", "m1", 1), Message("a", "m2", 2),
                      Message("b", "m3", 1)})
                  .success);
  Result one;
  OnMain([&] { op_->RemoveChatMessages("a", {"m1"}, Into(one)); });
  ASSERT_TRUE(Wait(one).success);
  // Only "m1" was named, so "m2" stays.
  EXPECT_EQ(Query("a").messages.size(), 1u);
  Result all;
  OnMain([&] { op_->RemoveChatConversations({"a", "b"}, Into(all)); });
  ASSERT_TRUE(Wait(all).success);
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessages"), "0");
  // Each answer's line names the operation that asked, not its route.
  for (const char* line :
       {"InsertMessagesOfConversation success!", "RemoveChatMessages success!",
        "QueryChatMessagesList success!", "RemoveChatConversations success!"}) {
    // The count must be exact: each of the four operations was called once, so a second line would
    // mean a repeated answer.
    EXPECT_EQ(log_.Count(line), 1u) << line;
  }
}

// The clear used to report success at once, before the file was gone, and
// also when it could not be removed.
TEST_F(ConversationDBOperationTest, ClearReportsItsRealResultAtTheEnd) {
  // open_router chooses whether the clear starts with an open router or with just a file;
  // file_is_directory makes the removal fail.
  struct Case {
    const char* name;
    bool open_router;
    bool file_is_directory;
    bool expected;
  } cases[] = {
      {"through the router", true, false, true},
      {"removing the file", false, false, true},
      {"file that cannot be removed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed before the path is emptied, so that no router from the previous round still holds the
    // old file.
    OnMain([&] { op_->UnInitDatabaseManager(); });
    std::error_code ec;
    fs::remove_all(file_, ec);
    if (c.file_is_directory) {
      // A directory with an entry in it cannot be deleted by a plain file removal, which gives a
      // failure that does not depend on permissions.
      fs::create_directories(file_ + "/inside");
    } else {
      ASSERT_TRUE(Insert({Message("c", "m1", 1)}).success);
      if (!c.open_router)
        OnMain([&] { op_->UnInitDatabaseManager(); });
    }
    std::optional<bool> cleared;
    bool file_gone_when_told = false;
    // Starts at the value the check rejects, so the case cannot pass if the task never sets it.
    bool cleared_at_once = true;
    Result during;
    // One task: the clear is still under way when the request comes.
    OnMain([&] {
      op_->ClearDatabase([&](bool ok) {
        cleared = ok;
        // Looked up inside the completion, because a check after the wait would also pass if the
        // file went away shortly after the answer.
        file_gone_when_told = !fs::exists(file_);
      });
      cleared_at_once = cleared.has_value();
      // Requests while clearing fail at once.
      op_->QueryChatMessagesList(Page("c"), Into(during), Use::kCreate);
    });
    EXPECT_FALSE(cleared_at_once);
    // This query asks for kCreate, which would otherwise make the file again while it is being
    // removed.
    EXPECT_FALSE(Wait(during).success);
    ASSERT_TRUE(RunUntil([&] { return cleared.has_value(); }));
    EXPECT_EQ(*cleared, c.expected);
    if (c.expected) {
      EXPECT_TRUE(file_gone_when_told);
      EXPECT_FALSE(fs::exists(file_ + "-wal"));
    }
    // Must be false after the failed clear too, or later requests would go on being refused.
    bool still_clearing = true;
    OnMain([&] { still_clearing = op_->clearing(); });
    EXPECT_FALSE(still_clearing);
  }
  // The last round left a directory at the database's path; once it is gone, a query can create
  // the database afresh.
  fs::remove_all(file_);
  Result after = Query("c");
  EXPECT_TRUE(after.success);
}

TEST_F(ConversationDBOperationTest, ClearWithNothingStoredSucceedsAtOnce) {
  std::optional<bool> cleared;
  bool cleared_at_once = false;
  OnMain([&] {
    op_->ClearDatabase([&](bool ok) { cleared = ok; });
    cleared_at_once = cleared.has_value();
  });
  // Fatal on purpose: the next line reads the optional, which would be undefined if it were empty.
  ASSERT_TRUE(cleared_at_once);
  EXPECT_TRUE(*cleared);
}

// The chat database registers itself as clean-up task 3 and reports its end
// to the cache service, which answers once the file is gone.
TEST_F(ConversationDBOperationTest, CleanCacheTaskClearsTheDatabase) {
  ASSERT_TRUE(Insert({Message("c", "m1", 1)}).success);
  // A fatal failure inside the helper only leaves the helper; the macro ends this test as well.
  ASSERT_NO_FATAL_FAILURE(test::ExpectCleanTaskAloneClears(
      CleanCacheTaskType::kConversationDBCache, file_));
  EXPECT_EQ(log_.Count("clear chat database cache"), 1u);
  EXPECT_EQ(log_.Count("finish clean task, id:3, result:1"), 1u);
}

}  // namespace
}  // namespace kevda
