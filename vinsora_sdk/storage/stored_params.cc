/*
 * Converts a parameter map to JSON object text and back; decoding checks the parse, the root type
 * and then each value's type, and `error` names the first check that failed.
 */
#include "vinsora_sdk/storage/stored_params.h"

#include "base/json/json_value.h"

namespace vinsora {

std::string EncodeStoredParams(const ParamMap& params) {
  base::json::JsonValue object(base::json::kJsonObject);
  // The map iterates in byte order, and the writer keeps insertion order.
  for (const auto& [key, value] : params)
    object.SetJsonObject(key, base::json::JsonValue(value));
  return object.ToCompactString();
}

bool DecodeStoredParams(std::string_view text,
                        ParamMap* params,
                        std::string* error) {
  base::json::JsonValue root;
  const int result = root.ParseFromJson(text.data(), text.size());
  if (result != base::json::kJsonParseOk) {
    *error = "parse error " + std::to_string(result);
    return false;
  }
  if (!root.IsObject()) {
    *error = "type must be object, but is " + std::to_string(root.GetType());
    return false;
  }
  // Filled aside and moved over after the last entry passes, so {"a":"1","b":2} fails at "b"
  // without leaving "a" in the caller's map.
  ParamMap out;
  for (const auto& [key, value] : root) {
    if (!value.IsString()) {
      *error = "type must be string, key: " + key;
      return false;
    }
    out[key] = value.AsString();
  }
  *params = std::move(out);
  return true;
}

}  // namespace vinsora
