// The integer reader of JSON replies: a value is taken only when it is a
// JSON integer that fits the field, so that a number out of range never
// wraps into another one (4294967296 into 0, a success code; -1 into
// 4294967295, a progress of 42949672 %).
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/json/json_value.h"

namespace kevda {

// When `value` is an integer within the range of `T`, stores it in `out` and
// gives true; otherwise leaves `out` alone and gives false. An unsigned
// number above the int64 range reads as INT64_MAX, out of range for every
// narrower `T`.
template <typename T>
bool TryGetJsonInteger(const base::json::JsonValue& value, T& out) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(int64_t));
  if (!value.IsInteger())
    return false;
  const int64_t number = value.AsInteger();
  if constexpr (std::is_signed_v<T>) {
    if (number < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        number > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return false;
  } else {
    if (number < 0 || static_cast<uint64_t>(number) >
                          static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return false;
  }
  out = static_cast<T>(number);
  return true;
}

}  // namespace kevda
