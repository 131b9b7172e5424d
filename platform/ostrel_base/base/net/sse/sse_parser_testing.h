// Hooks for tests of the event-stream parser. Not for product code.
#pragma once

namespace base::net::internal {

// Whether parsers made from now on may search for line ends with the wider
// vector compares, where the processor has them (they do by default);
// returns the previous setting. Lets a test hold both searches to the same
// events on a processor that has the wide one.
bool AllowWideLineSearchForTesting(bool allow);

}  // namespace base::net::internal
