// The data of a picture-edit list reply (and the built-in lists), read by
// the picture-edit list service.
//
// Contract: a list is replaced only when its member is an array, and then
// holds one template per object element, in order; "templateAction" is taken
// only from an integer and "templateInfo" only from an object. A list whose
// member is missing or of another type keeps what it held.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/ai_pic_edit/ai_pic_template_parser.h"

using base::json::JsonValue;
namespace pic = kevda::ai_pic_edit;

namespace pic_edit_list_fuzz {

size_t Objects(const JsonValue& array) {
  size_t count = 0;
  for (size_t i = 0; i < array.Size(); ++i)
    count += array[i].IsObject() ? 1 : 0;
  return count;
}

bool HasArray(const JsonValue& data, const char* key) {
  return data.IsObject() && data.Contain(key) && data[key].IsArray();
}

void CheckList(const JsonValue& data,
               const char* key,
               const std::vector<pic::AiPicTemplate>& list) {
  if (!HasArray(data, key)) {
    FUZZ_CHECK(list.size() == 1 && list[0].template_id == "kept",
               "a list without its array keeps what it held");
    return;
  }
  const JsonValue& array = data[key];
  FUZZ_CHECK(list.size() == Objects(array), "one template per object");
  for (size_t i = 0, n = 0; i < array.Size(); ++i) {
    const JsonValue& item = array[i];
    if (!item.IsObject())
      continue;
    const pic::AiPicTemplate& t = list[n++];
    FUZZ_CHECK(t.template_id == item["templateID"].AsString(),
               "templates keep their order");
    const JsonValue& action = item["templateAction"];
    FUZZ_CHECK(action.IsInteger() || t.template_action == 0,
               "an action that is not an integer gives 0");
    if (!item["templateInfo"].IsObject()) {
      FUZZ_CHECK(
          t.template_info.prompt.empty() && t.template_info.image_url.empty(),
          "no info without an info object");
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const std::string text(in.Rest());
  JsonValue data;
  if (data.ParseFromJson(text, text.size(), 2, true) != 0)
    data = JsonValue(text);
  pic::AiPicTemplateResult result;
  pic::AiPicTemplate kept;
  kept.template_id = "kept";
  result.image_templates = {kept};
  result.text_templates = {kept};
  pic::ParseAiPicTemplates(data, result);
  CheckList(data, "imageTemplate", result.image_templates);
  CheckList(data, "textTemplate", result.text_templates);
  return 0;
}

}  // namespace pic_edit_list_fuzz
