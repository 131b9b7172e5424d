// The project model's conversation lists, one entry per project id ("" is
// the home drawer): the pages loaded from the server and from the local
// history database, the merged list the page shows and the project's total.
// Every list keeps one order (pinned by pin time, newest first, then the
// rest by last reply, newest first); removals, moves and renames are
// mirrored into the history database through the project service, without
// waiting for it. Each change the owner did not ask for itself is reported
// through the one refresh callback.
//
// Not thread-safe: the owner uses it on kevda's main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/variant/variant.h"

namespace tv {

struct ConversationCursor {
  uint64_t top_time = 0;
  uint64_t last_replied_at = 0;
  bool operator==(const ConversationCursor&) const = default;
};

class ConversationCache {
 public:
  using Variant = base::variant::Variant;
  using RefreshCallback = std::function<void(const std::string& project_id,
                                             const Variant& list,
                                             uint64_t total_count,
                                             bool notify)>;

  struct PutResult {
    bool ok = false;
    Variant result;
  };

  ConversationCache();
  ConversationCache(const ConversationCache&) = delete;
  ConversationCache& operator=(const ConversationCache&) = delete;
  ~ConversationCache();

  void SetRefreshCallback(RefreshCallback callback);
  void InitOrActiveProject(const std::string& project_id);
  void DeactiveProject(const std::string& project_id);
  bool IsActiveProject(const std::string& project_id) const;
  void ClearCache(const std::string& project_id);
  void ClearAllCache();

  // Merges a loaded page; {false, null} for an unknown project or a page
  // that is not an array. On success the result is {"total_count", "list",
  // "show_start_new_conv": false}; nothing is reported through the callback.
  PutResult PutConversationListLoadMoreDataToCache(
      const std::string& project_id,
      const Variant& page,
      uint64_t total_count,
      bool from_db);
  // `action` 0 delete, 1 move; `operation_type` 0 the whole list, 1 the
  // listed ids, else all but the listed ids.
  void BatchMoveOrDeleteConversationList(const std::string& source_project_id,
                                         const std::string& target_project_id,
                                         const std::vector<std::string>& ids,
                                         int32_t action,
                                         int32_t operation_type);
  void HandleConversationRemoved(const std::string& project_id,
                                 const std::string& id);
  void HandleConversationMoved(const std::string& target_project_id,
                               const std::string& id);
  // True when the record had no description: the owner then reloads it as a
  // new conversation.
  bool HandleConversationRename(const std::string& project_id,
                                const std::string& id,
                                const std::string& title);
  void RemoveConvListFromCache(const std::string& project_id,
                               const std::vector<std::string>& ids);
  void ReCreateUIMergeData(const std::string& project_id);

  const Variant& GetUIMergeData(const std::string& project_id) const;
  uint64_t GetTotalCount(const std::string& project_id) const;
  size_t GetDBDataCount(const std::string& project_id) const;
  bool HasCacheData(const std::string& project_id) const;
  ConversationCursor GetCursorFromNetData(const std::string& project_id,
                                          bool next) const;
  ConversationCursor GetCursorFromMergedData(const std::string& project_id,
                                             bool next) const;
  std::pair<std::string, Variant> FindConversationInCache(
      const std::string& id) const;
  // Whether the project's page offers to start a new conversation: its
  // lists are both empty, or the server's list holds one conversation of
  // "conversation_type" 1. False for a project without an entry.
  bool IsShowStartNewConv(const std::string& project_id) const;
  bool ShouldShowStartNewConv(const std::string& project_id) const {
    return IsShowStartNewConv(project_id);
  }
  // Writes a conversation's new title to the local project database through
  // the projects service; returns before the write completes, and does
  // nothing without the service.
  void UpdateDBConversationTitle(const std::string& conversation_id,
                                 const std::string& title);

  // True when `a` sorts after `b` in list order; false unless both are maps.
  static bool ComesAfter(const Variant& a, const Variant& b);
  static void SortConversationList(Variant& list);

 private:
  // One project's list. The merged list the page sees is kept as the only
  // copy: the server's records first (`net_count` of them, in list order),
  // then the database's records that the server has not sent (in list
  // order). So a page put into a long list costs no copy of the list.
  struct ConversationCacheData {
    Variant ui_merge_data;
    size_t net_count = 0;
    uint64_t total_count = 0;
    ConversationCacheData();
    size_t db_count() const;
  };

  ConversationCacheData* Find(const std::string& project_id);
  const ConversationCacheData* Find(const std::string& project_id) const;
  void NotifyRefresh(const std::string& project_id);

  void DeleteDBConversationData(const std::vector<std::string>& ids);
  void DeleteDBProjectConversationData(const std::string& project_id);
  void InsertConversationDataToDB(const std::string& project_id,
                                  const Variant& list);

  std::map<std::string, ConversationCacheData> project_cache_map_;
  RefreshCallback refresh_callback_;
  // What the database writes' completions hold weakly: once the cache is
  // gone they log nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tv
