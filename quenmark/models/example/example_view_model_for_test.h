// Tests of the example page measure its pick interval on a clock of their
// own.
#pragma once

#include <cstdint>

#include "quenmark/models/example/example_view_model_impl.h"

namespace tv::Example {

class ExampleViewModelTestPeer {
 public:
  // The steady clock (nanoseconds); null restores the real one. Forgets the
  // last pick.
  static void SetClock(int64_t (*now_ns)()) {
    ExampleViewModelImpl::SetClock(now_ns);
  }
};

}  // namespace tv::Example
