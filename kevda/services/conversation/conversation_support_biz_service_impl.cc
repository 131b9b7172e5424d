/*
 * Sends two JSON POST requests, one that creates a conversation and one that asks for its message
 * counts, and hands each answer to a callback. An entry point of the service checks the looper,
 * makes a small request object and wraps the caller's callback in a check that the service still
 * exists. The request object builds the POST, sends it through the scope the service holds and
 * reads the reply. Create replies go through a body parser of their own, count replies through the
 * builder's default handling.
 */
#include "kevda/services/conversation/conversation_support_biz_service_impl.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {

namespace {

constexpr char kCreatePath[] = "api/user/agent/conversation/create";
constexpr char kCountPath[] = "api/user/agent/conversation/v1/queryMsgTotal";

// The POST of `{key: value}` to `path`.
std::unique_ptr<cgi::HttpRequest> BuildPost(
    const char* path,
    const char* key,
    const std::string& value,
    std::shared_ptr<cgi::HttpResponseBodyParser> parser) {
  // The body holds this one field, for example {"agentId": "agent-1"}.
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject(key, value);
  cgi::HttpRequestBuilder builder =
      MakeCgiHttpRequest(MakeCgiCommonUrlPath(path), body.ToStyledString());
  // Without a parser the builder keeps its own handling of the reply, which is what the count
  // request relies on.
  if (parser)
    builder.SetResponseBodyParser(std::move(parser));
  return builder.Build();
}

// A field that is missing or not an integer counts as 0 and not as an error: 12 gives 12, while
// "12" and null give 0.
int32_t CountOf(const base::json::JsonValue& data, const char* key) {
  const base::json::JsonValue& value = data[key];
  return value.IsInteger() ? static_cast<int32_t>(value.AsInteger()) : 0;
}

}  // namespace

void RegisterConversationSupportServices() {
  RegisterService<ConversationSupportBizService,
                  ConversationSupportBizServiceImpl>();
}

cgi::ResponseResult CreateConversationResponseBodyParser::Parse(
    const cgi::Response& response) {
  const std::string text =
      response.body ? response.body->ToString() : std::string();
  KLOG(6) << "CreateConversationResponseBodyParser body: " << LogExcerpt(text);
  cgi::ResponseResult result;
  // The result starts as a failure, so a null body, broken JSON or an array leaves here with -1.
  result.code = -1;
  result.message = "parse json error";
  base::json::JsonValue json;
  if (json.ParseFromJson(text, text.size()) == 0 && json.IsObject()) {
    // The code is set here, not read from the body: {"id": "conv-9", "code": 7} still succeeds.
    // The whole object becomes data, so "id" is found at its top level.
    result.code = 0;
    result.message = "success";
    result.data = std::move(json);
  }
  return result;
}

void CreateConversationRequest::Request(
    const std::string& agent_id,
    cgi::HttpRequestScope& scope,
    ConversationSupportBizService::CreateCallback callback) {
  scope.SendRequest(
      BuildPost(kCreatePath, "agentId", agent_id,
                std::make_shared<CreateConversationResponseBodyParser>()),
      [callback = std::move(callback)](const cgi::HttpResponse& response) {
        ResponseCommonInfo info = GenericErrorFromHttpResponse(response);
        std::string id;
        if (info.success) {
          // A reply without an id created nothing the caller can use.
          const base::json::JsonValue& value = response.data["id"];
          if (value.IsString() && !value.AsString().empty()) {
            id = value.AsString();
          } else {
            // Only success changes. status_code and msg keep what the reply gave, such as 200 and
            // "success", so callers have to test success.
            info.success = false;
            KLOG(3) << "create conversation reply without an id";
          }
        }
        KLOG(6) << "CreateConversation success: " << info.success
                << ", status_code: " << info.status_code
                << ", biz_code: " << info.biz_code << ", msg: " << info.msg
                << ", conversation_id: " << id;
        if (callback)
          callback(info, id);
      },
      nullptr);
}

void ConversationCountRequest::Request(
    const std::string& conversation_id,
    cgi::HttpRequestScope& scope,
    ConversationSupportBizService::CountCallback callback) {
  scope.SendRequest(
      BuildPost(kCountPath, "conversationId", conversation_id, nullptr),
      [callback = std::move(callback)](const cgi::HttpResponse& response) {
        if (!callback)
          return;
        // Reply codes 0 and 200 both pass, but only with HTTP status 200. Counts in a refused
        // reply are not passed on: code 7 with a count of 12 gives false, 0, 0.
        if (response.status_code != 200 ||
            (response.code != 0 && response.code != 200)) {
          callback(false, 0, 0);
          return;
        }
        callback(true, CountOf(response.data, "conversationCount"),
                 CountOf(response.data, "unselectableCount"));
      },
      nullptr);
}

ConversationSupportBizServiceImpl::ConversationSupportBizServiceImpl()
    : scope_(cgi::MakeHttpRequestScope()) {}

ConversationSupportBizServiceImpl::~ConversationSupportBizServiceImpl() =
    default;

void ConversationSupportBizServiceImpl::QueryConversationCount(
    const std::string& conversation_id,
    CountCallback callback) {
  CHECK_ON_LOOPER(checker_, "QueryConversationCount");
  // This needs an instance held by a shared_ptr; otherwise weak is empty and the check below drops
  // every answer.
  std::weak_ptr<ConversationSupportBizServiceImpl> weak = weak_from_this();
  auto request = std::make_shared<ConversationCountRequest>();
  // The lambda holds request, which therefore lives as long as the pending callback. Request()
  // stores nothing in the object, so this makes no ownership cycle. The lambda itself is never
  // null, so the caller's callback is tested inside it.
  request->Request(conversation_id, *scope_,
                   [weak, request, callback = std::move(callback)](
                       bool success, int32_t count, int32_t unselectable) {
                     if (weak.lock() && callback)
                       callback(success, count, unselectable);
                   });
}

void ConversationSupportBizServiceImpl::CreateConversation(
    const std::string& agent_id,
    CreateCallback callback) {
  CHECK_ON_LOOPER(checker_, "CreateConversation");
  std::weak_ptr<ConversationSupportBizServiceImpl> weak = weak_from_this();
  auto request = std::make_shared<CreateConversationRequest>();
  // A reply that comes after the service is gone is dropped without a call to the caller.
  request->Request(agent_id, *scope_,
                   [weak, request, callback = std::move(callback)](
                       const ResponseCommonInfo& info, const std::string& id) {
                     if (weak.lock() && callback)
                       callback(info, id);
                   });
}

}  // namespace kevda
