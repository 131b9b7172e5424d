#include "kevda/services/ai_pic_edit/ai_pic_template_parser.h"

#include "kevda/generated/ai_pic_edit_builtin_templates.h"

namespace kevda::ai_pic_edit {

using base::json::JsonValue;

void ParseAiPicTemplateList(const JsonValue& array,
                            std::vector<AiPicTemplate>& list) {
  list.clear();
  for (size_t i = 0; i < array.Size(); ++i) {
    const JsonValue& item = array[i];
    if (!item.IsObject())
      continue;
    AiPicTemplate one;
    one.template_desc = item["templateDesc"].AsString();
    one.template_id = item["templateID"].AsString();
    one.template_type = static_cast<int32_t>(item["templateType"].AsInteger());
    if (item.Contain("templateAction") && item["templateAction"].IsInteger()) {
      one.template_action =
          static_cast<int32_t>(item["templateAction"].AsInteger());
    }
    if (item.Contain("templateInfo") && item["templateInfo"].IsObject()) {
      const JsonValue& info = item["templateInfo"];
      one.template_info.prompt = info["prompt"].AsString();
      one.template_info.image_url = info["imageUrl"].AsString();
    }
    list.push_back(std::move(one));
  }
}

void ParseAiPicTemplates(const JsonValue& value, AiPicTemplateResult& result) {
  if (!value.IsObject())
    return;
  if (value.Contain("imageTemplate") && value["imageTemplate"].IsArray())
    ParseAiPicTemplateList(value["imageTemplate"], result.image_templates);
  if (value.Contain("textTemplate") && value["textTemplate"].IsArray())
    ParseAiPicTemplateList(value["textTemplate"], result.text_templates);
}

const char* BuiltinTemplatesOf(const std::string& language_tag) {
  if (language_tag == "zh-HK")
    return kBuiltinPicEditTemplatesZhHk;
  if (language_tag == "en-US")
    return kBuiltinPicEditTemplatesEnUs;
  return kBuiltinPicEditTemplatesZhCn;
}

}  // namespace kevda::ai_pic_edit
