// The log web service's two answers: the upload token and address of
// "get-kelvo-token", and the "record-log" result.
//
// Contract: the token and the address are exactly the texts of
// "data.ostrel_log_kelvo_token" and "data.ostrel_log_kelvo_url" when the
// body is JSON and they are texts, else empty; a record is taken exactly when
// "data.result" is the boolean true.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "kevda/kelvo/upload_log_kelvo_auth_provider.h"
#include "kevda/services/upload_log/upload_log_biz_service_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string token;
  std::string address;
  kevda::kelvo::ParseLogKelvoTokenAnswer(body, &token, &address);
  const bool taken = kevda::ParseRecordLogAnswer(body);

  base::json::JsonValue answer;
  const bool json = answer.ParseFromJson(body, body.size()) == 0;
  const base::json::JsonValue& d = answer["data"];
  if (!json) {
    FUZZ_CHECK(token.empty() && address.empty(), "values from a non-JSON body");
    FUZZ_CHECK(!taken, "a non-JSON record-log answer was taken");
    return 0;
  }
  const base::json::JsonValue& t = d["ostrel_log_kelvo_token"];
  const base::json::JsonValue& u = d["ostrel_log_kelvo_url"];
  FUZZ_CHECK(token == (t.IsString() ? t.AsString() : std::string()),
             "token is not the member's text");
  FUZZ_CHECK(address == (u.IsString() ? u.AsString() : std::string()),
             "address is not the member's text");
  const base::json::JsonValue& r = d["result"];
  FUZZ_CHECK(taken == (d.IsObject() && r.IsBoolean() && r.AsBoolean()),
             "record-log result misread");
  return 0;
}
