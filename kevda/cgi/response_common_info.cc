#include "kevda/cgi/response_common_info.h"

namespace kevda {

ResponseCommonInfo GenericErrorFromHttpResponse(
    const cgi::HttpResponse& response) {
  ResponseCommonInfo info;
  info.status_code = response.status_code;
  const bool ok_status = response.status_code == 200;
  info.success = ok_status && (response.code == 0 || response.code == 200);
  info.msg = ok_status ? response.message : "http error";
  return info;
}

}  // namespace kevda

namespace kevda {

void FillResultFromHttpResponse(const cgi::HttpResponse& response,
                                ResponseCommonInfo& result) {
  result.status_code = response.status_code;
  if (response.status_code == 200) {
    result.biz_code = static_cast<int32_t>(response.code);
    result.msg = response.message;
    result.success = response.code == 0 || response.code == 200;
    return;
  }
  result.success = false;
  result.msg = "http error";
}

}  // namespace kevda
