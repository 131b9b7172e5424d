// Text that comes from outside the process (a page's argument, a server's
// answer, a file's content) as it may go into a log line. Such text can be
// megabytes long and hold line breaks, terminal escapes or broken UTF-8: a
// log line must stay one line of bounded length that a reader can trust.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::log {

// The most bytes of escaped outside text a log line holds. Far above the
// names and short values a reader needs to recognise (a model name, a window
// label, a path), and small enough that a line stays readable and a flood of
// them stays small.
inline constexpr size_t kOutsideTextLogBytes = 256;

// `text` escaped and cut. A backslash becomes "\\"; a line feed, carriage
// return and tab become "\n", "\r" and "\t"; every other control byte, DEL
// and each byte that is not part of valid UTF-8 become "\xNN" (two lower-case
// hex digits); the C1 controls and the line and paragraph separators
// (U+0080..U+009F, U+2028, U+2029) become "\u{NNNN}". Everything else is
// kept. When the escaped text would be longer than `max_bytes`, it ends after
// the last whole character or escape that fits, followed by "... (" the
// length of `text` " bytes)".
std::string OutsideTextForLog(std::string_view text,
                              size_t max_bytes = kOutsideTextLogBytes);

}  // namespace base::log
