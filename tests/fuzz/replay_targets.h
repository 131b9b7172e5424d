// The fuzz targets a replay program holds. In the test build several
// targets share one replay program, so each source's LLVMFuzzerTestOneInput
// is compiled under the name fuzz_replay_<name> (tests/fuzz/CMakeLists.txt
// writes that and this list for each program), and the program's first
// argument picks the target whose entry point replays the inputs.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzReplayTarget {
  const char* name;
  int (*test_one_input)(const uint8_t* data, size_t size);
};

extern const FuzzReplayTarget kFuzzReplayTargets[];
extern const size_t kFuzzReplayTargetCount;
