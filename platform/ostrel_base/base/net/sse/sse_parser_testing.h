// Hooks for tests of the event-stream parser. Not for product code.
#pragma once

#include "base/net/sse/sse_parser.h"

namespace base::net::internal {

class SSELineSearchTestPeer {
 public:
  static bool AllowWide(bool allow) { return SSELineSearch::AllowWide(allow); }
};

// Whether parsers made from now on may search for line ends with the wider
// vector compares, where the processor has them (they do by default);
// returns the previous setting. Lets a test hold both searches to the same
// events on a processor that has the wide one.
inline bool AllowWideLineSearchForTesting(bool allow) {
  return SSELineSearchTestPeer::AllowWide(allow);
}

}  // namespace base::net::internal
