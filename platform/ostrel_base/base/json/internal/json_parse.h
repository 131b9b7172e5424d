// Reading JSON text into JsonValue or Variant trees (simdjson stays inside
// the .cc). The rules are those described in base/json/json_value.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::variant {
class Variant;
}

namespace base::json {
class JsonValue;
}

namespace base::json::internal {

// Return a JsonParseResult; on failure `out` is left null. `padded` says
// that at least kJsonReadPadding bytes past the text belong to the caller's
// allocation (their content does not matter), so the text is read in place
// instead of being copied first.
int ParseJsonText(std::string_view text, bool padded, JsonValue* out);
int ParseJsonText(std::string_view text, bool padded, variant::Variant* out);

// Whether the string's own allocation has the padding after `length` bytes.
bool HasReadPadding(const std::string& text, size_t length);

}  // namespace base::json::internal
