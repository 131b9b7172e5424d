// Builds the two homework-evaluation requests of the photo-correction
// service and parses their replies. Holds no state: one process-wide
// instance, released with the base library's singletons.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"

namespace kevda {

struct CreateEvaluationRequest {
  std::string conversation_id;
  std::string msg_id;
  std::string image_url;
  std::string chat_trace_id;
};

struct GetEvaluationRequest {
  std::string conversation_id;
  std::string msg_id;
};

struct PhotoCorrectCommonCgiResult {
  bool success = true;
  int32_t status_code = 200;
  int32_t biz_code = 0;
  std::string msg;
};

struct GetEvaluationCgiResult : PhotoCorrectCommonCgiResult {
  int32_t status = 0;
  std::string title;
  std::string value;
};

// The reply's common part: a 200 carries the server's code and message,
// and only 0 and 200 are a success; any other status is "http error".
void ParsePhotoCorrectCommon(const cgi::HttpResponse& reply,
                             PhotoCorrectCommonCgiResult& result);
// The fetch's data: only members of the expected JSON types are taken
// ("status", "evaluation"."performance"."title" and ."value"); anything
// else keeps the defaults.
void ParseEvaluationData(const base::json::JsonValue& data,
                         GetEvaluationCgiResult& result);

class PhotoCorrectCGIManager
    : public std::enable_shared_from_this<PhotoCorrectCGIManager> {
 public:
  // The fetch hands a GetEvaluationCgiResult; the pointer is valid only
  // during the call.
  using Callback = std::function<void(const PhotoCorrectCommonCgiResult*)>;

  static std::shared_ptr<PhotoCorrectCGIManager> GetInstance();

  PhotoCorrectCGIManager();
  virtual ~PhotoCorrectCGIManager();
  PhotoCorrectCGIManager(const PhotoCorrectCGIManager&) = delete;
  PhotoCorrectCGIManager& operator=(const PhotoCorrectCGIManager&) = delete;

  // Each sends one POST through `scope` and calls back once with the parsed
  // reply, unless the scope goes first.
  void CreateEvaluation(cgi::HttpRequestScope& scope,
                        const CreateEvaluationRequest& request,
                        Callback callback);
  void GetEvaluationInfo(cgi::HttpRequestScope& scope,
                         const GetEvaluationRequest& request,
                         Callback callback);
};

}  // namespace kevda
