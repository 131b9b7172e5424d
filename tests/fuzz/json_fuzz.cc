// JSON text from pages and servers, read into JsonValue and Variant.
//
// Contract: whatever is accepted is written back as JSON that reads again to
// the same value (compact and styled text alike), and the Variant path
// agrees with the JsonValue path on what is valid and what it means. What is
// read is what simdjson's own DOM reads, walked through its public API.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "fuzz_check.h"

using base::json::JsonValue;
using base::variant::Variant;

namespace {

namespace dom = simdjson::dom;

// Whether `ours` holds what simdjson's DOM read: the same kinds and values,
// members in first-seen order, a repeated key with its last value.
bool SameAsDom(dom::element theirs, const JsonValue& ours) {
  switch (theirs.type()) {
    case dom::element_type::ARRAY: {
      dom::array items = theirs.get_array().value_unsafe();
      if (!ours.IsArray() || ours.Size() != items.size())
        return false;
      size_t i = 0;
      for (dom::element item : items) {
        if (!SameAsDom(item, ours[i++]))
          return false;
      }
      return true;
    }
    case dom::element_type::OBJECT: {
      if (!ours.IsObject())
        return false;
      dom::object fields = theirs.get_object().value_unsafe();
      std::vector<std::string_view> order;
      std::set<std::string_view> seen;
      for (dom::key_value_pair field : fields) {
        if (seen.insert(field.key).second)
          order.push_back(field.key);
      }
      if (ours.Size() != order.size())
        return false;
      auto member = ours.begin();
      for (std::string_view key : order) {
        if (member->first != key)
          return false;
        // The last value of the key.
        dom::element last;
        for (dom::key_value_pair field : fields) {
          if (field.key == key)
            last = field.value;
        }
        if (!SameAsDom(last, member->second))
          return false;
        ++member;
      }
      return true;
    }
    case dom::element_type::INT64:
      return ours.GetType() == base::json::kJsonInteger &&
             ours.AsInteger() == theirs.get_int64().value_unsafe();
    case dom::element_type::UINT64:
      return ours.GetType() == base::json::kJsonUnsigned &&
             ours.AsUInt64() == theirs.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE: {
      const double number = theirs.get_double().value_unsafe();
      const double mine = ours.AsReal();
      return ours.IsReal() && std::memcmp(&number, &mine, sizeof(mine)) == 0;
    }
    case dom::element_type::STRING:
      return ours.IsString() &&
             ours.AsString() == theirs.get_string().value_unsafe();
    case dom::element_type::BOOL:
      return ours.IsBoolean() &&
             ours.AsBoolean() == theirs.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE:
      return ours.IsNull();
  }
  return false;
}

}  // namespace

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
  static dom::parser* const reference = new dom::parser();
  dom::element theirs;
  // (Empty text has no bytes to hand over.)
  const simdjson::error_code their_error =
      text.empty() ? simdjson::EMPTY
                   : reference->parse(text.data(), text.size()).get(theirs);
  if (their_error == simdjson::SUCCESS) {
    // We refuse only what nests deeper than our bound.
    FUZZ_CHECK(result == base::json::kJsonParseOk ||
                   result == base::json::kJsonParseTooDeep,
               "simdjson reads a document we refuse");
    if (result == base::json::kJsonParseOk) {
      FUZZ_CHECK(SameAsDom(theirs, value),
                 "we read another document than simdjson's DOM");
    }
  } else {
    // Integers beyond 64 bits, which we read as reals, are all we take
    // beyond simdjson.
    FUZZ_CHECK(result != base::json::kJsonParseOk ||
                   their_error == simdjson::NUMBER_ERROR,
               "we read a document that simdjson refuses");
  }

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
