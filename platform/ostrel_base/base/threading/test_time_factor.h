// How much longer a test waits in a slow build. The bounds of the tests'
// waits are chosen for the AddressSanitizer build; the ThreadSanitizer build
// runs the same code several times slower, and a window program (the shell,
// its web processes and the accessibility bus) more so. Rather than every
// bound carrying the slowest build's margin, the build's test environment
// says how many times slower it runs (TAVELIN_TEST_TIME_FACTOR, put there by
// CMake from the cache variable of the same name, which scales the programs'
// CTest time-outs too) and the test helpers stretch each bound by it.
// Header only, with nothing but the standard library: the window harnesses
// and the web shell's test loop read it without linking the base layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace base::threading::test {

// The factor of this process: TAVELIN_TEST_TIME_FACTOR when it is a number of
// at least 1, else 1. Read once.
inline double TestTimeFactor() {
  static const double factor = [] {
    const char* text = std::getenv("TAVELIN_TEST_TIME_FACTOR");
    if (!text || !*text)
      return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // A typo must not shorten the waits, nor a huge number overflow them.
    if (*end != '\0' || !(value >= 1.0) || value > 1000.0)
      return 1.0;
    return value;
  }();
  return factor;
}

// `ms` stretched by the factor. A bound already longer than any run (over
// thirty years) is left as it is rather than stretched out of range.
inline uint64_t ScaledForBuild(uint64_t ms) {
  constexpr double kLongest = 1e12;
  const double scaled = static_cast<double>(ms) * TestTimeFactor();
  if (scaled > kLongest)
    return ms > static_cast<uint64_t>(kLongest)
               ? ms
               : static_cast<uint64_t>(kLongest);
  return static_cast<uint64_t>(scaled);
}

inline std::chrono::milliseconds ScaledForBuild(std::chrono::milliseconds d) {
  if (d.count() <= 0)
    return d;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      ScaledForBuild(static_cast<uint64_t>(d.count()))));
}

}  // namespace base::threading::test
