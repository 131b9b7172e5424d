// One event's JSON text of a streamed answer, read into its entity record.
//
// Contract: the chat stream's On-Demand reading (BaseEntityObject::
// CreateFromJson) gives the same record as the JsonValue reading for every
// text: the same class and the same value in every field.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kevda/services/biz/chat/src/protocols/entity_json_value_decoder.h"
#include "kevda/services/biz/chat/src/protocols/entity_object.h"
#include "kevda/services/biz/chat/src/protocols/entity_record_compare_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<kevda::BaseEntityObject> expected =
      kevda::DecodeEntityFromJsonValue(text);
  std::unique_ptr<kevda::BaseEntityObject> got =
      kevda::BaseEntityObject::CreateFromJson(text);
  FUZZ_CHECK(got != nullptr, "no record");
  const std::string difference = kevda::test::RecordDifference(*expected, *got);
  if (!difference.empty())
    std::fprintf(stderr, "%s\n", difference.c_str());
  FUZZ_CHECK(difference.empty(),
             "the On-Demand and the JsonValue readings disagree");
  return 0;
}
