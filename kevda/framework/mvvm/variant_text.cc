#include "kevda/framework/mvvm/variant_text.h"

#include "base/variant/variant_util.h"

namespace kevda {
namespace {

// Keys whose values identify or reach a person, or act for one (a token);
// compared exactly.
const std::set<std::string>& PersonalKeys() {
  static const std::set<std::string> keys = {
      "avatar_name",
      "nickname",
      "nick_name",
      "inviter_nickname",
      "creator_nickname",
      "owner_nickname",
      "custom_nickname",
      "nickname_pinyin",
      "invite_nick_name",
      "velmo_nickname",
      "velmo_nick_name",
      "anonymous_nickname",
      "personal_room_nickname",
      "creator_nick_name",
      "password",
      "phone",
      "telephone",
      "phone_number",
      "tel_number",
      "email",
      "meeting_name",
      "meeting_room_name",
      "meeting_title",
      "meeting_password",
      "meeting_creator_name",
      "account_name",
      "rooms_password",
      "token",
  };
  return keys;
}

}  // namespace

const Variant& GetEmptyVariant() {
  static const Variant empty;
  return empty;
}

std::string VariantToString(const Variant* value) {
  if (value == nullptr)
    return "null";
  return base::variant::VariantToStringWithout(value, PersonalKeys(), false);
}

std::string VariantToStringWithout(const Variant* value,
                                   const std::set<std::string>& keys,
                                   bool styled) {
  if (keys.empty())
    return base::variant::VariantToStringWithout(value, PersonalKeys(), styled);
  std::set<std::string> masked = PersonalKeys();
  masked.insert(keys.begin(), keys.end());
  return base::variant::VariantToStringWithout(value, masked, styled);
}

std::string VariantArrayToString(
    const std::vector<Variant, std::pmr::polymorphic_allocator<Variant>>&
        items) {
  std::string text = "array.len:" + std::to_string(items.size()) + " => [\n";
  for (size_t i = 0; i < items.size(); ++i) {
    text += " ";
    text += std::to_string(i);
    text += ": ";
    text += VariantToString(&items[i]);
  }
  text += "]\n";
  return text;
}

std::map<std::string, std::string> VariantToStdMap(const Variant& value) {
  return base::variant::VariantToStdMap(value);
}

}  // namespace kevda
