// The out-of-memory handler in child processes whose address space is
// capped just above what they use: an allocation that cannot be met ends
// the child with the size that failed on standard error.
#include "process/out_of_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

// Under a sanitizer its own allocator answers null for what it cannot
// give, instead of reporting on its own, so that what reacts is the handler.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace tavelin {
namespace {

constexpr size_t kHuge = size_t{1} << 30;

// Caps the address space of this process 64 MiB above what it has mapped.
void CapAddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long mapped_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0)
      mapped_kib = std::stoull(line.substr(7));
  }
  ASSERT_GT(mapped_kib, 0u);
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = mapped_kib * 1024 + (64ull << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

void* volatile g_sink;

TEST(OutOfMemoryTest, FailedAllocationEndsTheProcessNamingItsSize) {
  struct Case {
    const char* name;
    std::function<void()> allocate;
  } cases[] = {
      {"new", [] { g_sink = ::operator new(kHuge); }},
      {"new[]", [] { g_sink = ::operator new[](kHuge); }},
      {"aligned new",
       [] { g_sink = ::operator new (kHuge, std::align_val_t{64}); }},
      {"container", [] { g_sink = std::vector<char>(kHuge).data(); }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          CapAddressSpace();
          c.allocate();
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "^memory allocation of 1073741824 bytes failed\n")
        << c.name;
  }
}

TEST(OutOfMemoryTest, WhatFitsIsAllocatedAndNothrowCallersGetNull) {
  EXPECT_EXIT(
      {
        CapAddressSpace();
        std::vector<char> small(1 << 20, 'x');
        void* none = ::operator new(kHuge, std::nothrow);
        void* none_aligned =
            ::operator new (kHuge, std::align_val_t{64}, std::nothrow);
        std::exit(small.back() == 'x' && !none && !none_aligned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OutOfMemoryTest, NewHandlerGetsItsTurnsBeforeTheEnd) {
  // A handler that gives up after three turns, as one that has nothing
  // left to free would.
  EXPECT_EXIT(
      {
        CapAddressSpace();
        static int turns = 0;
        std::set_new_handler([] {
          if (++turns == 3)
            std::set_new_handler(nullptr);
        });
        g_sink = ::operator new(kHuge);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^memory allocation of 1073741824 bytes failed\n");
}

}  // namespace
}  // namespace tavelin
