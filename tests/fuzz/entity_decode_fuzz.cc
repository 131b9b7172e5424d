// One event's JSON text of a streamed answer, read into its entity record.
//
// Contract: the chat stream's reading (BaseEntityObject::CreateFromJson)
// gives the same record as the JsonValue reading for every text: the same
// class and the same value in every field. So does its faster reading, the
// On-Demand one, for every text it settles itself. A stream's kept records,
// refilled by each input after all the earlier ones (some taken out, changed
// and given back), read every text as the JsonValue reading does too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kevda/services/chat/protocols/entity_json_value_decoder.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/protocols/entity_ondemand_decoder.h"
#include "kevda/services/chat/protocols/entity_record_compare_for_test.h"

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
             "the chat stream's and the JsonValue readings disagree");

  if (std::unique_ptr<kevda::BaseEntityObject> on_demand =
          kevda::DecodeEntityOnDemand(text)) {
    const std::string on_demand_difference =
        kevda::test::RecordDifference(*expected, *on_demand);
    if (!on_demand_difference.empty())
      std::fprintf(stderr, "On-Demand: %s\n", on_demand_difference.c_str());
    FUZZ_CHECK(on_demand_difference.empty(),
               "the On-Demand and the JsonValue readings disagree");
  }

  // One cache for the whole run: every input refills records that earlier,
  // different inputs filled.
  static kevda::EntityRecordCache* const cache = new kevda::EntityRecordCache;
  const std::string cached_difference =
      kevda::test::RecordDifference(*expected, cache->Read(text));
  if (!cached_difference.empty())
    std::fprintf(stderr, "kept records: %s\n", cached_difference.c_str());
  FUZZ_CHECK(cached_difference.empty(),
             "a refilled record and the JsonValue reading disagree");
  if (size % 3 == 1) {
    // A record in use elsewhere for a while, then given back, its type
    // text sometimes changed by its user (to a prefix of this input).
    static std::unique_ptr<kevda::BaseEntityObject> held;
    if (held && size % 2 == 0)
      held->type.assign(text.substr(0, size % 7));
    cache->GiveBack(std::move(held));
    held = cache->TakeLast();
  }
  return 0;
}
