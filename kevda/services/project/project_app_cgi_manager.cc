/*
 * Each request builds a JSON body and hands it with its path and a log prefix to
 * SendProjectCgiRequest, whose reply comes back to a lambda that owns the caller's callback. The
 * lambda fills a result record on its own stack through HandleProjectCommonCgiResponse and passes
 * the record's address on. The list request has a step in between, ReadProjectAppListData, which
 * runs after the common step because it depends on the success flag.
 */
#include "kevda/services/project/project_app_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda::project {

namespace {

using base::json::JsonValue;

constexpr char kListPath[] = "api/v1/application/list";
constexpr char kCancelPath[] = "api/v1/meeting/cancel";

base::ScopeSingletonContext g_cell;

}  // namespace

void ReadProjectAppListData(const JsonValue& data,
                            ProjectAppListResult& result) {
  if (!data.IsArray()) {
    KLOG(4) << "Project Cgi App GetApplicationList get data not array";
    return;
  }
  for (size_t i = 0; i < data.Size(); ++i) {
    const JsonValue& item = data[i];
    // An array of {"name": "a"}, 7 and {"name": "b"} gives two applications, a and b, in the
    // reply's order.
    if (!item.IsObject())
      continue;
    ProjectApp app;
    app.application_id = item["application_id"].AsString();
    app.name = item["name"].AsString();
    app.desc = item["desc"].AsString();
    app.shortcut = item["shortcut"].AsString();
    app.tag = item["tag"].AsString();
    app.icon = item["icon"].AsString();
    // The reply spells these two keys in camel case, unlike application_id; the spelling must stay
    // as it is for the values to be found.
    app.dark_icon = item["darkIcon"].AsString();
    app.light_icon = item["lightIcon"].AsString();
    app.placeholder = item["placeholder"].AsString();
    result.applications.push_back(std::move(app));
  }
  KLOG(6) << "Project Cgi App GetApplicationList count : "
          << result.applications.size();
}

std::shared_ptr<ProjectAppCGIManager> ProjectAppCGIManager::GetInstance() {
  return SharedScopeSingleton<ProjectAppCGIManager>(g_cell);
}

ProjectAppCGIManager::ProjectAppCGIManager() {
  KLOG(6) << "constructor";
}

ProjectAppCGIManager::~ProjectAppCGIManager() {
  KLOG(6) << "destructor";
}

void ProjectAppCGIManager::GetApplicationList(
    cgi::HttpRequestScope& scope,
    const ProjectAppListRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agent_id", request.agent_id);
  SendProjectCgiRequest(
      scope, "Project Cgi App GetApplicationList url: ", kListPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectAppListResult result;
        HandleProjectCommonCgiResponse(reply, result);
        // The data of a failed reply is not read, so the callback then gets an empty application
        // list.
        if (result.success)
          ReadProjectAppListData(reply.data, result);
        // The callback is called without a test for an empty function, so callers must pass a real
        // one.
        callback(&result);
      });
}

void ProjectAppCGIManager::OstrelCancelTask(
    cgi::HttpRequestScope& scope,
    const ProjectAppOstrelCancelRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("cid", request.cid);
  body.SetJsonObject("meeting_id", request.meeting_id);
  SendProjectCgiRequest(
      scope, "Project Cgi App OstrelCancelTask url: ", kCancelPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectCommonCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        callback(&result);
      });
}

}  // namespace kevda::project
