// Contract checks of the fuzz targets. A broken contract aborts with the
// reason, so that libFuzzer keeps the input and the corpus replay fails; the
// checks stay on in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, reason)                                     \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::fprintf(stderr, "%s:%d: contract broken: %s (%s)\n", __FILE__, \
                   __LINE__, reason, #condition);                         \
      std::abort();                                                       \
    }                                                                     \
  } while (0)
