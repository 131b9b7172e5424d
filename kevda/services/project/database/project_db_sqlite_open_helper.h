// The project database of one user: the file "<database dir>project.db" with
// its one table "project_list" (one row per project, keyed by `project_id`),
// and the operations the route handlers run on its shared handle. Every
// operation answers false for an empty handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/variant/variant.h"
#include "kevda/util/database/sqlite_mardb_helper.h"

namespace MARDB {
class Binding;
}  // namespace MARDB

namespace kevda {

struct ProjectReqInfo;

struct ProjectColumnSaveInfo {
  std::string project_id;
  std::string name;
  uint64_t create_time = 0;
  uint64_t update_time = 0;
  uint32_t type = 0;
  uint64_t top_time = 0;

  static const MARDB::Binding& GetBinding();
};

class ProjectDBHelper : public database::SQLiteMARDBHelper {
 public:
  using DB = std::shared_ptr<MARDB::Database>;

  static constexpr const char kTable[] = "project_list";

  explicit ProjectDBHelper(std::string db_dir_path);

  static std::string FilePath(const std::string& db_dir_path);

  bool OpenOrCreateDB(database::SqliteMARDBDelegate* delegate);

  static bool InsertOrReplaceProjectRow(const DB& db,
                                        const ProjectColumnSaveInfo& row);
  static bool DeleteProjectRow(const DB& db, const std::string& project_id);
  static bool UpdateProjectNameRow(const DB& db,
                                   const std::string& project_id,
                                   const std::string& name);
  static bool UpdateProjectTopTimeRow(const DB& db,
                                      const std::string& project_id,
                                      const uint64_t& top_time);
  // One page, pinned first (top_time, then create_time, both descending).
  // False when the select failed: the projects service must not take a
  // short page for the list.
  static bool QueryProjectList(const DB& db,
                               base::variant::VariantArray& out,
                               const ProjectReqInfo* request);
  static bool DeleteDatabase(const DB& db);

 protected:
  void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) override;

 private:
  const std::string db_dir_path_;
};

}  // namespace kevda
