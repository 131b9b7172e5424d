/*
 * Sends the five project-folder requests (create, delete, update, home page, list) and turns each
 * answer into a result object for the caller's callback. Each method builds a JSON body and passes
 * it with a path and a log prefix to SendProjectCgiRequest. The reply lambda lets
 * HandleProjectCommonCgiResponse fill the result first, reads the payload only if that left
 * success set, and then runs the callback, on failure too. The result is a local of the lambda, so
 * a callback must copy what it wants to keep. The lambdas capture no manager pointer, so a reply
 * does not need the manager alive.
 */
#include "kevda/services/biz/project/project_folder_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda::project {

namespace {

using base::json::JsonValue;

constexpr char kCreatePath[] = "api/v5/projectLogic/project/create";
constexpr char kDeletePath[] = "api/v5/projectLogic/project/delete";
constexpr char kUpdatePath[] = "api/v5/projectLogic/project/update";
constexpr char kHomePagePath[] =
    "api/v5/projectLogic/project/project-home-page";
constexpr char kListPath[] = "api/v5/projectLogic/project/get-user-projects";
constexpr char kSendPrefix[] = "Project Cgi Folder ";

base::ScopeSingletonContext g_cell;

// SendLine("CreateProjectFolder") gives "Project Cgi Folder CreateProjectFolder url: ".
std::string SendLine(const char* method) {
  return std::string(kSendPrefix) + method + " url: ";
}

// The head of a project record that every answer carrying one shares.
void ReadFolderHead(const JsonValue& item, ProjectFolderInfo& folder) {
  folder.project_id = item["project_id"].AsString();
  folder.name = item["name"].AsString();
  folder.create_time = item["create_time"].AsInteger();
  folder.update_time = item["update_time"].AsInteger();
  folder.type = static_cast<int32_t>(item["type"].AsInteger());
  // An answer without top_time leaves the folder's present value alone instead of overwriting it.
  if (item.Contain("top_time"))
    folder.top_time = item["top_time"].AsInteger();
}

// Leaves the field as it was when the key is missing or holds another type. Both cases log the
// same "is not a string" line, so that line does not prove the key was present.
void ReadModelConfigString(const JsonValue& config,
                           const char* key,
                           std::string& field) {
  if (config.Contain(key) && config[key].IsString()) {
    field = config[key].AsString();
    return;
  }
  KLOG(4) << "Project Cgi Folder GetProjectFolderInfo ModelFunctionConfig "
          << key << " is not a string";
}

// The configuration arrives as JSON text inside a string member, so it needs a parse of its own.
// Text that does not parse, or that has no modelFunctionConfig object, leaves the folder's
// model_function_config untouched; only the parse failure is logged.
void ReadProjectConfig(const std::string& text, ProjectFolderInfo& folder) {
  JsonValue parsed;
  if (parsed.ParseFromJson(text, text.size()) != 0) {
    KLOG(1) << "project_config_json_result parse failed!,data:" << text;
    return;
  }
  if (!parsed.IsObject() || !parsed.Contain("modelFunctionConfig") ||
      !parsed["modelFunctionConfig"].IsObject()) {
    return;
  }
  const JsonValue& config = parsed["modelFunctionConfig"];
  // Gathered in a fresh object and moved into the folder at the end, so members the answer lacks
  // take their defaults and not values from an earlier read. With
  // {"modelFunctionConfig":{"chatModelId":"m1"}} only chatModelId is set, and the other four
  // members each log a line.
  ProjectModelFunctionConfig read;
  ReadModelConfigString(config, "chatModelId", read.chatModelId);
  ReadModelConfigString(config, "chatSubModelId", read.chatSubModelId);
  ReadModelConfigString(config, "internetSearch", read.internetSearch);
  ReadModelConfigString(config, "previousInternetSearch",
                        read.previousInternetSearch);
  if (config.Contain("preInitialized") &&
      config["preInitialized"].IsBoolean()) {
    read.preInitialized = config["preInitialized"].AsBoolean();
  } else {
    KLOG(4) << "Project Cgi Folder GetProjectFolderInfo ModelFunctionConfig "
               "preInitialized is not a boolean";
  }
  folder.model_function_config = std::move(read);
}

// Fills one upload limit block, or leaves it untouched when the key holds no object. The two
// limits are stored even when formats is missing or is not an array.
void ReadUploadConfig(const JsonValue& library,
                      const char* key,
                      ProjectUploadConfig& config) {
  if (!library.Contain(key) || !library[key].IsObject())
    return;
  const JsonValue& value = library[key];
  config.max_batch_count =
      static_cast<int32_t>(value["max_batch_count"].AsInteger());
  config.max_size = static_cast<int32_t>(value["max_size"].AsInteger());
  const JsonValue& formats = value["formats"];
  if (!formats.IsArray())
    return;
  // Formats are appended, not replaced, so the config should start out empty. Entries that are not
  // strings are skipped: ["pdf", 3, "txt"] adds "pdf" and "txt".
  for (size_t i = 0; i < formats.Size(); ++i) {
    if (formats[i].IsString())
      config.formats.push_back(formats[i].AsString());
  }
}

}  // namespace

// Reads project_info and knowledge independently: if one is missing the other is still read. A
// missing part is only logged and the result is not marked as failed, so a successful answer can
// carry a half-filled folder. The project_id argument serves the log line alone; the folder's own
// id comes from the answer.
void ReadProjectFolderInfoData(const JsonValue& data,
                               const std::string& project_id,
                               ProjectFolderInfo& folder) {
  if (data.Contain("project_info") && data["project_info"].IsObject()) {
    const JsonValue& info = data["project_info"];
    ReadFolderHead(info, folder);
    folder.need_project_guide = info["need_project_guide"].AsBoolean();
    if (info.Contain("project_config"))
      ReadProjectConfig(info["project_config"].AsString(), folder);
  } else {
    KLOG(4) << "Project Cgi Folder GetProjectFolderInfo get project_info not "
               "object";
  }
  if (!data.Contain("knowledge") || !data["knowledge"].IsObject()) {
    KLOG(4)
        << "Project Cgi Folder GetProjectFolderInfo get knowledge not object";
    return;
  }
  const JsonValue& knowledge = data["knowledge"];
  // Only the exact value 1 turns this on; any other number reads as false.
  folder.knowledge_gray = knowledge["gray_status"].AsInteger() == 1;
  auto i32 = [&](const char* key) {
    return static_cast<int32_t>(knowledge[key].AsInteger());
  };
  folder.resource_count = i32("resource_count");
  // Read without the 32-bit cast that the counts around it go through.
  folder.library_remain_size = knowledge["library_remain_size"].AsInteger();
  folder.library_parse_status = i32("library_parse_status");
  folder.parsing_count = i32("parsing_count");
  folder.band_count = i32("band_count");
  folder.parse_success_count = i32("parse_success_count");
  folder.parse_fail_count = i32("parse_fail_count");
  KLOG(6) << "Project Cgi Folder Service project_id : " << project_id
          << " library_parse_status : " << folder.library_parse_status
          << " knowledge_base_total : " << folder.resource_count
          << " knowledge_parsing_count : " << folder.parsing_count
          << " knowledge_band_count : " << folder.band_count
          << " knowledge_parse_success_count : " << folder.parse_success_count
          << " knowledge_parse_failed_count : " << folder.parse_fail_count;
  if (knowledge.Contain("library_config") &&
      knowledge["library_config"].IsObject()) {
    const JsonValue& library = knowledge["library_config"];
    ReadUploadConfig(library, "file_upload_config", folder.file_upload_config);
    ReadUploadConfig(library, "image_upload_config",
                     folder.image_upload_config);
  }
}

// Unlike the home page reader, this one marks the result malformed when items is missing or is not
// an array. An empty array is a valid answer with no folders.
void ReadProjectFolderListData(const JsonValue& data,
                               ProjectFolderListCgiResult& result) {
  const JsonValue& items = data["items"];
  if (data.Contain("items") && items.IsArray()) {
    for (size_t i = 0; i < items.Size(); ++i) {
      // Entries that are not objects are dropped without a log line or an error, so [{...}, null,
      // {...}] yields two folders and the count logged below can be lower than the number of items
      // received.
      if (!items[i].IsObject())
        continue;
      ProjectFolderInfo folder;
      ReadFolderHead(items[i], folder);
      // Read here because ReadFolderHead does not cover it. A project_config in a list item is not
      // looked at; only the home page answer fills model_function_config.
      folder.need_project_guide = items[i]["need_project_guide"].AsBoolean();
      result.folders.push_back(std::move(folder));
    }
  } else {
    KLOG(4) << "Project Cgi Folder GetProjectFolderList get data not array";
    MarkMalformedProjectCgiData(result);
  }
  KLOG(6) << "Project Cgi Folder GetProjectFolderList count : "
          << result.folders.size();
}

// Every caller goes through the one g_cell context, which is what makes them share an instance.
std::shared_ptr<ProjectFolderCGIManager>
ProjectFolderCGIManager::GetInstance() {
  return SharedScopeSingleton<ProjectFolderCGIManager>(g_cell);
}

ProjectFolderCGIManager::ProjectFolderCGIManager() {
  KLOG(6) << "Project Folder CGI Manager constructor";
}

ProjectFolderCGIManager::~ProjectFolderCGIManager() {
  KLOG(6) << "Project Folder CGI Manager destructor";
}

void ProjectFolderCGIManager::CreateProjectFolder(
    cgi::HttpRequestScope& scope,
    const ProjectFolderCreateRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  // System projects go out as 1 and all others as 2. An empty id or name is left out of the body
  // altogether, not sent as an empty string.
  body.SetJsonObject("project_type", request.is_system ? 1 : 2);
  if (!request.project_id.empty())
    body.SetJsonObject("project_id", request.project_id);
  if (!request.name.empty())
    body.SetJsonObject("name", request.name);
  SendProjectCgiRequest(
      scope, SendLine("CreateProjectFolder"), kCreatePath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectFolderCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        // A successful answer whose data is not an object still reaches the callback as a success,
        // with the folder at its defaults.
        if (result.success && reply.data.IsObject())
          ReadFolderHead(reply.data, result.folder);
        callback(&result);
      });
}

void ProjectFolderCGIManager::DeleteProjectFolder(
    cgi::HttpRequestScope& scope,
    const ProjectFolderDeleteRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  SendProjectCgiRequest(
      scope, SendLine("DeleteProjectFolder"), kDeletePath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        // No payload is read for a delete: the callback learns the outcome from the common fields,
        // and result.folder stays at its defaults.
        ProjectFolderCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        callback(&result);
      });
}

void ProjectFolderCGIManager::UpdateProjectFolder(
    cgi::HttpRequestScope& scope,
    const ProjectFolderUpdateRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  // All four members are sent on every update, even an empty name, so the request must be filled
  // in completely and not just with the value that changes.
  body.SetJsonObject("project_id", request.project_id);
  body.SetJsonObject("name", request.name);
  body.SetJsonObject("type", request.type);
  body.SetJsonObject("top_operate", request.top_operate);
  SendProjectCgiRequest(
      scope, SendLine("UpdateProjectFolder"), kUpdatePath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectFolderCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success) {
          KLOG(6) << "Project Cgi Folder UpdateProjectFolder response: "
                  << reply.data.ToStyledString();
          if (reply.data.Contain("top_time")) {
            // The only folder field taken from an update answer. The id, name and times in
            // result.folder stay at their defaults, so a caller must not copy the whole folder
            // over its own.
            result.folder.top_time = reply.data["top_time"].AsInteger();
          } else {
            KLOG(4) << "Project Cgi Folder UpdateProjectFolder not contain "
                       "top_time";
          }
        }
        callback(&result);
      });
}

void ProjectFolderCGIManager::GetProjectFolderInfo(
    cgi::HttpRequestScope& scope,
    const ProjectFolderInfoRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  // The id is copied into the lambda because request is only a reference, and the reply handler
  // must not depend on the caller's object still being there.
  SendProjectCgiRequest(
      scope, SendLine("GetProjectFolderInfo"), kHomePagePath, body,
      [callback = std::move(callback),
       project_id = request.project_id](const cgi::HttpResponse& reply) {
        ProjectFolderCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success)
          ReadProjectFolderInfoData(reply.data, project_id, result.folder);
        callback(&result);
      });
}

void ProjectFolderCGIManager::GetProjectFolderList(
    cgi::HttpRequestScope& scope,
    const ProjectFolderListRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("offset", static_cast<long long>(request.offset));
  body.SetJsonObject("page_size", request.page_size);
  SendProjectCgiRequest(
      scope, SendLine("GetProjectFolderList"), kListPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectFolderListCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        // The reader can itself mark the result malformed, so the callback has to judge the result
        // as it stands after this step.
        if (result.success)
          ReadProjectFolderListData(reply.data, result);
        callback(&result);
      });
}

}  // namespace kevda::project
