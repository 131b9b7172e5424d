#include "kevda/cgi/make_cgi_http_request.h"

namespace kevda {

namespace {
constexpr int32_t kMethodPost = 3;
}  // namespace

cgi::HttpRequestBuilder MakeCgiHttpRequest(const std::string& url,
                                           const std::string& body) {
  cgi::HttpRequestBuilder builder;
  builder.SetUrl(url)
      .SetMethod(kMethodPost)
      .SetNeedAuth(true)
      .SetHttpsOnly(true)
      .SetBody(body);
  return builder;
}

}  // namespace kevda
