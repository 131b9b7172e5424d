// What the project service's parts share: its looper, the settings' keys,
// the answers of a switched-off database and the maps its answers carry.
// Only the service's own files include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/services/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/project/project_biz_service_impl.h"
#include "util/time/time_util.h"

namespace kevda::project::detail {

using base::variant::Variant;

inline constexpr char kProjectDbKey[] = "enable_project_db_cache";
inline constexpr char kConversationDbKey[] =
    "session.project.conversation_list_db_cache_map";
inline constexpr char kNetworkErrorKey[] = "project_network_error";
inline constexpr char kDisabled[] = "database cache disabled";
inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Whether the user is done with the partner-binding guide; process-wide, as
// the guide is. Signing out brings it back.
inline std::atomic<bool> g_velmo_partner_guide_disabled{false};

// Lives on kevda's main looper.
inline const base::threading::LooperChecker kProjectBizServiceLooper(
    "ProjectBizService");

inline Variant EmptyMap() {
  return Variant(base::variant::kVariantTypeMap);
}

// A database operation whose switch is off answers at once, so that no
// caller waits for a read that is never made.
inline CommonProjectResult DisabledResult(bool read) {
  CommonProjectResult result;
  result.code = -1;
  result.message = kDisabled;
  if (read)
    result.data = EmptyMap();
  return result;
}

inline GetConversationListResult DisabledListResult() {
  GetConversationListResult result;
  static_cast<CommonProjectResult&>(result) = DisabledResult(true);
  return result;
}

inline const char* Outcome(bool success) {
  return success ? "success!" : "failed!";
}

// Adds one to a cursor without wrapping: a cursor of MAX stays MAX.
inline uint64_t SaturatingNext(uint64_t value) {
  return value == kMax ? kMax : value + 1;
}

inline util::time::TimeStruct CalendarOf(uint64_t seconds) {
  return util::time::MakeTime(static_cast<int64_t>(seconds));
}

inline constexpr char kOperationErrorKey[] = "project_operation_error";
inline constexpr int kReloadPageSize = 40;
inline constexpr int kDatabasePageRows = 100;
inline constexpr int32_t kNetworkFailure = -401;
// A refresh that pages on past this many pages is cut there: a server that
// answers every offset with a full page would otherwise chain requests
// without end.
inline constexpr int kMaxProjectListPages = 50;

// Whether the partner-binding guide may be shown; process-wide, as the guide
// is.
inline std::atomic<bool> g_show_velmo_partner_guide{false};

inline Variant ModelConfigMap(const ProjectModelFunctionConfig& config) {
  Variant map = EmptyMap();
  map.Set("chatModelId", config.chatModelId);
  map.Set("chatSubModelId", config.chatSubModelId);
  map.Set("internetSearch", config.internetSearch);
  map.Set("previousInternetSearch", config.previousInternetSearch);
  map.Set("preInitialized", config.preInitialized);
  return map;
}

inline Variant UploadConfigMap(const ProjectUploadConfig& config) {
  Variant map = EmptyMap();
  map.Set("max_batch_upload_count", config.max_batch_count);
  map.Set("max_upload_size", config.max_size);
  Variant formats(base::variant::kVariantTypeArray);
  for (const std::string& format : config.formats)
    formats.Add(Variant(format));
  map.Set("format_type", std::move(formats));
  return map;
}

inline int32_t KnowledgeParseResult(const ProjectFolderInfo& folder) {
  const int64_t total = folder.resource_count;
  const int64_t success = folder.parse_success_count;
  const int64_t failed =
      static_cast<int64_t>(folder.band_count) + folder.parse_fail_count;
  if (total == 0)
    return 0;
  if (total == success)
    return 1;
  if (total == failed)
    return 2;
  if (folder.parsing_count != 0)
    return 4;
  if (failed != 0)
    return 3;
  return 0;
}

inline Variant Segments(const std::vector<SearchAbstractSegment>& segments) {
  Variant list(base::variant::kVariantTypeArray);
  for (const SearchAbstractSegment& segment : segments) {
    Variant map = EmptyMap();
    map.Set("text", segment.text);
    map.Set("hit", segment.hit);
    list.Add(std::move(map));
  }
  return list;
}

// A conversation answer (copy, move) as the caller's data.
inline Variant ConvToProjectData(const ConvToProjectResult& answer,
                                 const std::string& target_project_id) {
  Variant data = EmptyMap();
  data.Set("cid", answer.cid);
  data.Set("project_id", target_project_id);
  data.Set("last_replied_at", static_cast<uint64_t>(answer.last_replied_at));
  return data;
}

// The answer of a database write: the log line, then the caller's callback
// with an empty result, while the service lives.
inline ConversationDatabaseManager::Callback WriteAnswer(
    std::weak_ptr<ProjectBizServiceImpl> weak,
    const char* text,
    ProjectBizService::CB cb) {
  return [weak = std::move(weak), text, cb = std::move(cb)](bool success,
                                                            Variant&) {
    if (!weak.lock())
      return;
    CHECK_ON_LOOPER(kProjectBizServiceLooper, text);
    KLOG(6) << text << Outcome(success);
    if (cb)
      cb(success, CommonProjectResult());
  };
}

}  // namespace kevda::project::detail
