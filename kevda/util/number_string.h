// The strict number-text rule shared by reply parsers, version checks and
// message codecs: digits, at most one ".", and "-" only in front. Texts that
// break it convert to 0. Any thread; no state, no log.
#pragma once

#include <cstdint>
#include <string>

namespace kevda {

// True for a non-empty text of digits with at most one "." and a "-" only at
// the start. The shape is checked, not that a digit is present: "-" and "."
// pass.
bool IsNumberString(const std::string& text);

// The integer part of a number text (digits after "." are dropped, so the
// value is cut toward zero), saturated at the type's limits; 0 for a text
// that IsNumberString refuses or that has no digit before its ".".
int32_t StringToInt32(const std::string& text);
int64_t StringToInt64(const std::string& text);

}  // namespace kevda
