// The parameters of a queued analytics request as its row gives them back:
// another process, an older build or a damaged file may have written them.
//
// Contract: nothing reads outside the input; a row that decodes writes back
// to text that decodes to the same map, and writing is deterministic.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "vinsora_sdk/storage/stored_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vinsora::ParamMap params;
  std::string error;
  if (!vinsora::DecodeStoredParams(text, &params, &error)) {
    FUZZ_CHECK(!error.empty(), "refusal without a reason");
    return 0;
  }
  const std::string written = vinsora::EncodeStoredParams(params);
  FUZZ_CHECK(written == vinsora::EncodeStoredParams(params), "deterministic");
  vinsora::ParamMap again;
  FUZZ_CHECK(vinsora::DecodeStoredParams(written, &again, &error),
             "written row does not read back");
  FUZZ_CHECK(again == params, "round trip changed the map");
  return 0;
}
