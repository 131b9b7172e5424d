/*
 * Maps the favorite record to its table and runs the reads and writes on it. One binding describes
 * the columns for table creation, writes, conditions and selects, so the column names have to
 * agree in one place only. Opening the file leads to OnCreateOrUpgrade, which brings the table up
 * to date; after that the static operations work on whatever handle they are given and check it
 * first. They start no transaction themselves: grouping several rows is up to the caller.
 */
#include "kevda/services/favorite/database/favorite_db_sqlite_open_helper.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::variant::Variant;
using DB = FavoriteDBHelper::DB;
using Row = FavoriteColumnSaveInfo;

// The name must be one of those registered in GetBinding, spelled the same way.
const MARDB::Field& F(const char* column) {
  return Row::GetBinding().field(column);
}

bool CheckDatabase(const DB& db) {
  if (db)
    return true;
  // Room for "0x", the 16 digits of a 64-bit address and the terminator, 19 characters in all.
  // Since only an empty handle gets this far, the line reads "0x0".
  char address[32];
  // "%p" writes its own "0x" (and "(nil)" for an empty handle) here: the
  // digits go alone, so that the line reads "0x" once and then a number.
  std::snprintf(address, sizeof(address), "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(db.get()));
  KLOG(1) << "Invalid database[" << address << "]";
  return false;
}

// Unsigned, bound as mardb's signed integers: beyond the signed range it
// stands for the largest signed value.
int64_t Bound(uint64_t value) {
  // 2^33 passes through unchanged, while 2^63 becomes 9223372036854775807; a plain cast would make
  // it negative, and "below the cursor" would then match no ordinary row.
  constexpr uint64_t kMax =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

}  // namespace

const MARDB::Binding& FavoriteColumnSaveInfo::GetBinding() {
  // Built once, on first use, which C++ makes thread-safe for a local static. It is never deleted,
  // so the references handed out stay valid until the process ends.
  static MARDB::Binding* const binding = [] {
    auto* b = new MARDB::Binding;
    using MARDB::StringView;
    // The order of registration is the order of the columns in a newly created table.
    b->registerField(&Row::seq_id, StringView::makeConstant("seq_id"));
    b->registerField(&Row::type, StringView::makeConstant("type"));
    b->registerField(&Row::title, StringView::makeConstant("title"));
    b->registerField(&Row::timestamp, StringView::makeConstant("timestamp"));
    b->registerField(&Row::desc, StringView::makeConstant("desc"));
    b->registerField(&Row::ext, StringView::makeConstant("ext"));
    b->registerField(&Row::favorite_id,
                     StringView::makeConstant("favorite_id"));
    b->registerField(&Row::version, StringView::makeConstant("version"));
    // This key is what makes insertOrReplaceObject overwrite a favorite that is already stored;
    // without it each save would add another row.
    b->getColumnDef("favorite_id").constraint.primaryKey();
    return b;
  }();
  return *binding;
}

FavoriteDBHelper::FavoriteDBHelper(std::string db_dir_path)
    : db_dir_path_(std::move(db_dir_path)) {}

std::string FavoriteDBHelper::FilePath(const std::string& db_dir_path) {
  // Plain joining, so the directory must end with its separator: "/a/b/" gives "/a/b/favorite.db",
  // but "/a/b" would give "/a/bfavorite.db".
  return db_dir_path + "favorite" + ".db";
}

bool FavoriteDBHelper::OpenOrCreateDB(database::SqliteMARDBDelegate* delegate) {
  const bool ok = OpenOrCreate(FilePath(db_dir_path_), "", delegate);
  KLOG(6) << "Create favorite database, ret: " << (ok ? 1 : 0);
  return ok;
}

void FavoriteDBHelper::OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) {
  // Also run on a file that already has the table: missing columns are added and the rows stay. A
  // failure is only logged here and shows up later as failing operations.
  const bool ok = db && db->createTable(kTable, Row::GetBinding());
  KLOG(6) << "OnCreateOrUpgrade = " << (ok ? 1 : 0);
}

bool FavoriteDBHelper::InsertOrReplaceRow(const DB& db,
                                          const FavoriteColumnSaveInfo& row) {
  if (!CheckDatabase(db))
    return false;
  const bool ok = db->insertOrReplaceObject(row, kTable, Row::GetBinding());
  KLOG(6) << "Insert Favorite execute = " << (ok ? 1 : 0);
  return ok;
}

bool FavoriteDBHelper::DeleteRowByFavoriteId(const DB& db,
                                             const std::string& favorite_id) {
  if (!CheckDatabase(db))
    return false;
  // True says that the statement ran, not that a row was there to delete.
  const bool ok = db->deleteObjects(kTable, F("favorite_id") == favorite_id);
  KLOG(6) << "Delete Favorite by favorite_id, execute  = " << (ok ? 1 : 0);
  return ok;
}

bool FavoriteDBHelper::DeleteRowBySeqId(const DB& db, uint64_t seq_id) {
  if (!CheckDatabase(db))
    return false;
  const bool ok = db->deleteObjects(kTable, F("seq_id") == Bound(seq_id));
  KLOG(6) << "Delete Favorite by seq_id, execute  = " << (ok ? 1 : 0);
  return ok;
}

bool FavoriteDBHelper::QueryFavoriteList(const DB& db,
                                         base::variant::VariantArray& out,
                                         uint64_t cursor,
                                         uint32_t type,
                                         uint32_t limit) {
  if (!CheckDatabase(db))
    return false;
  // Strictly below the cursor, so the last row of one page is not repeated on the next: cursor 50
  // over 50, 30, 10 gives 30, 10. Cursor 0 must not take that branch, as nothing lies below 0.
  MARDB::Expression where =
      cursor != 0 ? F("seq_id") < Bound(cursor) : F("seq_id") >= int64_t{0};
  where = std::move(where) &&
          (type != 0 ? F("type") == int64_t{type} : F("type") != int64_t{0});
  // Sorted before it is limited, so the limit keeps the rows closest to the cursor. A limit of 0
  // gives an empty page, which is still a success.
  auto rows =
      db->getAllObjects<Row>(kTable, Row::GetBinding(), where,
                             {F("seq_id").desc()}, static_cast<int64_t>(limit));
  // A failed read is a failure, not an empty page: answered as an empty
  // success it would tell the list that the user has no favorites here.
  if (!rows)
    return false;
  // Rows are appended to `out`, which is not emptied first and stays untouched when the select
  // fails. The version is left out of the maps.
  for (const Row& r : *rows) {
    Variant m(base::variant::kVariantTypeMap);
    m.Set("seq_id", Variant(r.seq_id));
    m.Set("favorite_id", Variant(r.favorite_id));
    m.Set("type", Variant(r.type));
    m.Set("title", Variant(r.title));
    m.Set("timestamp", Variant(r.timestamp));
    m.Set("desc", Variant(r.desc));
    m.Set("ext", Variant(r.ext));
    out.push_back(std::move(m));
  }
  return true;
}

bool FavoriteDBHelper::DeleteDatabase(const DB& db) {
  if (!CheckDatabase(db))
    return false;
  // Closed first, so that no open connection still uses the files being removed. The handle is
  // shared, so its other holders find it closed too.
  db->close();
  KLOG(6) << "Database is opened = " << (db->isOpened() ? 1 : 0);
  const bool ok = db->removeFiles();
  KLOG(6) << "Delete Favorite database table, "
          << (ok ? "success!" : "failed!");
  // Success is judged by the removal of the files alone; the open state is just logged.
  return ok;
}

}  // namespace kevda
