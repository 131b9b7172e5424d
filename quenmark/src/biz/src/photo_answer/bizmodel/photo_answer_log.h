// Log lines of the photo-answer type models: each model names its own source,
// whichever file writes the line.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define PHOTO_ANSWER_LOG(source, level)                                     \
  if (::base::log::GetLogLevel() < (level)) {                               \
  } else                                                                    \
    __logwriter((level), source, __LINE__, __func__, ::base::log::PrintLog, \
                1024)
