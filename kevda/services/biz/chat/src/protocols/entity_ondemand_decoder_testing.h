// Hooks for tests of the streamed-event reading. Not for product code.
#pragma once

namespace kevda::internal {

// Whether the UTF-8 check of the one-pass reading may use byte shuffles,
// where the processor has them (it does by default); returns the previous
// setting. Lets a test hold both checks to the same texts on a processor
// that has byte shuffles.
bool AllowByteShufflesForTesting(bool allow);

}  // namespace kevda::internal
