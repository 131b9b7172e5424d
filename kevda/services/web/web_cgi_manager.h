// Sends the URL compliance request of the web service and reads its reply.
// Main looper only.
#pragma once

#include <memory>
#include <string>

#include "kevda/cgi/http_request.h"
#include "kevda/services/web/web_biz_service.h"

namespace kevda {

// The reply is one JSON object, taken whole as the data; anything else is a
// parse error (code -1).
class UrlComplianceResponseBodyParser : public cgi::HttpResponseBodyParser {
 public:
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// What a compliance reply says: `answered` only for status 200 with code 0,
// `safe` its "is_safe" when that is a boolean and true otherwise (also for
// a reply that did not answer).
struct UrlComplianceVerdict {
  bool answered = false;
  bool safe = true;
};
UrlComplianceVerdict ReadUrlComplianceVerdict(
    const cgi::HttpResponse& response);

class WebCGIManager {
 public:
  WebCGIManager();
  ~WebCGIManager();  // cancels the requests not answered yet
  WebCGIManager(const WebCGIManager&) = delete;
  WebCGIManager& operator=(const WebCGIManager&) = delete;

  // POSTs {url_str, trace_id, agent_id, app_version, instance_id} to
  // api/url/check/<path_suffix> with the login token and a 1000 ms
  // time-out. `path_suffix` must already be one encoded path segment.
  void CheckUrlCompliance(const std::string& url,
                          const std::string& trace_id,
                          const std::string& agent_id,
                          const std::string& path_suffix,
                          WebBizService::ComplianceCallback callback);

 private:
  cgi::HttpRequestScope scope_;
};

}  // namespace kevda
