// Tests only: runs work on the file looper, where the reporter and the
// sampler keep their state, and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "base/threading/looper.h"

namespace kevda::test {

inline void OnFileLooper(std::function<void()> work) {
  auto looper = base::threading::LooperThread::FileLooper();
  ASSERT_NE(looper, nullptr);
  std::promise<void> done;
  auto future = done.get_future();
  looper->PostTask(FROM_HERE, [&work, &done] {
    work();
    done.set_value();
  });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
}

// Everything posted to the file looper before this call has run.
inline void FlushFileLooper() {
  OnFileLooper([] {});
}

}  // namespace kevda::test
