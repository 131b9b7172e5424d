// Log lines of the chat view models name their own source file, whichever
// helper writes them.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define CHAT_VM_LOG(source, level)                                      \
  if (::base::log::GetLogLevel() < (level)) {                           \
  } else                                                                \
    __logwriter((level), "quenmark/src/biz/src/chat/viewmodel/" source, \
                __LINE__, __func__, ::base::log::PrintLog, 1024)
