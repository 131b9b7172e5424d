// A page of 20 messages (two contents each, five entities per content,
// about 200 KB of entity JSON) written to and read back from a chat database
// that holds 100,000 messages over 500 conversations: through the chat
// database's row operations on mardb, beside the same statements on bare
// SQLite.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/variant/variant.h"
#include "kevda/services/biz/chat/src/data/database/chat_message_db_sqlite_open_helper.h"
#include "mardb/database.h"

namespace {

using kevda::ChatConversationDBObject;
using kevda::ChatMessageContecntDBObject;
using kevda::ChatMessageDBHelper;
using kevda::ChatMessageDBObject;
using kevda::ChatMessageEntityDBObject;

constexpr int kConversations = 500;
constexpr int kMessagesPerConversation = 200;
constexpr int kPage = 20;
constexpr int kContents = 2;
constexpr int kEntities = 5;
const std::string kEntityJson =
    "{\"type\":\"text\",\"text\":\"" + std::string(1950, 'x') + "\"}";

struct Page {
  std::vector<ChatConversationDBObject> conversations;
  std::vector<ChatMessageDBObject> messages;
  std::vector<ChatMessageContecntDBObject> contents;
  std::vector<ChatMessageEntityDBObject> entities;
};

Page MakePage(const std::string& cid, int64_t first_index, bool big) {
  Page page;
  page.conversations.push_back({cid});
  for (int i = 0; i < (big ? kPage : 1); ++i) {
    ChatMessageDBObject m;
    m.conversation_id = cid;
    m.message_index = first_index + i;
    m.message_id = cid + "-" + std::to_string(m.message_index);
    m.speaker = i % 2 ? "human" : "ai";
    page.messages.push_back(m);
    for (int c = 0; c < (big ? kContents : 1); ++c) {
      ChatMessageContecntDBObject content;
      content.conversation_id = cid;
      content.message_id = m.message_id;
      content.content_index = c;
      content.trace_id = "t" + std::to_string(c);
      content.content_id = m.message_id + "_" + content.trace_id;
      page.contents.push_back(content);
      for (int e = 0; e < (big ? kEntities : 1); ++e) {
        ChatMessageEntityDBObject entity;
        entity.conversation_id = cid;
        entity.message_id = m.message_id;
        entity.content_id = content.content_id;
        entity.entity_index = static_cast<uint64_t>(e);
        entity.entity_id = content.content_id + "_" + std::to_string(e);
        entity.type = "text";
        entity.object_json = big ? kEntityJson : "{}";
        page.entities.push_back(entity);
      }
    }
  }
  return page;
}

std::string TempDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/chat_db_bench_XXXXXX";
    return std::string(mkdtemp(pattern)) + "/";
  }();
  return dir;
}

// --- Through mardb and the chat database's row operations -----------------

class OpenHelper : public ChatMessageDBHelper {
 public:
  using ChatMessageDBHelper::ChatMessageDBHelper;
};

std::shared_ptr<MARDB::Database> ChatDatabase() {
  static std::shared_ptr<MARDB::Database> db = [] {
    OpenHelper helper(TempDir());
    helper.OpenOrCreateDB(nullptr);
    auto db = helper.GetDatabase();
    db->runTransaction([&](MARDB::Handle& h) {
      for (int c = 0; c < kConversations; ++c) {
        Page p;
        for (int m = 0; m < kMessagesPerConversation; ++m) {
          Page one = MakePage("c" + std::to_string(c), m, false);
          p.messages.push_back(one.messages[0]);
          p.contents.push_back(one.contents[0]);
          p.entities.push_back(one.entities[0]);
        }
        h.insertOrReplaceObjects(p.messages, "ChatMessages",
                                 ChatMessageDBObject::GetBinding());
        h.insertOrReplaceObjects(p.contents, "ChatMessagesContecnt",
                                 ChatMessageContecntDBObject::GetBinding());
        h.insertOrReplaceObjects(p.entities, "ChatMessageEntities",
                                 ChatMessageEntityDBObject::GetBinding());
      }
      return true;
    });
    return db;
  }();
  return db;
}

bool WriteThroughChatDatabase(const std::shared_ptr<MARDB::Database>& db,
                              const Page& page) {
  using H = ChatMessageDBHelper;
  return db->runTransaction([&](MARDB::Handle&) {
    bool ok = true;
    for (const auto& r : page.conversations)
      ok = H::InsertChatConversationsRow(db, r) && ok;
    for (const auto& r : page.messages)
      ok = H::InsertChatMessagesRow(db, r) && ok;
    for (const auto& r : page.contents)
      ok = H::InsertChatMessagesContentRow(db, r) && ok;
    for (const auto& r : page.entities)
      ok = H::InsertChatMessageEntitiesRow(db, r) && ok;
    return ok;
  });
}

size_t ReadThroughChatDatabase(const std::shared_ptr<MARDB::Database>& db,
                               const std::string& cid) {
  using H = ChatMessageDBHelper;
  base::variant::Variant request;
  request.Set("conversation_id", base::variant::Variant(cid));
  request.Set("limit", base::variant::Variant(kPage));
  size_t bytes = 0;
  db->runTransaction([&](MARDB::Handle&) {
    std::vector<ChatMessageDBObject> messages;
    H::QueryChatMessagesListRow(db, request, messages);
    for (const auto& m : messages) {
      std::vector<ChatMessageContecntDBObject> contents;
      H::QueryChatMessagesContentListRow(db, m, contents);
      for (const auto& c : contents) {
        std::vector<ChatMessageEntityDBObject> entities;
        H::QueryChatMessageEntitiesListRow(db, c, entities);
        for (const auto& e : entities)
          bytes += e.object_json.size();
      }
    }
    return true;
  });
  return bytes;
}

void BM_ChatDatabaseWritePage(benchmark::State& state) {
  auto db = ChatDatabase();
  int64_t next = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    Page page =
        MakePage("c" + std::to_string(next % kConversations), next, true);
    next += kPage;
    state.ResumeTiming();
    if (!WriteThroughChatDatabase(db, page))
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_ChatDatabaseWritePage)->Unit(benchmark::kMillisecond);

void BM_ChatDatabaseReadPage(benchmark::State& state) {
  auto db = ChatDatabase();
  WriteThroughChatDatabase(db, MakePage("c7", 5000000, true));
  for (auto _ : state) {
    const size_t bytes = ReadThroughChatDatabase(db, "c7");
    if (bytes < 180000)
      state.SkipWithError("page not read whole");
  }
}
BENCHMARK(BM_ChatDatabaseReadPage)->Unit(benchmark::kMillisecond);

// --- The same statements on bare SQLite -----------------------------------

sqlite3* RawDatabase() {
  static sqlite3* db = [] {
    sqlite3* db = nullptr;
    sqlite3_open((TempDir() + "raw.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE ChatConversations(conversation_id TEXT PRIMARY "
                 "KEY);"
                 "CREATE TABLE ChatMessages(message_id TEXT PRIMARY KEY, "
                 "conversation_id TEXT, message_index INTEGER, speaker TEXT);"
                 "CREATE TABLE ChatMessagesContecnt(message_id TEXT, "
                 "conversation_id TEXT, content_index INTEGER, content_id TEXT "
                 "PRIMARY KEY);"
                 "CREATE TABLE ChatMessageEntities(message_id TEXT, content_id "
                 "TEXT, conversation_id TEXT, entity_index INTEGER, "
                 "object_json TEXT, entity_id TEXT PRIMARY KEY);"
                 "CREATE INDEX m ON ChatMessages(conversation_id, "
                 "message_index);"
                 "CREATE INDEX c ON ChatMessagesContecnt(conversation_id, "
                 "message_id);"
                 "CREATE INDEX e ON ChatMessageEntities(conversation_id, "
                 "message_id, content_id);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *m, *c, *e;
    sqlite3_prepare_v2(db, "INSERT INTO ChatMessages VALUES(?,?,?,'ai')", -1,
                       &m, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO ChatMessagesContecnt VALUES(?,?,0,?)",
                       -1, &c, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO ChatMessageEntities VALUES(?,?,?,0,'{}',?)",
                       -1, &e, nullptr);
    for (int i = 0; i < kConversations * kMessagesPerConversation; ++i) {
      const std::string cid =
          "c" + std::to_string(i / kMessagesPerConversation);
      const std::string mid = cid + "-" + std::to_string(i);
      const std::string content = mid + "_t0";
      sqlite3_bind_text(m, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 2, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(m, 3, i % kMessagesPerConversation);
      sqlite3_step(m);
      sqlite3_reset(m);
      sqlite3_bind_text(c, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(c, 2, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(c, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(c);
      sqlite3_reset(c);
      sqlite3_bind_text(e, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(e, 2, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(e, 3, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(e, 4, (content + "_0").c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(e);
      sqlite3_reset(e);
    }
    sqlite3_finalize(m);
    sqlite3_finalize(c);
    sqlite3_finalize(e);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return db;
  }();
  return db;
}

void RawWrite(sqlite3* db, const Page& page) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ChatConversations VALUES(?)",
                     -1, &s, nullptr);
  sqlite3_bind_text(s, 1, page.conversations[0].conversation_id.c_str(), -1,
                    SQLITE_TRANSIENT);
  sqlite3_step(s);
  sqlite3_finalize(s);
  for (const auto& r : page.messages) {
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO ChatMessages VALUES(?,?,?,?)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, r.message_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, r.conversation_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, r.message_index);
    sqlite3_bind_text(s, 4, r.speaker.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  for (const auto& r : page.contents) {
    sqlite3_prepare_v2(
        db, "INSERT OR REPLACE INTO ChatMessagesContecnt VALUES(?,?,?,?)", -1,
        &s, nullptr);
    sqlite3_bind_text(s, 1, r.message_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, r.conversation_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, r.content_index);
    sqlite3_bind_text(s, 4, r.content_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  for (const auto& r : page.entities) {
    sqlite3_prepare_v2(
        db, "INSERT OR REPLACE INTO ChatMessageEntities VALUES(?,?,?,?,?,?)",
        -1, &s, nullptr);
    sqlite3_bind_text(s, 1, r.message_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, r.content_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, r.conversation_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, static_cast<int64_t>(r.entity_index));
    sqlite3_bind_text(s, 5, r.object_json.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 6, r.entity_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

size_t RawRead(sqlite3* db, const std::string& cid) {
  size_t bytes = 0;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* m = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT message_id FROM ChatMessages WHERE "
                     "conversation_id=? ORDER BY message_index DESC LIMIT 20",
                     -1, &m, nullptr);
  sqlite3_bind_text(m, 1, cid.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(m) == SQLITE_ROW) {
    const std::string mid =
        reinterpret_cast<const char*>(sqlite3_column_text(m, 0));
    sqlite3_stmt* c = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT content_id FROM ChatMessagesContecnt WHERE "
                       "conversation_id=? AND message_id=? ORDER BY "
                       "content_index",
                       -1, &c, nullptr);
    sqlite3_bind_text(c, 1, cid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c, 2, mid.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(c) == SQLITE_ROW) {
      const std::string content =
          reinterpret_cast<const char*>(sqlite3_column_text(c, 0));
      sqlite3_stmt* e = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT object_json FROM ChatMessageEntities WHERE "
                         "conversation_id=? AND message_id=? AND content_id=? "
                         "ORDER BY entity_index",
                         -1, &e, nullptr);
      sqlite3_bind_text(e, 1, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(e, 2, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(e, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(e) == SQLITE_ROW) {
        bytes += std::string(
                     reinterpret_cast<const char*>(sqlite3_column_text(e, 0)))
                     .size();
      }
      sqlite3_finalize(e);
    }
    sqlite3_finalize(c);
  }
  sqlite3_finalize(m);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return bytes;
}

void BM_BareSqliteWritePage(benchmark::State& state) {
  sqlite3* db = RawDatabase();
  int64_t next = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    Page page =
        MakePage("c" + std::to_string(next % kConversations), next, true);
    next += kPage;
    state.ResumeTiming();
    RawWrite(db, page);
  }
}
BENCHMARK(BM_BareSqliteWritePage)->Unit(benchmark::kMillisecond);

void BM_BareSqliteReadPage(benchmark::State& state) {
  sqlite3* db = RawDatabase();
  RawWrite(db, MakePage("c7", 5000000, true));
  for (auto _ : state) {
    if (RawRead(db, "c7") < 180000)
      state.SkipWithError("page not read whole");
  }
}
BENCHMARK(BM_BareSqliteReadPage)->Unit(benchmark::kMillisecond);

}  // namespace
