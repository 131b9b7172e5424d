// Test hooks for loopers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/threading/looper.h"

namespace base::threading::test {

// Blocks until `looper` has run every task that is due, including the tasks
// those tasks post without delay; delayed tasks that are not due yet are left
// alone. A looper bound to the calling thread is run inline. Returns false
// when `timeout_ms` passed first, when the looper has stopped, or when called
// from a task of a looper that has its own thread (it would wait for itself).
bool RunLooperUntilIdle(const std::shared_ptr<Looper>& looper,
                        uint64_t timeout_ms = 10000);

// Polls `condition` until it holds; false when `timeout_ms` passed first.
bool WaitUntil(const std::function<bool()>& condition,
               uint64_t timeout_ms = 10000);

}  // namespace base::threading::test
