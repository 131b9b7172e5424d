// Tests only: drops the log lines that wait in memory for a logger.
#pragma once

#include "kevda/framework/runtime/log_capture_for_test.h"

namespace tv::test {

// Lines logged while no logger runs (an earlier case's, after its capture
// ended) wait in memory for the next logger that starts, which would be the
// case's own capture, and would be counted there. Constructing this lets a
// logger of its own take them first; declare it before the capture.
struct EarlierLogLinesDropped {
  EarlierLogLinesDropped() { kevda::test::LogCaptureForTest taker; }
};

}  // namespace tv::test
