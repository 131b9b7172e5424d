/*
 * Keeps analytics requests as rows of a SQLite file until they are deleted. Init opens the file,
 * creates the table and clears stale running flags, and must succeed before the other operations
 * can do anything. A request is then recorded, updated after failed attempts, and either deleted
 * or loaded again later. The running column ties these steps together: a load picks rows with 0
 * and sets them to 1 in one transaction, and a final failure sets 0 again. A per-key lock file,
 * held for the life of the process, decides who may reset the flags at startup.
 */
#include "vinsora_sdk/storage/request_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "vinsora_sdk/log/client_log.h"
#include "vinsora_sdk/storage/stored_params.h"
#include "vinsora_sdk/transport/request.h"
#include "vinsora_sdk/vinsora_config.h"

namespace vinsora {

namespace {

// A macro, so that __LINE__ is that of the logging statement. The function name is passed in
// because shared helpers log on behalf of their callers.
#define STORAGE_LOG(function) \
  ClientLogEntry(kClientLogError, __FILE__, function, __LINE__)

// LoadPendingRequests uses SELECT * and reads columns by position, from id at 0 to app_key at 8,
// so the column order here must match the indexes there. IF NOT EXISTS leaves the table of an
// existing file as it is, whatever its columns.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS vinsora_events(id INTEGER PRIMARY KEY "
    "AUTOINCREMENT,event_code TEXT,priority INTEGER,report_count "
    "INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time "
    "INTEGER,running INTEGER,app_key TEXT)";
constexpr char kInsert[] =
    "INSERT INTO vinsora_events (event_code, priority, report_count, "
    "event_time, event_content, last_upload_failed_time, running, app_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Another process of the user may hold the write lock for a moment; only the
// transport thread waits, never a caller.
constexpr int kBusyTimeoutMs = 1000;

// Wall clock time rather than a steady clock, because the value is stored and compared again after
// a restart.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Backs the SQL function POWER, which SQLite itself offers only when built with its math
// functions.
void PowerFunction(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_result_double(context, std::pow(sqlite3_value_double(args[0]),
                                          sqlite3_value_double(args[1])));
}

// Owns one prepared statement and finalizes it on scope exit. A failed prepare leaves it null,
// which callers test through operator bool before they bind or step; finalizing null does nothing.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()),
                           &stmt_, nullptr) != SQLITE_OK)
      stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string ErrorOf(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// Reads the raw bytes, so a value stored as text and one stored as a blob come out alike. The
// pointer is null for SQL NULL and for a zero-length blob; both give an empty string. The size is
// asked for after the pointer, as SQLite advises.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return text ? std::string(static_cast<const char*>(text), size)
              : std::string();
}

// Only absolute paths are accepted; a relative value is treated like an unset one. Empty means
// that no folder could be found.
std::string UserDataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return data;
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.local/share";
  return {};
}

// The instance locks this process holds, by app key; held, never released,
// until the process ends.
std::mutex& LocksMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, int>& HeldLocks() {
  static std::map<std::string, int> locks;
  return locks;
}

// True when another holder of the app key exists: another process holds the
// lock, or this process took it before.
bool InstanceAlreadyExists(const std::string& app_key) {
  std::lock_guard lock(LocksMutex());
  // Checked before the file is opened: a second storage of the same key in this process must not
  // reset rows that the first one has marked running.
  if (HeldLocks().count(app_key))
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime && *runtime ? runtime : "/tmp";
  const std::string path = folder + "/TVinsoraClient_" + app_key + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  // LOCK_NB makes this return at once instead of waiting for the holder, which may live for hours.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return true;
  }
  // The lock lasts as long as this descriptor stays open, so it is kept in the map. The kernel
  // drops it when the process ends, even by a crash, and no stale lock remains.
  HeldLocks()[app_key] = fd;
  return false;
}

}  // namespace

std::string RequestStorageFolder(const std::string& data_dir) {
  if (!data_dir.empty())
    return data_dir;
  const std::string base = UserDataFolder();
  // data_dir is empty at this point, so returning it reports that there is no folder.
  // RequestStoragePath then yields a bare file name, relative to the working directory.
  if (base.empty())
    return data_dir;
  std::error_code error;
  const std::filesystem::path folder =
      std::filesystem::path(base) / "Halvenor" / "vinsora";
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error))
    return data_dir;
  return folder.string();
}

std::string RequestStoragePath(const std::string& data_dir,
                               const std::string& app_key) {
  std::string folder = RequestStorageFolder(data_dir);
  const std::string name = "dt_" + app_key + "_10.db";
  if (folder.empty())
    return name;
  if (folder.back() != '/')
    folder += '/';
  return folder + name;
}

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

bool RequestStorage::Init(const std::string& data_dir,
                          const VinsoraConfig& config) {
  app_key_ = config.app_key;
  path_ = RequestStoragePath(data_dir, config.app_key);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path_.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  // SQLite can hand back a handle even when opening fails, and that handle must still be closed.
  // Ownership is therefore taken before rc is looked at.
  db_.reset(raw, [](sqlite3* db) { sqlite3_close_v2(db); });
  if (rc != SQLITE_OK) {
    STORAGE_LOG("RequestStorage::Init")
        << "db init error:" << (raw ? ErrorOf(raw) : sqlite3_errstr(rc))
        << ", path: " << path_;
    // Done after the log line, which still reads the message from raw. With db_ empty, the other
    // operations return early instead of using a failed connection.
    db_.reset();
    return false;
  }
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
  // The table has to exist before the running flags can be updated.
  return CreateTableIfNotExist() && UpdateRequestState();
}

bool RequestStorage::Exec(const char* function, const std::string& sql) {
  if (!db_)
    return false;
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) ==
      SQLITE_OK)
    return true;
  STORAGE_LOG(function) << "db query error:"
                        << (message ? message : ErrorOf(db_.get()).c_str());
  // The message was allocated by SQLite and must be freed by it; null is accepted. It is freed
  // only after it has been logged.
  sqlite3_free(message);
  return false;
}

bool RequestStorage::CreateTableIfNotExist() {
  if (!db_)
    return false;
  // Functions belong to a connection, not to the file, so this is registered anew on each open.
  sqlite3_create_function(db_.get(), "POWER", 2, SQLITE_UTF8, nullptr,
                          &PowerFunction, nullptr, nullptr);
  constexpr char kFunction[] = "RequestStorage::CreateTableIfNotExist";
  // The SELECT probes POWER, so that a missing function fails Init rather than each later load.
  // WAL lets readers work beside a writer, and FULL syncs the log at each commit.
  return Exec(kFunction, kCreateTable) &&
         Exec(kFunction, "SELECT POWER(2, 2)") &&
         Exec(kFunction, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
}

bool RequestStorage::UpdateRequestState() {
  if (!db_)
    return false;
  // This call also takes the lock when it is free. If another holder exists, rows marked 1 may
  // belong to requests it still has in memory, so they stay untouched and this counts as success.
  if (InstanceAlreadyExists(app_key_))
    return true;
  if (!Exec("RequestStorage::UpdateRequestState",
            "UPDATE vinsora_events SET running = 0"))
    return false;
  STORAGE_LOG("RequestStorage::UpdateRequestState")
      << "update db state........";
  return true;
}

bool RequestStorage::RecordRequest(const VinsoraRequest& request,
                                   int running,
                                   int64_t* row_id) {
  *row_id = 0;
  if (!db_)
    return false;
  sqlite3* db = db_.get();
  Statement insert(db, kInsert);
  bool ok = static_cast<bool>(insert);
  if (ok) {
    const std::string content = EncodeStoredParams(request.params());
    sqlite3_stmt* s = insert.get();
    sqlite3_bind_text(s, 1, request.event_code().data(),
                      static_cast<int>(request.event_code().size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, request.priority());
    sqlite3_bind_int64(s, 3, request.attempt_count());
    sqlite3_bind_int64(s, 4, request.event_time());
    sqlite3_bind_blob(s, 5, content.data(), static_cast<int>(content.size()),
                      SQLITE_TRANSIENT);
    // No upload has failed yet. The value matters little at first, since a load ignores it while
    // report_count is below 10.
    sqlite3_bind_int(s, 6, 0);
    sqlite3_bind_int(s, 7, running);
    sqlite3_bind_text(s, 8, request.app_key().data(),
                      static_cast<int>(request.app_key().size()),
                      SQLITE_TRANSIENT);
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  if (!ok) {
    STORAGE_LOG("RequestStorage::RecordRequest")
        << "db query error:" << ErrorOf(db);
    return false;
  }
  // last_insert_rowid is kept per connection, so inserts by other processes cannot change the
  // answer.
  Statement last(db, "SELECT last_insert_rowid()");
  if (last && sqlite3_step(last.get()) == SQLITE_ROW)
    *row_id = sqlite3_column_int64(last.get(), 0);
  return true;
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  if (!db_)
    return false;
  if (!Exec("RequestStorage::DeleteRequest",
            "DELETE FROM vinsora_events WHERE id=" + std::to_string(row_id)))
    return false;
  // Deleting an id that does not exist is no SQL error, so the number of changed rows tells
  // whether a row was there. The count is read only after Exec succeeded, because a failed
  // statement would leave an older one.
  return sqlite3_changes(db_.get()) == 1;
}

bool RequestStorage::WriteContent(const char* function,
                                  const std::string& sql,
                                  const VinsoraRequest& request) {
  if (!db_)
    return false;
  Statement update(db_.get(), sql);
  bool ok = static_cast<bool>(update);
  if (ok) {
    const std::string content = EncodeStoredParams(request.params());
    sqlite3_stmt* s = update.get();
    sqlite3_bind_blob(s, 1, content.data(), static_cast<int>(content.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, request.attempt_count());
    sqlite3_bind_int64(s, 3, NowSeconds());
    // Tells the two callers apart: UpdateRequest has three placeholders and leaves running alone,
    // UpdateFailedRequest has a fourth for running, set to 0. The row id is part of the SQL text
    // and is not counted.
    if (sqlite3_bind_parameter_count(s) == 4)
      sqlite3_bind_int(s, 4, 0);
    // An UPDATE that matches no row also ends with SQLITE_DONE, so true means that the statement
    // ran, not that a row changed.
    ok = sqlite3_step(s) == SQLITE_DONE;
  }
  if (!ok)
    STORAGE_LOG(function) << "db query error:" << ErrorOf(db_.get());
  return ok;
}

bool RequestStorage::UpdateRequest(const VinsoraRequest& request) {
  return WriteContent(
      "RequestStorage::UpdateRequest",
      "UPDATE vinsora_events SET event_content = ?, "
      "report_count = ?, last_upload_failed_time = ? WHERE id=" +
          std::to_string(request.row_id()),
      request);
}

bool RequestStorage::UpdateFailedRequest(const VinsoraRequest& request) {
  return WriteContent(
      "RequestStorage::UpdateFailedRequest",
      "UPDATE vinsora_events SET event_content = ?, report_count = ?, "
      "last_upload_failed_time = ?, running = ? WHERE id=" +
          std::to_string(request.row_id()),
      request);
}

std::vector<std::shared_ptr<VinsoraRequest>>
RequestStorage::LoadPendingRequests(int limit) {
  std::vector<std::shared_ptr<VinsoraRequest>> loaded;
  if (!db_)
    return loaded;
  sqlite3* db = db_.get();
  constexpr char kFunction[] = "RequestStorage::LoadPendingRequests";
  // Rows with fewer than 10 attempts are eligible whatever their last failure. From 10 on, more
  // than (report_count - 2) squared seconds must have passed: with 12 attempts the wait is 100
  // seconds, so a row that failed 95 seconds ago is left out and one from 105 seconds ago is
  // taken.
  const std::string select =
      "SELECT * FROM vinsora_events WHERE running = 0 AND  ( report_count < "
      "10 OR  ( " +
      std::to_string(NowSeconds()) +
      " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  "
      "2  )  )  ORDER BY priority DESC  , id ASC  , report_count DESC  "
      "LIMIT " +
      std::to_string(limit);
  std::string failure;
  // One transaction covers the markings and the deletions, so they take effect together or not at
  // all.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    STORAGE_LOG(kFunction) << "LoadPendingRequests db error:" << ErrorOf(db);
    return loaded;
  }
  std::vector<int64_t> unreadable;
  {
    // The inner block finalizes both statements before the deletions and COMMIT, so no read is
    // still open on the table by then.
    Statement rows(db, select);
    Statement mark(db, "UPDATE vinsora_events SET running=1 WHERE id=?");
    if (!rows || !mark)
      failure = ErrorOf(db);
    int rc = SQLITE_DONE;
    // The check of failure comes first, so statements that could not be prepared are never
    // stepped, and a failed marking ends the loop.
    while (failure.empty() && (rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
      sqlite3_stmt* s = rows.get();
      const int64_t id = sqlite3_column_int64(s, 0);
      ParamMap params;
      std::string error;
      if (!DecodeStoredParams(ColumnText(s, 5), &params, &error)) {
        // A row that never parses would otherwise stop every later load at
        // the same place.
        STORAGE_LOG(kFunction)
            << "unreadable row " << id << " deleted: " << error;
        unreadable.push_back(id);
        // A skipped row has still used up part of LIMIT, so a load may return fewer requests than
        // are eligible.
        continue;
      }
      const std::string app_key = ColumnText(s, 8);
      auto request = VinsoraRequest::Create(ColumnText(s, 1), params, app_key);
      request->set_row_id(id);
      request->set_priority(sqlite3_column_int(s, 2));
      request->set_attempt_count(
          static_cast<uint32_t>(sqlite3_column_int64(s, 3)));
      request->set_event_time(sqlite3_column_int64(s, 4));
      loaded.push_back(std::move(request));
      sqlite3_bind_int64(mark.get(), 1, id);
      if (sqlite3_step(mark.get()) != SQLITE_DONE)
        failure = ErrorOf(db);
      // A statement must be reset before its parameter can be bound again for the next row.
      sqlite3_reset(mark.get());
    }
    // The loop also ends when a step fails. Only SQLITE_DONE proves that the result was read to
    // its end.
    if (failure.empty() && rc != SQLITE_DONE)
      failure = ErrorOf(db);
  }
  for (int64_t id : unreadable) {
    if (!failure.empty())
      break;
    if (sqlite3_exec(
            db,
            ("DELETE FROM vinsora_events WHERE id=" + std::to_string(id))
                .c_str(),
            nullptr, nullptr, nullptr) != SQLITE_OK)
      failure = ErrorOf(db);
  }
  if (failure.empty() &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    failure = ErrorOf(db);
  if (!failure.empty()) {
    // Also reached when COMMIT itself failed, which can leave the transaction open and would make
    // the next BEGIN fail.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    STORAGE_LOG(kFunction) << "LoadPendingRequests db error:" << failure;
    // The markings were rolled back: holding these requests would send them
    // again after a later load.
    loaded.clear();
  }
  return loaded;
}

// Closing a descriptor drops its lock unless a forked process still holds a copy of it. Clearing
// the map lets this process compete for the keys again.
void InstanceLocks::ReleaseAll() {
  std::lock_guard lock(LocksMutex());
  for (auto& [key, fd] : HeldLocks())
    ::close(fd);
  HeldLocks().clear();
}

}  // namespace vinsora
