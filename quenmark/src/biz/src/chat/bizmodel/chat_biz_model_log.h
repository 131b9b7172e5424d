// Log lines of the chat type model and its record conversions name one
// source, whichever file writes them, so that a reader of the log finds
// every line of the model under it.
#pragma once

#include "base/log/log.h"
#include "base/log/log_writer.h"

#define CHAT_BIZ_MODEL_LOG(level)                                         \
  if (::base::log::GetLogLevel() < (level)) {                             \
  } else                                                                  \
    __logwriter((level),                                                  \
                "quenmark/src/biz/src/chat/bizmodel/chat_biz_model_impl", \
                __LINE__, __func__, ::base::log::PrintLog, 1024)

// The same for the smaller chat type models, each under its own file name.
#define CHAT_TYPE_MODEL_LOG(source, level)                             \
  if (::base::log::GetLogLevel() < (level)) {                          \
  } else                                                               \
    __logwriter((level), "quenmark/src/biz/src/chat/bizmodel/" source, \
                __LINE__, __func__, ::base::log::PrintLog, 1024)
