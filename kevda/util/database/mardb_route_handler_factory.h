// What the owners of one user database behind the data router share: the
// database opened on the router's looper through its open helper, errors
// reported under the database's own event name, a fresh file opened when the
// monitor found the old one damaged and deposited, and one handler per
// request built from the route table the owner gives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/datarouter/data_router.h"
#include "base/log/log_writer.h"
#include "kevda/util/database/database_error_report.h"
#include "kevda/util/database/sqlite_mardb_helper.h"
#include "kevda/util/database/sqlite_performance_monitor.h"
#include "kevda/util/dr_request_handler.h"
#include "mardb/database.h"

namespace kevda::database {

// `Helper` opens the file (`OpenOrCreateDB`, `GetDatabase`) and names it
// (`FilePath`).
template <typename Helper>
class MARDBRouteHandlerFactory
    : public base::datarouter::DataRouter::HandlerFactory,
      public SqliteMARDBDelegate {
 public:
  ~MARDBRouteHandlerFactory() override {
    // A notification of the file may come later from another thread: it
    // must not find this factory.
    std::string path;
    {
      std::lock_guard lock(mutex_);
      path = registered_path_;
    }
    if (!path.empty())
      SQLitePrefMonitor::GetInstance()->RemoveDelegate(path, this);
  }

  void Init() override { Open("init"); }

  std::shared_ptr<base::datarouter::DataRouter::Handler> CreateHandler(
      std::shared_ptr<base::datarouter::DataRouter::ReqPacket> request)
      override {
    return data::route::BuildBoundHandler(handler_builders_, std::move(request),
                                          database());
  }

  // Any thread: the damaged file was deposited; opens a fresh one.
  void OnDBCorrupted() override { Open("corrupted"); }

  std::shared_ptr<MARDB::Database> database() const {
    std::lock_guard lock(mutex_);
    return database_;
  }

 protected:
  // `log_tag` heads the log lines; errors are reported as `error_event`.
  MARDBRouteHandlerFactory(std::string db_dir_path,
                           const char* log_tag,
                           const char* error_event)
      : db_dir_path_(std::move(db_dir_path)),
        log_tag_(log_tag),
        error_event_(error_event) {}

  const std::string& db_dir_path() const { return db_dir_path_; }

  data::route::HandlerBuilderMap handler_builders_;

 private:
  void Open(const char* why) {
    Helper helper(db_dir_path_);
    const bool opened = helper.OpenOrCreateDB(this);
    KLOG(6) << log_tag_ << " " << why << " db_dir_path_ = " << db_dir_path_;
    std::shared_ptr<MARDB::Database> db =
        opened ? helper.GetDatabase() : nullptr;
    if (db) {
      const char* event = error_event_;
      db->traceError([event](const MARDB::Error& error) {
        ReportMARDBError(event, error);
      });
    }
    std::lock_guard lock(mutex_);
    database_ = std::move(db);
    registered_path_ = Helper::FilePath(db_dir_path_);
  }

  const std::string db_dir_path_;
  const char* const log_tag_;
  const char* const error_event_;
  // Replaced by OnDBCorrupted on the failing statement's thread while
  // CreateHandler reads it on the router's looper.
  mutable std::mutex mutex_;
  std::shared_ptr<MARDB::Database> database_;
  std::string registered_path_;
};

}  // namespace kevda::database
