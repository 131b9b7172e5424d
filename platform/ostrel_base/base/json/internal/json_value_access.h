// Direct building of JsonValue trees for the reader and the conversions,
// which know their keys are unique and must not pay for a lookup per member.
#pragma once

#include "base/json/json_value.h"

namespace base::json::internal {

struct JsonValueAccess {
  // Makes `value` an empty array / object and returns its storage.
  static JsonValue::Elements& MakeArray(JsonValue& value) {
    value = JsonValue(kJsonArray);
    return *value.array_;
  }
  static JsonValue::Members& MakeObject(JsonValue& value) {
    value = JsonValue(kJsonObject);
    return *value.object_;
  }
  static const JsonValue::Elements& Elements(const JsonValue& value) {
    return *value.array_;
  }
  static const std::string& Text(const JsonValue& value) { return *value.str_; }
};

}  // namespace base::json::internal
