#include "kevda/services/chat/protocols/entity_json_readers.h"

namespace kevda {

namespace {

// An integer that a signed 64-bit field can hold; larger ones read as
// unsigned and are left alone rather than clamped.
bool IsInt64(const base::json::JsonValue& value) {
  return value.GetType() == base::json::kJsonInteger;
}

}  // namespace

bool TryGetJsonInt64(const base::json::JsonValue& object,
                     std::string_view key,
                     int64_t& out) {
  const base::json::JsonValue& member = object[key];
  if (!IsInt64(member))
    return false;
  out = member.AsInteger();
  return true;
}

bool TryGetJsonBool(const base::json::JsonValue& object,
                    std::string_view key,
                    bool& out) {
  const base::json::JsonValue& member = object[key];
  if (!member.IsBoolean())
    return false;
  out = member.AsBoolean();
  return true;
}

bool JsonArrayToInt64Vector(const base::json::JsonValue& value,
                            std::vector<int64_t>& out) {
  if (!value.IsArray())
    return false;
  out.clear();
  for (size_t i = 0; i < value.Size(); ++i) {
    const base::json::JsonValue& element = value[i];
    if (IsInt64(element))
      out.push_back(element.AsInteger());
  }
  return true;
}

}  // namespace kevda
