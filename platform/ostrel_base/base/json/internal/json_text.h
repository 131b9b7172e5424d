// Pieces of JSON text shared by the writers of JsonValue and Variant. Every
// piece is valid JSON whatever the input: text that is not UTF-8 has its bad
// bytes replaced with U+FFFD, and numbers that JSON cannot carry (NaN,
// infinities) are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json::internal {

// `text` as a quoted JSON string. Control characters, quote and backslash
// are escaped; other characters are written as UTF-8.
void AppendQuoted(std::string_view text, std::string* out);

void AppendInt64(int64_t value, std::string* out);
void AppendUint64(uint64_t value, std::string* out);
// The shortest text that reads back as the same double; always carries a
// fraction or exponent ("2.0"), so that it reads back as a real number.
void AppendDouble(double value, std::string* out);

// A line break followed by two spaces per level.
void AppendNewLineAndIndent(int depth, std::string* out);

}  // namespace base::json::internal
