// Log lines of the photo-answer view models name their own source file,
// whichever helper writes them.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define PHOTO_ANSWER_VM_LOG(source, level)                 \
  KLOG_WITH(level, "quenmark/models/photo_answer/" source, \
            ::base::log::PrintLog)
