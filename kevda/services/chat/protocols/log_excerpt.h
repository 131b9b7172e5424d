// Server text that is echoed into a log line: an event may carry megabytes,
// and a log line is written in release builds, so only its head goes in;
// and it may carry line breaks and control bytes, which would forge lines
// of their own or steer a terminal, so they go in escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kevda {

// The most bytes of outside text that a log line repeats.
inline constexpr size_t kLogExcerptBytes = 256;

// `text` escaped as base::log::OutsideTextForLog escapes it; when that is
// longer than kLogExcerptBytes, its head (never ending inside a character or
// an escape) followed by "... (" the length of `text` " bytes)".
std::string LogExcerpt(std::string_view text);

}  // namespace kevda
