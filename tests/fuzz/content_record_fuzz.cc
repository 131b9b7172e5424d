// The record of a downloaded content package, as the common store keeps it
// (JSON text), its "pkg_version", and the dotted versions the update
// compares.
//
// Contract: a record reads exactly when its text is a JSON object whose
// "pkg_path", "app_version", "md5" and "signature" are text where present;
// it is then written out and read back unchanged (the signature with it, and
// a record without one written without the member), and a refused text
// always says why.
// Versions compare as a total order: a version equals itself, two compare
// in opposite ways when swapped, and a version with a ".0" part appended
// is not smaller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "content/content_updater.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "records/payload_records.h"

using base::json::JsonValue;
using tavelin::records::ContentInfo;

namespace {

int Sign(int v) {
  return (v > 0) - (v < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<ContentInfo> info = ContentInfo::FromText(text, &error);

  JsonValue json;
  bool expected =
      json.ParseFromJson(text.data(), text.size()) == 0 && json.IsObject();
  if (expected) {
    for (const char* key : {"pkg_path", "app_version", "md5", "signature"}) {
      if (json.Contain(key) && !json[key].IsString())
        expected = false;
    }
  }
  FUZZ_CHECK(info.has_value() == expected,
             "a record reads exactly when it is an object of text members");
  if (!info) {
    FUZZ_CHECK(!error.empty(), "a refused record says why");
  } else {
    FUZZ_CHECK(info->signature == (json["signature"].IsString()
                                       ? json["signature"].AsString()
                                       : std::string()),
               "the signature is the record's own");
    const JsonValue written = info->ToJson();
    FUZZ_CHECK(written.Contain("signature") == !info->signature.empty(),
               "an unsigned record is written without a signature");
    std::string again_error;
    const std::optional<ContentInfo> again =
        ContentInfo::FromText(written.ToCompactString(), &again_error);
    FUZZ_CHECK(again.has_value(), "a written record reads back");
    FUZZ_CHECK(again->pkg_path == info->pkg_path &&
                   again->app_version == info->app_version &&
                   again->md5 == info->md5 &&
                   again->signature == info->signature &&
                   again->version_data.ToCompactString() ==
                       info->version_data.ToCompactString(),
               "a written record reads back unchanged");
    tavelin::ShellResult<std::string> version =
        tavelin::content::get_pkg_version(*info);
    const JsonValue& data_json = info->version_data;
    FUZZ_CHECK(version.ok() == (data_json.IsObject() &&
                                data_json["pkg_version"].IsString()),
               "pkg_version is there exactly when it is text");
  }

  // Two versions: the text split at its first NUL.
  fuzz::Input in(data, size);
  const std::string_view a = in.Until('\0');
  const std::string_view b = in.Rest();
  using tavelin::content::compare_versions;
  FUZZ_CHECK(compare_versions(a, a) == 0, "a version equals itself");
  FUZZ_CHECK(Sign(compare_versions(a, b)) == -Sign(compare_versions(b, a)),
             "swapped versions compare the other way");
  FUZZ_CHECK(compare_versions(std::string(a) + ".0", a) >= 0,
             "a version with a part more is not smaller");
  return 0;
}
