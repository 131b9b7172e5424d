// Log lines of the memory models: each names its own source file.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define MEMORY_LOG(source, level)                                           \
  if (::base::log::GetLogLevel() < (level)) {                               \
  } else                                                                    \
    __logwriter((level), source, __LINE__, __func__, ::base::log::PrintLog, \
                1024)
