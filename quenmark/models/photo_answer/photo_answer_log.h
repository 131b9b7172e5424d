// Log lines of the photo-answer type models: each model names its own source,
// whichever file writes the line.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define PHOTO_ANSWER_LOG(source, level) \
  KLOG_WITH(level, source, ::base::log::PrintLog)
