// The outcome of one API call as its callers report it.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/cgi/http_request.h"

namespace kevda {

struct ResponseCommonInfo {
  bool success = false;
  int32_t status_code = 0;
  int32_t biz_code = 0;
  std::string msg;
};

// Success is HTTP 200 with reply code 0 or 200; the message is the reply's
// for a 200 and "http error" otherwise. The business code stays 0.
ResponseCommonInfo GenericErrorFromHttpResponse(
    const cgi::HttpResponse& response);

}  // namespace kevda

namespace kevda {

// Fills the status head of a result from `response`: the HTTP status always;
// for a 200 the reply's code and message, a success exactly when that code
// is 0 or 200; otherwise a failure with "http error" and the business code
// left as it was.
void FillResultFromHttpResponse(const cgi::HttpResponse& response,
                                ResponseCommonInfo& result);

}  // namespace kevda
