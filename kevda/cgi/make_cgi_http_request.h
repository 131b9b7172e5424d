// The usual API request of the services: a POST (or a GET) of a JSON body
// that needs the login headers. The request rules themselves (HTTPS only, no
// redirect, the common headers) are the builder's, for every request.
#pragma once

#include <string>

#include "kevda/cgi/http_request.h"

namespace kevda {

// `method` to `url` with the login headers and `body` (not sent with a GET).
// The builder may be refined further (parser, time-out, more headers).
cgi::HttpRequestBuilder MakeCgiHttpRequest(
    const std::string& url,
    const std::string& body,
    cgi::Method method = cgi::Method::kPost);

}  // namespace kevda
