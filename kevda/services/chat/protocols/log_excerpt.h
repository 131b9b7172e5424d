// Server text that is echoed into a log line: an event may carry megabytes,
// and a log line is written in release builds, so only its head goes in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kevda {

// The most bytes of outside text that a log line repeats.
inline constexpr size_t kLogExcerptBytes = 256;

// `text` itself when it is at most kLogExcerptBytes long; otherwise its first
// kLogExcerptBytes bytes (never ending inside a UTF-8 sequence) followed by
// "... (" length " bytes)".
std::string LogExcerpt(std::string_view text);

}  // namespace kevda
