#include "mardb/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "mardb/sql_text.h"

namespace MARDB {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Statements kept prepared per open database: a page read of the chat
// stores runs about forty distinct SELECTs, and compiling them afresh each
// time took half of a read's work.
constexpr size_t kKeptStatements = 96;
constexpr size_t kKeptDeposits = 3;
constexpr const char* kDepositMark = ".deposit-";
constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

struct GlobalTraces {
  std::mutex mutex;
  std::shared_ptr<const Database::ErrorTrace> error;
  std::shared_ptr<const Database::OperationTrace> operation;
};

GlobalTraces& Globals() {
  static GlobalTraces* const globals = new GlobalTraces;
  return *globals;
}

template <typename T>
std::shared_ptr<const T> Load(const std::shared_ptr<const T>& slot) {
  std::lock_guard lock(Globals().mutex);
  return slot;
}

bool IsCorruptionCode(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Error::Level LevelOf(int code) {
  switch (code) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return Error::Level::kFatal;
    default:
      return Error::Level::kError;
  }
}

// UTC, microseconds, fixed width: names of deposits sort by age.
std::string TimeSuffix() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now.time_since_epoch())
                          .count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[80];
  std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d.%06lldZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool Error::isCorruption() const {
  return IsCorruptionCode(code);
}

// The connection and everything that goes with it. One recursive lock keeps
// statements one at a time and lets a transaction's body, traces and
// notifications call back into the database on the same thread.
class Core {
 public:
  Core(Database* owner, std::string path)
      : owner_(owner), path_(std::move(path)) {}
  ~Core() { CloseLocked(); }

  // Runs one public operation; a corruption found by its statements is
  // announced once the outermost operation has ended, on this thread.
  template <typename F>
  auto Run(F&& f) {
    std::unique_lock lock(mutex_);
    ++depth_;
    auto result = f();
    --depth_;
    if (depth_ == 0 && pending_corruption_) {
      pending_corruption_ = false;
      auto notification = notification_;
      lock.unlock();
      if (notification)
        notification(*owner_);
    }
    return result;
  }

  bool EnsureOpen();
  void CloseLocked();

  // Records, traces and (outside the opening) marks a corruption.
  void Fail(int rc, const std::string& sql, bool opening = false);
  void FailMisuse(const std::string& message, const std::string& sql);

  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  using KeptList = std::list<Kept>;
  // One use of a statement: a kept one (`entry` in use) or, when the kept
  // one of the same text is already in use, one of its own.
  struct Lease {
    sqlite3_stmt* stmt = nullptr;
    KeptList::iterator entry;
    bool kept = false;
  };

  // A statement for `sql`, kept prepared from an earlier use when there is
  // one; hand it back with Release once stepped. A null statement (the
  // failure recorded) when it does not compile.
  Lease Prepare(const std::string& sql);
  // Resets the statement (so it holds no read transaction), clears its
  // bindings and keeps it for the next use of the same text; the least
  // recently used one beyond the bound is finalised.
  void Release(const Lease& lease);
  // The schema changed, or the connection goes: every kept statement is
  // finalised.
  void ForgetStatements();
  // Text is bound without a copy: it must stay put until the statement has
  // been stepped and reset.
  bool Bind(sqlite3_stmt* stmt, int index, const ValueView& value);
  bool Exec(const std::string& sql, bool opening = false);
  // The same through a kept statement, for the few texts every transaction
  // runs.
  bool ExecKept(const std::string& sql);
  // Steps a prepared statement to its end; rows go to `on_row`.
  bool StepAll(sqlite3_stmt* stmt,
               const std::string& sql,
               const std::function<void(sqlite3_stmt*)>& on_row = {});

  Database* owner_;
  const std::string path_;
  std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  Error last_error_;
  bool key_refused_ = false;
  int depth_ = 0;
  int transaction_depth_ = 0;
  bool pending_corruption_ = false;
  Database::ErrorTrace trace_;
  Database::CorruptionNotification notification_;
  // Kept statements not in use, most recently used first, and those lent
  // out; an entry moves between the two without being copied. A nested
  // operation with the text of one in use (a row callback reading again)
  // prepares one of its own. The index's keys view the entries' texts.
  KeptList kept_;
  KeptList in_use_;
  std::unordered_map<std::string_view, KeptList::iterator> kept_index_;
};

void Core::Fail(int rc, const std::string& sql, bool opening) {
  Error error;
  error.ext_code = rc;
  error.code = rc & 0xff;
  error.level = LevelOf(error.code);
  error.description = sqlite3_errstr(rc);
  error.message = db_ ? sqlite3_errmsg(db_) : error.description;
  error.sql = sql;
  error.path = path_;
  last_error_ = error;
  if (!opening && IsCorruptionCode(error.code))
    pending_corruption_ = true;
  if (auto global = Load(Globals().error))
    (*global)(error);
  if (trace_)
    trace_(error);
}

void Core::FailMisuse(const std::string& message, const std::string& sql) {
  Error error;
  error.code = error.ext_code = SQLITE_MISUSE;
  error.level = Error::Level::kError;
  error.description = sqlite3_errstr(SQLITE_MISUSE);
  error.message = message;
  error.sql = sql;
  error.path = path_;
  last_error_ = error;
  if (auto global = Load(Globals().error))
    (*global)(error);
  if (trace_)
    trace_(error);
}

bool Core::EnsureOpen() {
  if (db_)
    return true;
  if (key_refused_) {
    FailMisuse("encryption is not supported: a non-empty cipher key was set",
               "");
    return false;
  }
  if (path_.empty()) {
    FailMisuse("empty database path", "");
    return false;
  }
  // The file is made here, owner-only, so that SQLite's log and
  // shared-memory files, which copy the database file's mode, are too.
  if (!Exists(path_)) {
    const int fd =
        ::open(path_.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      Fail(SQLITE_CANTOPEN, "", /*opening=*/true);
      return false;
    }
  }
  // SQLite may read a name beginning with "file:" as a URI; a path here is
  // always a file's path.
  const std::string file = path_.rfind("file:", 0) == 0 ? "./" + path_ : path_;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  db_ = db;
  if (rc != SQLITE_OK || !db) {
    Fail(rc == SQLITE_OK ? SQLITE_NOMEM : rc, "", /*opening=*/true);
    CloseLocked();
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The file may come from anywhere: no schema tricks, no functions with side
  // effects called from its schema.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Reading the header happens here: a file that is not a database fails
  // before anything is written to it. NORMAL keeps every committed
  // transaction through a crash of the process; a power loss may lose the
  // last ones, never the file.
  if (!Exec("PRAGMA journal_mode=WAL", /*opening=*/true) ||
      !Exec("PRAGMA synchronous=NORMAL", /*opening=*/true)) {
    CloseLocked();
    return false;
  }
  last_error_ = Error();
  if (auto trace = Load(Globals().operation))
    (*trace)(*owner_, Database::Operation::kOpen, path_);
  return true;
}

void Core::CloseLocked() {
  ForgetStatements();
  if (!db_)
    return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
  transaction_depth_ = 0;
}

Core::Lease Core::Prepare(const std::string& sql) {
  Lease lease;
  if (!EnsureOpen())
    return lease;
  auto found = kept_index_.find(sql);
  if (found != kept_index_.end() && !found->second->in_use) {
    const KeptList::iterator entry = found->second;
    in_use_.splice(in_use_.begin(), kept_, entry);
    entry->in_use = true;
    lease.stmt = entry->stmt;
    lease.entry = entry;
    lease.kept = true;
    return lease;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1,
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Fail(rc, sql);
    sqlite3_finalize(stmt);
    return lease;
  }
  lease.stmt = stmt;
  if (found == kept_index_.end()) {
    in_use_.push_front(Kept{sql, stmt, true});
    lease.entry = in_use_.begin();
    lease.kept = true;
    kept_index_.emplace(lease.entry->sql, lease.entry);
  }
  return lease;
}

void Core::Release(const Lease& lease) {
  if (!lease.stmt)
    return;
  sqlite3_reset(lease.stmt);
  sqlite3_clear_bindings(lease.stmt);
  if (!lease.kept) {
    sqlite3_finalize(lease.stmt);
    return;
  }
  // The connection went while the statement was out (a body closed it).
  if (!db_ || sqlite3_db_handle(lease.stmt) != db_) {
    sqlite3_finalize(lease.stmt);
    kept_index_.erase(lease.entry->sql);
    in_use_.erase(lease.entry);
    return;
  }
  kept_.splice(kept_.begin(), in_use_, lease.entry);
  lease.entry->in_use = false;
  while (kept_.size() > kKeptStatements) {
    sqlite3_finalize(kept_.back().stmt);
    kept_index_.erase(kept_.back().sql);
    kept_.pop_back();
  }
}

void Core::ForgetStatements() {
  for (Kept& entry : kept_) {
    sqlite3_finalize(entry.stmt);
    kept_index_.erase(entry.sql);
  }
  kept_.clear();
}

bool Core::Bind(sqlite3_stmt* stmt, int index, const ValueView& value) {
  int rc = SQLITE_OK;
  if (const auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* s = std::get_if<std::string_view>(&value)) {
    // A null pointer would bind SQL NULL; empty text stays text.
    rc = sqlite3_bind_text64(stmt, index, s->data() ? s->data() : "", s->size(),
                             SQLITE_STATIC, SQLITE_UTF8);
  } else {
    rc = sqlite3_bind_null(stmt, index);
  }
  if (rc != SQLITE_OK) {
    Fail(rc, sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "");
    return false;
  }
  return true;
}

bool Core::StepAll(sqlite3_stmt* stmt,
                   const std::string& sql,
                   const std::function<void(sqlite3_stmt*)>& on_row) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (on_row)
        on_row(stmt);
      continue;
    }
    if (rc == SQLITE_DONE)
      return true;
    Fail(rc, sql);
    return false;
  }
}

bool Core::Exec(const std::string& sql, bool opening) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Fail(rc, sql, opening);
    sqlite3_finalize(stmt);
    return false;
  }
  do {
    rc = sqlite3_step(stmt);
  } while (rc == SQLITE_ROW);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    Fail(rc, sql, opening);
    return false;
  }
  return true;
}

namespace {

struct Statement {
  explicit Statement(sqlite3_stmt* s) : stmt(s) {}
  ~Statement() { sqlite3_finalize(stmt); }
  sqlite3_stmt* stmt;
};

// A statement of the connection's kept ones for the length of one use.
class KeptStatement {
 public:
  KeptStatement(Core* core, const std::string& sql)
      : core_(core), lease_(core_->Prepare(sql)), stmt(lease_.stmt) {}
  ~KeptStatement() { core_->Release(lease_); }
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

 private:
  Core* core_;
  const Core::Lease lease_;

 public:
  sqlite3_stmt* const stmt;
};

// Appends the clauses to `sql`.
void AppendClauses(std::string& sql,
                   const Expression& where,
                   const OrderingTerms& orders,
                   std::optional<int64_t> limit,
                   std::optional<int64_t> offset) {
  if (!where.sql().empty())
    sql.append(" WHERE ").append(where.sql());
  for (size_t i = 0; i < orders.size(); ++i) {
    sql.append(i == 0 ? " ORDER BY " : ", ")
        .append(orders[i].column)
        .append(orders[i].descending ? " DESC" : " ASC");
  }
  if (limit || offset)
    sql.append(" LIMIT ?");
  if (offset)
    sql.append(" OFFSET ?");
}

// Binds the clauses' parameters in statement order; the condition's texts
// stay in `where` until the statement is done.
bool BindClauses(Core* core,
                 sqlite3_stmt* stmt,
                 const Expression& where,
                 std::optional<int64_t> limit,
                 std::optional<int64_t> offset) {
  int index = 0;
  for (const Value& value : where.values()) {
    if (!core->Bind(stmt, ++index, ViewOf(value)))
      return false;
  }
  if ((limit || offset) &&
      !core->Bind(stmt, ++index, ValueView(limit.value_or(-1))))
    return false;
  if (offset && !core->Bind(stmt, ++index, ValueView(*offset)))
    return false;
  return true;
}

}  // namespace

bool Core::ExecKept(const std::string& sql) {
  KeptStatement stmt(this, sql);
  return stmt.stmt && StepAll(stmt.stmt, sql);
}

namespace {

bool ValidTable(const std::string& table) {
  return !table.empty() && table.find('\0') == std::string::npos;
}

}  // namespace

bool Handle::createTable(const std::string& table, const Binding& binding) {
  return core_->Run([&] {
    const std::string quoted = QuoteIdentifier(table);
    if (!ValidTable(table) || binding.allFields().empty()) {
      core_->FailMisuse("invalid table or empty binding", "CREATE TABLE");
      return false;
    }
    if (!core_->EnsureOpen())
      return false;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted + "(";
    bool first = true;
    for (const ColumnDef& def : binding.columnDefs()) {
      if (!first)
        sql += ", ";
      first = false;
      sql += QuoteIdentifier(def.name);
      sql += def.type == ColumnType::kText ? " TEXT" : " INTEGER";
      if (def.constraint.isPrimaryKey())
        sql += " PRIMARY KEY";
    }
    sql += ")";
    // Kept statements were compiled against the schema before this.
    core_->ForgetStatements();
    if (!core_->Exec(sql))
      return false;
    // A table of an older definition gains the columns it lacks; rows stay.
    const std::string info = "SELECT name FROM pragma_table_info(?)";
    KeptStatement stmt(core_, info);
    if (!stmt.stmt || !core_->Bind(stmt.stmt, 1, std::string_view(table)))
      return false;
    std::set<std::string> present;
    if (!core_->StepAll(stmt.stmt, info, [&](sqlite3_stmt* s) {
          const auto* text = sqlite3_column_text(s, 0);
          if (text)
            present.insert(reinterpret_cast<const char*>(text));
        }))
      return false;
    for (const ColumnDef& def : binding.columnDefs()) {
      if (present.count(def.name))
        continue;
      // A key cannot be added to a table that exists: the column comes
      // without it.
      const std::string alter =
          "ALTER TABLE " + quoted + " ADD COLUMN " + QuoteIdentifier(def.name) +
          (def.type == ColumnType::kText ? " TEXT" : " INTEGER");
      if (!core_->Exec(alter))
        return false;
    }
    return true;
  });
}

bool Handle::createIndex(const std::string& name,
                         const std::string& table,
                         const Binding& binding,
                         const std::vector<std::string>& columns) {
  return core_->Run([&] {
    std::string list;
    for (const std::string& c : columns) {
      const Field& f = binding.field(c);
      if (!f.valid()) {
        core_->FailMisuse("index on a column outside the binding",
                          "CREATE INDEX");
        return false;
      }
      list += (list.empty() ? "" : ", ") + f.Quoted();
    }
    if (list.empty() || !ValidTable(table) || !ValidTable(name)) {
      core_->FailMisuse("invalid index", "CREATE INDEX");
      return false;
    }
    if (!core_->EnsureOpen())
      return false;
    core_->ForgetStatements();
    return core_->Exec("CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(name) +
                       " ON " + QuoteIdentifier(table) + "(" + list + ")");
  });
}

bool Handle::InsertRows(const std::vector<const void*>& rows,
                        const std::string& table,
                        const Binding& binding) {
  if (rows.empty())
    return true;
  return core_->Run([&] {
    const auto& fields = binding.allFields();
    if (!ValidTable(table) || fields.empty()) {
      core_->FailMisuse("invalid table or empty binding", "INSERT");
      return false;
    }
    const std::string quoted = QuoteIdentifier(table);
    std::string sql;
    sql.reserve(40 + quoted.size() + binding.columnList().size() +
                binding.parameterList().size());
    sql.append("INSERT OR REPLACE INTO ")
        .append(quoted)
        .append("(")
        .append(binding.columnList())
        .append(") VALUES(")
        .append(binding.parameterList())
        .append(")");
    auto write = [&](Handle&) {
      KeptStatement stmt(core_, sql);
      if (!stmt.stmt)
        return false;
      for (const void* row : rows) {
        sqlite3_reset(stmt.stmt);
        // The record stays put until the row is stepped.
        for (size_t i = 0; i < fields.size(); ++i) {
          if (!core_->Bind(stmt.stmt, static_cast<int>(i + 1),
                           fields[i].View(row)))
            return false;
        }
        if (!core_->StepAll(stmt.stmt, sql))
          return false;
      }
      return true;
    };
    if (rows.size() == 1) {
      Handle self(core_);
      return write(self);
    }
    return core_->owner_->runTransaction(write);
  });
}

bool Handle::SelectRows(const std::string& table,
                        const Binding& binding,
                        const Expression& where,
                        const OrderingTerms& orders,
                        std::optional<int64_t> limit,
                        std::optional<int64_t> offset,
                        const std::function<void*()>& add_row) {
  return core_->Run([&] {
    const auto& fields = binding.allFields();
    if (!ValidTable(table) || fields.empty() || !where.valid()) {
      core_->FailMisuse("invalid table, binding or condition", "SELECT");
      return false;
    }
    const std::string quoted = QuoteIdentifier(table);
    std::string sql;
    sql.reserve(64 + binding.columnList().size() + quoted.size() +
                where.sql().size() + 24 * orders.size());
    sql.append("SELECT ")
        .append(binding.columnList())
        .append(" FROM ")
        .append(quoted);
    AppendClauses(sql, where, orders, limit, offset);
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, limit, offset))
      return false;
    return core_->StepAll(stmt.stmt, sql, [&](sqlite3_stmt* s) {
      void* record = add_row();
      for (size_t i = 0; i < fields.size(); ++i) {
        const int col = static_cast<int>(i);
        // The column's text goes straight from the statement into the
        // member.
        ValueView value;
        switch (sqlite3_column_type(s, col)) {
          case SQLITE_INTEGER:
            value = static_cast<int64_t>(sqlite3_column_int64(s, col));
            break;
          case SQLITE_NULL:
            break;
          default: {
            if (fields[i].type() == ColumnType::kText) {
              const auto* text = sqlite3_column_text(s, col);
              const int size = sqlite3_column_bytes(s, col);
              value =
                  text ? std::string_view(reinterpret_cast<const char*>(text),
                                          static_cast<size_t>(size))
                       : std::string_view();
            } else {
              value = static_cast<int64_t>(sqlite3_column_int64(s, col));
            }
          }
        }
        fields[i].SetView(record, value);
      }
    });
  });
}

bool Handle::UpdateRows(const void* record,
                        const std::vector<std::string>& names,
                        const std::string& table,
                        const Binding& binding,
                        const Expression& where) {
  return core_->Run([&] {
    std::vector<const Field*> fields;
    for (const std::string& name : names) {
      const Field& f = binding.field(name);
      if (!f.valid()) {
        fields.clear();
        break;
      }
      fields.push_back(&f);
    }
    if (!ValidTable(table) || fields.empty() || !where.valid()) {
      core_->FailMisuse("invalid table, fields or condition", "UPDATE");
      return false;
    }
    std::string sql = "UPDATE " + QuoteIdentifier(table) + " SET ";
    for (size_t i = 0; i < fields.size(); ++i)
      sql.append(i == 0 ? "" : ", ").append(fields[i]->Quoted()).append(" = ?");
    AppendClauses(sql, where, {}, {}, {});
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt)
      return false;
    int index = 0;
    for (const Field* f : fields) {
      if (!core_->Bind(stmt.stmt, ++index, f->View(record)))
        return false;
    }
    for (const Value& value : where.values()) {
      if (!core_->Bind(stmt.stmt, ++index, ViewOf(value)))
        return false;
    }
    return core_->StepAll(stmt.stmt, sql);
  });
}

std::optional<std::vector<Value>> Handle::getOneColumn(
    const std::string& table,
    const Binding& binding,
    const std::string& column,
    const Expression& where,
    const OrderingTerms& orders,
    std::optional<int64_t> limit,
    std::optional<int64_t> offset,
    bool distinct) {
  return core_->Run([&]() -> std::optional<std::vector<Value>> {
    const Field& field = binding.field(column);
    if (!ValidTable(table) || !field.valid() || !where.valid()) {
      core_->FailMisuse("invalid table, column or condition", "SELECT");
      return std::nullopt;
    }
    std::string sql = distinct ? "SELECT DISTINCT " : "SELECT ";
    sql.append(field.Quoted()).append(" FROM ").append(QuoteIdentifier(table));
    AppendClauses(sql, where, orders, limit, offset);
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, limit, offset))
      return std::nullopt;
    std::vector<Value> out;
    const bool ok = core_->StepAll(stmt.stmt, sql, [&](sqlite3_stmt* s) {
      switch (sqlite3_column_type(s, 0)) {
        case SQLITE_INTEGER:
          out.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s, 0)));
          break;
        case SQLITE_NULL:
          out.emplace_back(std::monostate());
          break;
        default: {
          const auto* text = sqlite3_column_text(s, 0);
          const int size = sqlite3_column_bytes(s, 0);
          out.emplace_back(
              text ? std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(size))
                   : std::string());
        }
      }
    });
    if (!ok)
      return std::nullopt;
    return out;
  });
}

std::optional<int64_t> Handle::count(const std::string& table,
                                     const Expression& where) {
  return core_->Run([&]() -> std::optional<int64_t> {
    if (!ValidTable(table) || !where.valid()) {
      core_->FailMisuse("invalid table or condition", "SELECT");
      return std::nullopt;
    }
    std::string sql = "SELECT count(*) FROM " + QuoteIdentifier(table);
    AppendClauses(sql, where, {}, {}, {});
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, {}, {}))
      return std::nullopt;
    int64_t n = 0;
    if (!core_->StepAll(stmt.stmt, sql, [&](sqlite3_stmt* s) {
          n = sqlite3_column_int64(s, 0);
        }))
      return std::nullopt;
    return n;
  });
}

bool Handle::deleteObjects(const std::string& table,
                           const Expression& where,
                           const OrderingTerms& orders,
                           std::optional<int64_t> limit,
                           std::optional<int64_t> offset) {
  return core_->Run([&] {
    if (!ValidTable(table) || !where.valid()) {
      core_->FailMisuse("invalid table or condition", "DELETE");
      return false;
    }
    const std::string quoted = QuoteIdentifier(table);
    std::string sql;
    if (orders.empty() && !limit && !offset) {
      sql = "DELETE FROM " + quoted;
      AppendClauses(sql, where, orders, limit, offset);
    } else {
      sql = "DELETE FROM " + quoted + " WHERE rowid IN (SELECT rowid FROM " +
            quoted;
      AppendClauses(sql, where, orders, limit, offset);
      sql += ")";
    }
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, limit, offset))
      return false;
    return core_->StepAll(stmt.stmt, sql);
  });
}

Database::Database(const std::string& path)
    : Handle(nullptr), core_(std::make_unique<Core>(this, path)) {
  static_cast<Handle&>(*this) = Handle(core_.get());
  if (auto trace = Load(Globals().operation))
    (*trace)(*this, Operation::kCreate, path);
}

Database::~Database() = default;

const std::string& Database::getPath() const {
  return core_->path_;
}

bool Database::canOpen() {
  return core_->Run([&] { return core_->EnsureOpen(); });
}

bool Database::isOpened() const {
  std::lock_guard lock(core_->mutex_);
  return core_->db_ != nullptr;
}

void Database::close(const std::function<void()>& done) {
  core_->Run([&] {
    core_->CloseLocked();
    return true;
  });
  if (done)
    done();
}

size_t Database::keptStatementCount() const {
  std::lock_guard lock(core_->mutex_);
  return core_->kept_.size();
}

Error Database::getError() const {
  std::lock_guard lock(core_->mutex_);
  return core_->last_error_;
}

bool Database::setCipherKey(const void* key, size_t size, int, int) {
  return core_->Run([&] {
    core_->key_refused_ = key != nullptr && size > 0;
    if (core_->key_refused_) {
      core_->CloseLocked();
      core_->FailMisuse(
          "encryption is not supported: a non-empty cipher key was set", "");
      return false;
    }
    return true;
  });
}

bool Database::checkIfCorrupted() {
  return core_->Run([&] {
    if (!core_->EnsureOpen())
      return core_->last_error_.isCorruption();
    const std::string sql = "PRAGMA quick_check(1)";
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(core_->db_, sql.c_str(), -1, &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) {
      core_->Fail(rc, sql, /*opening=*/true);
      return IsCorruptionCode(rc & 0xff);
    }
    std::string verdict;
    while ((rc = sqlite3_step(stmt.stmt)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt.stmt, 0);
      if (verdict.empty() && text)
        verdict = reinterpret_cast<const char*>(text);
    }
    if (rc != SQLITE_DONE) {
      core_->Fail(rc, sql, /*opening=*/true);
      return IsCorruptionCode(rc & 0xff);
    }
    return verdict != "ok";
  });
}

bool Database::deposit() {
  return core_->Run([&] {
    core_->CloseLocked();
    namespace fs = std::filesystem;
    const std::string& path = core_->path_;
    std::string target = path + kDepositMark + TimeSuffix();
    for (int n = 1; Exists(target); ++n)
      target = path + kDepositMark + TimeSuffix() + "-" + std::to_string(n);
    bool ok = true;
    if (Exists(path) && std::rename(path.c_str(), target.c_str()) != 0)
      ok = false;
    for (const char* side : kSideFiles) {
      const std::string from = path + side;
      if (Exists(from) &&
          std::rename(from.c_str(), (target + side).c_str()) != 0) {
        ok = false;
      }
    }
    // Only the newest deposits stay: a file that keeps breaking must not
    // fill the disk.
    std::error_code ec;
    const fs::path file(path);
    const fs::path dir =
        file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string prefix = file.filename().string() + kDepositMark;
    std::set<std::string> deposits;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0)
        continue;
      for (const char* side : kSideFiles) {
        const std::string s(side);
        if (name.size() > s.size() &&
            name.compare(name.size() - s.size(), s.size(), s) == 0) {
          name.resize(name.size() - s.size());
          break;
        }
      }
      deposits.insert(name);
    }
    while (deposits.size() > kKeptDeposits) {
      const fs::path old = dir / *deposits.begin();
      fs::remove(old, ec);
      for (const char* side : kSideFiles)
        fs::remove(old.string() + side, ec);
      deposits.erase(deposits.begin());
    }
    return ok;
  });
}

bool Database::removeFiles() {
  return core_->Run([&] {
    core_->CloseLocked();
    bool ok = true;
    const std::string& path = core_->path_;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      ok = false;
    for (const char* side : kSideFiles) {
      if (::unlink((path + side).c_str()) != 0 && errno != ENOENT)
        ok = false;
    }
    return ok;
  });
}

void Database::setNotificationWhenCorrupted(
    CorruptionNotification notification) {
  std::lock_guard lock(core_->mutex_);
  core_->notification_ = std::move(notification);
}

void Database::traceError(ErrorTrace trace) {
  std::lock_guard lock(core_->mutex_);
  core_->trace_ = std::move(trace);
}

void Database::globalTraceError(ErrorTrace trace) {
  auto shared =
      trace ? std::make_shared<const ErrorTrace>(std::move(trace)) : nullptr;
  std::lock_guard lock(Globals().mutex);
  Globals().error = std::move(shared);
}

void Database::globalTraceDatabaseOperation(OperationTrace trace) {
  auto shared = trace ? std::make_shared<const OperationTrace>(std::move(trace))
                      : nullptr;
  std::lock_guard lock(Globals().mutex);
  Globals().operation = std::move(shared);
}

bool Database::runTransaction(const std::function<bool(Handle&)>& body) {
  return core_->Run([&] {
    if (!core_->EnsureOpen())
      return false;
    const bool outer = core_->transaction_depth_ == 0;
    // Named by depth: two savepoints of one depth never overlap, and the
    // few texts stay kept.
    const std::string savepoint =
        "\"sp" + std::to_string(core_->transaction_depth_) + "\"";
    if (!core_->ExecKept(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint))
      return false;
    ++core_->transaction_depth_;
    bool keep = false;
    try {
      Handle handle(core_.get());
      keep = body(handle);
    } catch (...) {
      keep = false;
    }
    --core_->transaction_depth_;
    if (!core_->db_)
      return false;  // the body closed the database
    if (keep) {
      if (core_->ExecKept(outer ? "COMMIT" : "RELEASE " + savepoint))
        return true;
    }
    if (outer) {
      if (sqlite3_get_autocommit(core_->db_) == 0)
        core_->ExecKept("ROLLBACK");
    } else {
      core_->ExecKept("ROLLBACK TO " + savepoint);
      core_->ExecKept("RELEASE " + savepoint);
    }
    return false;
  });
}

}  // namespace MARDB
