// The novice-guidance text of the remote configuration, as the guidance
// service reads it.
//
// Contract: anything but a JSON array changes nothing; an array with an
// element that is not an object changes nothing; otherwise each entry has
// all three texts, a supported language tag, a key equal to its title, and
// at most three entries come from each item, in the order of the tags.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  kevda::GuidanceInfoList list = {{"kept", kevda::GuidanceInfo()}};
  const kevda::GuidanceParseResult result =
      kevda::ParseNoviceGuidanceConfig(text, list);

  base::json::JsonValue root;
  const bool array =
      root.ParseFromJson(text, text.size()) == 0 && root.IsArray();
  bool objects = array;
  for (size_t i = 0; objects && i < root.Size(); ++i)
    objects = root[i].IsObject();

  if (result != kevda::GuidanceParseResult::kParsed) {
    FUZZ_CHECK(!objects, "a list of objects is always read");
    FUZZ_CHECK(list.size() == 1 && list[0].first == "kept",
               "a failed read leaves the list in force");
    return 0;
  }
  FUZZ_CHECK(objects, "only a list of objects is read");
  FUZZ_CHECK(list.size() <= 3 * root.Size(), "at most one entry per tag");
  for (const auto& [title, info] : list) {
    FUZZ_CHECK(title == info.title, "the key is the title");
    FUZZ_CHECK(
        !info.title.empty() && !info.prompt.empty() && !info.question.empty(),
        "only complete entries");
    bool supported = false;
    for (const char* tag : kevda::kSupportedGuidanceLanguageTags)
      supported = supported || info.language_tag == tag;
    FUZZ_CHECK(supported, "a supported language tag");
  }
  return 0;
}
