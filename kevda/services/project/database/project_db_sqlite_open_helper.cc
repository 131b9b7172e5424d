/*
 * Stores projects as rows of one table in project.db and maps between those rows, the
 * ProjectColumnSaveInfo struct and variant maps. One binding describes the columns and serves
 * table creation, writes, conditions and sorting alike. The row operations work on a handle passed
 * in by the caller, refuse a null one and report failure as false. They open no transaction
 * themselves, so grouping several rows is left to the route handlers.
 */
#include "kevda/services/project/database/project_db_sqlite_open_helper.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/project/database/project_database_records.h"
#include "mardb/database.h"

namespace kevda {

namespace {

using base::variant::Variant;
using DB = ProjectDBHelper::DB;
using Row = ProjectColumnSaveInfo;

// The name must be one registered in GetBinding; a misspelt column is not caught when compiling.
const MARDB::Field& F(const char* column) {
  return Row::GetBinding().field(column);
}

bool CheckDatabase(const DB& db) {
  if (db)
    return true;
  // Room enough: on a 64-bit platform "0x", 16 digits and the closing zero take 19 bytes. A null
  // handle prints as 0x0.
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
  // A plain cast would make large values negative. An offset of -1, for instance, arrives as
  // 18446744073709551615 and becomes 9223372036854775807, which lies past every row.
  constexpr uint64_t kMax =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

}  // namespace

// Built once, on first use, which C++ guards against concurrent callers. It is never freed, so
// references to it and its fields stay valid until the process ends. The order of registration is
// the order of the table's columns.
const MARDB::Binding& ProjectColumnSaveInfo::GetBinding() {
  static MARDB::Binding* const binding = [] {
    auto* b = new MARDB::Binding;
    using MARDB::StringView;
    b->registerField(&Row::project_id, StringView::makeConstant("project_id"));
    b->registerField(&Row::name, StringView::makeConstant("name"));
    b->registerField(&Row::create_time,
                     StringView::makeConstant("create_time"));
    b->registerField(&Row::update_time,
                     StringView::makeConstant("update_time"));
    b->registerField(&Row::type, StringView::makeConstant("type"));
    b->registerField(&Row::top_time, StringView::makeConstant("top_time"));
    // The insert relies on this key: it is how a row with a known project_id replaces the stored
    // one instead of adding a second.
    b->getColumnDef("project_id").constraint.primaryKey();
    return b;
  }();
  return *binding;
}

ProjectDBHelper::ProjectDBHelper(std::string db_dir_path)
    : db_dir_path_(std::move(db_dir_path)) {}

// Joins without a separator, so the directory must end in one: "/data/u1/" gives
// "/data/u1/project.db".
std::string ProjectDBHelper::FilePath(const std::string& db_dir_path) {
  return db_dir_path + "project" + ".db";
}

bool ProjectDBHelper::OpenOrCreateDB(database::SqliteMARDBDelegate* delegate) {
  const bool ok = OpenOrCreate(FilePath(db_dir_path_), "", delegate);
  KLOG(6) << "Create project database, ret: " << (ok ? 1 : 0);
  return ok;
}

// Nothing is returned, so a table that could not be created shows up only in the log and in the
// row operations that fail later.
void ProjectDBHelper::OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) {
  const bool ok = db && db->createTable(kTable, Row::GetBinding());
  KLOG(6) << "OnCreateOrUpgrade = " << (ok ? 1 : 0);
}

// Replaces the whole row, top_time included: storing a pinned project again with top_time 0 unpins
// it.
bool ProjectDBHelper::InsertOrReplaceProjectRow(
    const DB& db,
    const ProjectColumnSaveInfo& row) {
  if (!CheckDatabase(db))
    return false;
  const bool ok = db->insertOrReplaceObject(row, kTable, Row::GetBinding());
  KLOG(6) << "Insert project execute = " << (ok ? 1 : 0);
  return ok;
}

bool ProjectDBHelper::DeleteProjectRow(const DB& db,
                                       const std::string& project_id) {
  if (!CheckDatabase(db))
    return false;
  const bool ok = db->deleteObjects(kTable, F("project_id") == project_id);
  KLOG(6) << "Delete Project by id, execute  = " << (ok ? 1 : 0);
  return ok;
}

bool ProjectDBHelper::UpdateProjectNameRow(const DB& db,
                                           const std::string& project_id,
                                           const std::string& name) {
  if (!CheckDatabase(db))
    return false;
  // The condition picks the project, so the row carries only the new name. The column list
  // {"name"} keeps the other, default values of `row` from overwriting what is stored.
  Row row;
  row.name = name;
  const bool ok = db->updateObject(row, {"name"}, kTable, Row::GetBinding(),
                                   F("project_id") == project_id);
  KLOG(6) << "Update project execute = " << (ok ? 1 : 0);
  return ok;
}

bool ProjectDBHelper::UpdateProjectTopTimeRow(const DB& db,
                                              const std::string& project_id,
                                              const uint64_t& top_time) {
  if (!CheckDatabase(db))
    return false;
  // As with the name, only the listed column is written. A top_time of 0 puts the project back
  // among the unpinned ones, since the list sorts by this value first.
  Row row;
  row.top_time = top_time;
  const bool ok = db->updateObject(row, {"top_time"}, kTable, Row::GetBinding(),
                                   F("project_id") == project_id);
  KLOG(6) << "Update project execute = " << (ok ? 1 : 0);
  return ok;
}

bool ProjectDBHelper::QueryProjectList(const DB& db,
                                       base::variant::VariantArray& out,
                                       const ProjectReqInfo* request) {
  if (!CheckDatabase(db) || !request)
    return false;
  // Going through uint32_t keeps the limit from being negative, which SQLite would take as no
  // limit: -1 becomes 4294967295, while 0 stays 0 and yields no rows. A size of 2 with offset 1
  // skips the first project and returns the next two.
  auto rows = db->getAllObjects<Row>(
      kTable, Row::GetBinding(), {},
      {F("top_time").desc(), F("create_time").desc()},
      static_cast<int64_t>(static_cast<uint32_t>(request->page_size)),
      Bound(static_cast<uint64_t>(request->offset)));
  // A select that failed is no empty list: the route answers its failure
  // code, so that the caller does not take the read for an empty project
  // list and drop what it shows.
  if (!rows)
    return false;
  // Appends to `out` without clearing it. The keys are those the write calls read, so a returned
  // map can be sent back as a row.
  for (const Row& r : *rows) {
    Variant m(base::variant::kVariantTypeMap);
    m.Set("project_id", Variant(r.project_id));
    m.Set("name", Variant(r.name));
    m.Set("create_time", Variant(r.create_time));
    m.Set("update_time", Variant(r.update_time));
    m.Set("type", Variant(r.type));
    m.Set("top_time", Variant(r.top_time));
    out.push_back(std::move(m));
  }
  return true;
}

bool ProjectDBHelper::DeleteDatabase(const DB& db) {
  if (!CheckDatabase(db))
    return false;
  // Closing comes first, so that the files are no longer in use by this handle when they are
  // removed. Anyone else who shares the handle finds it closed from here on.
  db->close();
  KLOG(6) << "Database is opened = " << (db->isOpened() ? 1 : 0);
  const bool ok = db->removeFiles();
  KLOG(6) << "Delete Project database table, " << (ok ? "success!" : "failed!");
  return ok;
}

}  // namespace kevda
