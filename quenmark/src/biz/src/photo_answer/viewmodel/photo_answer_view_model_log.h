// Log lines of the photo-answer view models name their own source file,
// whichever helper writes them.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define PHOTO_ANSWER_VM_LOG(source, level)                             \
  if (::base::log::GetLogLevel() < (level)) {                          \
  } else                                                               \
    __logwriter((level),                                               \
                "quenmark/src/biz/src/photo_answer/viewmodel/" source, \
                __LINE__, __func__, ::base::log::PrintLog, 1024)
