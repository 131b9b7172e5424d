/*
 * Replaces getaddrinfo for the whole test program and lets tests hold chosen lookups inside it.
 * The replacement and the control functions meet in one shared state under one mutex: a held
 * lookup counts itself in, wakes whoever waits for that count, then sleeps until the hold is
 * lifted or its time runs out. Names without the suffix pass through to the next getaddrinfo in
 * the link order.
 */
#include "base/net/dns/stalling_getaddrinfo_for_test.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace base::net::test {
namespace {

struct Stall {
  std::mutex mutex;
  // Serves two kinds of waiters, held lookups watching `hold` and tests watching `waiting`, so it
  // is signalled with notify_all; notify_one could wake the wrong kind.
  std::condition_variable changed;
  bool hold = false;
  // Only grows and is shared by the whole process, so tests compare it with an earlier reading.
  int started = 0;
  int waiting = 0;
};

Stall& GetStall() {
  // Never destroyed, so a lookup still held in another thread at exit keeps a valid mutex. Being
  // created on first use, it also serves a getaddrinfo call made during static initialization.
  static auto* stall = new Stall;
  return *stall;
}

bool IsStallingName(const char* node) {
  constexpr std::string_view kSuffix = ".stall.test";
  // getaddrinfo allows a null node, which must not reach string_view. The match is case-sensitive.
  return node && std::string_view(node).ends_with(kSuffix);
}

}  // namespace

void HoldStalledLookups() {
  std::lock_guard<std::mutex> lock(GetStall().mutex);
  GetStall().hold = true;
}

void ReleaseStalledLookups() {
  std::lock_guard<std::mutex> lock(GetStall().mutex);
  GetStall().hold = false;
  GetStall().changed.notify_all();
}

int StalledLookupsStarted() {
  std::lock_guard<std::mutex> lock(GetStall().mutex);
  return GetStall().started;
}

int StalledLookupsWaiting() {
  std::lock_guard<std::mutex> lock(GetStall().mutex);
  return GetStall().waiting;
}

bool WaitForStalledLookups(int count) {
  std::unique_lock<std::mutex> lock(GetStall().mutex);
  // True at once when enough lookups wait already; false if the count is still short after the
  // timeout.
  return GetStall().changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return GetStall().waiting >= count;
  });
}

}  // namespace base::net::test

// Takes the C library's place in the whole test program (the base library
// resolves through it too).
extern "C" int getaddrinfo(const char* node,
                           const char* service,
                           const struct addrinfo* hints,
                           struct addrinfo** res) {
  using base::net::test::GetStall;
  if (base::net::test::IsStallingName(node)) {
    auto& stall = GetStall();
    std::unique_lock<std::mutex> lock(stall.mutex);
    ++stall.started;
    ++stall.waiting;
    stall.changed.notify_all();
    // The wait gives up the mutex, so other lookups can stall meanwhile and the control functions
    // stay usable. With no hold set it returns at once, yet the lookup has been counted as
    // started.
    stall.changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return !stall.hold; });
    --stall.waiting;
    stall.changed.notify_all();
    return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*,
                       struct addrinfo**);
  // RTLD_NEXT skips this definition; calling getaddrinfo by name here would recurse without end.
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real ? real(node, service, hints, res) : EAI_SYSTEM;
}

namespace base::net::test {
namespace {

// The stand-in itself: stalling names wait until released, others resolve.
TEST(StallingGetaddrinfoTest, StallsOnlyChosenNames) {
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, nullptr, &list), 0);
  freeaddrinfo(list);
  HoldStalledLookups();
  const int before = StalledLookupsStarted();
  int rc = 0;
  std::thread lookup(
      [&] { rc = getaddrinfo("x.stall.test", nullptr, nullptr, &list); });
  // Proves the lookup really stalls before the hold is lifted.
  EXPECT_TRUE(WaitForStalledLookups(1));
  ReleaseStalledLookups();
  // `rc` is written by the other thread, so it may be read only after the join.
  lookup.join();
  EXPECT_EQ(rc, EAI_NONAME);
  EXPECT_EQ(StalledLookupsStarted(), before + 1);
}

}  // namespace
}  // namespace base::net::test
