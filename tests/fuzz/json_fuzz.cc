// JSON text from pages and servers, read into JsonValue and Variant.
//
// Contract: whatever is accepted is written back as JSON that reads again to
// the same value (compact and styled text alike), and the Variant path
// agrees with the JsonValue path on what is valid and what it means.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "fuzz_check.h"

using base::json::JsonValue;
using base::variant::Variant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonValue value;
  int result = value.ParseFromJson(text.data(), text.size());
  Variant variant;
  bool variant_ok = base::json::JsonStrToVariant(text, variant);
  FUZZ_CHECK(variant_ok == (result == base::json::kJsonParseOk),
             "JsonValue and Variant disagree on validity");

  // A string with room past the text is read in place: it reads as the
  // copied text does, whatever bytes follow the text.
  std::string roomy(text);
  roomy.reserve(text.size() + 64);
  roomy.append("\"]}\\");
  JsonValue in_place;
  FUZZ_CHECK(in_place.ParseFromJson(roomy, text.size()) == result,
             "reading in place and reading a copy disagree");
  roomy.resize(text.size());
  const Variant variant_in_place = base::json::JsonStrToVariant(roomy);
  FUZZ_CHECK(variant_in_place == variant,
             "a Variant read in place differs from one read from a copy");
  if (result != base::json::kJsonParseOk) {
    FUZZ_CHECK(value.IsNull(), "a refused document leaves a value behind");
    FUZZ_CHECK(variant.IsNull(), "a refused document leaves a Variant behind");
    return 0;
  }

  const std::string compact = value.ToCompactString();
  FUZZ_CHECK(in_place.ToCompactString() == compact,
             "reading in place gives another document");
  JsonValue again;
  FUZZ_CHECK(again.ParseFromJson(compact.data(), compact.size()) ==
                 base::json::kJsonParseOk,
             "compact text written by us does not read back");
  FUZZ_CHECK(again.ToCompactString() == compact,
             "compact text does not round-trip");

  const std::string styled = value.ToStyledString();
  JsonValue from_styled;
  FUZZ_CHECK(from_styled.ParseFromJson(styled.data(), styled.size()) ==
                 base::json::kJsonParseOk,
             "styled text written by us does not read back");
  FUZZ_CHECK(from_styled.ToCompactString() == compact,
             "styled text does not round-trip");

  const std::string variant_text = base::json::VariantToJsonStr(variant);
  FUZZ_CHECK(variant_text == compact,
             "Variant and JsonValue write the same document differently");
  Variant variant_again;
  FUZZ_CHECK(base::json::JsonStrToVariant(variant_text, variant_again),
             "Variant text written by us does not read back");
  FUZZ_CHECK(variant_again == variant, "Variant does not round-trip");

  FUZZ_CHECK(base::json::VariantToJson(variant).ToCompactString() == compact,
             "Variant to JsonValue changes the document");
  return 0;
}
