// Reading a picture-edit template list (a server reply's data or a built-in
// list) into the service's records. Outside input: members of other types
// are read with the JSON value's own conversions and never fail.
#pragma once

#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/services/ai_pic_edit/ai_pic_edit_list_biz_service.h"

namespace kevda::ai_pic_edit {

// Fills the image and text lists from "imageTemplate" and "textTemplate"
// when each is an array; a missing one leaves its list as it was.
void ParseAiPicTemplates(const base::json::JsonValue& value,
                         AiPicTemplateResult& result);

// Replaces `list` with the objects of `array`; other elements are skipped.
void ParseAiPicTemplateList(const base::json::JsonValue& array,
                            std::vector<AiPicTemplate>& list);

// The built-in list text of a language tag: Traditional Chinese for
// "zh-HK", English for "en-US", Simplified Chinese for every other tag.
const char* BuiltinTemplatesOf(const std::string& language_tag);

}  // namespace kevda::ai_pic_edit
