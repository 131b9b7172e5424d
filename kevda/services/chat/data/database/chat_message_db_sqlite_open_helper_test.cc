/*
 * Runs the chat database helper against real files in a temporary directory. The fixture opens a
 * fresh chat_message.db before each test and keeps only its shared handle, on which the tests call
 * the helper's static row operations. Results are read back through the query functions or, where
 * the file itself matters, by a separate SQLite tool. Tests that use the tool on the fixture's
 * file close the handle first, so that the tool sees what was left on disk.
 */
#include "kevda/services/chat/data/database/chat_message_db_sqlite_open_helper.h"

#include <gtest/gtest.h>

#include "kevda/util/database/database_for_test.h"
#include "mardb/database.h"

namespace kevda {
namespace chat_message_db_sqlite_open_helper_test {
namespace {

using base::variant::Variant;
using H = ChatMessageDBHelper;

// Only the keys, the index and the speaker are set; the remaining columns keep the record's
// defaults.
ChatMessageDBObject Message(const std::string& cid,
                            const std::string& mid,
                            int64_t index) {
  ChatMessageDBObject m;
  m.conversation_id = cid;
  m.message_id = mid;
  m.message_index = index;
  m.speaker = "ai";
  return m;
}

// An argument left out leaves its key out of the request, so Page("c") and Page("c", 0) reach the
// query as two different requests.
Variant Page(const std::string& cid,
             std::optional<int64_t> offset = {},
             std::optional<int64_t> limit = {}) {
  Variant v;
  v.Set("conversation_id", Variant(cid));
  if (offset)
    v.Set("offset", Variant(static_cast<long long>(*offset)));
  if (limit)
    v.Set("limit", Variant(static_cast<long long>(*limit)));
  return v;
}

// The helper is a local of SetUp, so the tests rely on the shared handle alone to keep the
// database object alive. db_ is declared after temp_ and therefore released before the directory
// object goes.
class ChatMessageDBHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    H helper(temp_.dir());
    // A fatal failure here or below makes gtest skip the test body, so no test runs on an empty
    // handle.
    ASSERT_TRUE(helper.OpenOrCreateDB(nullptr));
    db_ = helper.GetDatabase();
    ASSERT_TRUE(db_);
  }
  // Plain concatenation: dir() has to end with its separator, as the helper's own directory
  // argument does.
  std::string File() const { return temp_.dir() + "chat_message.db"; }
  std::vector<ChatMessageDBObject> Query(const Variant& request) {
    std::vector<ChatMessageDBObject> out;
    // EXPECT instead of ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(H::QueryChatMessagesListRow(db_, request, out));
    return out;
  }

  database::test::TempDir temp_;
  database::test::EventSink sink_;
  H::DB db_;
};

TEST_F(ChatMessageDBHelperTest, NewFileHasTheFourTablesInColumnOrder) {
  db_->close();
  EXPECT_EQ(database::test::RunSqliteTool(File(), "PRAGMA integrity_check"),
            "ok");
  // Each column reads name:type:pk, where pk is 0 outside the primary key and otherwise the
  // column's place in it. Every table thus has a single key column, for messages message_id and
  // not the conversation.
  const std::pair<const char*, const char*> tables[] = {
      {"ChatConversations", "conversation_id:TEXT:1"},
      {"ChatMessages",
       "message_id:TEXT:1,conversation_id:TEXT:0,message_index:INTEGER:0,"
       "speaker:TEXT:0,status:INTEGER:0,sensitive:INTEGER:0,create_time:"
       "INTEGER:0,hide_conv:INTEGER:0,display_type:INTEGER:0,tips_type:"
       "INTEGER:0,button_attr:TEXT:0"},
      {"ChatMessagesContecnt",
       "message_id:TEXT:0,conversation_id:TEXT:0,content_index:INTEGER:0,"
       "content_id:TEXT:1,trace_id:TEXT:0,suitable:INTEGER:0,security_tips:"
       "TEXT:0"},
      {"ChatMessageEntities",
       "message_id:TEXT:0,content_id:TEXT:0,conversation_id:TEXT:0,"
       "entity_index:INTEGER:0,type:TEXT:0,object_json:TEXT:0,entity_id:"
       "TEXT:1"},
  };
  for (const auto& [table, columns] : tables) {
    // group_concat joins the columns with commas, so one string comparison covers names, types,
    // keys and order together.
    EXPECT_EQ(database::test::RunSqliteTool(
                  File(), std::string("SELECT group_concat(name||':'||type||"
                                      "':'||pk) FROM pragma_table_info('") +
                              table + "')"),
              columns)
        << table;
  }
  // Ties the record's field list to the schema above: position 3, counted from 0, is the fourth
  // column of ChatMessageEntities.
  EXPECT_EQ(ChatMessageEntityDBObject::AllFields()[3].name(), "entity_index");
  // Only the tables' own keys: the schema carries no further index.
  EXPECT_EQ(database::test::RunSqliteTool(
                File(),
                "SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                "AND name NOT LIKE 'sqlite_autoindex_%'"),
            "0");
}

TEST_F(ChatMessageDBHelperTest, OlderFileGainsColumnsAndKeepsRows) {
  // The fixture's database is let go first; this test works on a second file in a subdirectory.
  db_->close();
  db_.reset();
  const std::string file = temp_.dir() + "old/chat_message.db";
  std::filesystem::create_directories(temp_.dir() + "old");
  // An earlier layout with three of the columns and one row, made without the helper so that
  // opening it has something to upgrade.
  ASSERT_EQ(database::test::RunSqliteTool(
                file,
                "CREATE TABLE ChatMessages(message_id TEXT PRIMARY KEY, "
                "conversation_id TEXT, message_index INTEGER);"
                "INSERT INTO ChatMessages VALUES('m1', 'c', 4);"),
            "");
  H helper(temp_.dir() + "old/");
  ASSERT_TRUE(helper.OpenOrCreateDB(nullptr));
  std::vector<ChatMessageDBObject> out;
  // The select goes through the full record, so the old row must also be readable with the columns
  // it was never given.
  ASSERT_TRUE(
      H::QueryChatMessagesListRow(helper.GetDatabase(), Page("c"), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message_index, 4);
  helper.GetDatabase()->close();
  // The table grew from 3 columns to 11, the same number the schema test lists for ChatMessages.
  EXPECT_EQ(database::test::RunSqliteTool(
                file, "SELECT count(*) FROM pragma_table_info('ChatMessages')"),
            "11");
  EXPECT_EQ(database::test::RunSqliteTool(file, "PRAGMA integrity_check"),
            "ok");
}

TEST_F(ChatMessageDBHelperTest, PagesRunNewestFirstBelowTheOffset) {
  for (int i = 1; i <= 45; ++i)
    ASSERT_TRUE(H::InsertChatMessagesRow(
        db_, Message("c", "m" + std::to_string(i), i)));
  // Index 100 lies above all of conversation "c", so a query that forgot the conversation filter
  // would show this row first.
  ASSERT_TRUE(H::InsertChatMessagesRow(db_, Message("other", "x", 100)));
  // The offset itself is excluded: 40 gives 39 down to 20, and with limit 5 it gives 39 down to
  // 35. Offset 3 leaves only 2 and 1, a short page. Offset 0 means no bound and equals leaving it
  // out, 45 down to 26.
  struct Case {
    Variant request;
    size_t count;
    int64_t first, last;
  } cases[] = {
      {Page("c"), 20, 45, 26},     {Page("c", 0), 20, 45, 26},
      {Page("c", 40), 20, 39, 20}, {Page("c", 40, 5), 5, 39, 35},
      {Page("c", 3), 2, 2, 1},
  };
  for (const auto& c : cases) {
    auto rows = Query(c.request);
    // Fatal on purpose: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(rows.size(), c.count);
    EXPECT_EQ(rows.front().message_index, c.first);
    EXPECT_EQ(rows.back().message_index, c.last);
  }
  // An unknown conversation is a successful empty page, while an empty id or an empty handle is a
  // failure.
  EXPECT_TRUE(Query(Page("nobody")).empty());
  std::vector<ChatMessageDBObject> out;
  EXPECT_FALSE(H::QueryChatMessagesListRow(db_, Page(""), out));
  EXPECT_FALSE(H::QueryChatMessagesListRow(nullptr, Page("c"), out));
}

// A select that failed used to count as an empty page.
TEST_F(ChatMessageDBHelperTest, FailedSelectIsAFailure) {
  ASSERT_TRUE(H::InsertChatMessagesRow(db_, Message("c", "m", 1)));
  db_->close();
  // The tables are dropped from outside while the handle is closed, which leaves the three selects
  // below nothing to read. ChatConversations stays, since none of them uses it.
  ASSERT_EQ(database::test::RunSqliteTool(File(),
                                          "DROP TABLE ChatMessages;"
                                          "DROP TABLE "
                                          "ChatMessagesContecnt;"
                                          "DROP TABLE "
                                          "ChatMessageEntities"),
            "");
  std::vector<ChatMessageDBObject> messages;
  EXPECT_FALSE(H::QueryChatMessagesListRow(db_, Page("c"), messages));
  std::vector<ChatMessageContecntDBObject> contents;
  EXPECT_FALSE(
      H::QueryChatMessagesContentListRow(db_, Message("c", "m", 1), contents));
  std::vector<ChatMessageEntityDBObject> entities;
  EXPECT_FALSE(H::QueryChatMessageEntitiesListRow(
      db_, ChatMessageContecntDBObject(), entities));
}

TEST_F(ChatMessageDBHelperTest, ChildRowsComeBackInIndexOrder) {
  // Inserted out of order, so rows returned in insertion order would fail the checks below.
  for (int i : {2, 0, 1}) {
    ChatMessageContecntDBObject c;
    c.conversation_id = "c";
    c.message_id = "m";
    c.content_index = i;
    c.content_id = "m_t" + std::to_string(i);
    ASSERT_TRUE(H::InsertChatMessagesContentRow(db_, c));
    ChatMessageEntityDBObject e;
    e.conversation_id = "c";
    e.message_id = "m";
    // All three entities belong to content "m_t0", which must come back as contents[0] for the
    // entity query below to find them.
    e.content_id = "m_t0";
    e.entity_index = static_cast<uint64_t>(i);
    e.entity_id = "m_t0_" + std::to_string(i);
    ASSERT_TRUE(H::InsertChatMessageEntitiesRow(db_, e));
  }
  std::vector<ChatMessageContecntDBObject> contents;
  ASSERT_TRUE(
      H::QueryChatMessagesContentListRow(db_, Message("c", "m", 1), contents));
  ASSERT_EQ(contents.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(contents[i].content_index, i);
  std::vector<ChatMessageEntityDBObject> entities;
  ASSERT_TRUE(H::QueryChatMessageEntitiesListRow(db_, contents[0], entities));
  ASSERT_EQ(entities.size(), 3u);
  EXPECT_EQ(entities[2].entity_id, "m_t0_2");
  // Without a conversation id the contents query refuses the message.
  EXPECT_FALSE(
      H::QueryChatMessagesContentListRow(db_, Message("", "m", 1), contents));
}

TEST_F(ChatMessageDBHelperTest, ReplacingAndRemovingRows) {
  auto first = Message("c", "m1", 1);
  first.speaker = "human";
  ASSERT_TRUE(H::InsertChatMessagesRow(db_, first));
  // The same message_id again: the row is replaced, not added, so index 1 and "human" give way to
  // 7 and "ai".
  ASSERT_TRUE(H::InsertChatMessagesRow(db_, Message("c", "m1", 7)));
  auto rows = Query(Page("c"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_index, 7);
  EXPECT_EQ(rows[0].speaker, "ai");

  ChatConversationDBObject conversation{"c"};
  ASSERT_TRUE(H::InsertChatConversationsRow(db_, conversation));
  ASSERT_TRUE(H::InsertChatMessagesRow(db_, Message("c", "m2", 2)));
  // An empty message id is accepted but matches nothing, so both rows stay; an empty conversation
  // id is refused.
  EXPECT_TRUE(H::RemoveChatMessagesRow(db_, "c", ""));
  EXPECT_EQ(Query(Page("c")).size(), 2u);
  EXPECT_FALSE(H::RemoveChatMessagesRow(db_, "", "m1"));
  EXPECT_TRUE(H::RemoveChatMessagesRow(db_, "c", "m1"));
  EXPECT_EQ(Query(Page("c")).size(), 1u);
  EXPECT_TRUE(H::RemoveChatMessagesByCid(db_, "c"));
  EXPECT_TRUE(Query(Page("c")).empty());
  db_->close();
  // Removing the messages leaves the conversation's own row; each table has to be cleared by its
  // own call.
  EXPECT_EQ(database::test::RunSqliteTool(
                File(), "SELECT conversation_id FROM ChatConversations"),
            "c");
}

TEST_F(ChatMessageDBHelperTest, DeleteDatabaseRemovesTheFiles) {
  ASSERT_TRUE(H::InsertChatMessagesRow(db_, Message("c", "m1", 1)));
  EXPECT_TRUE(H::DeleteDatabase(db_));
  // The handle object outlives the deletion and can still be asked for its state.
  EXPECT_FALSE(db_->isOpened());
  EXPECT_FALSE(std::filesystem::exists(File()));
  // SQLite's write-ahead log lies beside the database under this suffix and has to go with it.
  EXPECT_FALSE(std::filesystem::exists(File() + "-wal"));
  EXPECT_FALSE(H::DeleteDatabase(nullptr));
}

}  // namespace
}  // namespace chat_message_db_sqlite_open_helper_test
}  // namespace kevda
