// The credential request of user-file uploads ("api/resource/genUploadInfo")
// and the two forms of its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"

namespace kevda::kelvo {

struct UploadParam {
  std::string bucket_uri;
  std::string object_path;
  std::string resource_url;
  bool is_uploaded = false;
  std::string get_authorization;
  std::string put_authorization;
  std::string post_authorization;
  std::string delete_authorization;
  std::string get_folder_authorization;
  // HTTP status of the request; -1 when none was sent.
  int32_t code = -1;
  int64_t cost = 0;
  std::string msg;
  // The answer's own error code: 0 for an answer without an "error" object.
  int64_t error_code = -1;
};

// Reads the answer's "error" object (or its absence) into code and message;
// the whole body becomes the data.
class KelvoAuthResponseParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// The parser's rules over an already read body.
cgi::ResponseResult ReadAuthAnswer(const base::json::JsonValue& body);

// The fields of an answer with HTTP status `status` whose body is `data`;
// `parser_code` and `parser_message` are ReadAuthAnswer's.
UploadParam ReadUploadParam(int32_t status,
                            const base::json::JsonValue& data,
                            int64_t parser_code,
                            const std::string& parser_message);

class GetUploadTokenRequest
    : public std::enable_shared_from_this<GetUploadTokenRequest> {
 public:
  using Callback = std::function<void(int status, const UploadParam& param)>;

  explicit GetUploadTokenRequest(Callback callback);

  // Main looper. The callback runs once, on the main looper, with the status
  // and the answer; an address that is not https is refused with status -1,
  // as the request carries the login token.
  void Request(std::shared_ptr<cgi::HttpRequestScope> scope,
               const std::string& url,
               const std::string& body,
               const std::map<std::string, std::string>& headers);
  void ClearCallback();
  void HandleBizResponse(const cgi::HttpResponse& response);

 private:
  void Answer(int status, const UploadParam& param);

  Callback callback_;
};

}  // namespace kevda::kelvo
