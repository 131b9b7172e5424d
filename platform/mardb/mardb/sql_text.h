// Pieces of statement text. Internal to the library.
#pragma once

#include <string>
#include <string_view>

namespace MARDB {

// `name` as an SQL identifier in double quotes (inner quotes doubled).
inline std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace MARDB
