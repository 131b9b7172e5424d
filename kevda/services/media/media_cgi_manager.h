// The server API calls of the call media service: a voice call id for the
// call controller, the audio/video channel's authorisation for the media
// service, and the voices (tones) of a user and an agent with the update of
// an agent's voice for the tones controller.
//
// One process-wide manager sends them all through its request scope, on
// kevda's main looper; every reply comes back there and reaches the caller's
// callback once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/cgi/response_common_info.h"
#include "kevda/services/media/tones_records.h"

namespace kevda {

// What the authorisation request carries besides the login headers.
struct CGIAuthInfoRequest {
  // The device identity, sent as "X-A3".
  std::string a3;
};

// The channel authorisation. The head says how the request went; the rest is
// filled only when the reply is one the channel can be joined with.
struct CGIAuthInfoResponse : ResponseCommonInfo {
  int64_t app_id = 0;
  uint64_t tiny_id = 0;
  // The signature's bytes, already Base64-decoded.
  std::string sign;
  // The validity the server gave, in milliseconds; 0 when it gave none or
  // one that is not positive.
  int64_t expire_time = 0;
};

// Each parser starts its result at -1, "parse json error" and null data.

// {"error": {"code": "<decimal>", "message": ...}, "data": {...}}: the code
// as text (not a decimal number reads 0), the message and "data". Any other
// body, JSON or not, stays a parse error.
class GenerateVoiceCallIdResponseBodyParser
    : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// A JSON object is the data itself. Its "code" (or "error"."code") is the
// result's code: absent reads 0, a decimal text its number, any other kind
// -1. The message is "success" for 0 and 200, else the server's message.
class MediaRespBodyRootAsDataParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// A JSON object is a success (code 0, empty message) and the data itself.
class RequestTonesInfoResponseBodyParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// As MediaRespBodyRootAsDataParser: a refused voice change carries its code,
// so only an object whose code is absent, 0 or 200 is a success, and a body
// that is not a JSON object is a parse error.
class UpdateTtsConfigResponseBodyParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// The status head of a reply: the HTTP status; for a 200, the reply code
// and message, a success for 0 and 200; else "http error". `info.biz_code`
// is left as it was. True for a 200, with the reply's data in `data`.
bool CommonParseResponse(const cgi::HttpResponse& response,
                         ResponseCommonInfo& info,
                         base::json::JsonValue& data);

// The authorisation that `response` carries. `ok` only for a 200 whose
// object has code 0 or 200, an "appId" above 0, a "tinyId" that reads above
// 0 and a "sign" that decodes to something; otherwise the head says why and
// the authorisation fields stay at their defaults.
CGIAuthInfoResponse ParseAuthInfo(const cgi::HttpResponse& response, bool& ok);

// The five lists of a voice list reply `data` into `tones`; members of the
// wrong kind are skipped.
void ParseTonesInfo(const base::json::JsonValue& data, TonesInfo& tones);

class MediaCGIManager : public std::enable_shared_from_this<MediaCGIManager> {
 public:
  using VoiceCallIdCallback =
      std::function<void(const ResponseCommonInfo&, const std::string&)>;
  using AuthInfoCallback = std::function<void(bool, CGIAuthInfoResponse*)>;
  using TonesInfoCallback =
      std::function<void(const ResponseCommonInfo&, const TonesInfo&)>;
  using UpdateCallback = std::function<void(const ResponseCommonInfo&)>;

  // Made on first use; released with the base library's scope singletons.
  static MediaCGIManager* GetInstance();

  MediaCGIManager();
  MediaCGIManager(const MediaCGIManager&) = delete;
  MediaCGIManager& operator=(const MediaCGIManager&) = delete;

  // Each call sends one request and returns at once; the callback runs later,
  // once, on the main looper. The first two always call back, so pass one;
  // the last two skip an empty callback.

  void GenerateVoiceCallId(VoiceCallIdCallback&& callback);
  // The response pointer is never null and lives only during the call.
  void GetAuthInfo(uint64_t timeout_ms,
                   const CGIAuthInfoRequest& request,
                   AuthInfoCallback callback);
  void RequestTonesInfo(const std::string& agent_id,
                        TonesInfoCallback&& callback);
  // `top` 0 leaves "top" out of the request.
  void UpdateTtsConfig(const std::string& agent_id,
                       int32_t top,
                       const std::string& tone_id,
                       int32_t source,
                       UpdateCallback&& callback);

 private:
  base::threading::LooperChecker checker_{"MediaCGIManager"};
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
