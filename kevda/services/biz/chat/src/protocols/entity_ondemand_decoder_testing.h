// Hooks for tests of the streamed-event reading. Not for product code.
#pragma once

namespace kevda::internal {

// Whether the one-pass reading may use byte shuffles, where the processor
// has them (it does by default): without, it takes its build for processors
// without them, which checks UTF-8 by compares. Returns the previous
// setting. Lets a test hold both builds to the same texts on a processor
// that has byte shuffles.
bool AllowByteShufflesForTesting(bool allow);

}  // namespace kevda::internal
