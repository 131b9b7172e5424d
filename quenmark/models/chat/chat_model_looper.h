// The chat type models keep their state on kevda's main looper, where the
// view models call and the services call back, and take no lock.
#pragma once

#include <memory>

#include "base/threading/looper.h"

namespace tv::Chat {

// True on kevda's main looper, and before the loopers exist or after they
// are gone (no second thread can reach a model then). Off it the caller
// writes its own level-1 line and refuses the call.
inline bool OnChatModelLooper() {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  return !main || base::threading::LooperThread::IsCurrentLooper(main);
}

}  // namespace tv::Chat
