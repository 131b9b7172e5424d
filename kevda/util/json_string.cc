#include "kevda/util/json_string.h"

namespace kevda {

bool TryGetJsonString(const base::json::JsonValue& value, std::string& out) {
  if (!value.IsString())
    return false;
  out = value.AsString();
  return true;
}

}  // namespace kevda
