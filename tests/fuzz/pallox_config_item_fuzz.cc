// A resource's description as the remote configuration delivers it, and as
// the caches read it back from disk.
//
// Contract: reading never fails; the stored form is JSON that reads back as
// the same item (but for the timestamp, stored as text, and the secret,
// never stored), and storing that again gives the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "pallox/core/model/pallox_config_item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PalloxConfigItem item(text);
  const std::string stored = item.toJsonString();
  base::json::JsonValue json;
  FUZZ_CHECK(json.ParseFromJson(stored, stored.size()) == 0,
             "the stored form is JSON");
  FUZZ_CHECK(!json.Contain("secretKey"), "the secret is never stored");
  const PalloxConfigItem back(stored);
  FUZZ_CHECK(back.id == item.id && back.version == item.version &&
                 back.md5 == item.md5 && back.innerMd5 == item.innerMd5 &&
                 back.downloadUrl == item.downloadUrl &&
                 back.sub_files == item.sub_files &&
                 back.downloadOrder == item.downloadOrder &&
                 back.close == item.close &&
                 back.app_min_ver == item.app_min_ver &&
                 back.app_max_ver == item.app_max_ver &&
                 back.isPresetResource == item.isPresetResource &&
                 back.timestamp == 0 && back.secretKey.empty() &&
                 back.isValid() == item.isValid(),
             "the stored form reads back as the item");
  item.timestamp = 0;
  FUZZ_CHECK(back.toJsonString() == item.toJsonString(),
             "storing again gives the same text");
  return 0;
}
