#include "kevda/util/database/sqlite_mardb_helper.h"

#include <new>
#include <string>

#include "base/log/log_writer.h"
#include "kevda/util/database/sqlite_performance_monitor.h"
#include "kevda/util/report_util.h"
#include "mardb/database.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"

namespace kevda::database {

namespace {

constexpr int kCipherPageSize = 4096;
constexpr int kCipherVersion = 0;

void ReportOpenFailure(const std::string& path, int code) {
  kevda::utils::ReportQualityEvent(
      "kevda_e#sqlite_mardb_open_exception",
      {{"MV501", path}, {"MV502", std::to_string(code)}});
  KLOG(3) << "unable to open database file code = " << code;
}

}  // namespace

SQLiteMARDBHelper::SQLiteMARDBHelper() {
  SQLitePrefMonitor::GetInstance()->Start();
}

SQLiteMARDBHelper::~SQLiteMARDBHelper() = default;

bool SQLiteMARDBHelper::OpenOrCreate(const std::string& path,
                                     const std::string& key_material,
                                     SqliteMARDBDelegate* delegate) {
  KLOG(6) << "file" << path << " delegate: " << static_cast<void*>(delegate);
  EnsureFileAccess(path);
  database_.reset();
  std::shared_ptr<MARDB::Database> db(new (std::nothrow) MARDB::Database(path));
  if (!db) {
    KLOG(1) << "database creates fail";
    return false;
  }
  const std::string key = PrepareKey(key_material);
  if (!db->setCipherKey(key.data(), key.size(), kCipherPageSize,
                        kCipherVersion)) {
    KLOG(1) << "cipher key refused: " << db->getError().getMessage();
    return false;
  }
  KLOG(6) << "preparedKey ready";

  if (!db->canOpen()) {
    const MARDB::Error error = db->getError();
    ReportOpenFailure(path, error.code);
    if (!error.isCorruption())
      return false;
    KLOG(3) << "database has corrupted";
    const bool deposited = db->deposit();
    KLOG(6) << "deposit_ret = " << (deposited ? 1 : 0);
    // One fresh try; a path that cannot hold a new file stays unopened.
    if (!deposited || !db->canOpen()) {
      ReportOpenFailure(path, db->getError().code);
      return false;
    }
  }

  if (delegate) {
    // Later damage reaches the delegate through the monitor.
    SQLitePrefMonitor::GetInstance()->AddDelegate(db->getPath(), delegate);
  } else if (db->checkIfCorrupted()) {
    const bool deposited = db->deposit();
    KLOG(6) << "deposit_ret = " << (deposited ? 1 : 0);
    if (!deposited || !db->canOpen()) {
      ReportOpenFailure(path, db->getError().code);
      return false;
    }
  }
  database_ = db;
  OnCreateOrUpgrade(db);
  return true;
}

void SQLiteMARDBHelper::EnsureFileAccess(const std::string& path) {
  if (!util::file::IsFileExist(path) || util::file::AccessFile(path, 6))
    return;
  KLOG(3) << "access db failed";
  const bool changed = util::file::ChmodFile(path, 0600);
  KLOG(6) << "chmod file = " << (changed ? 1 : 0);
}

std::string SQLiteMARDBHelper::PrepareKey(const std::string& key_material) {
  if (key_material.empty())
    return std::string();
  return util::crypto::Md5(key_material) +
         util::deviceinfo::GetSystemEncryptKey();
}

}  // namespace kevda::database
