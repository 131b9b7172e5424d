/*
 * Keeps typed values by key in a single SQLite file. The ZKV methods convert between C++ types and
 * a stored type number plus column value; ZKV::Impl owns the connection, its prepared statements
 * and the mutex that guards them. Opening creates or checks the schema, checks the file's
 * integrity, applies the version config and prepares the statements, in that order; a damaged file
 * is moved aside and opening is tried once more. Later calls lock, run one statement, unlock, and
 * only then report a failure to the log and to analytics.
 */
#include "base/zkv/zkv.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/analytics/analyser.h"
#include "base/log/log_writer.h"

namespace base::zkv {
namespace {

// Marks a database file as one of our stores ("ZKV" and a format byte), so a
// foreign SQLite file at the same path is refused instead of altered.
constexpr int32_t kApplicationId = 0x5A4B5601;
// The file format written by this code. Older formats stay readable when
// there are any; a file of a newer format is refused.
constexpr int32_t kLatestFormatVersion = 1;
// A call that meets another connection's lock waits up to ten seconds before it fails as busy.
constexpr int kBusyTimeoutMs = 10000;
// This name is pasted into SQL between single quotes, so it must not contain one.
constexpr char kDataVersionName[] = "data_version";
constexpr char kEventName[] = "sqlite_exception";

// A failure noticed under the store's lock, raised once the lock is released:
// an analyser is free to use a store itself.
struct Failure {
  std::string action;
  std::string message;
  // The file is no store any more (torn, overwritten, or failing its own
  // check), as opposed to one that is busy, foreign or of a newer format.
  bool damaged = false;
};

// Does nothing without a failure, so callers can pass their result on unconditionally. It must not
// be called with the store's mutex held.
void Raise(std::optional<Failure> failure) {
  if (!failure)
    return;
  // Logging comes first because the event below moves the strings out of the failure.
  KLOG(1) << "zkv " << failure->action << " failed: " << failure->message;
  analytics::RaiseEvent(kEventName, {{"action", std::move(failure->action)},
                                     {"message", std::move(failure->message)}});
}

// Failure messages use this to name a store without its directories: "/data/a/b.db" gives "b.db".
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves a damaged store (with its journal files) to "<path>.damaged-<UTC
// time to the microsecond>" and gives that name, or the empty text when it
// could not be moved. Only the newest few copies of one store are kept: a file
// that keeps breaking must not fill the disk.
std::string SetAside(const std::string& path) {
  namespace fs = std::filesystem;
  constexpr size_t kKeptCopies = 3;
  constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};
  const std::string mark = ".damaged-";
  // To the microsecond, so that names sort in the order the copies were
  // made.
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The time splits into whole seconds and a rest: 1700000000123456 gives 1700000000 and 123456.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  char stamp[48] = "0";
  if (gmtime_r(&seconds, &tm)) {
    // The fraction is appended where the formatted time ends, padded to six digits: 42 becomes
    // ".000042". Without the padding, names from the same second would not sort by time.
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%06lld",
                  static_cast<long long>(micros % 1000000));
  }
  std::error_code ec;
  std::string target = path + mark + stamp;
  // rename would replace an existing target, so a taken name gets "-1", "-2" and so on.
  // symlink_status does not follow links, so a dangling link counts as taken too.
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
    target = path + mark + stamp + "-" + std::to_string(n);
  // The main file moves first. If that fails, nothing has been moved and the caller gives up.
  if (std::rename(path.c_str(), target.c_str()) != 0)
    return std::string();
  // The side files must go along: they may hold changes of the damaged store, and must not be left
  // beside a new database of the same name.
  for (const char* side : kSideFiles) {
    const std::string from = path + side;
    if (fs::exists(fs::symlink_status(from, ec)))
      std::rename(from.c_str(), (target + side).c_str());
  }
  const fs::path file(path);
  // A bare file name has no parent path, so its copies are looked for in the current directory.
  const fs::path dir =
      file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string prefix = file.filename().string() + mark;
  // Moved side files begin with the same prefix. Counted as copies, they would use up the kept
  // places and push out real ones.
  auto is_side = [&](const std::string& name) {
    for (const char* side : kSideFiles) {
      const std::string_view end(side);
      if (name.size() > end.size() &&
          name.compare(name.size() - end.size(), end.size(), end) == 0) {
        return true;
      }
    }
    return false;
  };
  // Names sort by their time: the first ones are the oldest.
  std::set<std::string> copies;
  // Names are gathered before anything is deleted, so the directory does not change under the
  // iterator. If it cannot be read, the set stays empty and nothing is removed.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !is_side(name))
      copies.insert(name);
  }
  // With five copies the two oldest go, together with their side files; a side file that does not
  // exist is simply passed over.
  while (copies.size() > kKeptCopies) {
    const fs::path old = dir / *copies.begin();
    fs::remove(old, ec);
    for (const char* side : kSideFiles)
      fs::remove(old.string() + side, ec);
    copies.erase(copies.begin());
  }
  return target;
}

// A bound text must never be a null pointer: SQLite would bind NULL instead of
// the empty text.
const char* TextData(std::string_view text) {
  return text.data() ? text.data() : "";
}

// Owns one prepared statement. Finalizing a null pointer does nothing, so an object that was not
// prepared, or whose Prepare failed, can be destroyed as usual.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Call this once per object, since another call would overwrite the pointer without finalizing
  // the old statement. The persistent flag tells SQLite that the statement will be kept for long.
  int Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
                              nullptr);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement after its use, so that it holds no read transaction open
// and no pointer into the caller's key.
class StatementUse {
 public:
  explicit StatementUse(const Statement& statement) : stmt_(statement.get()) {}
  ~StatementUse() {
    // The result is ignored: reset repeats the error of the last step, which the caller has
    // already seen.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// What a key holds, read in one step.
struct StoredValue {
  // The defaults describe a key that is not there, and Read returns them unchanged when it finds
  // no row.
  int32_t type = kZKVTypeNone;
  int column_type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// Gives a value when both the type number and the column say integer and it fits int64_t. Strings,
// doubles and bools give nullopt, which the getters turn into their default.
std::optional<int64_t> SignedOf(const StoredValue& v) {
  if (v.column_type != SQLITE_INTEGER)
    return std::nullopt;
  switch (v.type) {
    case kZKVTypeInt32:
    case kZKVTypeInt64:
      return v.integer;
    case kZKVTypeUInt32:
    case kZKVTypeUInt64:
      // Large unsigned values sit in the column as negative numbers. The largest uint64_t is
      // stored as -1; read back as unsigned it exceeds the int64_t maximum and is refused.
      if (static_cast<uint64_t>(v.integer) >
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return v.integer;
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> UnsignedOf(const StoredValue& v) {
  if (v.column_type != SQLITE_INTEGER)
    return std::nullopt;
  switch (v.type) {
    case kZKVTypeInt32:
    case kZKVTypeInt64:
      // A negative number has no unsigned counterpart, so it is refused rather than wrapped to a
      // huge value.
      if (v.integer < 0)
        return std::nullopt;
      return static_cast<uint64_t>(v.integer);
    case kZKVTypeUInt32:
    case kZKVTypeUInt64:
      // Unsigned values are kept as the same 64 bits in a signed column.
      return static_cast<uint64_t>(v.integer);
    default:
      return std::nullopt;
  }
}

}  // namespace

class ZKV::Impl {
 public:
  static std::unique_ptr<Impl> Open(const std::string& path,
                                    const ZKVVersionConfig& config);
  // One attempt at opening `path`; null with `failure` set when it fails.
  static std::unique_ptr<Impl> OpenOnce(const std::string& path,
                                        const ZKVVersionConfig& config,
                                        std::optional<Failure>* failure);
  ~Impl() {
    // Statements must be finalized before the connection closes.
    get_.reset();
    put_.reset();
    remove_.reset();
    count_.reset();
    keys_.reset();
    all_.reset();
    // The pointer may be null when opening failed; closing null does nothing.
    sqlite3_close_v2(db_);
  }

  // Returns nullopt only when the read failed. A missing key is a success whose type is
  // kZKVTypeNone.
  std::optional<StoredValue> Read(std::string_view key) const;
  // Binds the value (parameter 3) through `bind_value` and stores it.
  template <typename BindValue>
  bool Write(std::string_view key, int32_t type, BindValue bind_value);
  bool Remove(std::string_view key);
  std::vector<std::string> AllKeys() const;
  std::vector<std::pair<std::string, std::string>> AllStrings() const;
  size_t Count() const;

  const std::string& path() const { return path_; }
  int32_t format_version() const { return format_version_; }

 private:
  Impl(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

  // Call this right after the failing call and before a ROLLBACK: sqlite3_errmsg describes the
  // connection's latest call, so a later one would replace the text.
  Failure MakeFailure(const char* action, int rc) const {
    std::string message = sqlite3_errstr(rc);
    message += " (" + std::to_string(rc) + "): ";
    message += sqlite3_errmsg(db_);
    message += "; file " + BaseName(path_);
    // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779,
    // and 779 & 0xff is 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    return {action, std::move(message),
            primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB};
  }

  // Runs several statements separated by semicolons and stops at the first error, leaving an open
  // transaction for the caller to roll back.
  int Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  }
  // Runs a query that answers one integer; nullopt on failure (rc set).
  std::optional<int64_t> QueryInt(const char* sql, int* rc);
  std::optional<Failure> CheckFile(const ZKVVersionConfig& config);
  std::optional<Failure> CreateSchemaIfEmpty();
  std::optional<Failure> CheckSchema();
  std::optional<Failure> ApplyVersionConfig(const ZKVVersionConfig& config);
  std::optional<Failure> Prepare();

  // The path as the caller gave it, without the "./" that OpenOnce may put in front for SQLite.
  const std::string path_;
  sqlite3* const db_;
  // Stays 0 until CheckSchema has accepted the file's version.
  int32_t format_version_ = 0;

  // The connection is opened without SQLite's own mutex, so this one must be held for each use of
  // it after opening. It is mutable because reads are const but still step shared statements.
  mutable std::mutex mutex_;
  std::unique_ptr<Statement> get_, put_, remove_, count_, keys_, all_;
};

std::optional<int64_t> ZKV::Impl::QueryInt(const char* sql, int* rc) {
  // The local statement is finalized on return, so the query leaves no read transaction open
  // behind it.
  Statement statement;
  *rc = statement.Prepare(db_, sql);
  if (*rc != SQLITE_OK)
    return std::nullopt;
  *rc = sqlite3_step(statement.get());
  if (*rc != SQLITE_ROW) {
    if (*rc == SQLITE_DONE)
      *rc = SQLITE_CORRUPT;  // the query always has a row
    return std::nullopt;
  }
  *rc = SQLITE_OK;
  return sqlite3_column_int64(statement.get(), 0);
}

std::unique_ptr<ZKV::Impl> ZKV::Impl::Open(const std::string& path,
                                           const ZKVVersionConfig& config) {
  std::optional<Failure> failure;
  std::unique_ptr<Impl> impl = OpenOnce(path, config, &failure);
  // Null without a failure means an empty path, which is refused silently. A busy, foreign or
  // newer file is reported and stays where it is.
  if (impl || !failure || !failure->damaged) {
    Raise(std::move(failure));
    return impl;
  }
  // A damaged store would be refused at every start for ever, and nothing
  // written to it would be kept: it goes aside (never deleted: it may be
  // all the user had) and the store starts anew.
  Raise(std::move(failure));
  // The failed attempt's Impl is already destroyed, so this handle's connection is closed before
  // the file is renamed.
  const std::string aside = SetAside(path);
  if (aside.empty())
    return nullptr;
  KLOG(1) << "zkv damaged store " << BaseName(path) << " set aside as "
          << BaseName(aside) << ", starting an empty one";
  analytics::RaiseEvent(
      kEventName, {{"action", "set_aside"},
                   {"message", "damaged store file; file " + BaseName(path) +
                                   " set aside"}});
  // Moving from an optional leaves it engaged. Without this reset, a successful second attempt
  // would still raise an empty failure.
  failure.reset();
  // There is no third attempt: if the new file fails as well, that is reported and the result is
  // null.
  impl = OpenOnce(path, config, &failure);
  Raise(std::move(failure));
  return impl;
}

std::unique_ptr<ZKV::Impl> ZKV::Impl::OpenOnce(
    const std::string& path,
    const ZKVVersionConfig& config,
    std::optional<Failure>* failure) {
  // SQLite gives an empty name and ":memory:" a store that vanishes on close,
  // and some builds take a name beginning with "file:" as a URI; here a path
  // is always a file's path.
  if (path.empty())
    return nullptr;
  // The prefix turns special names into plain relative ones: ":memory:" becomes "./:memory:" and
  // "file:x" becomes "./file:x".
  const std::string file =
      path.rfind("file:", 0) == 0 || path == ":memory:" ? "./" + path : path;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // Impl takes the handle before the result is checked, because SQLite usually gives one even when
  // opening fails, and it still has to be closed.
  std::unique_ptr<Impl> impl(new Impl(path, db));
  if (rc != SQLITE_OK || !db) {
    if (db) {
      *failure = impl->MakeFailure("open", rc);
    } else {
      *failure = Failure{"open", "out of memory; file " + BaseName(path)};
    }
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The file may come from anywhere: no schema tricks, no functions with side
  // effects called from its schema.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  if (auto check = impl->CheckFile(config)) {
    *failure = std::move(check);
    return nullptr;
  }
  return impl;
}

std::optional<Failure> ZKV::Impl::CheckFile(const ZKVVersionConfig& config) {
  // Reading the header first: a file that is not a database fails here,
  // before anything is written to it.
  int rc = SQLITE_OK;
  auto app_id = QueryInt("PRAGMA application_id", &rc);
  if (!app_id)
    return MakeFailure("open", rc);
  // Zero is SQLite's default, so this is either a new file or a foreign database without an ID;
  // CreateSchemaIfEmpty tells the two apart.
  if (*app_id == 0) {
    if (auto failure = CreateSchemaIfEmpty())
      return failure;
  } else if (*app_id != kApplicationId) {
    return Failure{"open", "not a key-value store; file " + BaseName(path_)};
  }
  // This runs for a newly created store too, which is how format_version_ gets set. It also comes
  // before the switch to WAL, which would alter a file that is about to be refused.
  if (auto failure = CheckSchema())
    return failure;

  // A sound file answers with the single row "ok", which the filter drops, so a count of 0 means
  // no problems. Otherwise the failure is marked damaged, and Open moves the file aside.
  auto integrity = QueryInt(
      "SELECT count(*) FROM pragma_quick_check WHERE quick_check <> 'ok'", &rc);
  if (!integrity)
    return MakeFailure("open", rc);
  if (*integrity != 0) {
    return Failure{"open", "damaged store file; file " + BaseName(path_), true};
  }

  // WAL lets readers and one writer work side by side across handles and
  // processes; with it, NORMAL sync keeps the file consistent through a crash.
  Exec("PRAGMA journal_mode=WAL");
  // The sync level belongs to the connection and must be set at each open, while WAL mode is
  // remembered in the file. Neither result is checked, as the store also works in another journal
  // mode.
  Exec("PRAGMA synchronous=NORMAL");

  if (auto failure = ApplyVersionConfig(config))
    return failure;
  return Prepare();
}

std::optional<Failure> ZKV::Impl::CreateSchemaIfEmpty() {
  // IMMEDIATE takes the write lock at once, so two handles creating the same store queue up. The
  // second then finds the ID set and commits without writing.
  int rc = Exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK)
    return MakeFailure("open", rc);
  // Another handle may have created the store since the first look.
  auto app_id = QueryInt("PRAGMA application_id", &rc);
  // If the first query failed, this one is skipped and `rc` still holds the first error.
  auto objects = app_id ? QueryInt("SELECT count(*) FROM sqlite_schema", &rc)
                        : std::nullopt;
  if (!objects) {
    Failure failure = MakeFailure("open", rc);
    Exec("ROLLBACK");
    return failure;
  }
  // Tables without our ID belong to some other program, so the file is left unchanged.
  if (*app_id == 0 && *objects != 0) {
    Exec("ROLLBACK");
    return Failure{"open", "not a key-value store; file " + BaseName(path_)};
  }
  if (*app_id == 0) {
    // Tables, ID and version number are committed together, so no other handle sees a half-made
    // store. The `value` column has no declared type, so SQLite keeps integers, reals and text as
    // they were bound.
    const std::string sql =
        "CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL,"
        " value) WITHOUT ROWID;"
        "CREATE TABLE meta(name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT "
        "NULL) WITHOUT ROWID;"
        "PRAGMA application_id=" +
        std::to_string(kApplicationId) +
        ";"
        "PRAGMA user_version=" +
        std::to_string(kLatestFormatVersion) + ";";
    rc = Exec(sql.c_str());
    if (rc != SQLITE_OK) {
      Failure failure = MakeFailure("open", rc);
      Exec("ROLLBACK");
      return failure;
    }
  }
  rc = Exec("COMMIT");
  if (rc != SQLITE_OK) {
    Failure failure = MakeFailure("open", rc);
    // A failed COMMIT, for example on a busy file, can leave the transaction open, so it is ended
    // here.
    Exec("ROLLBACK");
    return failure;
  }
  return std::nullopt;
}

std::optional<Failure> ZKV::Impl::CheckSchema() {
  int rc = SQLITE_OK;
  auto version = QueryInt("PRAGMA user_version", &rc);
  if (!version)
    return MakeFailure("open", rc);
  // The format number is separate from the data version in `meta`. A refusal here is not marked as
  // damage, so Open leaves the file in place.
  if (*version < 1 || *version > kLatestFormatVersion) {
    return Failure{"open", "unsupported store format " +
                               std::to_string(*version) + "; file " +
                               BaseName(path_)};
  }
  format_version_ = static_cast<int32_t>(*version);

  // Exactly our two tables: anything else (views, triggers, indexes) was not
  // written by us.
  Statement statement;
  rc = statement.Prepare(db_, "SELECT type, name FROM sqlite_schema");
  if (rc != SQLITE_OK)
    return MakeFailure("open", rc);
  std::set<std::pair<std::string, std::string>> objects;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    // The text pointers are valid only until the next step, so both are copied into the set at
    // once.
    const auto* type = sqlite3_column_text(statement.get(), 0);
    const auto* name = sqlite3_column_text(statement.get(), 1);
    objects.emplace(type ? reinterpret_cast<const char*>(type) : "",
                    name ? reinterpret_cast<const char*>(name) : "");
  }
  if (rc != SQLITE_DONE)
    return MakeFailure("open", rc);
  // The primary key of a WITHOUT ROWID table is the table itself and has no index entry of its
  // own, so an intact store lists just these two objects.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"table", "kv"}, {"table", "meta"}};
  if (objects != expected) {
    return Failure{"open", "unexpected store schema; file " + BaseName(path_)};
  }
  return std::nullopt;
}

std::optional<Failure> ZKV::Impl::ApplyVersionConfig(
    const ZKVVersionConfig& config) {
  if (!config.clears_incompatible_data())
    return std::nullopt;
  // The query answers 1 when the stored data version equals the configured one and 0 otherwise,
  // with a missing row counted as -1. With 3 stored and 4 configured it gives 0, and the data is
  // cleared.
  const std::string read_version =
      std::string("SELECT coalesce((SELECT value FROM meta WHERE name='") +
      kDataVersionName + "'), -1) = " + std::to_string(config.data_version());
  int rc = SQLITE_OK;
  auto matches = QueryInt(read_version.c_str(), &rc);
  if (!matches)
    return MakeFailure("open", rc);
  // The usual case ends here, without taking the write lock.
  if (*matches)
    return std::nullopt;

  rc = Exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK)
    return MakeFailure("open", rc);
  // Checked again inside the transaction: another handle may have cleared the
  // file and written new data since.
  matches = QueryInt(read_version.c_str(), &rc);
  // If the query failed, `rc` already holds the error, so both the deletion and the COMMIT are
  // skipped and the rollback below runs. If another handle has done the clearing, an empty
  // transaction is committed.
  if (matches && !*matches) {
    // The deletion and the new version number share one transaction, so a crash cannot leave old
    // data marked with the new version.
    const std::string sql =
        std::string("DELETE FROM kv;") +
        "INSERT OR REPLACE INTO meta(name, value) VALUES('" + kDataVersionName +
        "', " + std::to_string(config.data_version()) + ");";
    rc = Exec(sql.c_str());
  }
  if (rc == SQLITE_OK)
    rc = Exec("COMMIT");
  if (rc != SQLITE_OK) {
    Failure failure = MakeFailure("open", rc);
    Exec("ROLLBACK");
    return failure;
  }
  return std::nullopt;
}

// Compiles the statements once for the life of the handle. They name the tables, so this must come
// after the schema exists.
std::optional<Failure> ZKV::Impl::Prepare() {
  const struct {
    std::unique_ptr<Statement>* statement;
    const char* sql;
  } statements[] = {
      {&get_, "SELECT type, value FROM kv WHERE key = ?1"},
      {&put_, "INSERT OR REPLACE INTO kv(key, type, value) VALUES(?1, ?2, ?3)"},
      {&remove_, "DELETE FROM kv WHERE key = ?1"},
      {&count_, "SELECT count(*) FROM kv"},
      {&keys_, "SELECT key FROM kv ORDER BY key"},
      {&all_, "SELECT key, type, value FROM kv ORDER BY key"},
  };
  for (const auto& s : statements) {
    *s.statement = std::make_unique<Statement>();
    const int rc = (*s.statement)->Prepare(db_, s.sql);
    if (rc != SQLITE_OK)
      return MakeFailure("open", rc);
  }
  return std::nullopt;
}

std::optional<StoredValue> ZKV::Impl::Read(std::string_view key) const {
  std::optional<Failure> failure;
  std::optional<StoredValue> value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Declared after the lock and so destroyed before it: the statement is reset while the mutex
    // is still held.
    StatementUse use(*get_);
    sqlite3_stmt* stmt = use.get();
    // SQLITE_STATIC means the key's bytes are not copied. They must stay valid until StatementUse
    // clears the binding at the end of the block.
    int rc = sqlite3_bind_text(stmt, 1, TextData(key),
                               static_cast<int>(key.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK)
      rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      StoredValue v;
      v.type = sqlite3_column_int(stmt, 0);
      // The column type is read before the value, because fetching a value in another form may
      // convert it and make the type meaningless.
      v.column_type = sqlite3_column_type(stmt, 1);
      switch (v.column_type) {
        case SQLITE_INTEGER:
          v.integer = sqlite3_column_int64(stmt, 1);
          break;
        case SQLITE_FLOAT:
          v.real = sqlite3_column_double(stmt, 1);
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          // The pointer is fetched before the size, the order SQLite advises. Taking the text as
          // bytes with a length keeps NUL characters inside it; an empty blob gives null and
          // leaves the text empty.
          const void* data = sqlite3_column_blob(stmt, 1);
          const int size = sqlite3_column_bytes(stmt, 1);
          if (data)
            v.text.assign(static_cast<const char*>(data), size);
          break;
        }
        default:
          break;
      }
      value = std::move(v);
    } else if (rc == SQLITE_DONE) {
      value = StoredValue{};
    } else {
      failure = MakeFailure("get", rc);
    }
  }
  Raise(std::move(failure));
  return value;
}

template <typename BindValue>
bool ZKV::Impl::Write(std::string_view key,
                      int32_t type,
                      BindValue bind_value) {
  std::optional<Failure> failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StatementUse use(*put_);
    sqlite3_stmt* stmt = use.get();
    int rc = sqlite3_bind_text(stmt, 1, TextData(key),
                               static_cast<int>(key.size()), SQLITE_STATIC);
    // Each step runs only if the one before succeeded, so the first error falls through to the
    // check against SQLITE_DONE and is reported.
    if (rc == SQLITE_OK)
      rc = sqlite3_bind_int(stmt, 2, type);
    if (rc == SQLITE_OK)
      rc = bind_value(stmt, 3);
    if (rc == SQLITE_OK)
      rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
      failure = MakeFailure("set", rc);
  }
  // The outcome is noted before the failure is moved into Raise.
  const bool ok = !failure;
  Raise(std::move(failure));
  return ok;
}

bool ZKV::Impl::Remove(std::string_view key) {
  std::optional<Failure> failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StatementUse use(*remove_);
    int rc = sqlite3_bind_text(use.get(), 1, TextData(key),
                               static_cast<int>(key.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK)
      rc = sqlite3_step(use.get());
    // Deleting a key that does not exist also ends in SQLITE_DONE, so removing it counts as
    // success.
    if (rc != SQLITE_DONE)
      failure = MakeFailure("remove", rc);
  }
  const bool ok = !failure;
  Raise(std::move(failure));
  return ok;
}

std::vector<std::string> ZKV::Impl::AllKeys() const {
  std::optional<Failure> failure;
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StatementUse use(*keys_);
    int rc;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(use.get(), 0);
      const int size = sqlite3_column_bytes(use.get(), 0);
      // The explicit size keeps keys that contain NUL characters whole.
      keys.emplace_back(data ? static_cast<const char*>(data) : "", size);
    }
    if (rc != SQLITE_DONE) {
      failure = MakeFailure("keys", rc);
      // A list cut short by an error is dropped, so the caller gets either the complete list or an
      // empty one.
      keys.clear();
    }
  }
  Raise(std::move(failure));
  return keys;
}

// Lists every key in key order; one whose value is not a string appears with an empty text.
std::vector<std::pair<std::string, std::string>> ZKV::Impl::AllStrings() const {
  std::optional<Failure> failure;
  std::vector<std::pair<std::string, std::string>> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StatementUse use(*all_);
    sqlite3_stmt* stmt = use.get();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const void* key = sqlite3_column_blob(stmt, 0);
      const int key_size = sqlite3_column_bytes(stmt, 0);
      // The reference stays valid only until the next emplace_back, so it is used within this turn
      // of the loop alone.
      auto& item = items.emplace_back(
          std::string(key ? static_cast<const char*>(key) : "", key_size),
          std::string());
      // The same test as GetString's.
      const int column_type = sqlite3_column_type(stmt, 2);
      if (sqlite3_column_int(stmt, 1) != kZKVTypeString ||
          (column_type != SQLITE_TEXT && column_type != SQLITE_BLOB)) {
        continue;
      }
      const void* value = sqlite3_column_blob(stmt, 2);
      const int value_size = sqlite3_column_bytes(stmt, 2);
      if (value)
        item.second.assign(static_cast<const char*>(value), value_size);
    }
    if (rc != SQLITE_DONE) {
      failure = MakeFailure("all", rc);
      items.clear();
    }
  }
  Raise(std::move(failure));
  return items;
}

// Returns 0 when the count fails, which the caller cannot tell from an empty store; the failure is
// still raised.
size_t ZKV::Impl::Count() const {
  std::optional<Failure> failure;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StatementUse use(*count_);
    const int rc = sqlite3_step(use.get());
    if (rc == SQLITE_ROW) {
      count = static_cast<size_t>(sqlite3_column_int64(use.get(), 0));
    } else {
      failure = MakeFailure("count", rc);
    }
  }
  Raise(std::move(failure));
  return count;
}

// ---------------------------------------------------------------------------

ZKVVersionConfig
ZKVVersionConfig::KeepOldVersionAndUseLatestVersionForNewFile() {
  // With false, ApplyVersionConfig returns at once, so the 0 is not used.
  return ZKVVersionConfig(false, 0);
}

ZKVVersionConfig ZKVVersionConfig::ClearIncompatibleVersionData(
    int32_t data_version) {
  return ZKVVersionConfig(true, data_version);
}

std::unique_ptr<ZKV> ZKV::Create(const std::string& path,
                                 const ZKVVersionConfig& config) {
  // A failure has already been reported when this returns null.
  auto impl = Impl::Open(path, config);
  if (!impl)
    return nullptr;
  return std::unique_ptr<ZKV>(new ZKV(std::move(impl)));
}

std::unique_ptr<ZKV> ZKV::Concurrent(const std::string& path,
                                     const ZKVVersionConfig& config) {
  // Every handle already reads through to the file; nothing more is needed
  // for several of them to agree.
  return Create(path, config);
}

ZKV::ZKV(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
ZKV::~ZKV() = default;

std::string ZKV::GetString(std::string_view key,
                           std::string_view default_value) const {
  auto v = impl_->Read(key);
  // The default covers a missing key, another type and a failed read alike. A stored empty string
  // is returned as it is.
  if (!v || v->type != kZKVTypeString ||
      (v->column_type != SQLITE_TEXT && v->column_type != SQLITE_BLOB)) {
    return std::string(default_value);
  }
  return std::move(v->text);
}

int32_t ZKV::GetInt32(std::string_view key, int32_t default_value) const {
  auto v = impl_->Read(key);
  auto value = v ? SignedOf(*v) : std::nullopt;
  // Values written as other integer types are accepted if they fit: 3000000000 stored as int64 is
  // above 2147483647, so it gives the default rather than a truncated number.
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return default_value;
  }
  return static_cast<int32_t>(*value);
}

int64_t ZKV::GetInt64(std::string_view key, int64_t default_value) const {
  auto v = impl_->Read(key);
  auto value = v ? SignedOf(*v) : std::nullopt;
  return value ? *value : default_value;
}

uint64_t ZKV::GetUInt64(std::string_view key, uint64_t default_value) const {
  auto v = impl_->Read(key);
  // Signed values are accepted when not negative: 5 written by SetInt32 reads as 5, while -5 gives
  // the default.
  auto value = v ? UnsignedOf(*v) : std::nullopt;
  return value ? *value : default_value;
}

double ZKV::GetDouble(std::string_view key, double default_value) const {
  auto v = impl_->Read(key);
  if (!v || v->type != kZKVTypeDouble)
    return default_value;
  if (v->column_type == SQLITE_FLOAT)
    return v->real;
  // SQLite keeps a NaN as NULL.
  if (v->column_type == SQLITE_NULL)
    return std::numeric_limits<double>::quiet_NaN();
  return default_value;
}

bool ZKV::GetBool(std::string_view key, bool default_value) const {
  auto v = impl_->Read(key);
  // Integers do not pass as bools: a 1 written by SetInt32 gives the default here.
  if (!v || v->type != kZKVTypeBool || v->column_type != SQLITE_INTEGER) {
    return default_value;
  }
  return v->integer != 0;
}

bool ZKV::SetString(std::string_view key,
                    std::string_view value,
                    int /*write_option*/) {
  // The callback runs inside Write, while the caller's bytes are still alive, so binding without a
  // copy works.
  return impl_->Write(key, kZKVTypeString, [value](sqlite3_stmt* s, int i) {
    // SQLite takes the length as an int, so a longer value is refused and reported as a failed
    // "set" before the cast could change its size.
    if (value.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return SQLITE_TOOBIG;
    }
    return sqlite3_bind_text(s, i, TextData(value),
                             static_cast<int>(value.size()), SQLITE_STATIC);
  });
}

bool ZKV::SetInt32(std::string_view key, int32_t value) {
  return impl_->Write(key, kZKVTypeInt32, [value](sqlite3_stmt* s, int i) {
    return sqlite3_bind_int64(s, i, value);
  });
}

bool ZKV::SetInt64(std::string_view key, int64_t value) {
  return impl_->Write(key, kZKVTypeInt64, [value](sqlite3_stmt* s, int i) {
    return sqlite3_bind_int64(s, i, value);
  });
}

bool ZKV::SetUInt64(std::string_view key, uint64_t value) {
  return impl_->Write(key, kZKVTypeUInt64, [value](sqlite3_stmt* s, int i) {
    // The bits are kept and only their sign reading changes: 18446744073709551615 is stored as -1,
    // and UnsignedOf turns it back.
    return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(value));
  });
}

bool ZKV::SetDouble(std::string_view key, double value) {
  return impl_->Write(key, kZKVTypeDouble, [value](sqlite3_stmt* s, int i) {
    // NaN is bound as NULL on purpose; GetDouble recognises it by the double type together with a
    // NULL column.
    return std::isnan(value) ? sqlite3_bind_null(s, i)
                             : sqlite3_bind_double(s, i, value);
  });
}

bool ZKV::SetBool(std::string_view key, bool value) {
  return impl_->Write(key, kZKVTypeBool, [value](sqlite3_stmt* s, int i) {
    return sqlite3_bind_int(s, i, value ? 1 : 0);
  });
}

int32_t ZKV::GetValueType(std::string_view key) const {
  auto v = impl_->Read(key);
  // A failed read looks the same as a missing key here, so Has answers false for both.
  return v ? v->type : kZKVTypeNone;
}

bool ZKV::Has(std::string_view key) const {
  return GetValueType(key) != kZKVTypeNone;
}

bool ZKV::Remove(std::string_view key) {
  return impl_->Remove(key);
}

std::vector<std::string> ZKV::AllKeys() const {
  return impl_->AllKeys();
}

std::vector<std::pair<std::string, std::string>> ZKV::AllStrings() const {
  return impl_->AllStrings();
}

const std::string& ZKV::path() const {
  return impl_->path();
}

size_t ZKV::size() const {
  // Counted in the file at each call, so it includes keys written through other handles.
  return impl_->Count();
}

int32_t ZKV::implementation_version() const {
  return impl_->format_version();
}

}  // namespace base::zkv
