// The report sampler's rules file, delivered by the resource hub from the
// server: its content is outside input.
//
// Contract: nothing reads outside the input; every rule has a code, every
// filter rate is at most 1, and reading is deterministic; a decision on any
// rule's rate never fails.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log/log_writer.h"
#include "fuzz_check.h"
#include "kevda/services/analytics/event_reporter/report_sampling_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  kevda::SamplingRules rules;
  if (!kevda::ParseSamplingConfig(text, &rules))
    return 0;
  kevda::SamplingRules again;
  FUZZ_CHECK(kevda::ParseSamplingConfig(text, &again), "not deterministic");
  FUZZ_CHECK(again.size() == rules.size(), "not deterministic");
  for (const auto& [code, rule] : rules) {
    FUZZ_CHECK(!code.empty(), "rule without a code");
    for (const auto& filter : rule.filters)
      FUZZ_CHECK(filter.rate <= 1, "filter rate above 1");
    kevda::ShouldIgnoreAtRate(rule.rate, rule.sample_dimension);
  }
  return 0;
}
