// A reply of the API servers (status and body), read by the default envelope
// rules into code, message and data.
//
// Contract: with a status other than 200, or a body that is not a JSON
// object, the code is -1 and the data null; otherwise the code is the first
// present of "code", "error_code" and "biz_code" when that is an integer
// (-1 when it is not, or none is present), the message the first present of
// "message", "msg" and "error_msg" when that is text, and the data the
// "data" member.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/cgi/http_request.h"

using base::json::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refused replies are logged; with no log thread to drain them the lines
  // would only pile up, and the fuzzer would measure the logger.
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(data, size);
  // Mostly 200, so that the body's reading is what gets explored.
  const uint8_t status_byte = in.Byte();
  const int32_t status = status_byte < 200 ? 200 : status_byte * 3;
  const std::string body(in.Rest());

  kevda::cgi::Response response;
  response.status_code = status;
  response.body =
      std::make_shared<kevda::cgi::ResponseBody>(body.data(), body.size());
  const kevda::cgi::ResponseResult got =
      kevda::cgi::DefaultHttpResponseBodyParser::GetInstance()->Parse(response);

  const JsonValue json = response.body->ParseJson();
  if (status != 200 || !json.IsObject()) {
    FUZZ_CHECK(got.code == -1, "a failed reply has code -1");
    FUZZ_CHECK(got.data.IsNull(), "a failed reply has no data");
    return 0;
  }
  int64_t code = -1;
  for (const char* name : {"code", "error_code", "biz_code"}) {
    if (json.Contain(name)) {
      if (json[name].IsInteger())
        code = json[name].AsInteger();
      break;
    }
  }
  FUZZ_CHECK(got.code == code, "the code is the first code member's");
  for (const char* name : {"message", "msg", "error_msg"}) {
    if (json.Contain(name)) {
      if (json[name].IsString())
        FUZZ_CHECK(got.message == json[name].AsString(),
                   "the message is the first message member's text");
      break;
    }
  }
  const JsonValue expected_data =
      json.Contain("data") ? json["data"] : JsonValue();
  FUZZ_CHECK(got.data.ToCompactString() == expected_data.ToCompactString(),
             "the data is the data member");
  return 0;
}
