// The one text reader of JSON replies and pushes: a value is taken as text
// only when it is a JSON string, so a number, boolean, array, object or null
// never turns into "5" or "" by accident.
#pragma once

#include <string>

#include "base/json/json_value.h"

namespace kevda {

// When `value` is a JSON string, copies it into `out` (an empty string gives
// an empty text) and gives true; otherwise leaves `out` alone and gives false.
bool TryGetJsonString(const base::json::JsonValue& value, std::string& out);

}  // namespace kevda
