// The project service's requests about projects themselves: create, delete,
// update, the home page of one project and the user's project list. Holds no
// state; one process-wide instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/project/project_cgi_common.h"

namespace kevda::project {

struct ProjectFolderCreateRequest {
  bool is_system = false;
  std::string project_id;
  std::string name;
};

struct ProjectFolderDeleteRequest {
  std::string project_id;
};

struct ProjectFolderInfoRequest {
  std::string project_id;
};

struct ProjectFolderUpdateRequest {
  std::string project_id;
  std::string name;
  int32_t type = 0;
  int32_t top_operate = 0;
};

struct ProjectFolderListRequest {
  int64_t offset = 0;
  uint32_t page_size = 0;
};

struct ProjectModelFunctionConfig {
  std::string chatModelId;
  std::string chatSubModelId;
  std::string internetSearch;
  std::string previousInternetSearch;
  bool preInitialized = false;
};

struct ProjectUploadConfig {
  int32_t max_batch_count = 0;
  int32_t max_size = 0;
  std::vector<std::string> formats;
};

// One project as the API gives it; the list answer fills only the fields up
// to `need_project_guide`.
struct ProjectFolderInfo {
  std::string project_id;
  std::string name;
  int64_t create_time = 0;
  int64_t update_time = 0;
  int32_t type = 0;
  int64_t top_time = 0;
  bool need_project_guide = false;
  bool knowledge_gray = false;
  int32_t resource_count = 0;
  int64_t library_remain_size = 0;
  int32_t library_parse_status = 0;
  int32_t parsing_count = 0;
  int32_t band_count = 0;
  int32_t parse_success_count = 0;
  int32_t parse_fail_count = 0;
  ProjectModelFunctionConfig model_function_config;
  ProjectUploadConfig file_upload_config;
  ProjectUploadConfig image_upload_config;
};

struct ProjectFolderCgiResult : ProjectCommonCgiResult {
  ProjectFolderInfo folder;
};

struct ProjectFolderListCgiResult : ProjectCommonCgiResult {
  std::vector<ProjectFolderInfo> folders;
};

struct GetProjectPromptRequest {
  std::string project_id;
};

// `default_scene`: the request carries no scene.
struct SetProjectPromptRequest {
  std::string project_id;
  std::string content;
  std::string prompt_key;
  bool default_scene = true;
  int64_t scene = 0;
  int64_t template_type = 0;
  std::string template_id;
  std::string extra_info;
};

struct GetProjectPromptTemplateListRequest {
  std::string project_id;
  int64_t offset = 0;
  uint32_t page_size = 0;
  int32_t scene = 0;
};

struct ProjectPromptCgiResult : ProjectCommonCgiResult {
  std::string prompt_key;
  std::string content;
  int64_t update_time = 0;
  int64_t template_type = 0;
  std::string template_id;
  std::string extra_info;
};

struct ProjectPromptTemplate {
  std::string prompt_key;
  int64_t template_type = 0;
  std::string content;
  std::string light_icon;
  std::string dark_icon;
  std::string introduction;
  std::vector<std::string> questions;
  std::string example_url;
  std::string dark_example_url;
  std::string template_id;
  std::string extra_info;
};

struct ProjectPromptTemplateListCgiResult : ProjectCommonCgiResult {
  std::vector<ProjectPromptTemplate> templates;
};

// The data steps of a successful prompt and template-list reply; a missing
// "prompt" object or "template_list" array leaves the fields empty and the
// answer successful.
void ReadProjectPromptData(const base::json::JsonValue& data,
                           ProjectPromptCgiResult& result);
void ReadProjectPromptTemplateListData(
    const base::json::JsonValue& data,
    ProjectPromptTemplateListCgiResult& result);

// The data steps of a successful list and home-page reply ("data" of the
// envelope); what could not be read keeps its default.
void ReadProjectFolderListData(const base::json::JsonValue& data,
                               ProjectFolderListCgiResult& result);
void ReadProjectFolderInfoData(const base::json::JsonValue& data,
                               const std::string& project_id,
                               ProjectFolderInfo& folder);

class ProjectFolderCGIManager
    : public std::enable_shared_from_this<ProjectFolderCGIManager> {
 public:
  // The pointer is to the request's own result record and valid only during
  // the call.
  using Callback = std::function<void(const ProjectCommonCgiResult*)>;

  static std::shared_ptr<ProjectFolderCGIManager> GetInstance();

  ProjectFolderCGIManager();
  virtual ~ProjectFolderCGIManager();
  ProjectFolderCGIManager(const ProjectFolderCGIManager&) = delete;
  ProjectFolderCGIManager& operator=(const ProjectFolderCGIManager&) = delete;

  // Each sends one POST through `scope` and calls back once with its
  // result, unless the scope goes first.
  void CreateProjectFolder(cgi::HttpRequestScope& scope,
                           const ProjectFolderCreateRequest& request,
                           Callback&& callback);
  void DeleteProjectFolder(cgi::HttpRequestScope& scope,
                           const ProjectFolderDeleteRequest& request,
                           Callback&& callback);
  void UpdateProjectFolder(cgi::HttpRequestScope& scope,
                           const ProjectFolderUpdateRequest& request,
                           Callback&& callback);
  void GetProjectFolderInfo(cgi::HttpRequestScope& scope,
                            const ProjectFolderInfoRequest& request,
                            Callback&& callback);
  // A reply without an "items" array is a failure of code -1: taken for an
  // empty list, it would make every cached project look removed.
  void GetProjectFolderList(cgi::HttpRequestScope& scope,
                            const ProjectFolderListRequest& request,
                            Callback&& callback);

  // The prompt of a project, and the templates a prompt is picked from.
  void GetProjectPrompt(cgi::HttpRequestScope& scope,
                        const GetProjectPromptRequest& request,
                        Callback&& callback);
  void SetProjectPrompt(cgi::HttpRequestScope& scope,
                        const SetProjectPromptRequest& request,
                        Callback&& callback);
  void GetProjectPromptTemplateList(
      cgi::HttpRequestScope& scope,
      const GetProjectPromptTemplateListRequest& request,
      Callback&& callback);
};

}  // namespace kevda::project
