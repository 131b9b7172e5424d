/*
 * Sends the project requests and reads the common part of their answers. A request is logged, its
 * body at level 7 only, before it goes to the scope. For a reply, the common step comes first, as
 * it sets success itself; marking the data malformed must follow it to turn that success into a
 * failure.
 */
#include "kevda/services/project/project_cgi_common.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::project {

namespace {
constexpr int32_t kHttpOk = 200;
}  // namespace

void HandleProjectCommonCgiResponse(const cgi::HttpResponse& reply,
                                    ProjectCommonCgiResult& result) {
  result.status_code = reply.status_code;
  if (reply.status_code == kHttpOk) {
    result.biz_code = static_cast<int32_t>(reply.code);
    result.msg = reply.message;
    result.success = result.biz_code == 0 || result.biz_code == kHttpOk;
  } else {
    // The body's code is not read here: status 500 with code 0 in the body fails, and biz_code
    // keeps its earlier value.
    result.success = false;
    result.msg = "http error";
  }
  KLOG(6) << "Project Cgi common parse response, trace_id: " << reply.trace_id
          << ", status_code: " << result.status_code
          << ", biz_code: " << result.biz_code << ", msg: " << result.msg;
}

void MarkMalformedProjectCgiData(ProjectCommonCgiResult& result) {
  result.success = false;
  result.biz_code = -1;
}

void SendProjectCgiRequest(cgi::HttpRequestScope& scope,
                           const std::string& send_line,
                           const char* path,
                           const base::json::JsonValue& body,
                           cgi::HttpRequestScope::Callback on_reply) {
  const std::string url = MakeCgiCommonUrlPath(path);
  const std::string text = body.ToStyledString();
  KLOG(6) << send_line << url;
  KLOG(7) << send_line << url << ", req_body: " << text;
  scope.SendRequest(MakeCgiHttpRequest(url, text).Build(), std::move(on_reply),
                    nullptr);
}

}  // namespace kevda::project
