// The server API calls that the call controller makes around a voice or
// video call: an agent's call configuration and the questions suggested on
// the call page (the guide list).
//
// One process-wide manager sends both through its request scope, on kevda's
// main looper; every reply comes back there and reaches the caller's
// callback once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/cgi/response_common_info.h"

namespace kevda {

struct CallVoiceCallConfig {
  std::string voice_call_id;
  std::string tone_id;
  std::string tone_name;
  int32_t source = 0;
  std::string error_message;
  int32_t error_code = 0;
};

struct CallTtsConfig {
  std::string tone_id;
  std::string tone_name;
  int32_t source = 0;
  bool autoplay = false;
};

struct CallPhoneConfig {
  bool enable = false;
  bool auto_open = false;
  bool outer_display = false;
  bool support_mv_o = false;
  std::vector<std::string> media_type;
};

struct CallVideoPhoneConfig {
  bool enable = false;
  bool auto_open = false;
  bool outer_display = false;
  std::vector<std::string> media_type;
};

// The head says how the request went; the configuration is read only from a
// success and travels unchanged to the application layer.
struct CallConfigResponse : ResponseCommonInfo {
  std::string conversation_id;
  CallVoiceCallConfig voice_call;
  CallTtsConfig tts_config;
  CallPhoneConfig phone;
  CallVideoPhoneConfig video_phone;
};

struct CallRecommendItem {
  std::string id;
  std::string title;
  std::string query;
};

// In the server's order.
struct CallRecommendList {
  std::vector<CallRecommendItem> items;
};

// A JSON object is a success (code 0, "success") and the data itself; the
// server's codes inside it are not consulted. Anything else is -1, "parse
// json error", null.
class CallConfigResponseBodyParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// The same with an empty message for a success.
class CallRecommendListResponseBodyParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

class CallCGIManager : public std::enable_shared_from_this<CallCGIManager> {
 public:
  using CallConfigCallback = std::function<void(const CallConfigResponse&)>;
  using RecommendListCallback =
      std::function<void(const ResponseCommonInfo&, const CallRecommendList&)>;

  // Made on first use; released with the base library's scope singletons.
  static CallCGIManager* GetInstance();

  // The call page waits for its configuration before it can offer the
  // call, so that request has a time-out of its own, shorter than other
  // requests'; a test may set it shorter still.
  static constexpr int64_t kCallConfigTimeoutMs = 15000;

  explicit CallCGIManager(int64_t config_timeout_ms = kCallConfigTimeoutMs);
  CallCGIManager(const CallCGIManager&) = delete;
  CallCGIManager& operator=(const CallCGIManager&) = delete;

  // Each sends one request and returns at once; the callback, which must be
  // set, runs later, once, on the main looper.
  void FetchCallConfig(const std::string& agent_id,
                       CallConfigCallback&& callback);
  void RequestRecommendList(RecommendListCallback&& callback);

  // The configuration that the reply `response` carries; groups of the
  // wrong kind keep their defaults.
  CallConfigResponse ParseCallConfig(const cgi::HttpResponse& response) const;
  // The object elements of "guideList" of `data` into `list`.
  void ParseRecommendList(const base::json::JsonValue& data,
                          CallRecommendList& list) const;

  int64_t config_timeout_ms() const { return config_timeout_ms_; }

 private:
  base::threading::LooperChecker checker_{"CallCGIManager"};
  const int64_t config_timeout_ms_;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
