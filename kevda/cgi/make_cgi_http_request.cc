#include "kevda/cgi/make_cgi_http_request.h"

namespace kevda {

cgi::HttpRequestBuilder MakeCgiHttpRequest(const std::string& url,
                                           const std::string& body,
                                           cgi::Method method) {
  cgi::HttpRequestBuilder builder;
  builder.SetUrl(url).SetMethod(method).SetNeedAuth(true).SetBody(body);
  return builder;
}

}  // namespace kevda
