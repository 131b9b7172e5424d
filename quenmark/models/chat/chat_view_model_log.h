// Log lines of the chat view models name their own source file, whichever
// helper writes them.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define CHAT_VM_LOG(source, level) \
  KLOG_WITH(level, "quenmark/models/chat/" source, ::base::log::PrintLog)
