// Tests only: a value made safe to stand inside a query, such as the address
// a test peer's /redirect?to= is told to send the client to.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace base::net::test {

// `text` with every byte but letters and digits percent-encoded.
inline std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace base::net::test
