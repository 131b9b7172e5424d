// The base of every local database helper of kevda: opens or creates one
// mardb file, repairs its access rights, applies the (empty) cipher key,
// deposits a damaged file and hands the open database to the derived helper
// to create or upgrade its tables.
//
//   class ThingDBHelper : public SQLiteMARDBHelper {
//     void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) override {
//       db->createTable("Things", Thing::GetBinding());
//     }
//   };
//   ThingDBHelper helper;
//   if (helper.OpenOrCreate(dir + "thing.db", "", owner))
//   use(helper.GetDatabase());
//
// The process-wide monitor (sqlite_performance_monitor.h) logs and reports
// every traced error and tells the registered delegate of a file that was
// found damaged later, on the thread of the failing statement.
#pragma once

#include <memory>
#include <string>

namespace MARDB {
class Database;
}  // namespace MARDB

namespace kevda::database {

// The owner of a database file learns here that the file was found damaged
// and its content deposited; it reopens its database. Called on the thread
// of the failing statement.
class SqliteMARDBDelegate {
 public:
  virtual ~SqliteMARDBDelegate() = default;
  virtual void OnDBCorrupted() = 0;
};

class SQLiteMARDBHelper {
 public:
  // Starts the monitor, so that every database made afterwards carries its
  // corruption notification.
  SQLiteMARDBHelper();
  virtual ~SQLiteMARDBHelper();
  SQLiteMARDBHelper(const SQLiteMARDBHelper&) = delete;
  SQLiteMARDBHelper& operator=(const SQLiteMARDBHelper&) = delete;

  // Opens `path` and runs OnCreateOrUpgrade on it. A file that cannot be
  // opened gives false and an empty handle; a damaged one is deposited first
  // and a fresh file tried once. `delegate` (may be null) is told of damage
  // found later.
  bool OpenOrCreate(const std::string& path,
                    const std::string& key_material,
                    SqliteMARDBDelegate* delegate);

  // The open database; empty before a successful OpenOrCreate. Stays valid
  // for its holders after the helper is gone.
  std::shared_ptr<MARDB::Database> GetDatabase() const { return database_; }

  // Gives an existing file that the process may not read and write back to
  // its owner.
  static void EnsureFileAccess(const std::string& path);
  // Empty for empty material; never logged.
  static std::string PrepareKey(const std::string& key_material);

 protected:
  virtual void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) = 0;

 private:
  std::shared_ptr<MARDB::Database> database_;
};

}  // namespace kevda::database
