// The payloads of the history-conversation routes: the page request, the
// time-window request, the trim request and the list of rows. The manager
// builds heap copies of them; the route handlers read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/services/project/conversation_database/conversation_db_sqlite_open_helper.h"

namespace kevda {

struct ConversationReqInfo {
  uint64_t last_replied_at = 0;
  uint64_t top_time = 0;
  int32_t page_size = 40;
  int32_t direction = 1;
  std::string project_id;
  std::string agent_id;
};

struct QueryConversationTimeIntervalReqInfo {
  std::string project_id;
  uint64_t last_replied_at_start = 0;
  uint64_t last_replied_at_end = 0;
  uint64_t top_time_start = 0;
  uint64_t top_time_end = 0;
};

struct DeleteExcessHistoryConversationReq {
  uint64_t per_project_limit = 0;
};

class IConversationResult {
 public:
  virtual ~IConversationResult() = default;
  virtual int32_t Size() const = 0;
  // Null for an index outside [0, Size()).
  virtual const ConversationColumnInfo* At(int32_t index) const = 0;
  // Copies of the first and last row; a default row for an empty list.
  virtual ConversationColumnInfo Front() const = 0;
  virtual ConversationColumnInfo Back() const = 0;
  virtual ConversationReqInfo GetReqInfo() const = 0;
  virtual void SetReqInfo(ConversationReqInfo req_info) = 0;
};

struct ConversationColumnInfoList : public IConversationResult {
  std::vector<ConversationColumnInfo> column_info_list;
  ConversationReqInfo req_info;

  int32_t Size() const override {
    return static_cast<int32_t>(column_info_list.size());
  }
  const ConversationColumnInfo* At(int32_t index) const override {
    if (index < 0 || index >= Size())
      return nullptr;
    return &column_info_list[static_cast<size_t>(index)];
  }
  ConversationColumnInfo Front() const override {
    return column_info_list.empty() ? ConversationColumnInfo()
                                    : column_info_list.front();
  }
  ConversationColumnInfo Back() const override {
    return column_info_list.empty() ? ConversationColumnInfo()
                                    : column_info_list.back();
  }
  ConversationReqInfo GetReqInfo() const override { return req_info; }
  void SetReqInfo(ConversationReqInfo info) override {
    req_info = std::move(info);
  }
};

// The answer of the two query routes.
struct QueryConversationResp {
  bool success = true;
  base::variant::Variant value;
};

// The answer of a refused insert: the rows the file still holds of the
// conversations the request named (those it holds at all), read after the
// rollback, so that the manager keeps waiting only what is really missing.
struct StoredConversationRows {
  std::vector<ConversationColumnInfo> rows;
};

// The conversations whose rows or titles the database has not taken yet (a
// write failed and waits for its retry): the user is told which ones, and
// whether the disk they live on is full.
struct UnsavedConversations {
  struct Conversation {
    std::string id;
    std::string title;
  };
  bool disk_full = false;
  std::vector<Conversation> conversations;
};

}  // namespace kevda
