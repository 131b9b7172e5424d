// Pieces of the looper machinery shared inside the base library only.
#pragma once

#include <memory>

#include "base/threading/looper.h"

namespace base::threading::internal {

// The next looper of the async worker pool (round robin); falls back to the
// worker looper when the pool was not made, and is null without either.
std::shared_ptr<Looper> NextAsyncWorker();

}  // namespace base::threading::internal
