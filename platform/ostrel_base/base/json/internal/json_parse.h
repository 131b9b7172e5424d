// Reading JSON text into JsonValue or Variant trees (simdjson stays inside
// the .cc). The rules are those described in base/json/json_value.h.
#pragma once

#include <string_view>

namespace base::variant {
class Variant;
}

namespace base::json {
class JsonValue;
}

namespace base::json::internal {

// Return a JsonParseResult; on failure `out` is left null.
int ParseJsonText(std::string_view text, JsonValue* out);
int ParseJsonText(std::string_view text, variant::Variant* out);

}  // namespace base::json::internal
