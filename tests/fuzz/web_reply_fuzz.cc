// The web service's URL compliance reply as the network layer hands it:
// the body read by the service's own parser, then the verdict the caller
// gets. The first byte picks, rarely, a failed status.
//
// Contract: the parser's code is 0 exactly for a body that is one JSON
// object, which is then the data; the check is answered only for status
// 200 with such a body, and the page is unsafe only when "is_safe" is the
// boolean false.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/web/web_cgi_manager.h"

using base::json::JsonValue;

namespace web_reply_fuzz {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t head = in.Byte();
  const int32_t status = head >= 0xf0 ? 500 + (head & 0x0f) : 200;
  const std::string body(in.Rest());

  kevda::cgi::Response raw;
  raw.status_code = status;
  raw.body =
      std::make_shared<kevda::cgi::ResponseBody>(body.data(), body.size());
  kevda::UrlComplianceResponseBodyParser parser;
  kevda::cgi::ResponseResult parsed = parser.Parse(raw);
  const JsonValue json = raw.body->ParseJson();
  FUZZ_CHECK((parsed.code == 0) == json.IsObject(),
             "only a JSON object is a reply");
  FUZZ_CHECK(parsed.code == 0 || parsed.data.IsNull(),
             "a refused body gives no data");

  kevda::cgi::HttpResponse reply;
  reply.status_code = status;
  reply.code = parsed.code;
  reply.message = parsed.message;
  reply.data = parsed.data;
  const kevda::UrlComplianceVerdict verdict =
      kevda::ReadUrlComplianceVerdict(reply);
  FUZZ_CHECK(verdict.answered == (status == 200 && json.IsObject()),
             "answered only for status 200 with an object");
  const bool unsafe = verdict.answered && json["is_safe"].IsBoolean() &&
                      !json["is_safe"].AsBoolean();
  FUZZ_CHECK(verdict.safe == !unsafe, "unsafe only when \"is_safe\" is false");
  return 0;
}

}  // namespace web_reply_fuzz
