// The photo-correction API's replies as the network layer hands them: the
// body read by the usual envelope rules, the common part of both requests,
// then the evaluation the fetch reads from its data. The first byte picks,
// rarely, a failed status.
//
// Contract: a success is exactly status 200 with the code 0 or 200 (as
// sent, never after narrowing); a failed status is "http error"; the
// evaluation's status is taken only when it fits an int32, its title and
// value only when they are texts of "evaluation"."performance".

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "cgi_reply_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/photo_correct/photo_correct_cgi_manager.h"

using base::json::JsonValue;

namespace photo_correct_reply_fuzz {

std::string TextAt(const JsonValue& data) {
  if (!data.IsObject() || !data["evaluation"].IsObject())
    return {};
  const JsonValue& performance = data["evaluation"]["performance"];
  return performance.IsObject() && performance["value"].IsString()
             ? performance["value"].AsString()
             : std::string();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t head = in.Byte();
  const int32_t status = head >= 0xf0 ? 400 + (head & 0x0f) : 200;
  const std::string body(in.Rest());
  const kevda::cgi::HttpResponse reply = fuzz::CgiReply(status, body);

  kevda::GetEvaluationCgiResult result;
  kevda::ParsePhotoCorrectCommon(reply, result);
  FUZZ_CHECK(result.success ==
                 (status == 200 && (reply.code == 0 || reply.code == 200)),
             "a success is status 200 with the code 0 or 200");
  FUZZ_CHECK(status == 200 || result.msg == "http error",
             "a failed status is an http error");
  if (!result.success)
    return 0;

  kevda::ParseEvaluationData(reply.data, result);
  const JsonValue& data = reply.data;
  int32_t status_member = 0;
  if (data.IsObject() && data["status"].IsInteger()) {
    const int64_t n = data["status"].AsInteger();
    if (n >= std::numeric_limits<int32_t>::min() &&
        n <= std::numeric_limits<int32_t>::max())
      status_member = static_cast<int32_t>(n);
  }
  FUZZ_CHECK(result.status == status_member,
             "the status is taken only when it fits an int32");
  FUZZ_CHECK(result.value == TextAt(data),
             "the value is the performance's text, or empty");
  return 0;
}

}  // namespace photo_correct_reply_fuzz
