// What the project model's files share: its looper and the small
// conversions of its log lines and cursors. Only the model's own files
// include it.
#pragma once

#include <cstdint>
#include <limits>

#include "base/threading/looper_checker.h"

namespace tv::project_model {

// Model calls, service answers and notifications all belong on kevda's main
// looper; the model's state has no lock.
// Lives on kevda's main looper.
inline const base::threading::LooperChecker kProjectBizModelLooper(
    "ProjectBizModel");

inline const char* Bit(bool value) {
  return value ? "1" : "0";
}

// Adds one to a cursor without wrapping.
inline uint64_t OnePast(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

}  // namespace tv::project_model
