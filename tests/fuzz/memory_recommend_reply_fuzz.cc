// The data members of the memory and recommendation API replies and the
// memory configuration push, read into their records.
//
// The first byte picks the reader (any byte works: modulo), the rest is the
// data as the server might send it (JSON, else taken as a JSON string).
//
// Contract: one record per object element of the list member, none from
// other elements; configuration fields only from members of their type;
// hot words and suggestions never with an empty required member; a session
// id only together with a suggestion; a hint's optional members only from
// strings; a second read of the same data gives the same records again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/memory/memory_biz_service_impl.h"
#include "kevda/services/memory/memory_cgi_manager.h"
#include "kevda/services/recommend/recommend_cgi_manager.h"

using base::json::JsonValue;

namespace memory_recommend_reply_fuzz {

size_t ObjectsIn(const JsonValue& array) {
  size_t objects = 0;
  for (size_t i = 0; array.IsArray() && i < array.Size(); ++i)
    objects += array[i].IsObject() ? 1 : 0;
  return objects;
}

void CheckMemory(const JsonValue& data) {
  const size_t expected = data.IsObject() && data.Contain("memoryList")
                              ? ObjectsIn(data["memoryList"])
                              : 0;
  kevda::CGIMemoryListResult list;
  const bool has_list = kevda::ReadMemoryListData(data, list);
  FUZZ_CHECK(list.memory_list.size() == expected, "one item per object");
  FUZZ_CHECK(has_list == (data.IsObject() && data["memoryList"].IsArray()),
             "the list is found only as an array");
  if (!(data.IsObject() && data["count"].IsInteger()))
    FUZZ_CHECK(list.count == 0, "count only from an integer");

  kevda::CGISearchMemoryResult search;
  kevda::ReadSearchMemoryData(data, search);
  FUZZ_CHECK(search.memory_list.size() == expected, "search reads alike");
  kevda::CGISearchMemoryResult again;
  kevda::ReadSearchMemoryData(data, again);
  FUZZ_CHECK(again.memory_list.size() == search.memory_list.size() &&
                 again.search_content == search.search_content,
             "a second read gives the same");

  kevda::CGIGetMemoryConfigResult config;
  kevda::ReadMemoryConfig(data, config);
  FUZZ_CHECK(config.enable_memory ==
                 (data.IsObject() && data["enableMemory"].IsBoolean() &&
                  data["enableMemory"].AsBoolean()),
             "the switch only from a boolean");
  FUZZ_CHECK(config.is_limit_reached ==
                 (data.IsObject() && data["isLimitReached"].IsBoolean() &&
                  data["isLimitReached"].AsBoolean()),
             "the limit only from a boolean");
  if (!(data.IsObject() && data["jumpUrl"].IsString()))
    FUZZ_CHECK(config.jump_url.empty(), "the address only from a string");
}

void CheckRecommend(const JsonValue& data) {
  kevda::RecommendHotWordsCgiResult hot;
  kevda::ReadHotWords(data, hot);
  FUZZ_CHECK(hot.hot_words.size() <= ObjectsIn(data), "no word from nothing");
  for (const kevda::RecommendHotWord& word : hot.hot_words)
    FUZZ_CHECK(!word.id.empty() && !word.text.empty(), "words are whole");

  kevda::RecommendPromptHintsCgiResult hints;
  kevda::ReadPromptHints(data, hints);
  const size_t hint_objects = data.IsObject() ? ObjectsIn(data["hints"]) : 0;
  FUZZ_CHECK(hints.prompt_hints.size() == hint_objects, "one hint per object");
  for (size_t i = 0, h = 0; data.IsObject() && i < data["hints"].Size(); ++i) {
    const JsonValue& item = data["hints"][i];
    if (!item.IsObject())
      continue;
    const kevda::RecommendPromptHint& hint = hints.prompt_hints[h++];
    if (!item["paramsAttachPrompt"].IsString())
      FUZZ_CHECK(hint.params_attach_prompt.empty(), "optional only as text");
    if (!item["jumpData"].IsString())
      FUZZ_CHECK(hint.jump_data.empty(), "optional only as text");
  }

  kevda::RecommendPromptSugsCgiResult sugs;
  kevda::ReadPromptSugs(data, sugs);
  for (const kevda::RecommendPromptSug& sug : sugs.prompt_sugs) {
    FUZZ_CHECK(!sug.sug_id.empty() && !sug.sug.empty() && !sug.display.empty(),
               "suggestions are whole");
  }
  if (sugs.prompt_sugs.empty())
    FUZZ_CHECK(sugs.session_id.empty(), "no session without a suggestion");
  else
    FUZZ_CHECK(sugs.session_id == data["sessionId"].AsString(),
               "the session id is the reply's");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t pick = in.Byte();
  const std::string text(in.Rest());
  JsonValue data;
  if (data.ParseFromJson(text, text.size()) != 0)
    data = JsonValue(text);
  switch (pick % 3) {
    case 0:
      CheckMemory(data);
      break;
    case 1:
      CheckRecommend(data);
      break;
    default: {
      kevda::GetMemoryConfigResult cached;
      cached.limit_reached_desc = "kept";
      std::optional<kevda::GetMemoryConfigResult> push =
          kevda::ReadMemoryConfigPush(text, cached);
      JsonValue parsed;
      FUZZ_CHECK(
          push.has_value() == (parsed.ParseFromJson(text, text.size()) == 0),
          "a push is read exactly when it is JSON");
      if (push)
        FUZZ_CHECK(push->limit_reached_desc == "kept",
                   "the description is the cached one");
      break;
    }
  }
  return 0;
}

}  // namespace memory_recommend_reply_fuzz
