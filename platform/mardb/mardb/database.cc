#include "mardb/database.h"
#include "mardb/database_core.h"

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

// Appends the clauses to `sql`.

}  // namespace

bool Core::ExecKept(const std::string& sql) {
  KeptStatement stmt(this, sql);
  return stmt.stmt && StepAll(stmt.stmt, sql);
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
