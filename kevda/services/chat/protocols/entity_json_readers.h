// Typed reads of JSON members for the entity objects of a streamed answer and
// for the conversation layer. A member of another JSON type never converts:
// "12" is not an integer, 1 is not a boolean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/util/json_string.h"

namespace kevda {

// When the member `key` of `object` is a JSON integer in the int64 range,
// stores it in `out` and gives true; otherwise leaves `out` alone and gives
// false.
bool TryGetJsonInt64(const base::json::JsonValue& object,
                     std::string_view key,
                     int64_t& out);

// The same for a JSON boolean.
bool TryGetJsonBool(const base::json::JsonValue& object,
                    std::string_view key,
                    bool& out);

// False, with `out` untouched, when `value` is not an array. Otherwise `out`
// becomes the array's int64 integer elements in order (other elements
// skipped) and
// the result is true.
bool JsonArrayToInt64Vector(const base::json::JsonValue& value,
                            std::vector<int64_t>& out);

}  // namespace kevda
