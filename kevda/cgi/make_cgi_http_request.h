// The usual API request of the API managers: a POST of a JSON body that
// needs the login headers.
#pragma once

#include <string>

#include "kevda/cgi/http_request.h"

namespace kevda {

// POST `body` to `url` with the login headers, over HTTPS only: the login
// token must never travel in clear, whatever the address says.
cgi::HttpRequestBuilder MakeCgiHttpRequest(const std::string& url,
                                           const std::string& body);

}  // namespace kevda
