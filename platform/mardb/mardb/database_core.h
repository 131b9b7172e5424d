// The connection behind a database file and its kept statements: what the
// database's operations (database.cc) and its handle's table operations
// (database_handle.cc) share. Only the library's own files include it.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mardb/database.h"

namespace MARDB {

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

}  // namespace MARDB
