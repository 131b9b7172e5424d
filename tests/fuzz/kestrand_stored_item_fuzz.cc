// A stored configuration item as it is read back at start-up. The store
// file lies on the user's disk, where another program may have written it.
//
// Contract: reading never fails; an item read back and stored again reads
// as itself; its value decodes the same way both times.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kestrand/core/internal/data/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kestrand::Config item = kestrand::ParseStoredConfig(text, "stored");
  const kestrand::Config again =
      kestrand::ParseStoredConfig(kestrand::EncodeStoredConfig(item), "x");
  FUZZ_CHECK(
      again.key == item.key && again.value == item.value &&
          again.op == item.op && again.debug_info == item.debug_info &&
          again.report.hit_sub_task_id == item.report.hit_sub_task_id &&
          again.biz_content.tab.exp_data == item.biz_content.tab.exp_data &&
          again.biz_content.tab.condition_id ==
              item.biz_content.tab.condition_id,
      "a stored item stored again reads as itself");
  kestrand::KestrandData first(item.key);
  kestrand::KestrandData second(item.key);
  const bool decoded = kestrand::DecodeKestrandDataFromConfig(item, &first);
  FUZZ_CHECK(decoded == kestrand::DecodeKestrandDataFromConfig(again, &second),
             "the value decodes the same way twice");
  if (decoded) {
    FUZZ_CHECK(first.config_value == second.config_value &&
                   first.config_value_type == second.config_value_type &&
                   first.switch_state == second.switch_state,
               "the same value twice");
  }
  return 0;
}
