/*
 * Stores and reads one user's conversations in a single SQLite table through mardb. GetBinding
 * ties the struct members to column names; table creation, inserts, selects and the conditions
 * built with F all go through it, so a column has to be registered there before a statement can
 * name it. Apart from opening, the operations are static and work on a database handle the caller
 * passes in. The list queries append to the caller's array and turn a failed select into false, so
 * rows from an earlier select may remain after a failure. A top_time of 0 marks an unpinned
 * conversation, and paging, time windows and tie handling branch on that.
 */
#include "kevda/services/project/conversation_database/conversation_db_sqlite_open_helper.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/services/project/conversation_database/conversation_database_records.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::variant::Variant;
using DB = ConversationDBHelper::DB;
using Row = ConversationColumnInfo;
constexpr const char* kTable = ConversationDBHelper::kTable;

// Columns are looked up by name at run time, so the compiler does not catch a misspelt one. The
// returned reference points into the binding, which is never destroyed.
const MARDB::Field& F(const char* column) {
  return Row::GetBinding().field(column);
}

// Operations call this before their first use of `db`, since dereferencing an empty handle is
// undefined behaviour. `what` only names the calling operation in the log line.
bool CheckDatabase(const DB& db, const char* what) {
  if (db)
    return true;
  char address[32];
  // "%p" writes its own "0x" (and "(nil)" for an empty handle) here: the
  // digits go alone, so that the line reads "0x" once and then a number.
  std::snprintf(address, sizeof(address), "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(db.get()));
  KLOG(1) << "[ConversationDB] " << what << " Invalid database[" << address
          << "]";
  return false;
}

// Times are unsigned but bound as mardb's signed 64-bit integers: a bound
// above the signed range would wrap below every stored time, so it stands
// for the largest signed value instead (stored times are far below it).
int64_t Bound(uint64_t value) {
  constexpr uint64_t kMax =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // For example 9223372036854775808 becomes 9223372036854775807, where a plain cast would give the
  // most negative value and turn a "less than" cursor into one that matches nothing.
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

// Descending lists pinned rows first, latest pin on top, then the unpinned ones by reply time,
// because their top_time is 0. Ascending starts with the unpinned rows instead.
// QueryConversationList relies on this to know which group comes after the cursor's own group.
MARDB::OrderingTerms PageOrder(bool descending) {
  if (descending)
    return {F("top_time").desc(), F("last_replied_at").desc()};
  return {F("top_time").asc(), F("last_replied_at").asc()};
}

// Runs one select and appends its rows as maps. An empty `limit` asks for all matching rows. When
// the select fails `out` is left untouched, but rows appended by an earlier call stay in it.
bool AppendRows(const DB& db,
                const MARDB::Expression& where,
                const MARDB::OrderingTerms& orders,
                std::optional<int64_t> limit,
                base::variant::VariantArena& arena,
                base::variant::VariantArray& out) {
  auto rows =
      db->getAllObjects<Row>(kTable, Row::GetBinding(), where, orders, limit);
  // A failed select is reported, not read as "no rows": the route answers
  // its failure code instead of an empty page.
  if (!rows)
    return false;
  out.reserve(out.size() + rows->size());
  for (Row& r : *rows)
    out.push_back(ConversationDBHelper::RowMap(std::move(r), &arena));
  return true;
}

// Values that do not hold text, such as a NULL, are dropped, so the result can be shorter than the
// input.
std::vector<std::string> TextValues(const std::vector<MARDB::Value>& values) {
  std::vector<std::string> out;
  for (const MARDB::Value& v : values) {
    if (const auto* s = std::get_if<std::string>(&v))
      out.push_back(*s);
  }
  return out;
}

}  // namespace

const MARDB::Binding& ConversationColumnInfo::GetBinding() {
  // Built once, on the first call; the language makes that initialisation thread-safe. The object
  // is allocated and never freed, so references to it and its fields stay usable even while other
  // statics are being destroyed at exit.
  static MARDB::Binding* const binding = [] {
    auto* b = new MARDB::Binding;
    using MARDB::StringView;
    b->registerField(&Row::project_id, StringView::makeConstant("project_id"));
    b->registerField(&Row::id, StringView::makeConstant("id"));
    b->registerField(&Row::title, StringView::makeConstant("title"));
    b->registerField(&Row::model_id, StringView::makeConstant("model_id"));
    b->registerField(&Row::model_version,
                     StringView::makeConstant("model_version"));
    b->registerField(&Row::agent_id, StringView::makeConstant("agent_id"));
    b->registerField(&Row::agent_name, StringView::makeConstant("agent_name"));
    b->registerField(&Row::chat_type, StringView::makeConstant("chat_type"));
    b->registerField(&Row::first_replied_at,
                     StringView::makeConstant("first_replied_at"));
    b->registerField(&Row::last_replied_at,
                     StringView::makeConstant("last_replied_at"));
    b->registerField(&Row::deleted_at, StringView::makeConstant("deleted_at"));
    b->registerField(&Row::data_time_tag,
                     StringView::makeConstant("data_time_tag"));
    b->registerField(&Row::top_time, StringView::makeConstant("top_time"));
    b->registerField(&Row::chat_model_id,
                     StringView::makeConstant("chat_model_id"));
    b->registerField(&Row::chat_model_ext_info,
                     StringView::makeConstant("chat_model_ext_info"));
    b->registerField(&Row::last_reply_content,
                     StringView::makeConstant("last_reply_content"));
    b->registerField(&Row::conversation_type,
                     StringView::makeConstant("conversation_type"));
    // insertOrReplaceObject depends on this key: SQLite replaces a row only when the new one
    // collides on a unique column. Without it, writing the same conversation twice would leave two
    // rows.
    b->getColumnDef("id").constraint.primaryKey();
    return b;
  }();
  return *binding;
}

ConversationDBHelper::ConversationDBHelper(std::string db_dir_path)
    : db_dir_path_(std::move(db_dir_path)) {}

// Plain concatenation: "/data/u1/" gives "/data/u1/history_conversation.db", while "/data/u1"
// would give "/data/u1history_conversation.db", a file in the parent directory.
std::string ConversationDBHelper::FilePath(const std::string& db_dir_path) {
  return db_dir_path + "history_conversation" + ".db";
}

bool ConversationDBHelper::OpenOrCreateDB(
    database::SqliteMARDBDelegate* delegate) {
  const bool ok = OpenOrCreate(FilePath(db_dir_path_), "", delegate);
  KLOG(6) << "[ConversationDB] OpenOrCreateDB, ret: " << (ok ? 1 : 0);
  return ok;
}

// Each step runs only if the one before it succeeded. The override returns nothing, so the outcome
// shows in the log alone. Both indexes start with project_id, which the statements compare for
// equality, followed by the columns they sort or range over.
void ConversationDBHelper::OnCreateOrUpgrade(
    std::shared_ptr<MARDB::Database> db) {
  bool ok = db && db->createTable(kTable, Row::GetBinding());
  // Every statement reads one project: without these a page, a window or
  // the trim of each project scans and sorts the whole table.
  ok = ok &&
       db->createIndex("conversation_list_project_page", kTable,
                       Row::GetBinding(),
                       {"project_id", "top_time", "last_replied_at"}) &&
       db->createIndex("conversation_list_project_replied", kTable,
                       Row::GetBinding(), {"project_id", "last_replied_at"});
  KLOG(6) << "[ConversationDB] OnCreateOrUpgrade = " << (ok ? 1 : 0);
}

// Copies the row first, so the caller's row keeps its strings; the overload it forwards to moves
// them out.
Variant ConversationDBHelper::RowMap(const ConversationColumnInfo& row) {
  return RowMap(ConversationColumnInfo(row));
}

// Moves the strings out of `row`, which must not be read for its text afterwards. With an arena
// the entries, texts and map come from it; without one they are ordinary variants.
Variant ConversationDBHelper::RowMap(ConversationColumnInfo&& row,
                                     base::variant::VariantArena* arena) {
  // Built in place, in column order: a page makes a map per row, and a
  // lookup per key would cost more than reading the row did.
  constexpr size_t kColumns = 17;
  // kColumns has to match the number of text and number calls below. Entries are appended without
  // looking for an existing key, so each key may be written once only.
  base::variant::VariantMap m =
      arena ? arena->Entries(kColumns) : base::variant::VariantMap();
  if (!arena)
    m.reserve(kColumns);
  auto text = [&m, arena](const char* key, std::string& value) {
    m.emplace_back(
        key, arena ? arena->Text(std::move(value)) : Variant(std::move(value)));
  };
  auto number = [&m](const char* key, uint64_t value) {
    m.emplace_back(key, Variant(value));
  };
  text("project_id", row.project_id);
  text("id", row.id);
  text("title", row.title);
  text("model_id", row.model_id);
  text("model_version", row.model_version);
  text("agent_id", row.agent_id);
  text("agent_name", row.agent_name);
  number("chat_type", row.chat_type);
  number("first_replied_at", row.first_replied_at);
  number("last_replied_at", row.last_replied_at);
  number("deleted_at", row.deleted_at);
  text("data_time_tag", row.data_time_tag);
  number("top_time", row.top_time);
  text("chat_model_id", row.chat_model_id);
  text("chat_model_ext_info", row.chat_model_ext_info);
  text("description", row.last_reply_content);
  number("conversation_type", row.conversation_type);
  return arena ? arena->Map(std::move(m)) : Variant(std::move(m));
}

// The whole row is written: a stored conversation with the same id loses its old values, including
// those the caller left at their defaults.
bool ConversationDBHelper::InsertOrReplaceConversationRow(
    const DB& db,
    const ConversationColumnInfo& row) {
  if (!CheckDatabase(db, "InsertOrReplaceConversationRow"))
    return false;
  const bool ok = db->insertOrReplaceObject(row, kTable, Row::GetBinding());
  KLOG(6) << "[ConversationDB] InsertOrReplaceConversationRow Insert "
             "conversation execute = "
          << (ok ? 1 : 0);
  return ok;
}

bool ConversationDBHelper::DeleteConversationRowById(const DB& db,
                                                     const std::string& id) {
  if (!CheckDatabase(db, "DeleteConversationRowById"))
    return false;
  const bool ok = db->deleteObjects(kTable, F("id") == id);
  KLOG(6) << "[ConversationDB] DeleteConversationRowById Delete conversation "
             "by id, execute = "
          << (ok ? 1 : 0);
  return ok;
}

bool ConversationDBHelper::DeleteConversationRowByProjectId(
    const DB& db,
    const std::string& project_id) {
  if (!CheckDatabase(db, "DeleteConversationRowByProjectId"))
    return false;
  const bool ok = db->deleteObjects(kTable, F("project_id") == project_id);
  KLOG(6) << "[ConversationDB] DeleteConversationRowByProjectId Delete "
             "conversation by project_id, execute  = "
          << (ok ? 1 : 0);
  return ok;
}

bool ConversationDBHelper::UpdateConversationNameRow(const DB& db,
                                                     const std::string& id,
                                                     const std::string& title) {
  if (!CheckDatabase(db, "UpdateConversationNameRow"))
    return false;
  Row row;
  // The other members of `row` stay at their defaults. Naming just "title" in the column list
  // keeps them from overwriting the stored values, so a column added to the list needs its member
  // set here too.
  row.title = title;
  const bool ok = db->updateObject(row, {"title"}, kTable, Row::GetBinding(),
                                   F("id") == id);
  KLOG(6) << "[ConversationDB] UpdateConversationNameRow Update conversation "
             "execute = "
          << (ok ? 1 : 0);
  return ok;
}

bool ConversationDBHelper::QueryConversationRowsById(
    const DB& db,
    const std::vector<std::string>& ids,
    std::vector<ConversationColumnInfo>& out) {
  if (!CheckDatabase(db, "QueryConversationRowsById"))
    return false;
  // Each id is a bound value: a select stays far below the number of values
  // SQLite binds to one statement (999 in its oldest builds) however many
  // rows a refused write carried.
  constexpr size_t kIdsPerSelect = 500;
  // 1200 ids run as three selects of 500, 500 and 200. An empty list runs none and succeeds. If a
  // later select fails, the rows of the earlier ones are already in `out`.
  for (size_t begin = 0; begin < ids.size(); begin += kIdsPerSelect) {
    const size_t end = std::min(ids.size(), begin + kIdsPerSelect);
    std::vector<MARDB::Value> values(ids.begin() + begin, ids.begin() + end);
    auto rows = db->getAllObjects<Row>(kTable, Row::GetBinding(),
                                       F("id").in(values), {}, {});
    if (!rows)
      return false;
    for (Row& r : *rows)
      out.push_back(std::move(r));
  }
  return true;
}

// A failed count also answers 0, so the caller cannot tell it from a project without
// conversations.
int64_t ConversationDBHelper::QueryConversationListSize(
    const DB& db,
    const std::string& project_id) {
  if (!CheckDatabase(db, "QueryConversationListSize"))
    return 0;
  const int64_t count =
      db->count(kTable, F("project_id") == project_id).value_or(0);
  KLOG(6) << "[ConversationDB] QueryConversationListSize total_count = "
          << count << " project_id = " << project_id;
  return count;
}

bool ConversationDBHelper::QueryConversationList(
    const DB& db,
    VariantArray& out,
    const ConversationReqInfo* request) {
  if (!CheckDatabase(db, "QueryConversationList") || !request)
    return false;
  const std::string& p = request->project_id;
  const uint64_t l = request->last_replied_at;
  const uint64_t t = request->top_time;
  // Going through uint32_t keeps n from being negative, which the arena size and the later
  // comparison as uint64_t rely on.
  const int64_t n =
      static_cast<int64_t>(static_cast<uint32_t>(request->page_size));
  const bool descending = request->direction != 0;
  const MARDB::OrderingTerms order = PageOrder(descending);

  MARDB::Expression where = F("project_id") == p;
  bool may_continue = false;
  // The request's last_replied_at decides whether there is a cursor at all: when it is 0 the page
  // starts at the beginning and top_time is ignored. Otherwise a non-zero top_time places the
  // cursor among the pinned rows and a zero one among the unpinned. may_continue is set where the
  // other group follows in the sort order: unpinned after pinned when descending, pinned after
  // unpinned when ascending.
  if (l != 0) {
    if (t != 0 && descending) {
      where = std::move(where) && F("top_time") < Bound(t) &&
              F("top_time") > int64_t{0};
      may_continue = true;
    } else if (t != 0) {
      where = std::move(where) && F("top_time") > Bound(t);
    } else if (descending) {
      where = std::move(where) && F("last_replied_at") < Bound(l) &&
              F("top_time") == int64_t{0};
    } else {
      where = std::move(where) && F("last_replied_at") > Bound(l) &&
              F("top_time") == int64_t{0};
      may_continue = true;
    }
  }
  // A page and its ties, built in few blocks: freeing it on the caller's
  // looper then costs little more than passing it on.
  constexpr size_t kRowBytes = 1536;
  // The estimate is capped so that a huge page_size does not reserve huge memory: a page of 20
  // asks for 1536 * 24 = 36864 bytes, and anything from 256 rows up for 1536 * 260.
  base::variant::VariantArena arena(
      kRowBytes * static_cast<size_t>(std::min<int64_t>(n, 256) + 4));
  // `out` may already hold entries of the caller; only those from `first` on belong to this page.
  const size_t first = out.size();
  if (!AppendRows(db, where, order, n, arena, out))
    return false;
  // The tie handling below reads out.back(), so this call must have added at least one row by
  // then.
  if (out.size() == first)
    return true;

  // The cursor's group ran out before the page was full, so the rows of the other group are
  // appended. With a page of 20 and a descending pinned cursor that finds 5 rows, the unpinned
  // rows follow them. This select has no limit, so the result can exceed page_size.
  if (may_continue && out.size() - first < static_cast<uint64_t>(n)) {
    MARDB::Expression other =
        F("project_id") == p &&
        (t != 0 ? F("top_time") == int64_t{0} : F("top_time") > int64_t{0});
    if (!AppendRows(db, other, order, {}, arena, out))
      return false;
    KLOG(6) << "[ConversationDB] QueryConversationList second query size::"
            << out.size();
  }

  // Rows that share the sort key of the page's last row follow it, so that
  // the next page's cursor skips none of them.
  const Variant& last = out.back();
  // Both keys are copied out here because the last AppendRows can reallocate `out`, after which
  // `last` would dangle.
  const uint64_t last_top = last.GetUint64("top_time");
  const uint64_t last_reply = last.GetUint64("last_replied_at");
  std::vector<MARDB::Value> seen;
  // Walks back over the run of rows that share the last row's key and collects their ids, so that
  // the tie select does not list them twice. If the page ends with top_time 70, 50, 50, the two
  // rows at 50 are collected and the walk stops at 70. For pinned rows top_time alone is the key,
  // as it is in the cursor conditions. Counting down with i - 1 keeps the unsigned index from
  // wrapping.
  for (size_t i = out.size(); i > first; --i) {
    const Variant& m = out[i - 1];
    const bool same = last_top != 0
                          ? m.GetUint64("top_time") == last_top
                          : m.GetUint64("top_time") == 0 &&
                                m.GetUint64("last_replied_at") == last_reply;
    if (!same)
      break;
    seen.emplace_back(m.GetString("id"));
  }
  // An unpinned last row ties only with unpinned rows: pinned rows of the
  // same last_replied_at belong before it and were listed already.
  MARDB::Expression ties =
      F("project_id") == p && F("id").notIn(seen) &&
      (last_top != 0 ? F("top_time") == Bound(last_top)
                     : F("last_replied_at") == Bound(last_reply) &&
                           F("top_time") == int64_t{0});
  return AppendRows(db, ties, order, {}, arena, out);
}

bool ConversationDBHelper::QueryConversationListByTimeInterval(
    const DB& db,
    VariantArray& out,
    const QueryConversationTimeIntervalReqInfo& request) {
  if (!CheckDatabase(db, "QueryConversationListByTimeInterval"))
    return false;
  const MARDB::OrderingTerms order = {F("last_replied_at").desc()};
  // The test for a non-zero top_time matters when the window starts at 0, because the range would
  // otherwise take in the unpinned conversations as well. Both lists are sorted by last reply, the
  // pinned one too.
  auto pinned =
      db->getOneColumn(kTable, Row::GetBinding(), "id",
                       F("top_time") != int64_t{0} &&
                           F("top_time")
                               .between(Bound(request.top_time_start),
                                        Bound(request.top_time_end)) &&
                           F("project_id") == request.project_id,
                       order);
  auto unpinned =
      db->getOneColumn(kTable, Row::GetBinding(), "id",
                       F("top_time") == int64_t{0} &&
                           F("last_replied_at")
                               .between(Bound(request.last_replied_at_start),
                                        Bound(request.last_replied_at_end)) &&
                           F("project_id") == request.project_id,
                       order);
  // Both selects are checked before anything is appended, so a failure leaves `out` as it was.
  if (!pinned || !unpinned)
    return false;
  for (const auto* list : {&*pinned, &*unpinned}) {
    for (std::string& id : TextValues(*list))
      out.push_back(Variant(std::move(id)));
  }
  KLOG(6) << "[ConversationDB] QueryConversationListByTimeInterval result = "
          << out.size();
  return true;
}

// Trims project by project. A failure in one project is remembered in the result but does not stop
// the others, so false can mean that some projects were trimmed. Only last_replied_at decides what
// stays: a pinned conversation gets no preference.
bool ConversationDBHelper::DeleteExcessHistoryConversation(
    const DB& db,
    uint64_t per_project_limit) {
  if (!CheckDatabase(db, "DeleteExcessHistoryConversation"))
    return false;
  KLOG(6) << "[ConversationDB] DeleteExcessHistoryConversation delete size ="
          << per_project_limit;
  auto projects = db->getOneColumn(kTable, Row::GetBinding(), "project_id", {},
                                   {}, {}, {}, /*distinct=*/true);
  if (!projects)
    return false;
  const std::vector<std::string> project_ids = TextValues(*projects);
  {
    std::string list;
    for (const std::string& id : project_ids)
      list += "," + id;
    KLOG(6) << "[ConversationDB] DeleteExcessHistoryConversation delete "
               "oss_project_ids ="
            << list;
  }
  bool ok = true;
  for (const std::string& p : project_ids) {
    // A project within its limit keeps every row: counting on the index is
    // far cheaper than reading the ids to keep.
    const std::optional<int64_t> count =
        db->count(kTable, F("project_id") == p);
    if (!count) {
      ok = false;
      continue;
    }
    if (per_project_limit > 0 &&
        static_cast<uint64_t>(*count) <= per_project_limit) {
      continue;
    }
    // With a limit of 3 and replies at 10, 20, 30, 40 and 50, this returns the ids of 50, 40 and
    // 30, and the delete below removes 10 and 20.
    auto keep = db->getOneColumn(
        kTable, Row::GetBinding(), "id", F("project_id") == p,
        {F("last_replied_at").desc()}, Bound(per_project_limit), int64_t{0});
    if (!keep) {
      // Without the ids to keep nothing of this project may go.
      ok = false;
      continue;
    }
    std::vector<MARDB::Value> ids;
    for (std::string& id : TextValues(*keep))
      ids.emplace_back(std::move(id));
    KLOG(6) << "[ConversationDB] DeleteExcessHistoryConversation no delete "
               "oss_ids ="
            << ids.size() << " project_id = " << p;
    // Excluding an empty list excludes nothing, so the delete would take every row of the project.
    if (ids.empty())
      continue;
    // The project condition is essential: the ids of other projects are not in the keep list, so
    // without it their rows would be deleted too.
    const bool deleted =
        db->deleteObjects(kTable, F("id").notIn(ids) && F("project_id") == p);
    KLOG(6) << "[ConversationDB] DeleteExcessHistoryConversation delete excess "
               "history conversation execute = "
            << (deleted ? 1 : 0);
    ok = deleted && ok;
  }
  return ok;
}

bool ConversationDBHelper::DeleteDatabase(const DB& db) {
  if (!CheckDatabase(db, "DeleteDatabase"))
    return false;
  // The files are removed only after the database is closed, so that SQLite does not keep working
  // on deleted files. The handle is shared, so its other holders find it closed as well.
  db->close();
  KLOG(6) << "[ConversationDB] DeleteDatabase Database is opened = "
          << (db->isOpened() ? 1 : 0);
  const bool ok = db->removeFiles();
  KLOG(6) << "[ConversationDB] DeleteDatabase Delete conversation database "
             "table, "
          << (ok ? "success!" : "failed!");
  return ok;
}

}  // namespace kevda
