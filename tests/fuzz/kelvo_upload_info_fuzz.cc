// The answer of the credential request ("api/resource/genUploadInfo") as the
// server sends it, read in its default form or its "standard version".
//
// Contract: only a 200 answer fills the addresses and authorizations; the
// code is the status given; an address read from the answer is either
// empty with its path, or an http(s) scheme, "://" and a host without "/",
// and a path that begins with "/"; the parser's code is 0 exactly when the
// answer has no "error" object; reading is deterministic.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "kevda/kelvo/get_upload_params_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  if (size < 1)
    return 0;
  const int32_t status = (data[0] & 1) ? 200 : 500;
  base::json::JsonValue body;
  body.ParseFromJson(reinterpret_cast<const char*>(data + 1), size - 1);
  const kevda::cgi::ResponseResult parsed = kevda::kelvo::ReadAuthAnswer(body);
  const base::json::JsonValue& code = body["error"]["code"];
  if (body["error"].IsObject() && !code.IsInteger() && !code.IsString())
    FUZZ_CHECK(parsed.code == -1, "an error object without a usable code");
  if (!body["error"].IsObject())
    FUZZ_CHECK(parsed.code == 0 && parsed.message == "success",
               "no error object but not success");

  const kevda::kelvo::UploadParam param =
      kevda::kelvo::ReadUploadParam(status, body, parsed.code, parsed.message);
  const kevda::kelvo::UploadParam again =
      kevda::kelvo::ReadUploadParam(status, body, parsed.code, parsed.message);
  FUZZ_CHECK(param.bucket_uri == again.bucket_uri &&
                 param.object_path == again.object_path &&
                 param.put_authorization == again.put_authorization,
             "reading is not deterministic");
  FUZZ_CHECK(param.code == status, "the code is not the status");
  if (status != 200) {
    FUZZ_CHECK(param.bucket_uri.empty() && param.object_path.empty() &&
                   param.put_authorization.empty() && !param.is_uploaded,
               "a failed answer filled fields");
    return 0;
  }
  const bool split_form = body.Contain("data") && !body.Contain("location") &&
                          !body["data"]["url"].IsString();
  if (!param.bucket_uri.empty() && !split_form) {
    const size_t sep = param.bucket_uri.find("://");
    FUZZ_CHECK(sep != std::string::npos && sep > 0,
               "a bucket address without a scheme");
    FUZZ_CHECK(param.bucket_uri.find('/', sep + 3) == std::string::npos,
               "a bucket address with a path");
    FUZZ_CHECK(!param.object_path.empty() && param.object_path[0] == '/',
               "an object path that does not begin with /");
  }
  return 0;
}
