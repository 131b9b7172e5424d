// The project service's requests about applications: the list offered for
// an agent, and the cancellation of a running task. Holds no state; one
// process-wide instance.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/project/project_cgi_common.h"

namespace kevda::project {

struct ProjectAppListRequest {
  std::string agent_id;
};

struct ProjectAppOstrelCancelRequest {
  std::string meeting_id;
  // The conversation that runs the task.
  std::string cid;
};

struct ProjectApp {
  std::string application_id;
  std::string name;
  std::string desc;
  std::string shortcut;
  std::string tag;
  std::string icon;
  std::string dark_icon;
  std::string light_icon;
  std::string placeholder;
};

struct ProjectAppListResult : ProjectCommonCgiResult {
  std::vector<ProjectApp> applications;
};

// The data step of a successful list reply: elements that are not objects
// are skipped; data that is not an array is an empty list, still a success.
void ReadProjectAppListData(const base::json::JsonValue& data,
                            ProjectAppListResult& result);

class ProjectAppCGIManager
    : public std::enable_shared_from_this<ProjectAppCGIManager> {
 public:
  // The pointer is to the request's own result record and valid only during
  // the call.
  using Callback = std::function<void(const ProjectCommonCgiResult*)>;

  static std::shared_ptr<ProjectAppCGIManager> GetInstance();

  ProjectAppCGIManager();
  virtual ~ProjectAppCGIManager();
  ProjectAppCGIManager(const ProjectAppCGIManager&) = delete;
  ProjectAppCGIManager& operator=(const ProjectAppCGIManager&) = delete;

  // Answers with a ProjectAppListResult.
  void GetApplicationList(cgi::HttpRequestScope& scope,
                          const ProjectAppListRequest& request,
                          Callback&& callback);
  void OstrelCancelTask(cgi::HttpRequestScope& scope,
                        const ProjectAppOstrelCancelRequest& request,
                        Callback&& callback);
};

}  // namespace kevda::project
