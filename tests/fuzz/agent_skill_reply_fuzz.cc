// The data member of an agent skill list reply (also the cached form of the
// list), read into skill records and turned into the maps the pages get.
//
// Contract: one category per distinct member name whose value holds a
// "skills" array, with one skill per object element, in order; every skill
// map carries all its keys, the detail's colour keys under their renamed
// names only.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/agent_skill/agent_skill_biz_service_impl.h"
#include "kevda/services/agent_skill/agent_skill_records.h"

using base::json::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const std::string text(in.Rest());
  JsonValue data;
  if (data.ParseFromJson(text, text.size()) != 0)
    data = JsonValue(text);

  kevda::CGIAgentSkillListResult result;
  kevda::ParseAgentSkillListData(data, result);
  std::set<std::string> names;
  for (const JsonValue::Member& member : data) {
    if (member.second["skills"].IsArray())
      names.insert(member.first);
  }
  FUZZ_CHECK(result.skills.size() == names.size(),
             "one category per member with a skills array");
  for (const auto& [name, skills] : result.skills) {
    FUZZ_CHECK(names.count(name) == 1, "no category without its member");
    for (const kevda::AgentSkillInfo& skill : skills) {
      const base::variant::Variant map = kevda::AgentSkillInfoToVariant(skill);
      FUZZ_CHECK(map.Has("skillDetail") && map.Has("functionList") &&
                     map.Has("notSupportControl") && map.Has("skillAction"),
                 "every skill key is present");
      const base::variant::Variant& detail = map["skillDetail"];
      FUZZ_CHECK(detail.Has("skillBackgroundColorLight") &&
                     !detail.Has("backGroundColorLight"),
                 "the colour keys are renamed");
      FUZZ_CHECK(detail["multimedia"].IsArray(), "multimedia is an array");
    }
  }
  // The last category of a name wins; parsing again changes nothing.
  kevda::CGIAgentSkillListResult again = result;
  kevda::ParseAgentSkillListData(data, again);
  FUZZ_CHECK(again.skills.size() == result.skills.size(),
             "a second parse replaces entries");
  return 0;
}
