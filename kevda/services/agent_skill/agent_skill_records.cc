#include "kevda/services/agent_skill/agent_skill_records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/util/number_string.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// Finds a member name among an object's known keys in a few compares: a
// record is read in one walk over its members, each looked up here, instead
// of a linear search of the members for every key (some thirty searches per
// skill). The keys' positions are laid out at compile time, colliding ones
// in the next free slot.
template <size_t N>
class KeyIndex {
 public:
  // `keys` in the order of the caller's enum; unique.
  constexpr explicit KeyIndex(const std::string_view (&keys)[N]) : keys_() {
    for (uint8_t& slot : slots_)
      slot = kEmpty;
    for (size_t i = 0; i < N; ++i) {
      keys_[i] = keys[i];
      size_t slot = Slot(keys[i]);
      while (slots_[slot] != kEmpty)
        slot = (slot + 1) % kSlots;
      slots_[slot] = static_cast<uint8_t>(i);
    }
  }

  // The position of `key` among the keys; N for an unknown one.
  size_t Find(std::string_view key) const {
    for (size_t slot = Slot(key);; slot = (slot + 1) % kSlots) {
      const uint8_t at = slots_[slot];
      if (at == kEmpty)
        return N;
      if (keys_[at] == key)
        return at;
    }
  }

 private:
  // At most half full, so that a probe ends soon at an empty slot.
  static constexpr size_t kSlots = 64;
  static_assert(N <= kSlots / 2, "too many keys for one index");
  static constexpr uint8_t kEmpty = 0xff;

  // The length and two letters: the keys share prefixes ("skill..."), not
  // lengths together with their middle and last letters.
  static constexpr size_t Slot(std::string_view key) {
    if (key.empty())
      return 0;
    return (key.size() * 31 + static_cast<unsigned char>(key.back()) * 7 +
            static_cast<unsigned char>(key[key.size() / 2])) %
           kSlots;
  }

  std::string_view keys_[N];
  uint8_t slots_[kSlots] = {};
};

// Integers the server may send as another type read as 0.
int64_t IntegerOnly(const JsonValue& value) {
  return value.IsInteger() ? value.AsInteger() : 0;
}

std::string StringOnly(const JsonValue& value) {
  return value.IsString() ? value.AsString() : std::string();
}

enum MultimediaKey : size_t { kType, kUrl, kFileName, kFileResourceId, kSize };
constexpr std::string_view kMultimediaKeys[] = {"type", "url", "fileName",
                                                "fileResourceId", "size"};
constexpr KeyIndex kMultimediaIndex(kMultimediaKeys);

void ReadMultimedia(const JsonValue& json, AgentSkillMultimediaItem& item) {
  for (const JsonValue::Member& member : json) {
    const JsonValue& value = member.second;
    switch (kMultimediaIndex.Find(member.first)) {
      case kType:
        item.type = value.AsString();
        break;
      case kUrl:
        item.url = value.AsString();
        break;
      case kFileName:
        item.fileName = value.AsString();
        break;
      case kFileResourceId:
        item.fileResourceId = value.AsString();
        break;
      case kSize:
        item.size = value.AsInteger();
        break;
      default:
        break;
    }
  }
}

enum DetailKey : size_t {
  kSkillTitle,
  kSkillSubtitle,
  kSkillPrompt,
  kSkillTitleIconLight,
  kSkillTitleIconDark,
  kDefaultData,
  kPlaceHolder,
  kDataApiId,
  kSkillExt,
  kNeedPreload,
  kDetailBannerId,
  kBackGroundColorLight,
  kBackGroundColorDark,
  kSkillTitleImageLight,
  kSkillTitleImageDark,
  kMultimedia,
};
constexpr std::string_view kDetailKeys[] = {"skillTitle",
                                            "skillSubtitle",
                                            "skillPrompt",
                                            "skillTitleIconLight",
                                            "skillTitleIconDark",
                                            "defaultData",
                                            "placeHolder",
                                            "dataApiId",
                                            "skillExt",
                                            "needPreload",
                                            "bannerId",
                                            "backGroundColorLight",
                                            "backGroundColorDark",
                                            "skillTitleImageLight",
                                            "skillTitleImageDark",
                                            "multimedia"};
constexpr KeyIndex kDetailIndex(kDetailKeys);

void ReadDetail(const JsonValue& json, AgentSkillDetail& detail) {
  for (const JsonValue::Member& member : json) {
    const JsonValue& value = member.second;
    switch (kDetailIndex.Find(member.first)) {
      case kSkillTitle:
        detail.skillTitle = value.AsString();
        break;
      case kSkillSubtitle:
        detail.skillSubtitle = value.AsString();
        break;
      case kSkillPrompt:
        detail.skillPrompt = value.AsString();
        break;
      case kSkillTitleIconLight:
        detail.skillTitleIconLight = value.AsString();
        break;
      case kSkillTitleIconDark:
        detail.skillTitleIconDark = value.AsString();
        break;
      case kDefaultData:
        detail.defaultData = value.AsString();
        break;
      case kPlaceHolder:
        detail.placeHolder = value.AsString();
        break;
      case kDataApiId:
        detail.dataApiId = value.AsString();
        break;
      case kSkillExt:
        detail.skillExt = value.AsString();
        break;
      case kNeedPreload:
        detail.needPreload = value.AsBoolean();
        break;
      case kDetailBannerId:
        detail.bannerId = value.AsInteger();
        break;
      case kBackGroundColorLight:
        detail.backGroundColorLight = StringOnly(value);
        break;
      case kBackGroundColorDark:
        detail.backGroundColorDark = StringOnly(value);
        break;
      case kSkillTitleImageLight:
        detail.skillTitleImageLight = StringOnly(value);
        break;
      case kSkillTitleImageDark:
        detail.skillTitleImageDark = StringOnly(value);
        break;
      case kMultimedia:
        if (!value.IsArray())
          break;
        detail.multimedia.reserve(value.Size());
        for (size_t i = 0; i < value.Size(); ++i) {
          if (value[i].IsObject())
            ReadMultimedia(value[i], detail.multimedia.emplace_back());
        }
        break;
      default:
        break;
    }
  }
}

enum SkillKey : size_t {
  kSkillType,
  kSkillAction,
  kSkillId,
  kSkillIcon,
  kSkillName,
  kPluginId,
  kModelId,
  kCmsId,
  kTabExp,
  kSkillStyle,
  kSkillBannerId,
  kPinned,
  kPinnedIndex,
  kNotSupportControl,
  kFunctionList,
  kSkillDetail,
};
constexpr std::string_view kSkillKeys[] = {
    "skillType",   "skillAction",       "skillId",      "skillIcon",
    "skillName",   "pluginId",          "modelId",      "cmsId",
    "tabExp",      "skillStyle",        "bannerId",     "pinned",
    "pinnedIndex", "notSupportControl", "functionList", "skillDetail"};
constexpr KeyIndex kSkillIndex(kSkillKeys);

void ReadSkill(const JsonValue& json, AgentSkillInfo& skill) {
  for (const JsonValue::Member& member : json) {
    const JsonValue& value = member.second;
    switch (kSkillIndex.Find(member.first)) {
      case kSkillType:
        skill.skillType = value.AsString();
        break;
      case kSkillAction:
        skill.skillAction = static_cast<int32_t>(value.AsInteger());
        break;
      case kSkillId:
        skill.skillId = value.AsString();
        break;
      case kSkillIcon:
        skill.skillIcon = value.AsString();
        break;
      case kSkillName:
        skill.skillName = value.AsString();
        break;
      case kPluginId:
        skill.pluginId = value.AsString();
        break;
      case kModelId:
        skill.modelId = value.AsString();
        break;
      case kCmsId:
        skill.cmsId = value.AsString();
        break;
      case kTabExp:
        skill.tabExp = value.AsString();
        break;
      case kSkillStyle:
        skill.skillStyle = IntegerOnly(value);
        break;
      case kSkillBannerId:
        skill.bannerId = IntegerOnly(value);
        break;
      case kPinned:
        skill.pinned = value.IsBoolean() && value.AsBoolean();
        break;
      case kPinnedIndex:
        skill.pinnedIndex = StringToInt64(value.AsString());
        break;
      case kNotSupportControl:
        if (!value.IsArray())
          break;
        skill.notSupportControl.reserve(value.Size());
        for (size_t i = 0; i < value.Size(); ++i)
          skill.notSupportControl.push_back(value[i].AsString());
        break;
      case kFunctionList:
        if (!value.IsArray())
          break;
        skill.functionList.reserve(value.Size());
        for (size_t i = 0; i < value.Size(); ++i) {
          const JsonValue& item = value[i];
          if (!item.IsObject())
            continue;
          skill.functionList.push_back({item["functionId"].AsString(),
                                        item["isSelectable"].AsBoolean()});
        }
        break;
      case kSkillDetail:
        if (value.IsObject())
          ReadDetail(value, skill.skillDetail);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void ParseAgentSkillListData(const JsonValue& data,
                             CGIAgentSkillListResult& result) {
  bool sequence_taken = false;
  for (const JsonValue::Member& member : data) {
    const JsonValue& category = member.second;
    if (!sequence_taken && category.Contain("sequenceId")) {
      result.sequence_id = StringToInt64(category["sequenceId"].AsString());
      sequence_taken = true;
    }
    const JsonValue& skills = category["skills"];
    if (!skills.IsArray()) {
      KLOG(4) << "AgentSkill Cgi Service GetAgentSkillList get data empty";
      continue;
    }
    std::vector<AgentSkillInfo> list;
    list.reserve(skills.Size());
    for (size_t i = 0; i < skills.Size(); ++i) {
      if (skills[i].IsObject())
        ReadSkill(skills[i], list.emplace_back());
    }
    result.skills[member.first] = std::move(list);
  }
}

}  // namespace kevda
