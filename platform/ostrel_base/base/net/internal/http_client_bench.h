// For benchmarks only: knobs of the HTTP client that let one run compare a
// setting with its alternative.
#pragma once

#include <cstddef>

#include "base/net/internal/http_exchange.h"

namespace base::net::internal {

class HttpClientBenchPeer {
 public:
  static size_t SetMaxBytesInFlight(size_t bytes) {
    return HttpFlowBound::SetMaxBytesInFlight(bytes);
  }
};

// Sets the most body bytes of one request that may be posted to its client's
// looper and not yet delivered (1 MiB by default; SIZE_MAX: no bound) and
// returns the previous value.
inline size_t SetMaxBytesInFlightForBench(size_t bytes) {
  return HttpClientBenchPeer::SetMaxBytesInFlight(bytes);
}

}  // namespace base::net::internal
