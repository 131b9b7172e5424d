// The update check's answer as the update information reads it.
//
// Contract: a body that is not a JSON object gives a record with no member
// but a report id; the policy is the integer "upgrade_policy" (cut to 32
// bits) or its number text; the package address is "package_url" when that
// is a text, else "url"; a record that offers an update is usable only with
// an address and a version; the report id is 32 hexadecimal digits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "kevda/services/update/update_core/update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  base::json::JsonValue answer;
  const bool json = answer.ParseFromJson(body, body.size()) == 0;
  const UPDATE_CORE::UpdateInfo info(answer);

  const std::string id = info.GetReportId();
  FUZZ_CHECK(id.size() == 32 &&
                 id.find_first_not_of("0123456789abcdef") == std::string::npos,
             "report id is not 32 hexadecimal digits");
  if (!json || !answer.IsObject()) {
    FUZZ_CHECK(info.AsMap().size() == 1, "members from a non-object body");
    return 0;
  }
  const base::json::JsonValue& policy = answer["upgrade_policy"];
  if (policy.IsInteger()) {
    FUZZ_CHECK(
        info.GetUpgradePolicy() == static_cast<int32_t>(policy.AsInteger()),
        "integer policy misread");
  } else if (!policy.IsString()) {
    FUZZ_CHECK(info.GetUpgradePolicy() == 0, "policy from another type");
  }
  const base::json::JsonValue& package_url = answer["package_url"];
  const base::json::JsonValue& url = answer["url"];
  const std::string expected_url = package_url.IsString()
                                       ? package_url.AsString()
                                       : (url.IsString() ? url.AsString() : "");
  FUZZ_CHECK(info.GetPackageUrl() == expected_url, "package address misread");
  const bool usable = UPDATE_CORE::UpdateInfo::CheckUpdateInfoValid(info);
  FUZZ_CHECK(
      usable == (info.GetUpgradePolicy() == 0 ||
                 (!info.GetPackageUrl().empty() && !info.GetVersion().empty())),
      "usability misjudged");
  return 0;
}
