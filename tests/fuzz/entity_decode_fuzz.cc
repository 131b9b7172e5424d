// One event's JSON text of a streamed answer, read into its entity record.
//
// Contract: the chat stream's reading (BaseEntityObject::CreateFromJson)
// gives the same record as the JsonValue reading for every text: the same
// class and the same value in every field. So does each of its two faster
// readings, the one-pass reading of flat objects and the On-Demand one, for
// every text it settles itself; the flat one settles and reads the same
// texts in both its builds (with byte shuffles and without). A stream's kept
// records, refilled by each input after all the earlier ones (some taken out,
// changed and given back), read every text as the JsonValue reading does too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kevda/services/biz/chat/src/protocols/entity_json_value_decoder.h"
#include "kevda/services/biz/chat/src/protocols/entity_object.h"
#include "kevda/services/biz/chat/src/protocols/entity_ondemand_decoder.h"
#include "kevda/services/biz/chat/src/protocols/entity_ondemand_decoder_testing.h"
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
             "the chat stream's and the JsonValue readings disagree");

  std::unique_ptr<kevda::BaseEntityObject> flat = kevda::DecodeEntityFlat(text);
  if (flat) {
    const std::string flat_difference =
        kevda::test::RecordDifference(*expected, *flat);
    if (!flat_difference.empty())
      std::fprintf(stderr, "flat: %s\n", flat_difference.c_str());
    FUZZ_CHECK(flat_difference.empty(),
               "the flat and the JsonValue readings disagree");
  }
  // Without byte shuffles the flat reading is its build for processors
  // without them, which checks UTF-8 by compares: it settles the same texts
  // and reads them the same.
  kevda::internal::AllowByteShufflesForTesting(false);
  const std::unique_ptr<kevda::BaseEntityObject> flat_by_compares =
      kevda::DecodeEntityFlat(text);
  kevda::internal::AllowByteShufflesForTesting(true);
  FUZZ_CHECK((flat == nullptr) == (flat_by_compares == nullptr),
             "the two builds of the flat reading disagree");
  if (flat_by_compares) {
    const std::string compares_difference =
        kevda::test::RecordDifference(*expected, *flat_by_compares);
    if (!compares_difference.empty())
      std::fprintf(stderr, "flat by compares: %s\n",
                   compares_difference.c_str());
    FUZZ_CHECK(compares_difference.empty(),
               "the flat reading without byte shuffles and the JsonValue "
               "reading disagree");
  }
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
