#include "kevda/services/conversation/conversation_api_client.h"

#include <utility>

#include "base/cancellation_token.h"
#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "util/crypto/url_encoding.h"

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr int32_t kStatusOk = 200;

JsonValue StringArray(const std::vector<std::string>& items) {
  JsonValue array(base::json::kJsonArray);
  for (const std::string& item : items)
    array.AddaJsonObject(JsonValue(item));
  return array;
}

ConversationMessagesResponse SimpleResult(const cgi::HttpResponse& reply,
                                          const char* log_prefix) {
  ConversationMessagesResponse result;
  result.success = reply.status_code == kStatusOk;
  result.code = reply.status_code;
  result.err_message = reply.message;
  KLOG(6) << log_prefix << (result.success ? 1 : 0) << " code:" << result.code
          << " err_message:" << result.err_message;
  return result;
}

cgi::HttpRequestScope::Callback Simple(
    const char* log_prefix,
    std::function<void(ConversationMessagesResponse)> callback) {
  return [log_prefix,
          callback = std::move(callback)](const cgi::HttpResponse& reply) {
    ConversationMessagesResponse result = SimpleResult(reply, log_prefix);
    if (callback)
      callback(std::move(result));
  };
}

}  // namespace

ConversationApiClient* ConversationApiClient::GetInstance() {
  static ConversationApiClientImpl instance;
  return &instance;
}

ConversationApiClientImpl::ConversationApiClientImpl()
    : scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "constructor";
}

ConversationApiClientImpl::~ConversationApiClientImpl() {
  KLOG(6) << "destructor";
}

void ConversationApiClientImpl::Send(
    const char* log_prefix,
    const std::string& path,
    const std::string& body,
    bool log_body,
    bool own_parser,
    cgi::HttpRequestScope::Callback completion) {
  const std::string url = MakeCgiCommonUrlPath(path);
  if (log_body) {
    KLOG(6) << log_prefix << url << ", req_body: " << body;
  } else {
    KLOG(6) << log_prefix << url;
  }
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, body);
  if (own_parser) {
    builder.SetResponseBodyParser(
        std::make_shared<ConversationApiClientCGIParser>());
  }
  scope_->SendRequest(builder.Build(), std::move(completion), nullptr);
}

void ConversationApiClientImpl::FetchChatMessages(
    FetcChatMessagesOptions& options,
    std::function<void(FetchConversationMessagesResponse)> callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", JsonValue(options.agent_id));
  body.SetJsonObject("conversationId", JsonValue(options.conversation_id));
  body.SetJsonObject("offset",
                     JsonValue(static_cast<long long>(options.offset)));
  body.SetJsonObject("limit", JsonValue(static_cast<long long>(options.limit)));
  body.SetJsonObject("order", JsonValue(options.order));
  Send("Conversation Cgi Detail FetchChatMessages url: ",
       "api/user/agent/conversation/v1/detail", body.ToStyledString(), true,
       true, [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         FetchConversationMessagesResponse response =
             ReadConversationPage(reply);
         if (callback)
           callback(response);
       });
}

void ConversationApiClientImpl::DeleteMessages(
    DeleteMessagesOptions& options,
    std::function<void(ConversationMessagesResponse)> callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("cid", JsonValue(options.cid));
  body.SetJsonObject("msgIds", StringArray(options.msg_ids));
  Send("Conversation Cgi delete Messages url: ",
       "api/user/agent/conversation/message/delete", body.ToStyledString(),
       true, true, Simple("delete message success:", std::move(callback)));
}

void ConversationApiClientImpl::SetSuitable(
    SetSuitableOptions& options,
    std::function<void(ConversationMessagesResponse)> callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("idx", JsonValue(static_cast<long long>(options.idx)));
  body.SetJsonObject("msg_idx",
                     JsonValue(static_cast<long long>(options.msg_idx)));
  body.SetJsonObject("suitable",
                     JsonValue(static_cast<long long>(options.suitable)));
  // The id is one path segment, whatever it holds.
  Send("Conversation Cgi Suitable flag url: ",
       "api/ai/suitable/" + util::crypto::RawUrlEncode(options.conversation_id),
       body.ToStyledString(), true, true,
       Simple("suitable success:", std::move(callback)));
}

void ConversationApiClientImpl::StopGenerate(
    StopGenerateOptions& options,
    std::function<void(ConversationMessagesResponse)> callback) {
  Send("Conversation Cgi stop chat url: ",
       "api/stop/chat/" + util::crypto::RawUrlEncode(options.conversation_id),
       JsonValue().ToStyledString(), false, true,
       Simple("stop chat success:", std::move(callback)));
}

void ConversationApiClientImpl::DeleteConversation(
    DeleteConversationOptions& options,
    std::function<void(ConversationMessagesResponse)> callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", JsonValue(options.agent_id));
  body.SetJsonObject("conversationIds", StringArray(options.conversation_ids));
  Send("Conversation Cgi delete url: ", "api/user/agent/conversation/v1/clear",
       body.ToStyledString(), true, true,
       Simple("delete conversation success:", std::move(callback)));
}

void ConversationApiClientImpl::AsyncFileParse(
    AsyncFileParseOptions& options,
    std::function<void(ConversationMessagesResponse&)> callback) {
  JsonValue list(base::json::kJsonArray);
  for (const AsyncFileParseResource& r : options.resources) {
    JsonValue item(base::json::kJsonObject);
    item.SetJsonObject("chatModelId", JsonValue(r.chat_model_id));
    item.SetJsonObject("purpose", JsonValue(r.purpose));
    item.SetJsonObject("resourceUrl", JsonValue(r.resource_url));
    item.SetJsonObject("size", JsonValue(0));
    item.SetJsonObject("type", JsonValue(r.type));
    list.AddaJsonObject(std::move(item));
  }
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("resourceList", std::move(list));
  // The body holds the pictures' signed addresses: it stays out of the log.
  Send("AsyncFileParseUrl: ", "api/resource/asyncFileParse",
       body.ToStyledString(), false, true,
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         ConversationMessagesResponse result =
             SimpleResult(reply, "delete conversation success:");
         if (callback)
           callback(result);
       });
}

void ConversationApiClientImpl::FetchConversationExtInfo(
    FetchConversationExtInfoOptions& options,
    std::function<void(FetchConversationExtInfoResponse&)> callback,
    std::shared_ptr<base::CancellationToken>) {
  if (options.conversation_id.empty()) {
    KLOG(6) << "FetchConversationExtInfo with empty conversation id";
  }
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("conversation_id", JsonValue(options.conversation_id));
  Send("Conversation Cgi Detail FetchConversationExtInfo url: ",
       "api/user/agent/conversation/getChatModelExtInfo", body.ToStyledString(),
       true, false,
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         FetchConversationExtInfoResponse result =
             ReadConversationExtInfo(reply);
         if (callback)
           callback(result);
       });
}

cgi::ResponseResult ConversationApiClientCGIParser::Parse(
    const cgi::Response& response) {
  cgi::ResponseResult result;
  const size_t size = response.body ? response.body->ToString().size() : 0;
  if (response.status_code != kStatusOk) {
    KLOG(3) << "response status code is not success, status code: "
            << response.status_code << ", response body size: " << size;
    result.code = -1;
    return result;
  }
  KLOG(6) << "ConversationApiClient response_body size: " << size;
  result.code = 0;
  result.message = "success";
  if (response.body)
    result.data = response.body->ParseJson();
  return result;
}

FetchConversationMessagesResponse ReadConversationPage(
    const cgi::HttpResponse& reply) {
  FetchConversationMessagesResponse response;
  response.success = reply.status_code == kStatusOk;
  response.code = reply.status_code;
  response.err_message = reply.message;
  if (response.success) {
    const JsonValue& data = reply.data;
    // A page is an object with a "convs" array; anything else would
    // read as an empty page and make the held messages look deleted.
    if (!data.IsObject() || !data["convs"].IsArray()) {
      response.success = false;
      response.err_message = "reply is not a conversation page";
    } else {
      ParseConversationDetailInfo(data, response.info);
      ParseChatMessageDataList(data["convs"], response.messages);
      for (ChatMessageData& message : response.messages)
        ApplySpeechSuitability(message);
    }
  }
  KLOG(6) << "load conversation data detail success:"
          << (response.success ? 1 : 0) << " code:" << response.code
          << " err_message:" << response.err_message
          << " message count:" << response.messages.size();
  return response;
}

FetchConversationExtInfoResponse ReadConversationExtInfo(
    const cgi::HttpResponse& reply) {
  FetchConversationExtInfoResponse result;
  result.success = reply.status_code == kStatusOk &&
                   (reply.code == 0 || reply.code == kStatusOk);
  result.code = static_cast<int32_t>(reply.code);
  result.err_message = reply.message;
  const JsonValue& info = reply.data["chat_model_ext_info"];
  if (info.IsString())
    result.ext_info = info.AsString();
  KLOG(6) << "FetchConversationExtInfo success:" << (result.success ? 1 : 0)
          << " code:" << result.code << " err_message:" << result.err_message
          << " ext_info:" << result.ext_info;
  return result;
}

bool ParseChatMessageDataList(const JsonValue& value,
                              std::vector<ChatMessageData>& messages) {
  if (!value.IsArray())
    return false;
  messages.clear();
  messages.reserve(value.Size());
  for (size_t i = 0; i < value.Size(); ++i) {
    if (!value[i].IsObject())
      continue;
    ChatMessageData message;
    if (ParseChatMessageData(value[i], message))
      messages.push_back(std::move(message));
  }
  return true;
}

}  // namespace kevda
