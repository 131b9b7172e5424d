#include "kevda/util/database/sqlite_performance_monitor.h"

#include <string>

#include "base/log/log_writer.h"
#include "kevda/util/database/sqlite_mardb_helper.h"
#include "kevda/util/report_util.h"
#include "mardb/database.h"

namespace kevda::database {

namespace {

void OnTracedError(const MARDB::Error& error) {
  const std::string& description = error.getDescription();
  if (error.level == MARDB::Error::Level::kFatal) {
    KLOG(1) << "global trace fatal level: "
            << " error_code " << error.code << " error_desc " << description;
  } else {
    KLOG(6) << "global trace not fatal level: "
            << " error_code " << error.code << " error_desc " << description;
  }
  kevda::utils::ReportQualityEvent(
      "kevda_e#sqlite_mardb_exception",
      {{"MV501", description}, {"MV502", std::to_string(error.code)}});
}

void OnCorrupted(MARDB::Database& db) {
  const bool deposited = db.deposit();
  const int code = db.getError().code;
  const std::string path = db.getPath();
  kevda::utils::ReportQualityEvent(
      "kevda_e#sqlite_mardb_corrupted_exception",
      {{"MV501", path}, {"MV502", std::to_string(code)}});
  KLOG(3) << "database corrupted: " << path << " deposit_ret "
          << (deposited ? 1 : 0);
  SQLitePrefMonitor::GetInstance()->NotifyCorrupted(path);
}

void OnOperation(MARDB::Database& db,
                 MARDB::Database::Operation operation,
                 const std::string&) {
  if (operation != MARDB::Database::Operation::kCreate)
    return;
  KLOG(6) << "db opeation create" << db.getPath();
  db.setNotificationWhenCorrupted(&OnCorrupted);
}

}  // namespace

SQLitePrefMonitor* SQLitePrefMonitor::GetInstance() {
  static SQLitePrefMonitor* const instance = new SQLitePrefMonitor();
  return instance;
}

void SQLitePrefMonitor::Start() {
  MARDB::Database::globalTraceError(&OnTracedError);
  MARDB::Database::globalTraceDatabaseOperation(&OnOperation);
}

void SQLitePrefMonitor::AddDelegate(const std::string& path,
                                    SqliteMARDBDelegate* delegate) {
  std::lock_guard lock(mutex_);
  delegates_[path] = delegate;
}

void SQLitePrefMonitor::RemoveDelegate(const std::string& path,
                                       SqliteMARDBDelegate* delegate) {
  std::lock_guard lock(mutex_);
  auto it = delegates_.find(path);
  if (it != delegates_.end() && it->second == delegate)
    delegates_.erase(it);
}

void SQLitePrefMonitor::NotifyCorrupted(const std::string& path) {
  // Held through the call: a delegate that goes away meanwhile waits in
  // RemoveDelegate instead of being called half destroyed.
  std::lock_guard lock(mutex_);
  auto it = delegates_.find(path);
  if (it == delegates_.end() || !it->second)
    return;
  KLOG(3) << "find delegates";
  it->second->OnDBCorrupted();
}

}  // namespace kevda::database
