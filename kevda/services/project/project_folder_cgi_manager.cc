/*
 * Sends the project folder and project prompt requests and turns the JSON replies into result
 * structs. Each request method builds a body, passes it to SendProjectCgiRequest with a path and a
 * log prefix, and returns without a result. In the reply lambda HandleProjectCommonCgiResponse
 * runs first and settles success; only then do the Read functions touch the data, so they may
 * assume an accepted reply. The result lives on the lambda's stack, and the callback gets a
 * pointer that is good only during the call. All methods share one Callback type, so the receiver
 * has to know which result struct belongs to the method it called.
 */
#include "kevda/services/project/project_folder_cgi_manager.h"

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
constexpr char kGetPromptPath[] =
    "api/v5/projectLogic/prompt/get-project-prompt";
constexpr char kSetPromptPath[] =
    "api/v5/projectLogic/prompt/set-project-prompt";
constexpr char kTemplatesPath[] =
    "api/v5/projectLogic/prompt/get-prompt-templates";

// GetInstance passes this cell to SharedScopeSingleton. It sits at namespace scope so that all
// calls work on the same one.
base::ScopeSingletonContext g_cell;

// SendLine("DeleteProjectFolder") gives "Project Cgi Folder DeleteProjectFolder url: ". The prompt
// methods write their prefix out because theirs begins with "Project Cgi Prompt".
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
  // Without the key the struct keeps the value it came with, so a reply that leaves top_time out
  // does not overwrite it.
  if (item.Contain("top_time"))
    folder.top_time = item["top_time"].AsInteger();
}

// A key that is absent or of another type is logged and leaves the field as it was, so one bad
// entry does not cost the others. With "internetSearch": true, a boolean, only that field keeps
// its default.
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

// The project_config value is JSON text inside the JSON reply, so it needs a parse of its own. If
// that fails, or there is no modelFunctionConfig object in it, the folder's configuration is left
// untouched and the rest of the folder still counts.
void ReadProjectConfig(const std::string& text, ProjectFolderInfo& folder) {
  JsonValue parsed;
  // ParseFromJson returns 0 on success, so any other value means the text was not usable.
  if (parsed.ParseFromJson(text, text.size()) != 0) {
    KLOG(1) << "project_config_json_result parse failed!,data:" << text;
    return;
  }
  if (!parsed.IsObject() || !parsed.Contain("modelFunctionConfig") ||
      !parsed["modelFunctionConfig"].IsObject()) {
    return;
  }
  const JsonValue& config = parsed["modelFunctionConfig"];
  // Filled apart from the folder and moved in at the end. An empty modelFunctionConfig object
  // therefore still replaces the folder's configuration, with one that holds only defaults.
  ProjectModelFunctionConfig read;
  ReadModelConfigString(config, "chatModelId", read.chatModelId);
  ReadModelConfigString(config, "chatSubModelId", read.chatSubModelId);
  ReadModelConfigString(config, "internetSearch", read.internetSearch);
  ReadModelConfigString(config, "previousInternetSearch",
                        read.previousInternetSearch);
  // Only a real boolean is taken; the string "true" would be logged and skipped.
  if (config.Contain("preInitialized") &&
      config["preInitialized"].IsBoolean()) {
    read.preInitialized = config["preInitialized"].AsBoolean();
  } else {
    KLOG(4) << "Project Cgi Folder GetProjectFolderInfo ModelFunctionConfig "
               "preInitialized is not a boolean";
  }
  folder.model_function_config = std::move(read);
}

// Fills one upload limit from the library configuration. If the key is missing or holds no object,
// the config keeps its defaults and nothing is logged.
void ReadUploadConfig(const JsonValue& library,
                      const char* key,
                      ProjectUploadConfig& config) {
  if (!library.Contain(key) || !library[key].IsObject())
    return;
  const JsonValue& value = library[key];
  config.max_batch_count =
      static_cast<int32_t>(value["max_batch_count"].AsInteger());
  config.max_size = static_cast<int32_t>(value["max_size"].AsInteger());
  // The two sizes are already stored at this point, so a missing or malformed format list costs
  // only the formats.
  const JsonValue& formats = value["formats"];
  if (!formats.IsArray())
    return;
  // Formats are appended, so the config has to come in with an empty list; a second read into the
  // same config would double them. Entries that are not strings are skipped.
  for (size_t i = 0; i < formats.Size(); ++i) {
    if (formats[i].IsString())
      config.formats.push_back(formats[i].AsString());
  }
}

}  // namespace

// Reads two independent halves, project_info and knowledge. If either is missing this is only
// logged: the other half is still read and the result stays a success, so a caller may see a
// folder with default values. The project_id argument serves the log line alone.
void ReadProjectFolderInfoData(const JsonValue& data,
                               const std::string& project_id,
                               ProjectFolderInfo& folder) {
  if (data.Contain("project_info") && data["project_info"].IsObject()) {
    const JsonValue& info = data["project_info"];
    ReadFolderHead(info, folder);
    folder.need_project_guide = info["need_project_guide"].AsBoolean();
    // The check keeps a project without configuration from being logged as a failed parse.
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
  // Only a gray_status of 1 switches this on; 0, 2 or any other number gives false.
  folder.knowledge_gray = knowledge["gray_status"].AsInteger() == 1;
  // Narrows the counters to 32 bits. library_remain_size is read without it, so a large size is
  // not cut down here.
  auto i32 = [&](const char* key) {
    return static_cast<int32_t>(knowledge[key].AsInteger());
  };
  folder.resource_count = i32("resource_count");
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
  // Without library_config both upload configs keep their defaults.
  if (knowledge.Contain("library_config") &&
      knowledge["library_config"].IsObject()) {
    const JsonValue& library = knowledge["library_config"];
    ReadUploadConfig(library, "file_upload_config", folder.file_upload_config);
    ReadUploadConfig(library, "image_upload_config",
                     folder.image_upload_config);
  }
}

// An empty "items" array is a valid answer with no folders, whereas missing or malformed items are
// marked on the result. That way the caller can tell a user without projects from an unusable
// reply.
void ReadProjectFolderListData(const JsonValue& data,
                               ProjectFolderListCgiResult& result) {
  const JsonValue& items = data["items"];
  if (data.Contain("items") && items.IsArray()) {
    for (size_t i = 0; i < items.Size(); ++i) {
      // Entries that are no objects are dropped without a log line, so the list can be shorter
      // than the reply's: one object followed by a 7 gives one folder.
      if (!items[i].IsObject())
        continue;
      ProjectFolderInfo folder;
      ReadFolderHead(items[i], folder);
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

// A reply without a prompt object is not marked as malformed, unlike a folder list without items.
// The result stays a success with its prompt fields at their defaults.
void ReadProjectPromptData(const JsonValue& data,
                           ProjectPromptCgiResult& result) {
  if (!data.Contain("prompt") || !data["prompt"].IsObject()) {
    KLOG(4) << "Project Cgi Prompt GetProjectPrompt prompt not object";
    return;
  }
  KLOG(6) << "Project Cgi Prompt has custom_prompt";
  const JsonValue& prompt = data["prompt"];
  result.prompt_key = prompt["prompt_key"].AsString();
  result.content = prompt["content"].AsString();
  result.template_type = prompt["template_type"].AsInteger();
  result.template_id = prompt["template_id"].AsString();
  result.extra_info = prompt["extra_info"].AsString();
  result.update_time = prompt["update_time"].AsInteger();
}

// Copies the templates in the order of the reply and skips entries that are no objects. If
// template_list is no array this is logged, but the result is not marked, so the caller sees a
// success with no templates.
void ReadProjectPromptTemplateListData(
    const JsonValue& data,
    ProjectPromptTemplateListCgiResult& result) {
  if (data.Contain("template_list") && data["template_list"].IsArray()) {
    const JsonValue& list = data["template_list"];
    for (size_t i = 0; i < list.Size(); ++i) {
      const JsonValue& item = list[i];
      if (!item.IsObject())
        continue;
      ProjectPromptTemplate one;
      one.prompt_key = item["prompt_key"].AsString();
      one.content = item["content"].AsString();
      one.light_icon = item["light_icon"].AsString();
      one.dark_icon = item["dark_icon"].AsString();
      one.introduction = item["introduction"].AsString();
      one.template_type = item["template_type"].AsInteger();
      if (item.Contain("questions") && item["questions"].IsArray()) {
        const JsonValue& questions = item["questions"];
        // Only strings are kept, so positions in one.questions may differ from those in the reply
        // once an entry has been skipped.
        for (size_t q = 0; q < questions.Size(); ++q) {
          if (questions[q].IsString())
            one.questions.push_back(questions[q].AsString());
        }
      }
      // The two example addresses are taken only if they are strings; otherwise they keep their
      // defaults, as for a template without an example.
      if (item.Contain("example_url") && item["example_url"].IsString())
        one.example_url = item["example_url"].AsString();
      if (item.Contain("dark_example_url") &&
          item["dark_example_url"].IsString()) {
        one.dark_example_url = item["dark_example_url"].AsString();
      }
      one.template_id = item["template_id"].AsString();
      one.extra_info = item["extra_info"].AsString();
      result.templates.push_back(std::move(one));
    }
  } else {
    KLOG(4) << "Project Cgi Folder GetProjectPromptTemplateList template_list "
               "not array";
  }
  KLOG(6) << "Project Cgi Folder GetProjectPromptTemplateList count : "
          << result.templates.size();
}

// Hands out shared ownership, so a caller that keeps the pointer keeps the manager alive for as
// long as it needs it.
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

// An empty project_id or name is left out of the body and not sent as "". With is_system false, no
// id and the name "x", the body is {"project_type": 2, "name": "x"}.
void ProjectFolderCGIManager::CreateProjectFolder(
    cgi::HttpRequestScope& scope,
    const ProjectFolderCreateRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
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
        // A success whose data is no object still reaches the callback as a success, with the
        // folder at its defaults.
        if (result.success && reply.data.IsObject())
          ReadFolderHead(reply.data, result.folder);
        callback(&result);
      });
}

// Nothing is read from the reply's data, so the callback learns only how the request went, and
// result.folder holds defaults.
void ProjectFolderCGIManager::DeleteProjectFolder(
    cgi::HttpRequestScope& scope,
    const ProjectFolderDeleteRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  SendProjectCgiRequest(
      scope, SendLine("DeleteProjectFolder"), kDeletePath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectFolderCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        callback(&result);
      });
}

// All four fields are sent on each update, even when empty, so an empty name goes out as "",
// whereas CreateProjectFolder would leave it out.
void ProjectFolderCGIManager::UpdateProjectFolder(
    cgi::HttpRequestScope& scope,
    const ProjectFolderUpdateRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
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
          // The reply repeats the project's name: debug level only.
          KLOG(7) << "Project Cgi Folder UpdateProjectFolder response: "
                  << reply.data.ToStyledString();
          // Only the pin time is taken over from the reply. The other members of result.folder
          // keep their defaults and do not echo the request, so the caller must not store the
          // whole folder as the new state.
          if (reply.data.Contain("top_time")) {
            result.folder.top_time = reply.data["top_time"].AsInteger();
          } else {
            KLOG(4) << "Project Cgi Folder UpdateProjectFolder not contain "
                       "top_time";
          }
        }
        callback(&result);
      });
}

// The reply lambda takes a copy of project_id because request is a reference that may be gone when
// the reply comes.
void ProjectFolderCGIManager::GetProjectFolderInfo(
    cgi::HttpRequestScope& scope,
    const ProjectFolderInfoRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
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
        // After a failure the folder list is just as empty as for a user without projects, so the
        // callback has to look at success before it counts the folders.
        if (result.success)
          ReadProjectFolderListData(reply.data, result);
        callback(&result);
      });
}

void ProjectFolderCGIManager::GetProjectPrompt(
    cgi::HttpRequestScope& scope,
    const GetProjectPromptRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  SendProjectCgiRequest(
      scope, "Project Cgi Prompt GetProjectPrompt url: ", kGetPromptPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectPromptCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success)
          ReadProjectPromptData(reply.data, result);
        callback(&result);
      });
}

// Sends the prompt as an object of its own within the body. It is filled in completely before it
// goes into the body, so the order holds whether the body copies it or refers to it.
void ProjectFolderCGIManager::SetProjectPrompt(
    cgi::HttpRequestScope& scope,
    const SetProjectPromptRequest& request,
    Callback&& callback) {
  JsonValue prompt(base::json::kJsonObject);
  prompt.SetJsonObject("prompt_key", request.prompt_key);
  prompt.SetJsonObject("content", request.content);
  prompt.SetJsonObject("template_type",
                       static_cast<long long>(request.template_type));
  prompt.SetJsonObject("template_id", request.template_id);
  prompt.SetJsonObject("extra_info", request.extra_info);
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  // The scene is left out when the default is wanted. That keeps an explicit scene of 0 apart from
  // no scene at all.
  if (!request.default_scene)
    body.SetJsonObject("scene", static_cast<long long>(request.scene));
  body.SetJsonObject("prompt", prompt);
  SendProjectCgiRequest(
      scope, "Project Cgi Prompt SetProjectPrompt url: ", kSetPromptPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        // The plain common result is enough here because the reply's data is not read. The
        // receiver must not treat this pointer as one of the larger result structs.
        ProjectCommonCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        callback(&result);
      });
}

void ProjectFolderCGIManager::GetProjectPromptTemplateList(
    cgi::HttpRequestScope& scope,
    const GetProjectPromptTemplateListRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("project_id", request.project_id);
  body.SetJsonObject("offset", static_cast<long long>(request.offset));
  body.SetJsonObject("page_size", request.page_size);
  // Sent in every case here, while SetProjectPrompt can leave its scene out.
  body.SetJsonObject("scene", request.scene);
  SendProjectCgiRequest(
      scope,
      "Project Cgi Prompt GetProjectPromptTemplateList url: ", kTemplatesPath,
      body, [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectPromptTemplateListCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success)
          ReadProjectPromptTemplateListData(reply.data, result);
        callback(&result);
      });
}

}  // namespace kevda::project
