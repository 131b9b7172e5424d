/*
 * Turns the bind, delete and list requests into JSON POSTs and their answers into result records
 * for the caller's callback. Each public method builds a body and gives Send a path and a reply
 * handler. The handler has CommonParseResponse judge the answer first; the bind and list handlers
 * read the data only when that succeeds, and a failure still reaches the callback with its record.
 * The requests share one scope, made with the manager.
 */
#include "kevda/services/project/project_knowledge_cgi_manager.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/services/project/project_cgi_common.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/json_integer.h"

namespace kevda::project {

namespace {

using base::json::JsonValue;

constexpr char kBindPath[] = "api/v5/projectLogic/library/add-resource";
constexpr char kDeletePath[] = "api/v5/projectLogic/library/delete-resources";
constexpr char kListPath[] = "api/v5/projectLogic/library/get-resource-list";
constexpr int32_t kHttpOk = 200;

base::ScopeSingletonContext g_cell;

// Keeps order and duplicates. An empty input still gives an array, because the value is created as
// one before the loop.
JsonValue StringArray(const std::vector<std::string>& values) {
  JsonValue array(base::json::kJsonArray);
  for (const std::string& value : values)
    array.AddaJsonObject(JsonValue(value));
  return array;
}

// Answer data holds the names of the user's files: only the most verbose
// level carries it.
void LogAnswerData(const char* line, const JsonValue& data) {
  // At this level the log shows that an answer came, without what it holds.
  KLOG(6) << "[PROKNOW] " << line << "received";
  KLOG(7) << "[PROKNOW] " << line << data.ToStyledString();
}

// Expects an object, which the caller checks. An entry with a missing or unfitting number is kept
// with 0 in that field. The progress stays in the server's unit: 5050 is stored as 5050 and turned
// into percent further up.
KnowledgeResourceItem ReadItem(const JsonValue& item) {
  KnowledgeResourceItem file;
  file.resource_type = item["resource_type"].AsString();
  file.resource_url = item["resource_url"].AsString();
  file.name = item["name"].AsString();
  file.resource_id = item["resource_id"].AsString();
  file.view_type = item["view_type"].AsString();
  // A number that does not fit its field reads as 0, as a missing one
  // does: -1 would show as a progress of 42949672 %.
  TryGetJsonInteger(item["resource_size"], file.resource_size);
  TryGetJsonInteger(item["create_time"], file.create_time);
  TryGetJsonInteger(item["status"], file.status);
  TryGetJsonInteger(item["parse_progress"], file.parse_progress);
  TryGetJsonInteger(item["parse_remain_time"], file.parse_remain_time);
  return file;
}

}  // namespace

// An answer without the count leaves success_count at 0, and the binding still counts as a
// success.
void ReadBindingKnowledgeData(const JsonValue& data,
                              BindingKnowledgeCgiResult& result) {
  if (data.Contain("success_count"))
    TryGetJsonInteger(data["success_count"], result.success_count);
}

void ReadFileListData(const JsonValue& data,
                      const std::string& project_id,
                      FileListCgiResult& result) {
  // Without a usable array the list stays empty and a warning is logged. The request is not failed
  // for it, as success was settled before the data is read.
  if (data.Contain("items") && data["items"].IsArray()) {
    const JsonValue& items = data["items"];
    for (size_t i = 0; i < items.Size(); ++i) {
      // Elements that are not objects are skipped, so files may hold fewer entries than the array:
      // 21 elements with one bare number among them give 20 files.
      if (items[i].IsObject())
        result.files.push_back(ReadItem(items[i]));
    }
  } else {
    KLOG(4) << "[PROKNOW] ProjectKnowledge Cgi Service get data empty";
  }
  // The presence check runs before the read. A missing or unusable status leads to the warning,
  // and the files gathered above are kept.
  if (data.Contain("library_parse_status") &&
      TryGetJsonInteger(data["library_parse_status"],
                        result.library_parse_status)) {
    KLOG(6) << "[PROKNOW] ProjectKnowledge Cgi Service project : " << project_id
            << "library_parse_status : " << result.library_parse_status;
  } else {
    KLOG(4) << "[PROKNOW] ProjectKnowledge Cgi Service project_id : "
            << project_id << " parese library_parse_status exception !!!";
  }
  KLOG(6) << "[PROKNOW] ProjectKnowledge Cgi Service  project_id : "
          << project_id << "File list count : " << result.files.size();
}

// The shared pointer is dropped on return, so the caller gets no ownership and must not delete the
// result or count on it to keep the manager alive.
ProjectKnowledgeCGIManager* ProjectKnowledgeCGIManager::GetInstance() {
  return SharedScopeSingleton<ProjectKnowledgeCGIManager>(g_cell).get();
}

ProjectKnowledgeCGIManager::ProjectKnowledgeCGIManager()
    : scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "[PROKNOW] project Knowledge CGI Manager constructor";
}

ProjectKnowledgeCGIManager::~ProjectKnowledgeCGIManager() {
  KLOG(6) << "[PROKNOW] Project Knowledge CGI Manager destructor";
}

bool ProjectKnowledgeCGIManager::CommonParseResponse(
    const cgi::HttpResponse& response,
    KnowledgeBaseCgiResult& result) {
  // Set before the early return, so a failed request carries its HTTP status as well.
  result.status_code = response.status_code;
  if (response.status_code != kHttpOk) {
    KLOG(3) << "[PROKNOW] ProjectKnowledge Cgi Service request failed, status "
               "code: "
            << response.status_code;
    // The body is not looked at in this case and biz_code stays 0, which is also a success code.
    // Callers must go by the return value or the success flag.
    result.msg = "http error";
    return false;
  }
  // Narrowed for reporting alone; the flag below does not depend on it.
  result.biz_code = static_cast<int32_t>(response.code);
  result.msg = response.message;
  // Decided on the code as sent: narrowed first, 4294967296 would read as
  // 0, a success.
  result.success = response.code == 0 || response.code == kHttpOk;
  KLOG(6) << "[PROKNOW] ProjectKnowledge Cgi Service common parse response, "
             "biz_code : "
          << result.biz_code << ", msg : " << result.msg;
  return result.success;
}

// The common end of the three requests: completes the path to a URL, logs it and posts the body.
// The reply handler is moved into the scope.
void ProjectKnowledgeCGIManager::Send(
    const char* line,
    const char* path,
    const std::string& body,
    cgi::HttpRequestScope::Callback on_reply) {
  const std::string url = MakeCgiCommonUrlPath(path);
  // The body names the user's files and projects.
  KLOG(6) << "[PROKNOW] " << line << url;
  KLOG(7) << "[PROKNOW] " << line << url << ", req_body: " << body;
  scope_->SendRequest(MakeCgiHttpRequest(url, body).Build(),
                      std::move(on_reply), nullptr);
}

void ProjectKnowledgeCGIManager::BindingKnowledgeBase(
    const CGIBindingKnowledgeRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  // Two arrays filled in the same loop, so the ids and the resources agree in number and order.
  JsonValue ids(base::json::kJsonArray);
  JsonValue resources(base::json::kJsonArray);
  for (const BindingKnowledgeResourceInfo& resource : request.resources) {
    ids.AddaJsonObject(JsonValue(resource.resource_id));
    JsonValue item(base::json::kJsonObject);
    item.SetJsonObject("resource_id", resource.resource_id);
    item.SetJsonObject("upload_time", JsonValue(resource.upload_time));
    resources.AddaJsonObject(std::move(item));
  }
  body.SetJsonObject("resource_ids", std::move(ids));
  body.SetJsonObject("resources", std::move(resources));
  body.SetJsonObject("status", 0);
  // The handler does not capture the manager. It can call CommonParseResponse without it because
  // that method is static, and it owns the callback by move.
  Send("ProjectKnowledge Cgi Service BindingKnowledgeBase url: ", kBindPath,
       body.ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         // Logged before the answer is judged, so a refused one can be looked into as well.
         LogAnswerData(
             "ProjectKnowledge Cgi Service BindingKnowledgeBase "
             "response: ",
             reply.data);
         // The derived record is used on the failure path too, so the callback can treat the
         // pointer as a binding result in both cases.
         BindingKnowledgeCgiResult result;
         if (!CommonParseResponse(reply, result)) {
           callback(false, &result);
           return;
         }
         ReadBindingKnowledgeData(reply.data, result);
         callback(true, &result);
       });
}

void ProjectKnowledgeCGIManager::DeleteKnowledgeBase(
    const CGIDeleteKnowledgeRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("delete_op", request.delete_op);
  body.SetJsonObject("project_id", request.project_id);
  // The ids are sent as given; an empty list goes out as an empty array.
  body.SetJsonObject("resource_ids", StringArray(request.resource_ids));
  Send("DeleteKnowledgeBase url: ", kDeletePath, body.ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         LogAnswerData("DeleteKnowledgeBase response: ", reply.data);
         // The plain record is enough: nothing in the answer's data is read for a delete, and the
         // code and message tell the outcome.
         KnowledgeBaseCgiResult result;
         const bool success = CommonParseResponse(reply, result);
         callback(success, &result);
       });
}

void ProjectKnowledgeCGIManager::GetFileList(const CGIFileListRequest& request,
                                             Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  // Passed on without a range check, so a limit of 0 or -1 reaches the server as it is.
  body.SetJsonObject("page_size", request.page_size);
  body.SetJsonObject("last_resource_id", request.last_resource_id);
  body.SetJsonObject("resource_id", request.resource_id);
  body.SetJsonObject("need_deleted", !request.resource_id.empty());
  // The handler takes its own copy of the project id, since the request is a reference that may be
  // gone when the answer comes. The id is needed there for the log lines.
  Send("ProjectKnowledge Cgi Service GetFileList URL: ", kListPath,
       body.ToStyledString(),
       [callback = std::move(callback),
        project_id = request.project_id](const cgi::HttpResponse& reply) {
         FileListCgiResult result;
         if (!CommonParseResponse(reply, result)) {
           callback(false, &result);
           KLOG(4) << "[PROKNOW] common parse response failed !!!";
           return;
         }
         // Runs after the success check, so the warnings about missing items or status concern
         // accepted answers and not failed ones.
         ReadFileListData(reply.data, project_id, result);
         callback(true, &result);
       });
}

}  // namespace kevda::project
