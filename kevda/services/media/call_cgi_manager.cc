/*
 * Sends two JSON requests about a call, one for an agent's configuration and one for the guide
 * list, and turns each reply into plain structs for the caller's callback. A reply passes two
 * stages: a body parser accepts it only if it is a JSON object, then the handler fills the common
 * result head and reads the fields only when that head reports success. Both requests go through
 * the one request scope owned by a lazily created manager. A failed request also reaches the
 * callback, with the configuration or list left at its defaults.
 */
#include "kevda/services/media/call_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr char kCallConfigPath[] = "api/voicecall/getCallConfig";
constexpr char kGuideListPath[] = "api/voicecall/getGuideList";

// Its instance points to a heap-allocated shared_ptr, not to the manager itself, so every cast of
// it must name the shared_ptr type.
base::ScopeSingletonContext g_call_cgi_cell;

// Deletes the holder made in GetInstance, which gives up one reference; the manager is destroyed
// when the last shared_ptr to it goes.
void ReleaseCallCgiManager(base::ScopeSingletonContext* cell) {
  delete TakeScopeSingleton<std::shared_ptr<CallCGIManager>>(*cell);
}

cgi::ResponseResult ParseCallObject(const char* prefix,
                                    const cgi::Response& response,
                                    const char* success_message) {
  // Logged before parsing, so a body that turns out not to be JSON can still be seen; a null body
  // logs as an empty string.
  KLOG(6) << prefix
          << (response.body ? response.body->ToString() : std::string());
  cgi::ResponseResult result;
  // The result starts as a failure, so the early return below covers a null body, broken JSON and
  // valid JSON of another kind, such as an array.
  result.code = -1;
  result.message = "parse json error";
  JsonValue root = response.body ? response.body->ParseJson() : JsonValue();
  if (!root.IsObject())
    return result;
  result.code = 0;
  result.message = success_message;
  result.data = std::move(root);
  return result;
}

// Takes the common head, so both kinds of reply can be logged by it.
void LogCallHead(const char* what, const ResponseCommonInfo& info) {
  KLOG(6) << what << " request sucess: " << (info.success ? "1" : "0")
          << ", status_code: " << info.status_code
          << ", biz_code:" << info.biz_code << ", msg: " << info.msg;
}

// Appends the strings of the array to out in order and skips other elements: ["a", 1, "b"] adds
// "a" and "b". A value that is not an array adds nothing.
void ReadCallMediaTypes(const JsonValue& array,
                        const char* prefix,
                        std::vector<std::string>& out) {
  if (!array.IsArray())
    return;
  KLOG(6) << prefix << array.ToStyledString();
  for (size_t i = 0; i < array.Size(); ++i) {
    if (array[i].IsString())
      out.push_back(array[i].AsString());
  }
}

// Narrows to 32 bits without a range check: 4294967297 (2^32 + 1) becomes 1.
int32_t CallLow32(const JsonValue& value) {
  return static_cast<int32_t>(value.AsInteger());
}

}  // namespace

cgi::ResponseResult CallConfigResponseBodyParser::Parse(
    const cgi::Response& response) {
  return ParseCallObject("CallConfigResponseBodyParser body: ", response,
                         "success");
}

cgi::ResponseResult CallRecommendListResponseBodyParser::Parse(
    const cgi::Response& response) {
  return ParseCallObject("CallRecommendListResponseBodyParser body: ", response,
                         "");
}

CallCGIManager* CallCGIManager::GetInstance() {
  // Held over both the test and the creation, so two threads making the first call cannot each
  // build a manager.
  ScopeCellLock lock(g_call_cgi_cell);
  if (g_call_cgi_cell.instance == nullptr) {
    // The manager must be owned by a shared_ptr, because the request methods call shared_from_this
    // and weak_from_this; with a bare new, the first would throw.
    g_call_cgi_cell.instance =
        new std::shared_ptr<CallCGIManager>(std::make_shared<CallCGIManager>());
    base::RegisterScopeSingleton(&g_call_cgi_cell, &ReleaseCallCgiManager);
  }
  return static_cast<std::shared_ptr<CallCGIManager>*>(g_call_cgi_cell.instance)
      ->get();
}

CallCGIManager::CallCGIManager(int64_t config_timeout_ms)
    : config_timeout_ms_(config_timeout_ms),
      request_scope_(cgi::MakeHttpRequestScope()) {}

void CallCGIManager::FetchCallConfig(const std::string& agent_id,
                                     CallConfigCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "FetchCallConfig");
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", agent_id);
  const std::string text = body.ToStyledString();
  const std::string url = MakeCgiCommonUrlPath(kCallConfigPath);
  // Used only in the log line below; it does not affect how the request is sent.
  const bool https_only = url.size() >= 5 && url.compare(0, 5, "https") == 0;
  KLOG(6) << "[call cgi manager] get call config url: " << url
          << ", https_only :" << (https_only ? "1" : "0")
          << ", req_body: " << text;
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, text);
  // Only this request sets a time-out here; RequestRecommendList leaves the builder's own.
  builder.SetTimeout(config_timeout_ms_);
  builder.SetResponseBodyParser(
      std::make_shared<CallConfigResponseBodyParser>());
  // The manager lives for the process, so the handler may hold it.
  request_scope_->SendRequest(
      builder.Build(),
      [self = shared_from_this(),
       callback = std::move(callback)](const cgi::HttpResponse& reply) {
        const CallConfigResponse response = self->ParseCallConfig(reply);
        LogCallHead("FetchCallConfig", response);
        callback(response);
      },
      nullptr);
}

void CallCGIManager::RequestRecommendList(RecommendListCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "RequestRecommendList");
  cgi::HttpRequestBuilder builder =
      MakeCgiHttpRequest(MakeCgiCommonUrlPath(kGuideListPath), "");
  builder.SetResponseBodyParser(
      std::make_shared<CallRecommendListResponseBodyParser>());
  // The handler does not keep the manager alive. If the manager is gone when the reply comes, the
  // reply is dropped and the callback does not run.
  std::weak_ptr<CallCGIManager> weak = weak_from_this();
  request_scope_->SendRequest(
      builder.Build(),
      [weak, callback = std::move(callback)](const cgi::HttpResponse& reply) {
        auto self = weak.lock();
        if (!self)
          return;
        ResponseCommonInfo info;
        FillResultFromHttpResponse(reply, info);
        // Stays empty on a failure, so the callback should look at info.success to tell that from
        // a guide list with no entries.
        CallRecommendList list;
        if (info.success)
          self->ParseRecommendList(reply.data, list);
        LogCallHead("RequestRecommendList", info);
        callback(info, list);
      },
      nullptr);
}

CallConfigResponse CallCGIManager::ParseCallConfig(
    const cgi::HttpResponse& response) const {
  CallConfigResponse out;
  // Must come first, since it sets the success flag that decides whether the data is read at all.
  FillResultFromHttpResponse(response, out);
  if (!out.success)
    return out;
  const JsonValue& data = response.data;

  // Each group is tested separately, so one of the wrong kind does not stop the later ones from
  // being read.
  const JsonValue& conversation = data["conversation"];
  if (conversation.IsObject()) {
    KLOG(6) << "conversation_config: " << conversation.ToStyledString();
    out.conversation_id = conversation["id"].AsString();
  }
  const JsonValue& tts = data["ttsConfig"];
  if (tts.IsObject()) {
    KLOG(6) << "tts_config: " << tts.ToStyledString();
    out.tts_config.autoplay = tts["autoplay"].AsBoolean();
    out.tts_config.tone_id = tts["toneId"].AsString();
    out.tts_config.tone_name = tts["toneName"].AsString();
    out.tts_config.source = CallLow32(tts["source"]);
  }
  const JsonValue& voice = data["voiceCall"];
  if (voice.IsObject()) {
    KLOG(6) << "voice_call_config: " << voice.ToStyledString();
    out.voice_call.voice_call_id = voice["voice_call_id"].AsString();
    out.voice_call.tone_id = voice["toneId"].AsString();
    out.voice_call.tone_name = voice["toneName"].AsString();
    out.voice_call.source = CallLow32(voice["source"]);
    out.voice_call.error_code = CallLow32(voice["errorCode"]);
    out.voice_call.error_message = voice["errorMessage"].AsString();
  }
  // Holds both phone groups. It is read last because its early return leaves the method; a new
  // top-level group has to be read above it.
  const JsonValue& input = data["inputControl"];
  if (!input.IsObject())
    return out;
  const JsonValue& phone = input["phone"];
  if (phone.IsObject()) {
    KLOG(6) << "phone_config: " << phone.ToStyledString();
    out.phone.enable = phone["enable"].AsBoolean();
    out.phone.auto_open = phone["autoOpen"].AsBoolean();
    out.phone.outer_display = phone["outerDisplay"].AsBoolean();
    out.phone.support_mv_o = phone["supportMvO"].AsBoolean();
    ReadCallMediaTypes(phone["mediaType"],
                       "media_type_arr: ", out.phone.media_type);
  }
  const JsonValue& video = input["videoPhone"];
  if (video.IsObject()) {
    KLOG(6) << "videoPhone_config: " << video.ToStyledString();
    out.video_phone.enable = video["enable"].AsBoolean();
    out.video_phone.auto_open = video["autoOpen"].AsBoolean();
    out.video_phone.outer_display = video["outerDisplay"].AsBoolean();
    ReadCallMediaTypes(
        video["mediaType"],
        "video_phone_config media_type_arr: ", out.video_phone.media_type);
  }
  return out;
}

void CallCGIManager::ParseRecommendList(const JsonValue& data,
                                        CallRecommendList& list) const {
  const JsonValue& guide = data["guideList"];
  // The IsArray test is in the loop condition, ahead of Size, so a guideList of another kind gives
  // no iterations.
  for (size_t i = 0; guide.IsArray() && i < guide.Size(); ++i) {
    const JsonValue& element = guide[i];
    if (!element.IsObject()) {
      // The index is the position in the server's array, which can differ from that in list.items:
      // with [object, 5, object], the third element becomes items[1].
      KLOG(1) << "recommend[" << i << "] is not object";
      continue;
    }
    KLOG(6) << "recommend[" << i << "]: " << element.ToStyledString();
    // The values follow the field order of CallRecommendItem (id, title, query); all three are
    // strings, so a swapped pair would still compile. Items are appended, and whatever the list
    // already held stays.
    list.items.push_back({element["id"].AsString(), element["title"].AsString(),
                          element["query"].AsString()});
  }
}

}  // namespace kevda
