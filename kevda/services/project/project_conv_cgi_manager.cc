#include "kevda/services/project/project_conv_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda::project {

namespace {

using base::json::JsonValue;

constexpr char kListPath[] = "api/user/agent/conversation/v3/list";
constexpr char kCopyPath[] = "api/user/agent/conversation/v2/copy";
constexpr char kMovePath[] = "api/user/agent/conversation/move";
constexpr char kBatchMovePath[] = "api/user/agent/conversation/batchMove";
constexpr char kSearchPath[] = "api/search/projectConversations";
constexpr char kPinPath[] = "api/user/agent/conversation/top";

base::ScopeSingletonContext g_cell;

std::string SendLine(const char* method) {
  return std::string("Project Cgi Conv ") + method + " url: ";
}

void LogFailure(const char* method,
                const ProjectCommonCgiResult& result,
                const cgi::HttpResponse& reply) {
  KLOG(6) << "Project Cgi " << method << " failed, code : " << result.biz_code
          << ", msg : " << result.msg << ", traceID : " << reply.trace_id;
}

ProjectConvItem ReadConvItem(const JsonValue& item) {
  ProjectConvItem conv;
  conv.id = item["id"].AsString();
  conv.title = item["title"].AsString();
  conv.model_id = item["modelId"].AsString();
  conv.model_version = item["modelVersion"].AsString();
  conv.agent_id = item["agentId"].AsString();
  conv.agent_name = item["agentName"].AsString();
  conv.chat_type = static_cast<int32_t>(item["chatType"].AsInteger());
  conv.first_replied_at = item["firstRepliedAt"].AsInteger();
  conv.last_replied_at = item["lastRepliedAt"].AsInteger();
  conv.deleted_at = item["deletedAt"].AsInteger();
  conv.data_time_tag = item["dataTimeTag"].AsString();
  conv.top_time = item["topTime"].AsInteger();
  conv.chat_model_id = item["chatModelId"].AsString();
  conv.chat_model_ext_info = item["chatModelExtInfo"].AsString();
  conv.last_reply_content = item["lastReplyContent"].AsString();
  conv.conversation_type =
      static_cast<int32_t>(item["conversationType"].AsInteger());
  return conv;
}

void ReadSegments(const JsonValue& hit,
                  const char* key,
                  std::vector<SearchAbstractSegment>& segments) {
  if (!hit.Contain(key) || !hit[key].IsArray())
    return;
  const JsonValue& list = hit[key];
  for (size_t i = 0; i < list.Size(); ++i) {
    if (!list[i].IsObject())
      continue;
    segments.push_back(
        {list[i]["text"].AsString(), list[i]["hit"].AsBoolean()});
  }
}

template <typename Result>
void ReadConvToProject(const JsonValue& data,
                       const char* method,
                       Result& result) {
  if (!data.IsObject()) {
    KLOG(4) << "Project Cgi Conv " << method << " data not object";
    return;
  }
  result.cid = data["cid"].AsString();
  result.last_replied_at = data["last_replied_at"].AsInteger();
}

// Copy and move send the same body and read the same answer.
template <typename Request>
void SendConvToProject(cgi::HttpRequestScope& scope,
                       const char* method,
                       const char* path,
                       const Request& request,
                       ProjectConvCGIManager::Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agent_id", request.agent_id);
  body.SetJsonObject("target_project_id", request.target_project_id);
  body.SetJsonObject("source_cid", request.source_cid);
  SendProjectCgiRequest(
      scope, SendLine(method), path, body,
      [method, callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ConvToProjectResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success)
          ReadConvToProject(reply.data, method, result);
        else
          LogFailure(method, result, reply);
        callback(&result);
      });
}

}  // namespace

void ReadProjectConvListData(const JsonValue& data,
                             ProjectConvListResult& result) {
  if (data.Contain("total_count") && data["total_count"].IsInteger())
    result.total_count = data["total_count"].AsInteger();
  if (data.Contain("list") && data["list"].IsArray()) {
    const JsonValue& list = data["list"];
    for (size_t i = 0; i < list.Size(); ++i) {
      if (!list[i].IsObject())
        continue;
      ProjectConvItem conv = ReadConvItem(list[i]);
      // Titles are the user's words: only the debug level writes them.
      KLOG(6) << "Project Cgi Conv GetProjectConvList cid : " << conv.id
              << ", last_replied_at : " << conv.last_replied_at
              << ", top_time : " << conv.top_time;
      KLOG(7) << "Project Cgi Conv GetProjectConvList cid : " << conv.id
              << ", title : " << conv.title;
      result.list.push_back(std::move(conv));
    }
  } else {
    KLOG(4) << "Project Cgi Conv GetProjectConvList get data not array";
    MarkMalformedProjectCgiData(result);
    result.malformed = true;
  }
  KLOG(6) << "Project Cgi Conv GetProjectConvList count : "
          << result.list.size();
}

void ReadSearchConvInProjectData(const JsonValue& data,
                                 SearchConvInProjectResult& result) {
  if (!data.IsObject()) {
    KLOG(4) << "Project Cgi Conv SearchConvInProject data not object";
  } else {
    result.has_next = data["hasNext"].AsBoolean();
    result.more_text = data["moreText"].AsString();
    result.type = data["type"].AsString();
    result.name = data["name"].AsString();
    result.priority = data["priority"].AsReal();
    if (data.Contain("items") && data["items"].IsArray()) {
      const JsonValue& items = data["items"];
      for (size_t i = 0; i < items.Size(); ++i) {
        const JsonValue& hit = items[i];
        if (!hit.IsObject())
          continue;
        SearchConvItem item;
        item.id = hit["id"].AsString();
        item.display_name = hit["displayName"].AsString();
        item.display_abstract = hit["displayAbstract"].AsString();
        item.last_replay_time = hit["lastReplayTime"].AsInteger();
        item.source_text = hit["sourceText"].AsString();
        item.source_icon_day = hit["sourceIconDay"].AsString();
        item.source_icon_night = hit["sourceIconNight"].AsString();
        if (hit.Contain("data") && hit["data"].IsObject()) {
          const JsonValue& inner = hit["data"];
          item.conversation_id = inner["conversationId"].AsString();
          if (inner.Contain("agent") && inner["agent"].IsObject())
            item.agent_id = inner["agent"]["agentId"].AsString();
          item.data.speech_create_time = inner["speechCreateTime"].AsInteger();
          item.data.speech_index = inner["speechIndex"].AsInteger();
          item.data.speech_size = inner["speechSize"].AsInteger();
          item.data.index = inner["index"].AsInteger();
          item.data.chat_model_id = inner["chatModelId"].AsString();
        }
        ReadSegments(hit, "titleAbstract", item.title_abstract);
        ReadSegments(hit, "descAbstract", item.desc_abstract);
        result.items.push_back(std::move(item));
      }
    } else {
      KLOG(4) << "Project Cgi Conv SearchConvInProject get data not array";
    }
  }
  KLOG(6) << "Project Cgi Conv SearchConvInProject search list count : "
          << result.items.size();
}

std::shared_ptr<ProjectConvCGIManager> ProjectConvCGIManager::GetInstance() {
  return SharedScopeSingleton<ProjectConvCGIManager>(g_cell);
}

ProjectConvCGIManager::ProjectConvCGIManager() {
  KLOG(6) << "Project Conv CGI Manager constructor";
}

ProjectConvCGIManager::~ProjectConvCGIManager() {
  KLOG(6) << "Project Conv CGI Manager destructor";
}

void ProjectConvCGIManager::GetProjectConvList(
    cgi::HttpRequestScope& scope,
    const ProjectConvListRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agent_id", request.agent_id);
  body.SetJsonObject("project_id", request.project_id);
  body.SetJsonObject("last_replied_at",
                     static_cast<long long>(request.last_replied_at));
  body.SetJsonObject("top_time", static_cast<long long>(request.top_time));
  body.SetJsonObject("page_size", request.page_size);
  body.SetJsonObject("action", request.action);
  SendProjectCgiRequest(
      scope, SendLine("GetProjectConvList"), kListPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectConvListResult result;
        HandleProjectCommonCgiResponse(reply, result);
        result.trace_id = reply.trace_id;
        if (result.success)
          ReadProjectConvListData(reply.data, result);
        if (!result.success)
          LogFailure("GetProjectConvList", result, reply);
        callback(&result);
      });
}

void ProjectConvCGIManager::CopyConvToProject(
    cgi::HttpRequestScope& scope,
    const CopyConvToProjectRequest& request,
    Callback&& callback) {
  SendConvToProject(scope, "CopyConvToProject", kCopyPath, request,
                    std::move(callback));
}

void ProjectConvCGIManager::MoveConvToProject(
    cgi::HttpRequestScope& scope,
    const MoveConvToProjectRequest& request,
    Callback&& callback) {
  SendConvToProject(scope, "MoveConvToProject", kMovePath, request,
                    std::move(callback));
}

void ProjectConvCGIManager::BatchMoveConvToProject(
    cgi::HttpRequestScope& scope,
    const BatchMoveConvToProjectRequest& request,
    Callback&& callback) {
  JsonValue cids(base::json::kJsonArray);
  for (const std::string& cid : request.source_cids)
    cids.AddaJsonObject(cid);
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("source_cids", std::move(cids));
  body.SetJsonObject("target_project_id", request.target_project_id);
  body.SetJsonObject("source_project_id", request.source_project_id);
  body.SetJsonObject("operation_type", request.operation_type);
  body.SetJsonObject("move_timestamp",
                     static_cast<long long>(request.move_timestamp));
  SendProjectCgiRequest(
      scope, SendLine("BatchMoveConvToProject"), kBatchMovePath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        BatchMoveConvToProjectResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success) {
          // The reply may carry the conversations' titles: release logs
          // keep the trace id alone.
          KLOG(6) << "Project Cgi BatchMoveConvToProject traceID : "
                  << reply.trace_id;
          KLOG(7) << "Project Cgi BatchMoveConvToProject response: "
                  << reply.data.ToStyledString()
                  << ", traceID : " << reply.trace_id;
          if (reply.data.IsObject()) {
            result.last_cid = reply.data["last_cid"].AsString();
            result.last_reply_at = reply.data["last_reply_at"].AsInteger();
          } else {
            KLOG(4)
                << "Project Cgi Conv BatchMoveConvToProject data not object";
          }
        } else {
          LogFailure("BatchMoveConvToProject", result, reply);
        }
        callback(&result);
      });
}

void ProjectConvCGIManager::SearchConvInProject(
    cgi::HttpRequestScope& scope,
    const SearchConvInProjectRequest& request,
    Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("query", request.query);
  body.SetJsonObject("page", static_cast<long long>(request.page));
  body.SetJsonObject("page_size", static_cast<long long>(request.page_size));
  body.SetJsonObject("project_id", request.project_id);
  SendProjectCgiRequest(
      scope, SendLine("SearchConvInProject"), kSearchPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        SearchConvInProjectResult result;
        HandleProjectCommonCgiResponse(reply, result);
        result.trace_id = reply.trace_id;
        if (result.success)
          ReadSearchConvInProjectData(reply.data, result);
        else
          LogFailure("SearchConvInProject", result, reply);
        callback(&result);
      });
}

void ProjectConvCGIManager::ConvPinOrUnpin(cgi::HttpRequestScope& scope,
                                           const ConvPinOrUnpinRequest& request,
                                           Callback&& callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("conversationId", request.conversation_id);
  body.SetJsonObject("top", static_cast<int32_t>(request.operation));
  SendProjectCgiRequest(
      scope, SendLine("PinOrUnpin"), kPinPath, body,
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectCommonCgiResult result;
        // A pin the server refused with its business code was not done: it
        // stays a failure rather than a success of any status-200 reply.
        HandleProjectCommonCgiResponse(reply, result);
        if (!result.success)
          LogFailure("ConvPinOrUnpin", result, reply);
        callback(&result);
      });
}

}  // namespace kevda::project
