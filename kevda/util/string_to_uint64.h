// Decimal text to an unsigned number, the way the HTTP DNS answer is read.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

// The whole text must be a number: digits with at most one "." and a "-"
// only in front; anything else, and the empty text, gives 0. The fraction is
// dropped, a negative number gives 0 (it would otherwise wrap to a huge
// value), one beyond the range gives UINT64_MAX.
uint64_t StringToUInt64(const std::string& text);

}  // namespace kevda
