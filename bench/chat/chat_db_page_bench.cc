// A page of 20 messages (two contents each, five entities per content,
// about 200 KB of entity JSON) written to and read back from a chat database
// that holds 100,000 messages over 500 conversations: through the chat
// database's row operations on mardb, beside bare SQLite doing the same work
// on the same schema (every table, column, key and index the chat database
// creates, checked at start), reading and writing every column into the same
// records. The peer runs twice: keeping its prepared statements, and
// preparing each statement afresh. The sides alternate round by round
// (alternated_runs.h); the files live in one temporary folder that is
// removed at the end.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/variant/variant.h"
#include "kevda/services/chat/data/database/chat_message_db_sqlite_open_helper.h"
#include "mardb/database.h"

namespace {

using kevda::ChatConversationDBObject;
using kevda::ChatMessageContecntDBObject;
using kevda::ChatMessageDBHelper;
using kevda::ChatMessageDBObject;
using kevda::ChatMessageEntityDBObject;

// 500 conversations of 200 messages give the 100,000 seeded messages. Each of those has one
// content and one entity, so the three message tables start with 100,000 rows apiece on both
// sides.
constexpr int kConversations = 500;
constexpr int kMessagesPerConversation = 200;
// A big page has 20 messages, 40 contents and 200 entities, so writing one inserts 261 rows with
// its conversation row. The same figure is the LIMIT of both sides' message query.
constexpr int kPage = 20;
constexpr int kContents = 2;
constexpr int kEntities = 5;
// A floor under what a read must return, not the exact size of a page. Both readers count
// object_json plus type bytes, and a total below this ends the run with an error.
constexpr size_t kPageBytes = 180000;
// With 23 bytes before the filler and 2 after it, each big entity's JSON is 1,975 bytes long.
const std::string kEntityJson =
    "{\"type\":\"text\",\"text\":\"" + std::string(1950, 'x') + "\"}";

// Rows are held flat, one list per table, and are tied together by the ids they carry. A writer
// can therefore go table by table without walking a tree.
struct Page {
  std::vector<ChatConversationDBObject> conversations;
  std::vector<ChatMessageDBObject> messages;
  std::vector<ChatMessageContecntDBObject> contents;
  std::vector<ChatMessageEntityDBObject> entities;
};

// Every column carries a value, as in a stored answer.
Page MakePage(const std::string& cid, int64_t first_index, bool big) {
  // With big false the page shrinks to one message, one content and one entity with "{}" as JSON,
  // which is the form the seed uses. The conversation row is added in both forms.
  Page page;
  page.conversations.push_back({cid});
  for (int i = 0; i < (big ? kPage : 1); ++i) {
    ChatMessageDBObject m;
    m.conversation_id = cid;
    m.message_index = first_index + i;
    // The ids build on one another, so they stay unique as long as the conversation and index pair
    // is. Index 5000000 in "c7" gives message "c7-5000000", its second content "c7-5000000_t1" and
    // that content's last entity "c7-5000000_t1_4". A repeated index would replace rows on the
    // primary key instead of adding them.
    m.message_id = cid + "-" + std::to_string(m.message_index);
    m.speaker = i % 2 ? "human" : "ai";
    m.status = 2;
    m.sensitive = false;
    m.create_time = 1760000000000 + m.message_index;
    m.hide_conv = false;
    m.display_type = 1;
    m.tips_type = 0;
    m.button_attr = "{\"copy\":true}";
    page.messages.push_back(m);
    for (int c = 0; c < (big ? kContents : 1); ++c) {
      ChatMessageContecntDBObject content;
      content.conversation_id = cid;
      content.message_id = m.message_id;
      content.content_index = c;
      content.trace_id = "t" + std::to_string(c);
      content.content_id = m.message_id + "_" + content.trace_id;
      content.suitable = 1;
      content.security_tips = "tip";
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

// The seed of one conversation: one small message, content and entity per
// message index.
Page SeedPage(int conversation) {
  // The conversation rows of the small pages are dropped here, so seeding leaves ChatConversations
  // untouched on both sides. Rows reach that table only with the big pages.
  Page p;
  for (int m = 0; m < kMessagesPerConversation; ++m) {
    Page one = MakePage("c" + std::to_string(conversation), m, false);
    p.messages.push_back(one.messages[0]);
    p.contents.push_back(one.contents[0]);
    p.entities.push_back(one.entities[0]);
  }
  return p;
}

// Made on first use, removed by main once the runs are over.
std::filesystem::path& TempDirSlot() {
  // The path lives apart from TempDir so that main can ask whether a folder was made without
  // making one.
  static std::filesystem::path dir;
  return dir;
}

const std::filesystem::path& TempDir() {
  auto& dir = TempDirSlot();
  if (dir.empty()) {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/chat_db_bench_XXXXXX";
    if (const char* made = mkdtemp(pattern))
      dir = made;
  }
  return dir;
}

// --- Through mardb and the chat database's row operations -----------------

class OpenHelper : public ChatMessageDBHelper {
 public:
  using ChatMessageDBHelper::ChatMessageDBHelper;
};

std::shared_ptr<MARDB::Database> MakeChatDatabase() {
  OpenHelper helper(TempDir().string() + "/");
  helper.OpenOrCreateDB(nullptr);
  auto db = helper.GetDatabase();
  // The whole seed goes into one transaction, as it does on the peer's side, so that 300,000 rows
  // don't each pay for a commit of their own.
  db->runTransaction([&](MARDB::Handle& h) {
    for (int c = 0; c < kConversations; ++c) {
      const Page p = SeedPage(c);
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
}

bool WriteThroughChatDatabase(const std::shared_ptr<MARDB::Database>& db,
                              const Page& page) {
  using H = ChatMessageDBHelper;
  // The row operations take the database itself, so the handle passed to the lambda goes unused.
  // Each insert stands to the left of "&& ok", which makes it run even after an earlier one
  // failed. The other way round, the first failure would skip the remaining rows.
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
  // The query takes its arguments as a variant with named entries. The limit has to stay kPage,
  // the value RawRead binds, or the two sides would read different amounts.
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
        // The sum is formed exactly as in RawRead, so one floor, kPageBytes, serves both sides.
        for (const auto& e : entities)
          bytes += e.object_json.size() + e.type.size();
      }
    }
    return true;
  });
  return bytes;
}

// --- The same work on bare SQLite -------------------------------------------

// The schema the chat database creates (table and index definitions as
// SQLite stores them); the fixture checks it against the chat database's.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS \"ChatConversations\"(\"conversation_id\" "
    "TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS \"ChatMessages\"(\"message_id\" TEXT PRIMARY "
    "KEY, \"conversation_id\" TEXT, \"message_index\" INTEGER, \"speaker\" "
    "TEXT, \"status\" INTEGER, \"sensitive\" INTEGER, \"create_time\" "
    "INTEGER, \"hide_conv\" INTEGER, \"display_type\" INTEGER, \"tips_type\" "
    "INTEGER, \"button_attr\" TEXT)",
    "CREATE TABLE IF NOT EXISTS \"ChatMessagesContecnt\"(\"message_id\" "
    "TEXT, \"conversation_id\" TEXT, \"content_index\" INTEGER, "
    "\"content_id\" TEXT PRIMARY KEY, \"trace_id\" TEXT, \"suitable\" "
    "INTEGER, \"security_tips\" TEXT)",
    "CREATE TABLE IF NOT EXISTS \"ChatMessageEntities\"(\"message_id\" TEXT, "
    "\"content_id\" TEXT, \"conversation_id\" TEXT, \"entity_index\" "
    "INTEGER, \"type\" TEXT, \"object_json\" TEXT, \"entity_id\" TEXT "
    "PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS \"ChatMessages_conversation_index\" ON "
    "\"ChatMessages\"(\"conversation_id\", \"message_index\")",
    "CREATE INDEX IF NOT EXISTS \"ChatMessagesContecnt_message\" ON "
    "\"ChatMessagesContecnt\"(\"conversation_id\", \"message_id\")",
    "CREATE INDEX IF NOT EXISTS \"ChatMessageEntities_content\" ON "
    "\"ChatMessageEntities\"(\"conversation_id\", \"message_id\", "
    "\"content_id\")",
};

// OR REPLACE matters for this table in particular: the write benchmarks return to a conversation
// after 25 pages (500 / 20), and a plain INSERT would then fail on the primary key.
constexpr const char kInsertConversation[] =
    "INSERT OR REPLACE INTO ChatConversations(conversation_id) VALUES(?)";
// RawWriteRows passes its values by position, so a column moved here has to move in the matching
// RunOnce call as well. The same holds for the other inserts.
constexpr const char kInsertMessage[] =
    "INSERT OR REPLACE INTO ChatMessages(message_id, conversation_id, "
    "message_index, speaker, status, sensitive, create_time, hide_conv, "
    "display_type, tips_type, button_attr) VALUES(?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char kInsertContent[] =
    "INSERT OR REPLACE INTO ChatMessagesContecnt(message_id, "
    "conversation_id, content_index, content_id, trace_id, suitable, "
    "security_tips) VALUES(?,?,?,?,?,?,?)";
constexpr const char kInsertEntity[] =
    "INSERT OR REPLACE INTO ChatMessageEntities(message_id, content_id, "
    "conversation_id, entity_index, type, object_json, entity_id) "
    "VALUES(?,?,?,?,?,?,?)";
// The index on conversation_id and message_index already holds the wanted order, so SQLite can
// walk it backwards and stop after LIMIT rows instead of sorting the conversation. RawRead picks
// columns by number, so the order of this list is part of its contract.
constexpr const char kSelectMessages[] =
    "SELECT message_id, conversation_id, message_index, speaker, status, "
    "sensitive, create_time, hide_conv, display_type, tips_type, button_attr "
    "FROM ChatMessages WHERE conversation_id=? ORDER BY message_index DESC "
    "LIMIT ?";
constexpr const char kSelectContents[] =
    "SELECT message_id, conversation_id, content_index, content_id, "
    "trace_id, suitable, security_tips FROM ChatMessagesContecnt WHERE "
    "conversation_id=? AND message_id=? ORDER BY content_index";
// The index finds the rows by their three ids but does not contain entity_index, so the few
// entities of one content still have to be sorted.
constexpr const char kSelectEntities[] =
    "SELECT message_id, content_id, conversation_id, entity_index, type, "
    "object_json, entity_id FROM ChatMessageEntities WHERE conversation_id=? "
    "AND message_id=? AND content_id=? ORDER BY entity_index";

// One connection opened as mardb opens its files; `keep` decides whether a
// statement is kept prepared for its next use or prepared each time.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    // NOMUTEX drops SQLite's own locking on the connection, so a RawDatabase must not be used by
    // two threads at once.
    sqlite3_open_v2(
        path.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        nullptr);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // WAL mode is recorded in the file, while synchronous belongs to the connection and has to be
    // set at each open. Together they let a commit finish without syncing the log to disk, which
    // weighs heavily in the write times, so both sides need the same setting.
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // A definition that fails to run leaves its table or index out of the file, which then shows
    // as a mismatch when Get compares the schemas.
    for (const char* sql : kSchema)
      sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  }
  ~RawDatabase() {
    // Statements go first: sqlite3_close_v2 keeps a connection alive in the background for as long
    // as a statement on it is not finalized.
    for (auto& [sql, stmt] : kept_)
      sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  sqlite3* db() const { return db_; }

  // A statement for one use; Done hands it back.
  sqlite3_stmt* Use(const char* sql, bool keep) {
    if (keep) {
      // The reference points into the map, so preparing writes the new statement straight into its
      // slot. If preparing fails the slot stays null, and the next use tries again.
      sqlite3_stmt*& kept = kept_[sql];
      if (!kept) {
        // The persistent flag tells SQLite that the statement will be held for long, so it avoids
        // spending its small pool of lookaside memory on it.
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept,
                           nullptr);
      }
      return kept;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    return stmt;
  }
  void Done(sqlite3_stmt* stmt, bool keep) {
    if (keep) {
      // A statement that has been stepped refuses new bindings until it is reset. Clearing the
      // bindings then drops the pointers to the caller's strings, which BindText lends without a
      // copy and which may be gone by the next use.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  }

 private:
  sqlite3* db_ = nullptr;
  // Keyed by the address of the SQL, not by its text. That suits constants and literals; a buffer
  // refilled with other SQL would get back the statement of its earlier content. Equal text at two
  // addresses merely costs a second prepared statement.
  std::map<const char*, sqlite3_stmt*> kept_;
};

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  // SQLITE_STATIC means that SQLite keeps the pointer and copies nothing, so the string must stay
  // alive and unchanged until the statement is handed to Done. An empty string is stored as empty
  // text and not as NULL, because data() is not null.
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string Text(sqlite3_stmt* s, int i) {
  // The text is fetched before its length, since sqlite3_column_bytes then reports the size of
  // that UTF-8 form. The result is copied because the pointer dies with the next step. NULL
  // becomes an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return text ? std::string(text, sqlite3_column_bytes(s, i)) : std::string();
}

bool Step(sqlite3_stmt* s) {
  // Only running to the end counts as success. A statement that yields a row gives false, so
  // queries with results are stepped in their own loops.
  return sqlite3_step(s) == SQLITE_DONE;
}

// Text has to come in as a std::string that outlives the step. A char pointer would also land
// here, through a temporary string that is destroyed before the statement runs.
void BindOne(sqlite3_stmt* s, int i, const std::string& v) {
  BindText(s, i, v);
}

template <typename Integer>
requires std::is_integral_v<Integer>
void BindOne(sqlite3_stmt* s, int i, Integer v) {
  // Bools and unsigned values take this path too. A uint64_t above the signed range is stored as a
  // negative number, and the cast back in RawRead restores it.
  sqlite3_bind_int64(s, i, static_cast<int64_t>(v));
}

// Runs `sql` once with `values` bound in order (texts as text, integers as
// integers): whether it ran to its end.
template <typename... Values>
bool RunOnce(RawDatabase& raw,
             const char* sql,
             bool keep,
             const Values&... values) {
  sqlite3_stmt* s = raw.Use(sql, keep);
  int i = 0;
  (BindOne(s, ++i, values), ...);
  // The fold above binds from left to right, so the first value goes to parameter 1, the next to 2
  // and so on. With no values, as for BEGIN, nothing is bound.
  const bool ok = Step(s);
  raw.Done(s, keep);
  return ok;
}

bool RawWriteRows(RawDatabase& raw, const Page& page, bool keep) {
  // No transaction is opened here, because the callers differ: RawWrite wraps one page and
  // MakeRawDatabase the whole seed. Called outside a transaction, every row would commit by
  // itself.
  bool ok = true;
  for (const auto& r : page.conversations)
    ok = RunOnce(raw, kInsertConversation, keep, r.conversation_id) && ok;
  for (const auto& r : page.messages) {
    ok = RunOnce(raw, kInsertMessage, keep, r.message_id, r.conversation_id,
                 r.message_index, r.speaker, r.status, r.sensitive,
                 r.create_time, r.hide_conv, r.display_type, r.tips_type,
                 r.button_attr) &&
         ok;
  }
  for (const auto& r : page.contents) {
    ok = RunOnce(raw, kInsertContent, keep, r.message_id, r.conversation_id,
                 r.content_index, r.content_id, r.trace_id, r.suitable,
                 r.security_tips) &&
         ok;
  }
  for (const auto& r : page.entities) {
    ok = RunOnce(raw, kInsertEntity, keep, r.message_id, r.content_id,
                 r.conversation_id, r.entity_index, r.type, r.object_json,
                 r.entity_id) &&
         ok;
  }
  return ok;
}

// In one transaction, as the chat database writes a page.
bool RawWrite(RawDatabase& raw, const Page& page, bool keep) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not at the first insert.
  bool ok = RunOnce(raw, "BEGIN IMMEDIATE", keep);
  ok = RawWriteRows(raw, page, keep) && ok;
  // A single failed row turns the commit into a rollback, so a page is stored whole or not at all.
  // True comes back only if the rows and the COMMIT both succeeded.
  return RunOnce(raw, ok ? "COMMIT" : "ROLLBACK", keep) && ok;
}

// Like the chat database's page read: the page's messages first, then each
// message's contents, then each content's entities, every column into its
// record, in one transaction.
size_t RawRead(RawDatabase& raw, const std::string& cid, bool keep) {
  // One transaction gives all the queries the same snapshot. For a full page that is 61 of them:
  // one for the messages, 20 for contents and 40 for entities.
  sqlite3_stmt* begin = raw.Use("BEGIN", keep);
  Step(begin);
  raw.Done(begin, keep);
  size_t bytes = 0;
  std::vector<ChatMessageDBObject> messages;
  sqlite3_stmt* m = raw.Use(kSelectMessages, keep);
  BindText(m, 1, cid);
  sqlite3_bind_int64(m, 2, kPage);
  while (sqlite3_step(m) == SQLITE_ROW) {
    ChatMessageDBObject& r = messages.emplace_back();
    r.message_id = Text(m, 0);
    r.conversation_id = Text(m, 1);
    r.message_index = sqlite3_column_int64(m, 2);
    r.speaker = Text(m, 3);
    r.status = static_cast<int32_t>(sqlite3_column_int64(m, 4));
    r.sensitive = sqlite3_column_int64(m, 5) != 0;
    r.create_time = sqlite3_column_int64(m, 6);
    r.hide_conv = sqlite3_column_int64(m, 7) != 0;
    r.display_type = sqlite3_column_int64(m, 8);
    r.tips_type = sqlite3_column_int64(m, 9);
    r.button_attr = Text(m, 10);
  }
  // The rows are collected and the statement handed back before the next level is queried. A kept
  // statement exists once per SQL text, so it has to be free before the next message or content
  // binds it again.
  raw.Done(m, keep);
  for (const auto& message : messages) {
    std::vector<ChatMessageContecntDBObject> contents;
    sqlite3_stmt* c = raw.Use(kSelectContents, keep);
    BindText(c, 1, message.conversation_id);
    BindText(c, 2, message.message_id);
    while (sqlite3_step(c) == SQLITE_ROW) {
      ChatMessageContecntDBObject& r = contents.emplace_back();
      r.message_id = Text(c, 0);
      r.conversation_id = Text(c, 1);
      r.content_index = sqlite3_column_int64(c, 2);
      r.content_id = Text(c, 3);
      r.trace_id = Text(c, 4);
      r.suitable = sqlite3_column_int64(c, 5);
      r.security_tips = Text(c, 6);
    }
    raw.Done(c, keep);
    for (const auto& content : contents) {
      std::vector<ChatMessageEntityDBObject> entities;
      sqlite3_stmt* e = raw.Use(kSelectEntities, keep);
      BindText(e, 1, content.conversation_id);
      BindText(e, 2, content.message_id);
      BindText(e, 3, content.content_id);
      while (sqlite3_step(e) == SQLITE_ROW) {
        ChatMessageEntityDBObject& r = entities.emplace_back();
        r.message_id = Text(e, 0);
        r.content_id = Text(e, 1);
        r.conversation_id = Text(e, 2);
        // Undoes the signed cast made when the index was bound.
        r.entity_index = static_cast<uint64_t>(sqlite3_column_int64(e, 3));
        r.type = Text(e, 4);
        r.object_json = Text(e, 5);
        r.entity_id = Text(e, 6);
      }
      raw.Done(e, keep);
      for (const auto& entity : entities)
        bytes += entity.object_json.size() + entity.type.size();
    }
  }
  sqlite3_stmt* end = raw.Use("COMMIT", keep);
  Step(end);
  raw.Done(end, keep);
  return bytes;
}

std::unique_ptr<RawDatabase> MakeRawDatabase() {
  auto raw = std::make_unique<RawDatabase>((TempDir() / "raw.db").string());
  sqlite3_exec(raw->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // Seeding with keep set also leaves the three row inserts prepared, so the "sqlite-kept" writes
  // don't pay for that in their first round.
  for (int c = 0; c < kConversations; ++c)
    RawWriteRows(*raw, SeedPage(c), true);
  sqlite3_exec(raw->db(), "COMMIT", nullptr, nullptr, nullptr);
  return raw;
}

// --- Fixtures -------------------------------------------------------------

struct Fixtures {
  std::shared_ptr<MARDB::Database> chat;
  std::unique_ptr<RawDatabase> raw;
  std::string schema_mismatch;  // empty when the schemas agree
};

// Separate from Get so that main can release the databases without building them when no benchmark
// asked for them.
std::unique_ptr<Fixtures>& FixturesSlot() {
  static std::unique_ptr<Fixtures> fixtures;
  return fixtures;
}

// Sorting by name makes the order of creation irrelevant. The sql column holds each definition
// nearly as it was typed, so even a difference in spacing or quoting counts as a mismatch. The
// indexes SQLite makes for the text primary keys have NULL there, which Text turns into an empty
// field.
std::string SchemaOf(sqlite3* db) {
  std::string out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT type, name, tbl_name, sql FROM sqlite_schema "
                     "ORDER BY name",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < 4; ++i)
      out += Text(s, i) + "|";
    out += "\n";
  }
  sqlite3_finalize(s);
  return out;
}

Fixtures& Get() {
  auto& slot = FixturesSlot();
  if (!slot) {
    slot = std::make_unique<Fixtures>();
    slot->chat = MakeChatDatabase();
    slot->raw = MakeRawDatabase();
    // The schema of the chat database, read on a connection of its own.
    sqlite3* chat = nullptr;
    sqlite3_open_v2((TempDir() / "chat_message.db").c_str(), &chat,
                    SQLITE_OPEN_READONLY, nullptr);
    const std::string ours = SchemaOf(chat);
    sqlite3_close_v2(chat);
    const std::string peer = SchemaOf(slot->raw->db());
    if (ours != peer)
      slot->schema_mismatch = "chat database:\n" + ours + "peer:\n" + peer;
    // The page every read reads, written once by each side.
    WriteThroughChatDatabase(slot->chat, MakePage("c7", 5000000, true));
    // Index 5000000 lies far above the seeded 0 to 199, so the newest 20 messages of "c7" are
    // exactly this page. The write benchmarks don't disturb it: their counters are multiples of
    // 20, so they reach c0, c20 and on to c480, but not c7.
    RawWrite(*slot->raw, MakePage("c7", 5000000, true), true);
  }
  return *slot;
}

bool SchemaAgrees(benchmark::State& state) {
  // The first call builds both databases, which takes far longer than a page. Every benchmark
  // calls this before its timing loop, so that work stays out of the measured time.
  const Fixtures& f = Get();
  if (f.schema_mismatch.empty())
    return true;
  state.SkipWithError(("the peer's schema differs from the chat database's\n" +
                       f.schema_mismatch)
                          .c_str());
  return false;
}

// Each side writes its own run of new pages, so every write adds rows.
template <typename Write>
void WritePages(benchmark::State& state, int64_t& next, Write write) {
  // The counter moves on before the write, so no index is used twice even if a write fails.
  // Building the page happens with the clock stopped. After SkipWithError the loop has to be left
  // explicitly.
  for (auto _ : state) {
    state.PauseTiming();
    const Page page =
        MakePage("c" + std::to_string(next % kConversations), next, true);
    next += kPage;
    state.ResumeTiming();
    if (!write(page)) {
      state.SkipWithError("write failed");
      break;
    }
  }
}

void ChatDatabaseWrite(benchmark::State& state) {
  if (!SchemaAgrees(state))
    return;
  // Static because the benchmark library calls this function repeatedly, for rounds and for
  // finding an iteration count. Starting over would replace stored rows instead of adding new
  // ones.
  static int64_t next = 1000000;
  auto& chat = Get().chat;
  WritePages(state, next, [&](const Page& page) {
    return WriteThroughChatDatabase(chat, page);
  });
}

void RawWritePages(benchmark::State& state, bool keep) {
  if (!SchemaAgrees(state))
    return;
  // Both peer variants write to the same database, so each has its own range of indexes. The kept
  // one would reach 3000000 only after 100,000 pages.
  static int64_t next[2] = {1000000, 3000000};
  RawDatabase& raw = *Get().raw;
  WritePages(state, next[keep ? 0 : 1],
             [&](const Page& page) { return RawWrite(raw, page, keep); });
}

void ChatDatabaseRead(benchmark::State& state) {
  if (!SchemaAgrees(state))
    return;
  auto& chat = Get().chat;
  for (auto _ : state) {
    if (ReadThroughChatDatabase(chat, "c7") < kPageBytes) {
      state.SkipWithError("page not read whole");
      break;
    }
  }
}

void RawReadPages(benchmark::State& state, bool keep) {
  if (!SchemaAgrees(state))
    return;
  RawDatabase& raw = *Get().raw;
  for (auto _ : state) {
    if (RawRead(raw, "c7", keep) < kPageBytes) {
      state.SkipWithError("page not read whole");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond);
  };
  alternated_runs::Add(
      {"ChatPageWrite",
       configure,
       {{"chat-db", ChatDatabaseWrite},
        {"sqlite-kept", [](benchmark::State& s) { RawWritePages(s, true); }},
        {"sqlite-bare",
         [](benchmark::State& s) { RawWritePages(s, false); }}}});
  alternated_runs::Add(
      {"ChatPageRead",
       configure,
       {{"chat-db", ChatDatabaseRead},
        {"sqlite-kept", [](benchmark::State& s) { RawReadPages(s, true); }},
        {"sqlite-bare", [](benchmark::State& s) { RawReadPages(s, false); }}}});
  return alternated_runs::Main(argc, argv, [] {
    // The connections close before their folder is deleted. Deleting the folder whole also takes
    // the log files SQLite keeps beside each database, and the error code keeps a failed removal
    // from throwing.
    FixturesSlot().reset();
    std::error_code ec;
    if (!TempDirSlot().empty())
      std::filesystem::remove_all(TempDirSlot(), ec);
  });
}
