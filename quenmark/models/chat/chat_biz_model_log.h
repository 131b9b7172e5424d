// Log lines of the chat type model and its record conversions name one
// source, whichever file writes them, so that a reader of the log finds
// every line of the model under it.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define CHAT_BIZ_MODEL_LOG(level)                              \
  KLOG_WITH(level, "quenmark/models/chat/chat_biz_model_impl", \
            ::base::log::PrintLog)

// The same for the smaller chat type models, each under its own file name.
#define CHAT_TYPE_MODEL_LOG(source, level) \
  KLOG_WITH(level, "quenmark/models/chat/" source, ::base::log::PrintLog)
