// The reply of the messenger-binding check, read by the login-authorization
// service: the envelope as the API client parses it, then the check's own
// reading.
//
// Contract: success only with status 200 and a body code of 0 or 200; any
// other status gives "http error" and code 0; the four data fields stay 0 or
// false unless the reply succeeded with a data object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "cgi_reply_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/account/login_authorize_biz_service_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t pick = in.Byte();
  const int32_t status = pick < 200 ? 200 : pick < 230 ? 500 : 401;
  const std::string text(in.Rest());

  const kevda::cgi::HttpResponse reply = fuzz::CgiReply(status, text);

  const kevda::CheckBindVelmoResultInfo info =
      kevda::ParseCheckBindVelmoReply(reply);
  FUZZ_CHECK(info.status_code == status, "the status is kept");
  if (status != 200) {
    FUZZ_CHECK(!info.success && info.msg == "http error" && info.biz_code == 0,
               "a failed status is an http error");
  } else {
    FUZZ_CHECK(info.success == (info.biz_code == 0 || info.biz_code == 200),
               "success follows the body code");
  }
  if (!info.success || !reply.data.IsObject()) {
    FUZZ_CHECK(info.status == 0 && info.bind_velmo_status == 0 &&
                   info.corbelin_link_status == 0 &&
                   !info.is_corbelin_equal_velmo,
               "no data read without success and a data object");
  }
  return 0;
}
