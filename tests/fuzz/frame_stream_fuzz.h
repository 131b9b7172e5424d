// What the fuzz targets of the long connection's frame stream share: quiet
// logs and the plan of reads that leads their input.
#pragma once

#include <cstddef>
#include <string>

#include "base/log/log.h"
#include "fuzz_input.h"
#include "google/protobuf/stubs/logging.h"

namespace fuzz {

// Silences the base log and protobuf's own once: bad frames are what the
// targets are fed, and writing each refusal out slows them down.
inline void QuietFrameLogs() {
  static const bool quiet = [] {
    base::log::SetLogLevel(-1);
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
}

// One byte n, then the n % `modulus` bytes after it (fewer when the input
// ends first): how a target cuts the rest of its input into reads.
inline std::string TakePlan(Input& input, size_t modulus) {
  const size_t length = input.Byte() % modulus;
  std::string plan;
  for (size_t i = 0; i < length && !input.empty(); ++i)
    plan.push_back(static_cast<char>(input.Byte()));
  return plan;
}

}  // namespace fuzz
