/*
 * Checks that each registered function runs exactly once, whether it was registered before, during
 * or after the cancellation.
 */
#include "base/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(CancellationTokenTest, CallbacksRunOnceInOrderAndLateOnesAtOnce) {
  auto token = CancellationToken::Create();
  std::vector<int> order;
  token->RegisterCancelCallback([&] { order.push_back(1); });
  token->RegisterCancelCallback([&] {
    order.push_back(2);
    // This neither deadlocks nor repeats a callback: Cancel runs the callbacks after releasing its
    // mutex, and the nested call returns because the flag is already set.
    token->Cancel();  // re-entrant cancel is a no-op
  });
  EXPECT_FALSE(token->IsCancelled());
  EXPECT_TRUE(order.empty());

  token->Cancel();
  EXPECT_TRUE(token->IsCancelled());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  token->Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  token->RegisterCancelCallback([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CancellationTokenTest, RacingCancelAndRegisterRunEachCallbackOnce) {
  constexpr int kRegistrars = 4;
  constexpr int kPerRegistrar = 200;
  auto token = CancellationToken::Create();
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRegistrars; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerRegistrar; ++i) {
        token->RegisterCancelCallback([&] { ++runs; });
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { token->Cancel(); });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(token->IsCancelled());
  // A registration either enters the list before the flag is set and is run by the first Cancel,
  // or finds the flag set and runs on its own thread. Both ways add up to 4 * 200 = 800.
  EXPECT_EQ(runs, kRegistrars * kPerRegistrar);
}

}  // namespace
}  // namespace base
