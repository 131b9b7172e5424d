// For benchmarks only: knobs of the HTTP client that let one run compare a
// setting with its alternative.
#pragma once

#include <cstddef>

namespace base::net::internal {

// Sets the most body bytes of one request that may be posted to its client's
// looper and not yet delivered (1 MiB by default; SIZE_MAX: no bound) and
// returns the previous value.
size_t SetMaxBytesInFlightForBench(size_t bytes);

}  // namespace base::net::internal
