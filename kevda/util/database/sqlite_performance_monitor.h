// The process-wide watcher of the local databases: logs and reports every
// error that mardb traces, puts a corruption notification on every database
// mardb makes, and tells the delegate registered for a damaged file.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace kevda::database {

class SqliteMARDBDelegate;

class SQLitePrefMonitor {
 public:
  // Lives for the rest of the process: mardb's traces may fire on any thread
  // until the very end.
  static SQLitePrefMonitor* GetInstance();

  // Installs mardb's global error and operation traces; again replaces.
  void Start();

  // The delegate of the database file at `path` (mardb's getPath); a later
  // registration replaces an earlier one.
  void AddDelegate(const std::string& path, SqliteMARDBDelegate* delegate);
  // Removes the entry when it still names `delegate`. Waits for a running
  // notification of that path, so the delegate is not called afterwards.
  void RemoveDelegate(const std::string& path, SqliteMARDBDelegate* delegate);

  // What the corruption notification does for the file at `path`, after the
  // file was deposited: calls its delegate, if any.
  void NotifyCorrupted(const std::string& path);

 private:
  SQLitePrefMonitor() = default;

  // Recursive: a delegate reopens its database from within its notification
  // and registers itself again.
  std::recursive_mutex mutex_;
  std::map<std::string, SqliteMARDBDelegate*> delegates_;
};

}  // namespace kevda::database
