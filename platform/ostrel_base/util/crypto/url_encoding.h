// Percent-encoding of URL parts (RFC 3986).
#pragma once

#include <string>
#include <string_view>

namespace util::crypto {

// Every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) as %XX
// with upper-case hex digits: safe as a query value or a path segment.
std::string RawUrlEncode(std::string_view text);

// Turns every %XX (hex of either case) back into its byte. A "%" not followed
// by two hex digits is kept as it is, and "+" stays "+" (RFC 3986 gives it
// no special meaning).
std::string UrlDecode(std::string_view text);

// The value of one hex digit of either case; -1 for anything else.
int HexDigitValue(char c);

}  // namespace util::crypto
