// Decimal text to a number, the way server replies and settings are read.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

// The number the text starts with (leading white space and a sign allowed),
// read as a stream would; 0 when the text is empty or starts with no number,
// the nearest limit when it does not fit.
int64_t StringToInt64(const std::string& text);

}  // namespace kevda
