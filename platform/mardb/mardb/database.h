// One database file on SQLite, with the record operations of the bindings
// (binding.h). The file runs in write-ahead-log mode; new files, their log and
// shared-memory files are readable by their owner only.
//
// A Database is opened on first use (or by canOpen) and may be used from any
// thread; its statements run one at a time. Errors are traced to the global
// error trace and the database's own trace on the thread of the failing
// statement; a statement that finds the file damaged also calls the
// corruption notification there, once the operation has ended.
//
//   auto db = std::make_shared<MARDB::Database>(path);
//   if (!db->canOpen()) { ... db->getError() ... }
//   db->createTable("Rows", Row::Binding());
//   db->runTransaction([&](MARDB::Handle& h) {
//     return h.insertOrReplaceObjects<Row>(rows, "Rows", Row::Binding());
//   });
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mardb/binding.h"

namespace MARDB {

class Error {
 public:
  // Severity: kError for a failed statement, kFatal when the file itself
  // cannot be used (damaged, unreadable, full).
  enum class Level : int {
    kIgnore = 1,
    kDebug = 2,
    kWarning = 3,
    kNotice = 4,
    kError = 5,
    kFatal = 6,
  };

  Error() = default;

  Level level = Level::kIgnore;
  // SQLite's primary result code and its extended code (0 when no error).
  int code = 0;
  int ext_code = 0;
  std::string description;  // the code's generic text
  std::string message;      // the connection's message for this error
  std::string sql;          // the statement, with parameters, never values
  std::string path;

  bool isOK() const { return code == 0; }
  bool isCorruption() const;
  const std::string& getDescription() const { return description; }
  int getExtCode() const { return ext_code; }
  const std::string& getMessage() const { return message; }
  const std::string& getSQL() const { return sql; }
};

class Database;
class Core;

// The operations on records, for the body of a transaction and for the
// database itself.
class Handle {
 public:
  explicit Handle(Core* core) : core_(core) {}

  bool createTable(const std::string& table, const Binding& binding);
  // An index on `columns` (fields of the binding) under `name`, made when
  // missing.
  bool createIndex(const std::string& name,
                   const std::string& table,
                   const Binding& binding,
                   const std::vector<std::string>& columns);

  // Writes all columns of every record, replacing rows with the same key; in
  // one transaction. An empty list succeeds without a statement.
  template <typename T>
  bool insertOrReplaceObjects(const std::vector<T>& records,
                              const std::string& table,
                              const Binding& binding) {
    std::vector<const void*> rows;
    rows.reserve(records.size());
    for (const T& r : records)
      rows.push_back(&r);
    return InsertRows(rows, table, binding);
  }

  // The same for one record, in the caller's transaction when there is one.
  template <typename T>
  bool insertOrReplaceObject(const T& record,
                             const std::string& table,
                             const Binding& binding) {
    return InsertRows({&record}, table, binding);
  }

  // The matching rows; nullopt when the select failed.
  template <typename T>
  std::optional<std::vector<T>> getAllObjects(
      const std::string& table,
      const Binding& binding,
      const Expression& where = {},
      const OrderingTerms& orders = {},
      std::optional<int64_t> limit = {},
      std::optional<int64_t> offset = {}) {
    std::vector<T> out;
    // A page's records are made in place rather than moved at each growth.
    if (limit && *limit > 0)
      out.reserve(static_cast<size_t>(std::min<int64_t>(*limit, 1024)));
    bool ok = SelectRows(table, binding, where, orders, limit, offset,
                         [&out]() -> void* {
                           out.emplace_back();
                           return &out.back();
                         });
    if (!ok)
      return std::nullopt;
    return out;
  }

  // Writes only the named fields of `record` into the matching rows; the
  // other columns keep their values. A name outside the binding fails
  // without a statement.
  template <typename T>
  bool updateObject(const T& record,
                    const std::vector<std::string>& fields,
                    const std::string& table,
                    const Binding& binding,
                    const Expression& where = {}) {
    return UpdateRows(&record, fields, table, binding, where);
  }

  // One column of the matching rows, each value as stored (integer, text or
  // none for NULL); with `distinct` each value once. nullopt when the select
  // failed.
  std::optional<std::vector<Value>> getOneColumn(
      const std::string& table,
      const Binding& binding,
      const std::string& column,
      const Expression& where = {},
      const OrderingTerms& orders = {},
      std::optional<int64_t> limit = {},
      std::optional<int64_t> offset = {},
      bool distinct = false);

  // The number of matching rows; nullopt when the select failed.
  std::optional<int64_t> count(const std::string& table,
                               const Expression& where = {});

  bool deleteObjects(const std::string& table,
                     const Expression& where = {},
                     const OrderingTerms& orders = {},
                     std::optional<int64_t> limit = {},
                     std::optional<int64_t> offset = {});

 private:
  bool InsertRows(const std::vector<const void*>& rows,
                  const std::string& table,
                  const Binding& binding);
  bool UpdateRows(const void* record,
                  const std::vector<std::string>& fields,
                  const std::string& table,
                  const Binding& binding,
                  const Expression& where);
  bool SelectRows(const std::string& table,
                  const Binding& binding,
                  const Expression& where,
                  const OrderingTerms& orders,
                  std::optional<int64_t> limit,
                  std::optional<int64_t> offset,
                  const std::function<void*()>& add_row);

  Core* core_;
};

class Database : public Handle {
 public:
  enum class Operation : int { kCreate = 0, kOpen = 1, kClose = 2 };
  using ErrorTrace = std::function<void(const Error&)>;
  using OperationTrace =
      std::function<void(Database&, Operation, const std::string& info)>;
  using CorruptionNotification = std::function<void(Database&)>;

  // Makes the object only; the file is opened on first use.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& getPath() const;
  // Opens (creating the file when missing) and gives whether it is usable.
  bool canOpen();
  bool isOpened() const;
  // Closes the connection; a later operation opens it again. `done` runs
  // once it is closed.
  void close(const std::function<void()>& done = {});
  Error getError() const;

  // Empty key material gives a plain file. Encryption is not supported: a
  // non-empty key is refused, and the database then refuses to open rather
  // than keep the data unencrypted.
  bool setCipherKey(const void* key,
                    size_t size,
                    int page_size = 4096,
                    int version = 0);

  // True when the file cannot be read as a database or fails its check.
  bool checkIfCorrupted();
  // Closes and moves the file with its log and shared-memory files aside
  // under a time suffix; the three newest deposits are kept. The path then
  // opens as a new, empty database.
  bool deposit();
  // Closes and deletes the file with its log and shared-memory files.
  bool removeFiles();

  void setNotificationWhenCorrupted(CorruptionNotification notification);
  void traceError(ErrorTrace trace);
  static void globalTraceError(ErrorTrace trace);
  static void globalTraceDatabaseOperation(OperationTrace trace);

  // How many statements the connection keeps prepared (at most 96; none
  // once closed).
  size_t keptStatementCount() const;

  // Runs `body` in one transaction: commits when it gives true, rolls back
  // otherwise; gives whether it committed. Nested calls use savepoints.
  bool runTransaction(const std::function<bool(Handle&)>& body);

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace MARDB
