#include "base/net/dns/system_dns_resolver.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/net/dns/dns_test_util.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/net/dns/stalling_getaddrinfo_for_test.h"
#include "base/net/dns/system_dns_resolver_hooks_for_test.h"
#include "base/threading/looper_test_util.h"

namespace base::net {
namespace {

using test::Addresses;
using test::Answers;
using test::Ips;
using test::ResolverThreads;

bool IsLoopback(const std::string& ip) {
  return ip == "::1" || ip.rfind("127.", 0) == 0;
}

class SystemDnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { InetAddressCache::GetInstance()->Clear(); }
  void TearDown() override {
    test::ReleaseStalledLookups();
    looper_->Quit();
    InetAddressCache::GetInstance()->Clear();
  }

  bool Lookup(const std::string& host, bool use_cache, bool update_cache) {
    return Start(host, use_cache, update_cache) != nullptr;
  }

  // The request of a started lookup; null when Lookup refused it.
  std::shared_ptr<DnsRequest> Start(const std::string& host,
                                    bool use_cache = false,
                                    bool update_cache = false) {
    auto request = CreateDnsRequest(host, 80, 30000, looper_, "test", use_cache,
                                    update_cache, false);
    request->SetCallback(answers_.Callback());
    return DnsResolver::GetLocal()->Lookup(request) ? request : nullptr;
  }

  std::shared_ptr<threading::Looper> looper_ =
      threading::LooperThread::Create("dns-test");
  Answers answers_{looper_};
};

TEST_F(SystemDnsResolverTest, ResolvesLocalhost) {
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait());
  DnsResult result = answers_.at(0);
  EXPECT_EQ(result.error_code, kDnsOk);
  ASSERT_FALSE(result.addresses.empty());
  for (const std::string& ip : Ips(result))
    EXPECT_TRUE(IsLoopback(ip)) << ip;
  EXPECT_TRUE(answers_.on_looper());
  EXPECT_EQ(InetAddressCache::GetInstance()->size(), 0u)
      << "update_cache was off";
}

TEST_F(SystemDnsResolverTest, ManyLookupsAtOnceAllComplete) {
  constexpr size_t kLookups = 12;  // more than the pool has threads
  for (size_t i = 0; i < kLookups; ++i)
    ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait(kLookups));
  for (size_t i = 0; i < kLookups; ++i)
    EXPECT_EQ(answers_.at(i).error_code, kDnsOk);
}

TEST_F(SystemDnsResolverTest, CacheFlagsDecideWhetherTheCacheIsUsed) {
  ASSERT_TRUE(Lookup("localhost", false, true));
  ASSERT_TRUE(answers_.Wait(1));
  DnsResult cached;
  ASSERT_TRUE(InetAddressCache::GetInstance()->Get("localhost", &cached));
  EXPECT_EQ(Ips(cached), Ips(answers_.at(0)));

  // An answer in the cache that the system would never give tells where
  // the next answers come from.
  InetAddressCache::GetInstance()->Put("LocalHost", Addresses({"192.0.2.44"}));
  ASSERT_TRUE(Lookup("localhost", true, false));
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait(3));
  EXPECT_EQ(Ips(answers_.at(1)), std::vector<std::string>{"192.0.2.44"});
  EXPECT_NE(Ips(answers_.at(2)), std::vector<std::string>{"192.0.2.44"});
}

// Lookups nobody waits for any more do not hold up new ones: threads stuck
// in an abandoned getaddrinfo no longer count against the limit.
TEST_F(SystemDnsResolverTest, AbandonedLookupsDoNotHoldUpNewOnes) {
  test::HoldStalledLookups();
  const int kStuck = static_cast<int>(SystemDnsResolver::kMaxThreads);
  std::vector<std::shared_ptr<DnsRequest>> abandoned;
  for (int i = 0; i < kStuck; ++i)
    abandoned.push_back(Start("abandoned" + std::to_string(i) + ".stall.test"));
  ASSERT_TRUE(test::WaitForStalledLookups(kStuck));
  for (const auto& request : abandoned) {
    ASSERT_TRUE(request);
    request->Cancel();
  }

  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait(1));
  EXPECT_EQ(answers_.at(0).error_code, kDnsOk);
  // Answered while the abandoned lookups still hang in the system.
  EXPECT_GE(test::StalledLookupsWaiting(), kStuck);
  test::ReleaseStalledLookups();
  EXPECT_EQ(answers_.size(), 1u);
}

// The queue of lookups waiting for a thread is bounded: more lookups than
// every thread and the queue can hold are refused at once rather than kept
// without limit.
TEST_F(SystemDnsResolverTest, FullQueueRefusesFurtherLookups) {
  test::HoldStalledLookups();
  const size_t all = SystemDnsResolver::kMaxThreadsWithAbandoned +
                     SystemDnsResolver::kMaxQueued + 1;
  for (size_t i = 0; i < all; ++i)
    ASSERT_TRUE(
        Lookup("waiting" + std::to_string(i) + ".stall.test", false, false));
  ASSERT_TRUE(answers_.Wait(1));
  EXPECT_EQ(answers_.at(0).error_code, kDnsErrorFailed);
  EXPECT_EQ(answers_.at(0).detail_error_code, EAI_AGAIN);
  // Refused while the others still hang (the threads may still be on their
  // way into the lookup on a loaded machine).
  EXPECT_TRUE(threading::test::WaitUntil(
      [] {
        return test::StalledLookupsWaiting() >=
               static_cast<int>(SystemDnsResolver::kMaxThreads);
      },
      5000));
  test::ReleaseStalledLookups();
  ASSERT_TRUE(answers_.Wait(all));
  size_t refused = 0;
  for (size_t i = 0; i < all; ++i) {
    const int error = answers_.at(i).error_code;
    EXPECT_TRUE(error == kDnsErrorFailed || error == kDnsErrorNotFound)
        << error;
    refused += error == kDnsErrorFailed;
  }
  EXPECT_GE(refused, 1u);
}

TEST_F(SystemDnsResolverTest, MalformedHostIsRefusedWithoutAsking) {
  ASSERT_TRUE(Lookup("bad host", false, false));
  ASSERT_TRUE(Lookup(std::string(254, 'a'), false, false));
  ASSERT_TRUE(answers_.Wait(2));
  EXPECT_EQ(answers_.at(0).error_code, kDnsErrorInvalidHost);
  EXPECT_EQ(answers_.at(1).error_code, kDnsErrorInvalidHost);
}

TEST_F(SystemDnsResolverTest, LookupsWorkAgainAfterUninit) {
  DnsResolver::GetLocal()->Uninit();
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait());
  EXPECT_EQ(answers_.at(0).error_code, kDnsOk);
}

// Uninit has ended the idle threads when it returns (a thread still ending
// as the process exits leaves its thread-locals behind unscanned), and does
// not wait for one stuck in a lookup.
TEST_F(SystemDnsResolverTest, UninitEndsTheIdleThreadsBeforeItReturns) {
  // A thread an earlier case let go while it was busy becomes idle in its
  // own time and ends when an Uninit wakes it after that.
  ASSERT_TRUE(threading::test::WaitUntil([] {
    DnsResolver::GetLocal()->Uninit();
    return ResolverThreads() == 0;
  }));
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait());
  test::HoldStalledLookups();
  ASSERT_TRUE(Lookup("a.stall.test", false, false));
  ASSERT_TRUE(test::WaitForStalledLookups(1));
  ASSERT_GE(ResolverThreads(), 1);
  DnsResolver::GetLocal()->Uninit();
  // Only the stuck one is left.
  EXPECT_EQ(ResolverThreads(), 1);
  test::ReleaseStalledLookups();
  ASSERT_TRUE(answers_.Wait(2));
  DnsResolver::GetLocal()->Uninit();
}

std::atomic<bool> g_answering{false};
// Run by the held thread once the Uninit has come, when set.
std::function<void()> g_after_the_uninit;

// Holds a pool thread that has its answer until an Uninit has come.
void AnswerAfterAnUninit(const std::atomic<uint64_t>& uninits,
                         uint64_t made_in) {
  g_answering = true;
  threading::test::WaitUntil([&] { return uninits.load() != made_in; });
  if (g_after_the_uninit)
    g_after_the_uninit();
}

// A thread past its lookup, handing the answer over, is done with
// getaddrinfo: an Uninit that comes then waits for it to end, and no thread
// is left when Uninit returns.
TEST_F(SystemDnsResolverTest,
       AThreadHandingAnAnswerOverEndsBeforeUninitReturns) {
  ASSERT_TRUE(threading::test::WaitUntil([] {
    DnsResolver::GetLocal()->Uninit();
    return ResolverThreads() == 0;
  }));
  internal::SetResolverAnswerHookForTest(&AnswerAfterAnUninit);
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(threading::test::WaitUntil([] { return g_answering.load(); }));
  DnsResolver::GetLocal()->Uninit();
  EXPECT_EQ(ResolverThreads(), 0);
  g_answering = false;
  internal::SetResolverAnswerHookForTest(nullptr);
  ASSERT_TRUE(answers_.Wait());
}

// Work queued after an Uninit is not taken by a thread that Uninit waits
// for: a slow lookup would hold Uninit as long. A thread of the new
// generation serves it.
TEST_F(SystemDnsResolverTest, AThreadUninitWaitsForTakesNoNewWork) {
  ASSERT_TRUE(threading::test::WaitUntil([] {
    DnsResolver::GetLocal()->Uninit();
    return ResolverThreads() == 0;
  }));
  test::HoldStalledLookups();
  g_after_the_uninit = [this] {
    ASSERT_TRUE(Lookup("a.stall.test", false, false));
  };
  internal::SetResolverAnswerHookForTest(&AnswerAfterAnUninit);
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(threading::test::WaitUntil([] { return g_answering.load(); }));
  std::atomic<bool> returned{false};
  std::thread uninit([&] {
    DnsResolver::GetLocal()->Uninit();
    returned = true;
  });
  // The stalled lookup is taken while Uninit is still there to wait.
  EXPECT_TRUE(test::WaitForStalledLookups(1));
  EXPECT_TRUE(threading::test::WaitUntil([&] { return returned.load(); }));
  test::ReleaseStalledLookups();
  uninit.join();
  internal::SetResolverAnswerHookForTest(nullptr);
  g_after_the_uninit = nullptr;
  g_answering = false;
  ASSERT_TRUE(answers_.Wait(2));
  EXPECT_EQ(answers_.at(0).error_code, kDnsOk);
}

// Holds a starting pool thread until an Uninit has come after its making.
void StartAfterAnUninit(const std::atomic<uint64_t>& uninits,
                        uint64_t made_in) {
  threading::test::WaitUntil([&] { return uninits.load() != made_in; });
}

// A thread made for a lookup that starts only after an Uninit (which drops
// the lookup and joins the thread) ends at once: waiting for work there
// held that Uninit for the thread's idle lifetime.
TEST_F(SystemDnsResolverTest, AThreadStartingAfterAnUninitEndsAtOnce) {
  ASSERT_TRUE(threading::test::WaitUntil([] {
    DnsResolver::GetLocal()->Uninit();
    return ResolverThreads() == 0;
  }));
  internal::SetResolverThreadStartHookForTest(&StartAfterAnUninit);
  ASSERT_TRUE(Lookup("localhost", false, false));
  std::atomic<bool> returned{false};
  std::thread uninit([&] {
    DnsResolver::GetLocal()->Uninit();
    returned = true;
  });
  // Well within the idle lifetime.
  EXPECT_TRUE(
      threading::test::WaitUntil([&] { return returned.load(); }, 10000));
  uninit.join();
  internal::SetResolverThreadStartHookForTest(nullptr);
  ASSERT_TRUE(answers_.Wait());
  EXPECT_EQ(answers_.at(0).error_code, kDnsErrorShutdown);
  EXPECT_EQ(ResolverThreads(), 0);
  // The pool serves the next lookup.
  ASSERT_TRUE(Lookup("localhost", false, false));
  ASSERT_TRUE(answers_.Wait(2));
  EXPECT_EQ(answers_.at(1).error_code, kDnsOk);
}

// getaddrinfo's outcomes as answers.
TEST(SystemDnsResultTest, MapsErrorsAndDropsRepeatedAddresses) {
  EXPECT_EQ(internal::MakeSystemDnsResult(EAI_NONAME, nullptr).error_code,
            kDnsErrorNotFound);
  DnsResult again = internal::MakeSystemDnsResult(EAI_AGAIN, nullptr);
  EXPECT_EQ(again.error_code, kDnsErrorFailed);
  EXPECT_EQ(again.detail_error_code, EAI_AGAIN);
  EXPECT_EQ(internal::MakeSystemDnsResult(0, nullptr).error_code,
            kDnsErrorNotFound);

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[15] = 1;  // ::1
  addrinfo third{};
  third.ai_family = AF_INET;
  third.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  third.ai_addrlen = sizeof(v4);
  addrinfo second{};
  second.ai_family = AF_INET6;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  second.ai_addrlen = sizeof(v6);
  second.ai_next = &third;
  addrinfo first = third;
  first.ai_next = &second;
  DnsResult result = internal::MakeSystemDnsResult(0, &first);
  EXPECT_EQ(result.error_code, kDnsOk);
  EXPECT_EQ(Ips(result), (std::vector<std::string>{"192.0.2.1", "::1"}));
}

}  // namespace
}  // namespace base::net
