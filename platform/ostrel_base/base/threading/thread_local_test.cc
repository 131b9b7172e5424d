#include "base/threading/thread_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base::threading {
namespace {

std::atomic<int> g_cleaned{0};
void CountCleanup(void* value) {
  g_cleaned += *static_cast<int*>(value);
  delete static_cast<int*>(value);
}

TEST(ThreadLocalTest, ValuesArePerThreadAndCleanedAtThreadExit) {
  g_cleaned = 0;
  ThreadLocal::SetValue("test.slot", new int(1), CountCleanup);
  std::thread other([] {
    EXPECT_EQ(ThreadLocal::GetValue("test.slot"), nullptr);
    ThreadLocal::EnsureInitializedForCurrentThread();
    ThreadLocal::SetValue("test.slot", new int(10), CountCleanup);
    EXPECT_EQ(*static_cast<int*>(ThreadLocal::GetValue("test.slot")), 10);
  });
  other.join();
  EXPECT_EQ(g_cleaned, 10);
  EXPECT_EQ(*static_cast<int*>(ThreadLocal::GetValue("test.slot")), 1);

  // Replacing a value cleans the old one up.
  ThreadLocal::SetValue("test.slot", new int(100), CountCleanup);
  EXPECT_EQ(g_cleaned, 11);
  ThreadLocal::SetValue("test.slot", nullptr, nullptr);
  EXPECT_EQ(g_cleaned, 111);
}

}  // namespace
}  // namespace base::threading
