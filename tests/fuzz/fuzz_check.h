// Contract checks of the fuzz targets. A broken contract aborts with the
// reason, so that libFuzzer keeps the input and the corpus replay fails; the
// checks stay on in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, reason)                                     \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::fprintf(stderr, "%s:%d: contract broken: %s (%s)\n", __FILE__, \
                   __LINE__, reason, #condition);                         \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

namespace fuzz {

// A host that can reach name resolution or a request line without changing
// its meaning: no control characters, spaces or "/".
inline bool IsSafeHost(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/')
      return false;
  }
  return true;
}

}  // namespace fuzz
