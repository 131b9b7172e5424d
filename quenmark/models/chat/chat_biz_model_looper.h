// The looper rule of kChat's files: its state, its services and its
// subscribers live on kevda's main looper. Only the model's own files
// include it.
#pragma once

#include <memory>

#include "base/threading/looper.h"
#include "quenmark/models/chat/chat_biz_model_log.h"

namespace tv::Chat::chat_model {

// kChat's state, its services and its subscribers live on kevda's main
// looper. Before the loopers exist (and after they are gone) no second
// thread can reach them, so the caller is let through.
inline bool OnKevdaMainLooper(const char* entry) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main || base::threading::LooperThread::IsCurrentLooper(main))
    return true;
  CHAT_BIZ_MODEL_LOG(1) << entry << " called off kevda's main looper, refused";
  return false;
}

}  // namespace tv::Chat::chat_model
