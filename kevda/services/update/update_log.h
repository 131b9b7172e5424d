// Log lines of the update component: every line carries the tag "UDC" (the
// business service writes "[TVUD]" in its messages instead), and the
// component's objects check that they are used on kevda's main looper.
#pragma once

#include <string>

#include "base/log/log.h"
#include "base/log/log_writer.h"

namespace UPDATE_CORE {

void PrintTaggedUpdateLog(std::string&& tag,
                          std::string&& file,
                          int32_t line,
                          std::string&& function,
                          int32_t level,
                          std::string&& text);

// Logs and, in debug builds, stops when `what` runs off the main looper.
void AssertOnUpdateLooper(const char* what);

}  // namespace UPDATE_CORE

#define UDC_LOG(level) \
  KLOG_WITH(level, __FILE_NAME__, ::UPDATE_CORE::PrintTaggedUpdateLog)
