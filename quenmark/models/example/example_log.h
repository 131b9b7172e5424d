// Log lines of the example models: each names its own source file.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define EXAMPLE_LOG(source, level) \
  KLOG_WITH(level, source, ::base::log::PrintLog)
