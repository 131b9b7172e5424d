// The history-conversation database of one user: the file
// "<database dir>history_conversation.db" with its one table
// "conversation_list" (one row per conversation, keyed by `id`, grouped by
// `project_id`), and the operations the route handlers run on its shared
// handle. Every operation answers false (0 for the size) for an empty handle.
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

struct ConversationReqInfo;
struct QueryConversationTimeIntervalReqInfo;

struct ConversationColumnInfo {
  std::string project_id;
  std::string id;
  std::string title;
  std::string model_id;
  std::string model_version;
  std::string agent_id;
  std::string agent_name;
  uint64_t chat_type = 0;
  uint64_t first_replied_at = 0;
  uint64_t last_replied_at = 0;
  uint64_t deleted_at = 0;
  std::string data_time_tag;
  uint64_t top_time = 0;
  std::string chat_model_id;
  std::string chat_model_ext_info;
  std::string last_reply_content;
  uint64_t conversation_type = 0;

  bool operator==(const ConversationColumnInfo&) const = default;

  static const MARDB::Binding& GetBinding();
};

class ConversationDBHelper : public database::SQLiteMARDBHelper {
 public:
  using DB = std::shared_ptr<MARDB::Database>;
  using VariantArray = base::variant::VariantArray;

  static constexpr const char kTable[] = "conversation_list";

  explicit ConversationDBHelper(std::string db_dir_path);

  // The database file of a directory (given with its trailing separator).
  static std::string FilePath(const std::string& db_dir_path);

  bool OpenOrCreateDB(database::SqliteMARDBDelegate* delegate);

  static bool InsertOrReplaceConversationRow(const DB& db,
                                             const ConversationColumnInfo& row);
  static bool DeleteConversationRowById(const DB& db, const std::string& id);
  static bool DeleteConversationRowByProjectId(const DB& db,
                                               const std::string& project_id);
  static bool UpdateConversationNameRow(const DB& db,
                                        const std::string& id,
                                        const std::string& title);
  // One page of a project's conversations by the two cursors; rows are
  // appended as maps (last_reply_content under "description"). False when a
  // select failed: the rows appended then are not a page.
  static bool QueryConversationList(const DB& db,
                                    VariantArray& out,
                                    const ConversationReqInfo* request);
  // The stored rows of `ids` (those stored at all), appended in no order.
  // False when a select failed.
  static bool QueryConversationRowsById(
      const DB& db,
      const std::vector<std::string>& ids,
      std::vector<ConversationColumnInfo>& out);
  static int64_t QueryConversationListSize(const DB& db,
                                           const std::string& project_id);
  // The ids of the pinned conversations whose top_time, then of the others
  // whose last_replied_at, lie in the request's windows (ends included).
  static bool QueryConversationListByTimeInterval(
      const DB& db,
      VariantArray& out,
      const QueryConversationTimeIntervalReqInfo& request);
  // Keeps the `per_project_limit` latest conversations of every project.
  static bool DeleteExcessHistoryConversation(const DB& db,
                                              uint64_t per_project_limit);
  static bool DeleteDatabase(const DB& db);

  // The map form of a row; its parts from `arena` when one is given.
  static base::variant::Variant RowMap(const ConversationColumnInfo& row);
  static base::variant::Variant RowMap(
      ConversationColumnInfo&& row,
      base::variant::VariantArena* arena = nullptr);

 protected:
  void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) override;

 private:
  const std::string db_dir_path_;
};

}  // namespace kevda
