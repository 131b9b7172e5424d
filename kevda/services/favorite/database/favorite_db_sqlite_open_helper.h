// The favorites database of one user: the file "<database dir>favorite.db"
// with its one table "favorite_list" (one row per favorite, keyed by
// `favorite_id`), the row record, and the operations the route handlers run
// on its shared handle. Every operation answers false for an empty handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/util/database/sqlite_mardb_helper.h"

namespace MARDB {
class Binding;
}  // namespace MARDB

namespace kevda {

struct FavoriteColumnSaveInfo {
  uint64_t seq_id = 0;
  uint32_t type = 0;
  std::string title;
  uint64_t timestamp = 0;
  std::string desc;
  std::string ext;
  std::string favorite_id;
  uint32_t version = 0;

  static const MARDB::Binding& GetBinding();
};

class IFavoriteResult {
 public:
  virtual ~IFavoriteResult() = default;
  virtual int64_t Size() const = 0;
  // Null for an index outside [0, Size()).
  virtual const FavoriteColumnSaveInfo* At(int32_t index) const = 0;
};

struct FavoriteColumnSaveInfoList : public IFavoriteResult {
  std::vector<FavoriteColumnSaveInfo> column_info_list;

  int64_t Size() const override {
    return static_cast<int64_t>(column_info_list.size());
  }
  const FavoriteColumnSaveInfo* At(int32_t index) const override {
    if (index < 0 || index >= Size())
      return nullptr;
    return &column_info_list[static_cast<size_t>(index)];
  }
};

class FavoriteDBHelper : public database::SQLiteMARDBHelper {
 public:
  using DB = std::shared_ptr<MARDB::Database>;

  static constexpr const char kTable[] = "favorite_list";

  explicit FavoriteDBHelper(std::string db_dir_path);

  static std::string FilePath(const std::string& db_dir_path);

  bool OpenOrCreateDB(database::SqliteMARDBDelegate* delegate);

  static bool InsertOrReplaceRow(const DB& db,
                                 const FavoriteColumnSaveInfo& row);
  static bool DeleteRowByFavoriteId(const DB& db,
                                    const std::string& favorite_id);
  static bool DeleteRowBySeqId(const DB& db, uint64_t seq_id);
  // One page below `cursor` (from the newest when 0) of `type` (every type
  // but 0 when 0), newest first. False when the select failed: a short page
  // must not stand for a failed read, which the merge would take for
  // favorites deleted on the server.
  static bool QueryFavoriteList(const DB& db,
                                base::variant::VariantArray& out,
                                uint64_t cursor,
                                uint32_t type,
                                uint32_t limit);
  static bool DeleteDatabase(const DB& db);

 protected:
  void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) override;

 private:
  const std::string db_dir_path_;
};

}  // namespace kevda
