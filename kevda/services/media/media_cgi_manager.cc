/*
 * Builds the four API requests, sends them through one request scope and turns their replies into
 * typed values for the callbacks. Each request method attaches a body parser that reduces the JSON
 * body to a code, a message and data; the reply lambda then fills a ResponseCommonInfo and reads
 * the data only when it says success. The authorisation takes its own road after the parser,
 * through CommonParseResponse and ParseAuthInfo, because a reply with a good code can still be
 * unusable for joining the channel. All request methods check that they run on the manager's
 * looper. The manager itself sits behind a shared pointer in a process-wide cell, which
 * RequestTonesInfo relies on to notice its release.
 */
#include "kevda/services/media/media_cgi_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/number_string.h"
#include "kevda/util/scope_singleton_cell.h"
#include "kevda/util/string_to_uint64.h"
#include "util/crypto/crypto.h"
#include "util/crypto/url_encoding.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// These have no leading slash; MakeCgiCommonUrlPath makes the full URL, and the server sees
// "/api/voicecall/generateId".
constexpr char kGenerateIdPath[] = "api/voicecall/generateId";
constexpr char kAuthInfoPath[] = "api/user/vomrex/getAuthInfo";
constexpr char kTonesPath[] = "api/user/agent/getUserTTSTones";
constexpr char kUpdatePath[] = "api/user/agent/update";

// Holds a heap-allocated std::shared_ptr, not the manager itself, so that weak_from_this() works.
// The cell stores it untyped: GetInstance and ReleaseMediaCgiManager must name the same type.
base::ScopeSingletonContext g_media_cgi_cell;

// Deleting the shared_ptr drops the cell's reference, and the manager goes with the last one. Raw
// pointers handed out by GetInstance do not keep it alive.
void ReleaseMediaCgiManager(base::ScopeSingletonContext* cell) {
  delete TakeScopeSingleton<std::shared_ptr<MediaCGIManager>>(*cell);
}

// Compares the first five characters, case included. The answer goes only into GetAuthInfo's log
// line; it does not stop a request.
bool MediaIsHttps(const std::string& url) {
  return url.size() >= 5 && url.compare(0, 5, "https") == 0;
}

// Code -1 is neither 0 nor 200, so no later success test accepts it.
cgi::ResponseResult MediaParseError() {
  cgi::ResponseResult result;
  result.code = -1;
  result.message = "parse json error";
  return result;
}

// A reply without a body gives a null value, which is not an object, so each parser reports it as
// a parse error and needs no null test of its own.
JsonValue MediaBodyJson(const cgi::Response& response) {
  return response.body ? response.body->ParseJson() : JsonValue();
}

std::string MediaBodyText(const cgi::Response& response) {
  return response.body ? response.body->ToString() : std::string();
}

// A code member as a number: an integer as it is, a decimal text as its
// number, anything else -1 so that it never passes as a success.
int64_t MediaCodeOf(const JsonValue& code) {
  if (code.IsInteger())
    return code.AsInteger();
  // The check must come before the conversion: StringToInt64 reads text that is no decimal number
  // as 0, which would count as a success. "1001" gives 1001, "7x" gives -1.
  if (code.IsString() && IsNumberString(code.AsString()))
    return StringToInt64(code.AsString());
  return -1;
}

// The verdict an object carries: its "code", else the voice-call form's
// "error"."code", else none (0). The message is the server's when the code
// refuses.
cgi::ResponseResult MediaVerdictOf(JsonValue root) {
  cgi::ResponseResult result;
  const JsonValue& error = root["error"];
  const JsonValue* code = nullptr;
  const JsonValue* message = nullptr;
  // A top-level "code" wins even when an "error" object is there too, and the message is taken
  // from the same level as the code. "msg" is looked at only when "message" is absent.
  if (root.Contain("code")) {
    code = &root["code"];
    message = root.Contain("message") ? &root["message"] : &root["msg"];
  } else if (error.IsObject() && error.Contain("code")) {
    code = &error["code"];
    message = &error["message"];
  }
  result.code = code ? MediaCodeOf(*code) : 0;
  // {"error": {"code": "1001"}} gives code 1001 and, with no message text, "server error". For 0
  // and 200 the server's own wording is dropped for "success".
  if (result.code == 0 || result.code == 200)
    result.message = "success";
  else if (message && message->IsString())
    result.message = message->AsString();
  else
    result.message = "server error";
  // Must stay last: `code` and `message` point into `root`, so they may not be read after the
  // move.
  result.data = std::move(root);
  return result;
}

void LogMediaHead(const char* what, const ResponseCommonInfo& info) {
  KLOG(6) << what << " request sucess: " << (info.success ? "1" : "0")
          << ", status_code: " << info.status_code
          << ", biz_code:" << info.biz_code << ", msg: " << info.msg;
}

// Reads every object element of `array` with `read`; other elements are
// logged with `prefix` and skipped.
template <typename Record, typename Read>
void ReadTonesList(const JsonValue& array,
                   const char* member,
                   const char* prefix,
                   std::vector<std::shared_ptr<Record>>& list,
                   Read read) {
  // A missing member or one of the wrong kind leaves the list as it was. Records are appended, so
  // callers start with an empty list.
  if (!array.IsArray())
    return;
  for (size_t i = 0; i < array.Size(); ++i) {
    const JsonValue& element = array[i];
    if (!element.IsObject()) {
      // `prefix` ends with the opening bracket that this text closes. The index is the position in
      // the server's array, which runs ahead of the position in `list` once an element has been
      // skipped.
      KLOG(1) << prefix << i << "] is not object";
      continue;
    }
    KLOG(6) << member << "[" << i << "]: " << element.ToStyledString();
    auto record = std::make_shared<Record>();
    read(element, *record);
    list.push_back(std::move(record));
  }
}

// Keeps the low 32 bits instead of clamping: 4294967297, which is 2^32 + 1, becomes 1.
int32_t MediaLow32(const JsonValue& value) {
  return static_cast<int32_t>(value.AsInteger());
}

}  // namespace

// Needs the "error" object even for a success, where its code is "0" or "200". A body with only a
// top-level "code" is a parse error here, unlike in the parsers that use MediaVerdictOf.
cgi::ResponseResult GenerateVoiceCallIdResponseBodyParser::Parse(
    const cgi::Response& response) {
  KLOG(6) << "GenerateVoiceCallIdResponseBodyParser body: "
          << MediaBodyText(response);
  cgi::ResponseResult result = MediaParseError();
  const JsonValue root = MediaBodyJson(response);
  if (!root.IsObject() || !root["error"].IsObject())
    return result;
  const JsonValue& error = root["error"];
  result.code = StringToInt64(error["code"].AsString());
  // The server's message is kept for a success too, so the caller sees "ok" where MediaVerdictOf
  // would have put "success".
  result.message = error["message"].AsString();
  result.data = root["data"];
  return result;
}

cgi::ResponseResult MediaRespBodyRootAsDataParser::Parse(
    const cgi::Response& response) {
  // The body holds the channel's signature: it is never logged.
  JsonValue root = MediaBodyJson(response);
  if (!root.IsObject())
    return MediaParseError();
  // The whole object becomes the data, so ParseAuthInfo finds "appId", "tinyId" and "sign" beside
  // "code".
  return MediaVerdictOf(std::move(root));
}

cgi::ResponseResult RequestTonesInfoResponseBodyParser::Parse(
    const cgi::Response& response) {
  KLOG(6) << "RequestTonesInfoResponseBodyParser body: "
          << MediaBodyText(response);
  JsonValue root = MediaBodyJson(response);
  if (!root.IsObject())
    return MediaParseError();
  // A body that says it failed is a failure: read as a success, its empty
  // lists would replace the voices the pages show. A body without a code
  // is the lists themselves.
  cgi::ResponseResult result = MediaVerdictOf(std::move(root));
  // A successful voice list has an empty message; a refusal keeps the text MediaVerdictOf chose.
  if (result.code == 0 || result.code == 200)
    result.message.clear();
  return result;
}

cgi::ResponseResult UpdateTtsConfigResponseBodyParser::Parse(
    const cgi::Response& response) {
  KLOG(6) << "UpdateTtsConfigResponseBodyParser body: "
          << MediaBodyText(response);
  JsonValue root = MediaBodyJson(response);
  if (!root.IsObject())
    return MediaParseError();
  // A refusal can come with HTTP status 200, so the body's code decides: 1001 stays 1001 and the
  // caller sees a failure.
  return MediaVerdictOf(std::move(root));
}

// The return value says only that HTTP went through. A refused request also returns true, so
// callers must test `info.success` as well. When it returns false, `data` and `info.success` are
// untouched.
bool CommonParseResponse(const cgi::HttpResponse& response,
                         ResponseCommonInfo& info,
                         JsonValue& data) {
  info.status_code = response.status_code;
  // Also catches the client's own failures, which arrive with a status below 0, such as -404 when
  // signed out.
  if (response.status_code != 200) {
    KLOG(3) << "[media cgi manager] request failed, status code: "
            << response.status_code;
    info.msg = "http error";
    return false;
  }
  KLOG(6) << "[media cgi manager] request success, body code = "
          << response.code << ", status code = " << response.status_code
          << ", msg = " << response.message;
  info.msg = response.message;
  info.success = response.code == 0 || response.code == 200;
  data = response.data;
  return true;
}

CGIAuthInfoResponse ParseAuthInfo(const cgi::HttpResponse& response, bool& ok) {
  CGIAuthInfoResponse parsed;
  JsonValue data;
  // CommonParseResponse writes into the head that `parsed` inherits, so status and message are
  // already in place on the failure return below.
  ok = CommonParseResponse(response, parsed, data) && parsed.success;
  if (!ok) {
    parsed.success = false;
    return parsed;
  }
  const int64_t app_id = data["appId"].AsInteger();
  // Read as text so that "77" and 77 both give 77. Text that is not a number, such as "7x", gives
  // 0 and is refused below.
  const std::string tiny_id_text = data["tinyId"].AsString();
  const uint64_t tiny_id = StringToUInt64(tiny_id_text);
  KLOG(6) << "[media cgi manager] request success, app_id = " << app_id
          << ", tiny_id = " << tiny_id_text;
  std::string sign = util::crypto::Decode64(data["sign"].AsString());
  // Joining with any of these missing is refused by the channel, and a
  // refresh armed with them would never come: the caller retries instead.
  if (app_id <= 0 || tiny_id == 0 || sign.empty()) {
    KLOG(3) << "[media cgi manager] auth info incomplete, app_id = " << app_id
            << ", tiny_id = " << tiny_id_text
            << ", sign bytes = " << sign.size();
    // CommonParseResponse has already set success and the message "success" for this reply, so
    // both have to be taken back here.
    ok = false;
    parsed.success = false;
    parsed.msg = "invalid auth info";
    return parsed;
  }
  // The fields are filled only after all checks have passed, so a refused authorisation never
  // carries some of the server's values.
  parsed.app_id = app_id;
  parsed.tiny_id = tiny_id;
  parsed.sign = std::move(sign);
  if (data.Contain("expireTime")) {
    // Seconds to milliseconds, saturated: the refresh timer takes it as its
    // delay, and a validity that is not positive arms none.
    const int64_t seconds = data["expireTime"].AsInteger();
    // The largest number of seconds that can be multiplied by 1000 without overflow. 2 seconds
    // become 2000; anything above the limit becomes 9223372036854775000; -5 becomes 0.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
    parsed.expire_time =
        seconds <= 0 ? 0 : std::min(seconds, kMaxSeconds) * 1000;
  }
  return parsed;
}

// Each list is read on its own, so a malformed one does not cost the others. `tones` should come
// in empty, since the lists are appended to.
void ParseTonesInfo(const JsonValue& data, TonesInfo& tones) {
  ReadTonesList(data["ttsTones"], "ttsTones", "tts_tones[", tones.tts_tones,
                [](const JsonValue& e, TTSTone& t) {
                  t.order = MediaLow32(e["order"]);
                  t.tone_id = e["toneId"].AsString();
                  t.tone_name = e["toneName"].AsString();
                  t.tag = e["tag"].AsString();
                  t.on_call_ui_type = MediaLow32(e["onCallUiType"]);
                  t.source = MediaLow32(e["source"]);
                  t.speed = static_cast<float>(e["speed"].AsReal());
                  t.gender = e["gender"].AsString();
                  t.call_type = e["callType"].AsString();
                  t.sample = e["sample"].AsString();
                });
  ReadTonesList(data["userTtsTones"], "userTtsTones", "user_tts_tones[",
                tones.user_tts_tones, [](const JsonValue& e, UserTTSConfig& t) {
                  t.id = e["id"].AsInteger();
                  t.autoplay = e["autoplay"].AsBoolean();
                  t.tone_id = e["toneId"].AsString();
                  t.source = MediaLow32(e["source"]);
                  t.tone_name = e["toneName"].AsString();
                  t.input_text = e["inputText"].AsString();
                  t.status = MediaLow32(e["status"]);
                  t.sample = e["sample"].AsString();
                  t.call_type = e["callType"].AsString();
                });
  ReadTonesList(data["onCallTones"], "onCallTones", "on_call_tones[",
                tones.on_call_tones, [](const JsonValue& e, OnCallTone& t) {
                  t.order = MediaLow32(e["order"]);
                  t.tone_id = e["toneId"].AsString();
                  t.tone_name = e["toneName"].AsString();
                  t.tag = e["tag"].AsString();
                  t.on_call_ui_type = MediaLow32(e["onCallUiType"]);
                  t.source = MediaLow32(e["source"]);
                  t.speed = static_cast<float>(e["speed"].AsReal());
                  t.call_tag = e["callTag"].AsString();
                  t.sample = e["sample"].AsString();
                  t.update_on_select = e["updateOnSelect"].AsBoolean();
                });
  ReadTonesList(data["agentTtsTones"], "agentTtsTones", "agent_tts_tones[",
                tones.agent_tts_tones, [](const JsonValue& e, TTSConfig& t) {
                  t.autoplay = e["autoplay"].AsBoolean();
                  t.tone_id = e["toneId"].AsString();
                  t.source = MediaLow32(e["source"]);
                  t.tone_name = e["toneName"].AsString();
                });
  // Without a "grayGuideWords" object the pointer in `tones` stays as it was, null for a fresh
  // TonesInfo, so readers must test it.
  const JsonValue& gray = data["grayGuideWords"];
  if (!gray.IsObject())
    return;
  KLOG(6) << "grayGuideWords: " << gray.ToStyledString();
  auto words = std::make_shared<GrayGuideWords>();
  words->index_page_words = gray["indexPageWords"].AsString();
  words->on_call_words = gray["onCallWords"].AsString();
  words->red_dot = gray["redDot"].AsBoolean();
  const JsonValue& rules = gray["replaceRules"];
  // The kind is tested in the loop condition, so anything but an array simply gives no rules.
  for (size_t i = 0; rules.IsArray() && i < rules.Size(); ++i) {
    const JsonValue& element = rules[i];
    if (!element.IsObject()) {
      KLOG(1) << "replace_rules[" << i << "] is not object";
      continue;
    }
    auto rule = std::make_shared<ReplaceRule>();
    rule->text = element["text"].AsString();
    rule->color = element["color"].AsString();
    rule->dark_color = element["darkColor"].AsString();
    words->replace_rules.push_back(std::move(rule));
  }
  const JsonValue& tone_ids = gray["toneIds"];
  // Unlike the rules, elements here are not filtered by kind but turned into text: ["a", 7] gives
  // "a" and "7".
  for (size_t i = 0; tone_ids.IsArray() && i < tone_ids.Size(); ++i)
    words->tone_ids.push_back(tone_ids[i].AsString());
  tones.gray_guide_words = std::move(words);
}

MediaCGIManager* MediaCGIManager::GetInstance() {
  // Held over the null test, the creation and the read, so that two first callers cannot each make
  // a manager.
  ScopeCellLock lock(g_media_cgi_cell);
  if (g_media_cgi_cell.instance == nullptr) {
    g_media_cgi_cell.instance = new std::shared_ptr<MediaCGIManager>(
        std::make_shared<MediaCGIManager>());
    base::RegisterScopeSingleton(&g_media_cgi_cell, &ReleaseMediaCgiManager);
  }
  return static_cast<std::shared_ptr<MediaCGIManager>*>(
             g_media_cgi_cell.instance)
      ->get();
}

MediaCGIManager::MediaCGIManager()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

void MediaCGIManager::GenerateVoiceCallId(VoiceCallIdCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "GenerateVoiceCallId");
  // The empty body still goes out as a POST; only RequestTonesInfo names another method.
  cgi::HttpRequestBuilder builder =
      MakeCgiHttpRequest(MakeCgiCommonUrlPath(kGenerateIdPath), "");
  builder.SetResponseBodyParser(
      std::make_shared<GenerateVoiceCallIdResponseBodyParser>());
  request_scope_->SendRequest(
      builder.Build(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ResponseCommonInfo info;
        FillResultFromHttpResponse(reply, info);
        // Stays empty unless the reply is a success, even when a refused reply carries an id.
        std::string id;
        if (info.success)
          id = reply.data["voice_call_id"].AsString();
        KLOG(6) << "GenerateVoiceCallId request sucess: "
                << (info.success ? "1" : "0")
                << ", status_code: " << info.status_code
                << ", biz_code:" << info.biz_code << ", msg: " << info.msg
                << ", voice_call_id = " << id;
        callback(info, id);
      },
      nullptr);
}

void MediaCGIManager::GetAuthInfo(uint64_t timeout_ms,
                                  const CGIAuthInfoRequest& request,
                                  AuthInfoCallback callback) {
  CHECK_ON_LOOPER(checker_, "GetAuthInfo");
  const std::string url = MakeCgiCommonUrlPath(kAuthInfoPath);
  // The text of a null JSON value, not an empty string. The device identity travels in a header
  // and is absent from the log line below.
  const std::string body = JsonValue().ToStyledString();
  KLOG(6) << "[media cgi manager] get auth info url: " << url
          << ", https_only :" << (MediaIsHttps(url) ? "1" : "0")
          << ", req_body: " << body;
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, body);
  builder.SetTimeout(static_cast<int64_t>(timeout_ms));
  builder.SetResponseBodyParser(
      std::make_shared<MediaRespBodyRootAsDataParser>());
  std::unique_ptr<cgi::HttpRequest> built = builder.Build();
  // Headers are added to the finished request, so Build() comes first and the request is moved
  // into the scope only afterwards.
  built->AddHeader("X-Instance-ID", "1");
  built->AddHeader("X-A3", request.a3);
  request_scope_->SendRequest(
      std::move(built),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        bool ok = false;
        // `ok` and `response.success` agree on every path through ParseAuthInfo. The response is a
        // local of this lambda, so a callback that needs it later must copy it.
        CGIAuthInfoResponse response = ParseAuthInfo(reply, ok);
        callback(ok, &response);
      },
      nullptr);
}

void MediaCGIManager::RequestTonesInfo(const std::string& agent_id,
                                       TonesInfoCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "RequestTonesInfo");
  // The id is encoded because it may hold characters that mean something in a query: "agent/1 &x"
  // becomes "agent%2F1%20%26x", where a bare "&" would start a new parameter.
  const std::string url = MakeCgiCommonUrlPath(kTonesPath) +
                          "?agent_id=" + util::crypto::RawUrlEncode(agent_id);
  cgi::HttpRequestBuilder builder =
      MakeCgiHttpRequest(url, "", cgi::Method::kGet);
  builder.SetResponseBodyParser(
      std::make_shared<RequestTonesInfoResponseBodyParser>());
  // Works only for a manager owned by a shared_ptr, as GetInstance makes it. With any other
  // manager the weak pointer would be empty and each reply would be dropped below.
  std::weak_ptr<MediaCGIManager> weak = weak_from_this();
  request_scope_->SendRequest(
      builder.Build(),
      [weak, callback = std::move(callback)](const cgi::HttpResponse& reply) {
        // Once the manager is released a late reply is dropped, and the callback does not run.
        if (!weak.lock())
          return;
        ResponseCommonInfo info;
        FillResultFromHttpResponse(reply, info);
        // After a failure the callback gets these empty lists, so it must look at `info` before it
        // replaces the voices it holds.
        TonesInfo tones;
        if (info.success)
          ParseTonesInfo(reply.data, tones);
        LogMediaHead("RequestTonesInfo", info);
        if (callback)
          callback(info, tones);
      },
      nullptr);
}

void MediaCGIManager::UpdateTtsConfig(const std::string& agent_id,
                                      int32_t top,
                                      const std::string& tone_id,
                                      int32_t source,
                                      UpdateCallback&& callback) {
  CHECK_ON_LOOPER(checker_, "UpdateTtsConfig");
  // With top 5 the body reads {"agentId": "agent-1", "top": 5, "ttsConfig": {"toneId": "tone-1",
  // "source": 2}}.
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", agent_id);
  if (top != 0)
    body.SetJsonObject("top", top);
  JsonValue tts(base::json::kJsonObject);
  tts.SetJsonObject("toneId", tone_id);
  tts.SetJsonObject("source", source);
  body.SetJsonObject("ttsConfig", std::move(tts));
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(
      MakeCgiCommonUrlPath(kUpdatePath), body.ToStyledString());
  builder.SetResponseBodyParser(
      std::make_shared<UpdateTtsConfigResponseBodyParser>());
  request_scope_->SendRequest(
      builder.Build(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ResponseCommonInfo info;
        FillResultFromHttpResponse(reply, info);
        LogMediaHead("UpdateTtsConfig", info);
        if (callback)
          callback(info);
      },
      nullptr);
}

}  // namespace kevda
