// The knowledge-base requests of a project: bind uploaded files to it,
// delete files from it, and list its files (or ask for one). Keeps no state
// of its own beyond the request scope its requests end with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"

namespace kevda::project {

struct BindingKnowledgeResourceInfo {
  std::string resource_id;
  int64_t upload_time = 0;
};

struct CGIBindingKnowledgeRequest {
  std::string project_id;
  std::vector<BindingKnowledgeResourceInfo> resources;
};

struct CGIDeleteKnowledgeRequest {
  int32_t delete_op = 0;
  std::string project_id;
  std::vector<std::string> resource_ids;
};

// An empty `resource_id` asks for a page of the list; a set one asks for
// that file, deleted ones included.
struct CGIFileListRequest {
  int32_t page_size = 20;
  std::string resource_id;
  std::string project_id;
  std::string last_resource_id;
};

struct KnowledgeBaseCgiResult {
  bool success = false;
  int32_t status_code = 200;
  int32_t biz_code = 0;
  std::string msg;
};

struct BindingKnowledgeCgiResult : KnowledgeBaseCgiResult {
  int32_t success_count = 0;
};

// `parse_progress` is in the server's unit (hundredths of a percent).
struct KnowledgeResourceItem {
  std::string resource_id;
  std::string resource_type;
  std::string resource_url;
  std::string name;
  std::string view_type;
  int64_t resource_size = 0;
  int32_t status = 0;
  int64_t create_time = 0;
  uint32_t parse_progress = 0;
  uint32_t parse_remain_time = 0;
};

struct FileListCgiResult : KnowledgeBaseCgiResult {
  int32_t library_parse_status = 0;
  std::vector<KnowledgeResourceItem> files;
};

// The readers of the replies' data (also used by the fuzz target): the
// binding's "success_count" when an integer; the file list's items, one per
// object element of "items", and its "library_parse_status" when an integer.
void ReadBindingKnowledgeData(const base::json::JsonValue& data,
                              BindingKnowledgeCgiResult& result);
void ReadFileListData(const base::json::JsonValue& data,
                      const std::string& project_id,
                      FileListCgiResult& result);

class ProjectKnowledgeCGIManager
    : public std::enable_shared_from_this<ProjectKnowledgeCGIManager> {
 public:
  // The record is the request's own (binding, file list or plain) and
  // valid only during the call.
  using Callback =
      std::function<void(bool success, const KnowledgeBaseCgiResult* result)>;

  static ProjectKnowledgeCGIManager* GetInstance();

  ProjectKnowledgeCGIManager();
  virtual ~ProjectKnowledgeCGIManager();
  ProjectKnowledgeCGIManager(const ProjectKnowledgeCGIManager&) = delete;
  ProjectKnowledgeCGIManager& operator=(const ProjectKnowledgeCGIManager&) =
      delete;

  // Each sends one POST and calls back once, on the thread the API client
  // answers on, unless the manager's scope ends first.
  void BindingKnowledgeBase(const CGIBindingKnowledgeRequest& request,
                            Callback&& callback);
  void DeleteKnowledgeBase(const CGIDeleteKnowledgeRequest& request,
                           Callback&& callback);
  void GetFileList(const CGIFileListRequest& request, Callback&& callback);

  // Status 200 with the code 0 or 200 is a success; any other status is
  // "http error" with the code left 0.
  static bool CommonParseResponse(const cgi::HttpResponse& response,
                                  KnowledgeBaseCgiResult& result);

 private:
  void Send(const char* line,
            const char* path,
            const std::string& body,
            cgi::HttpRequestScope::Callback on_reply);

  std::shared_ptr<cgi::HttpRequestScope> scope_;
};

}  // namespace kevda::project
