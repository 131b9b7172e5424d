// The project service's requests about the conversations of projects: one
// page of a project's list, copy, move, batch move, search and pin. Holds no
// state; one process-wide instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/project/project_biz_service.h"
#include "kevda/services/project/project_cgi_common.h"

namespace kevda::project {

struct ProjectConvListRequest {
  std::string agent_id;
  std::string project_id;
  uint64_t last_replied_at = 0;
  uint64_t top_time = 0;
  int32_t page_size = 0;
  // 1: the page after the cursors in list order; 0: before them.
  int32_t action = 0;
};

struct CopyConvToProjectRequest {
  std::string agent_id;
  std::string source_cid;
  std::string target_project_id;
};

struct MoveConvToProjectRequest {
  std::string agent_id;
  std::string source_cid;
  std::string target_project_id;
};

struct BatchMoveConvToProjectRequest {
  std::vector<std::string> source_cids;
  std::string source_project_id;
  std::string target_project_id;
  uint32_t operation_type = 0;
  int64_t move_timestamp = 0;
};

struct SearchConvInProjectRequest {
  std::string query;
  std::string project_id;
  uint32_t page = 0;
  uint32_t page_size = 0;
};

struct ConvPinOrUnpinRequest {
  std::string conversation_id;
  PinOperationType operation = kPinOperationPin;
};

struct ConvToProjectResult : ProjectCommonCgiResult {
  std::string cid;
  int64_t last_replied_at = 0;
};

struct BatchMoveConvToProjectResult : ProjectCommonCgiResult {
  std::string last_cid;
  int64_t last_reply_at = 0;
};

struct ProjectConvItem {
  std::string id;
  std::string title;
  std::string model_id;
  std::string model_version;
  std::string agent_id;
  std::string agent_name;
  int32_t chat_type = 0;
  int64_t first_replied_at = 0;
  int64_t last_replied_at = 0;
  int64_t deleted_at = 0;
  std::string data_time_tag;
  int64_t top_time = 0;
  std::string chat_model_id;
  std::string chat_model_ext_info;
  std::string last_reply_content;
  int32_t conversation_type = 0;
};

// A list reply without a "list" array is a failure of code -1 with
// `malformed` set: taken for an empty page, it would make the database
// reconciliation drop the project's stored conversations.
struct ProjectConvListResult : ProjectCommonCgiResult {
  std::string trace_id;
  int64_t total_count = -1;
  std::vector<ProjectConvItem> list;
  bool malformed = false;
};

struct SearchAbstractSegment {
  std::string text;
  bool hit = false;
};

struct SearchConvItemData {
  int64_t speech_create_time = 0;
  int64_t speech_index = 0;
  int64_t speech_size = 0;
  int64_t index = 0;
  std::string chat_model_id;
};

struct SearchConvItem {
  std::string conversation_id;
  std::string agent_id;
  std::string id;
  std::string display_name;
  std::string display_abstract;
  int64_t last_replay_time = 0;
  std::string source_text;
  std::string source_icon_day;
  std::string source_icon_night;
  std::vector<SearchAbstractSegment> title_abstract;
  std::vector<SearchAbstractSegment> desc_abstract;
  SearchConvItemData data;
};

struct SearchConvInProjectResult : ProjectCommonCgiResult {
  std::string trace_id;
  bool has_next = false;
  std::string more_text;
  std::string type;
  std::string name;
  double priority = 0;
  std::vector<SearchConvItem> items;
};

// The data steps of a successful list and search reply ("data" of the
// envelope); what could not be read keeps its default.
void ReadProjectConvListData(const base::json::JsonValue& data,
                             ProjectConvListResult& result);
void ReadSearchConvInProjectData(const base::json::JsonValue& data,
                                 SearchConvInProjectResult& result);

class ProjectConvCGIManager
    : public std::enable_shared_from_this<ProjectConvCGIManager> {
 public:
  // The pointer is to the request's own result record and valid only during
  // the call.
  using Callback = std::function<void(const ProjectCommonCgiResult*)>;

  static std::shared_ptr<ProjectConvCGIManager> GetInstance();

  ProjectConvCGIManager();
  virtual ~ProjectConvCGIManager();
  ProjectConvCGIManager(const ProjectConvCGIManager&) = delete;
  ProjectConvCGIManager& operator=(const ProjectConvCGIManager&) = delete;

  // Each sends one POST through `scope` and calls back once with its
  // result, unless the scope goes first.
  void GetProjectConvList(cgi::HttpRequestScope& scope,
                          const ProjectConvListRequest& request,
                          Callback&& callback);
  void CopyConvToProject(cgi::HttpRequestScope& scope,
                         const CopyConvToProjectRequest& request,
                         Callback&& callback);
  void MoveConvToProject(cgi::HttpRequestScope& scope,
                         const MoveConvToProjectRequest& request,
                         Callback&& callback);
  void BatchMoveConvToProject(cgi::HttpRequestScope& scope,
                              const BatchMoveConvToProjectRequest& request,
                              Callback&& callback);
  void SearchConvInProject(cgi::HttpRequestScope& scope,
                           const SearchConvInProjectRequest& request,
                           Callback&& callback);
  // A refused pin (HTTP 200 with another business code) is a failure.
  void ConvPinOrUnpin(cgi::HttpRequestScope& scope,
                      const ConvPinOrUnpinRequest& request,
                      Callback&& callback);
};

}  // namespace kevda::project
