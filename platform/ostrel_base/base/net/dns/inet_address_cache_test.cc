/*
 * Checks the cache's expiry, case-blind lookup, address marking and eviction against a clock moved
 * by hand, so no case has to sleep. The fixture installs the fake clock before each case and gives
 * the case a cache of its own rather than the process-wide one. The clock's value carries over
 * from case to case, so only the time that passes after a Put matters.
 */
#include "base/net/dns/inet_address_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/net/dns/dns_clock_for_test.h"
#include "base/net/dns/dns_test_util.h"

namespace base::net {
namespace inet_address_cache_test {
namespace {

using test::Addresses;
using test::Ips;

std::atomic<int64_t> g_now{1000000};
int64_t FakeNow() {
  return g_now.load();
}

class InetAddressCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::SetDnsClockForTesting(&FakeNow); }
  // Null brings the monotonic clock back; without it, later suites in this process would run on a
  // clock that stands still.
  void TearDown() override { internal::SetDnsClockForTesting(nullptr); }

  static DnsResult WithLifetimes(std::vector<uint64_t> lifetimes) {
    DnsResult result;
    int n = 1;
    for (uint64_t lifetime : lifetimes) {
      result.addresses.push_back(
          InetAddress{"192.0.2." + std::to_string(n++), 1, lifetime});
    }
    return result;
  }

  InetAddressCache cache_;
};

TEST_F(InetAddressCacheTest, AnswerLivesForItsShortestAddressLifetime) {
  // The 0 must not count as the shortest: the answer lives 2000 ms, so 1500 ms later its age is
  // 1500 / 2000 = 0.75.
  cache_.Put("a.example", WithLifetimes({5000, 0, 2000}));
  cache_.Put("b.example", Addresses({"192.0.2.9"}));
  DnsResult result;
  double age = -1;
  ASSERT_TRUE(cache_.Get("A.Example", &result, &age)) << "any case";
  EXPECT_EQ(result.addresses.size(), 3u);
  EXPECT_EQ(result.addresses[0].flag, 1);
  EXPECT_DOUBLE_EQ(age, 0.0);

  g_now += 1500;
  ASSERT_TRUE(cache_.Get("a.example", &result, &age));
  EXPECT_DOUBLE_EQ(age, 0.75);
  // Exactly 2000 ms have now passed, and an answer is already dead at the very end of its
  // lifetime.
  g_now += 500;
  EXPECT_FALSE(cache_.Get("a.example", &result)) << "2000 ms passed";
  EXPECT_EQ(cache_.size(), 1u) << "the expired answer is gone";

  // 2000 ms are gone already, so this brings b.example to 2000 + 60000 - 2001 = 59999 ms, its last
  // live millisecond.
  g_now += InetAddressCache::kDefaultLifetimeMs - 2001;
  EXPECT_TRUE(cache_.Get("b.example", &result)) << "default lifetime";
  g_now += 1;
  EXPECT_FALSE(cache_.Get("b.example", &result));
}

TEST_F(InetAddressCacheTest, AnswersWithoutAddressesAreNotKept) {
  cache_.Put("a.example", DnsResult());
  // An empty host name is refused as well, even with a usable address.
  cache_.Put("", Addresses({"192.0.2.1"}));
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(InetAddressCacheTest, MarkAddressReordersAndDrops) {
  cache_.Put("a.example", Addresses({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  cache_.MarkAddress("a.example", "192.0.2.3", true);
  DnsResult result;
  ASSERT_TRUE(cache_.Get("a.example", &result));
  EXPECT_EQ(Ips(result),
            (std::vector<std::string>{"192.0.2.3", "192.0.2.1", "192.0.2.2"}));

  cache_.MarkAddress("a.example", "192.0.2.1", false);
  // Neither an unknown address nor an unknown host may disturb what is kept for a.example.
  cache_.MarkAddress("a.example", "192.0.2.99", false);
  cache_.MarkAddress("other.example", "192.0.2.2", false);
  ASSERT_TRUE(cache_.Get("a.example", &result));
  EXPECT_EQ(Ips(result), (std::vector<std::string>{"192.0.2.3", "192.0.2.2"}));

  cache_.MarkAddress("a.example", "192.0.2.3", false);
  cache_.MarkAddress("a.example", "192.0.2.2", false);
  EXPECT_FALSE(cache_.Get("a.example", &result)) << "no address left";
}

TEST_F(InetAddressCacheTest, FullCacheDropsTheAnswerNearestItsEnd) {
  for (size_t i = 0; i < InetAddressCache::kMaxHosts; ++i) {
    // The clock never moves in this case, so host7 can only vanish by being evicted, not by
    // expiring.
    DnsResult result = WithLifetimes({i == 7 ? 10u : 100000u});
    cache_.Put("host" + std::to_string(i), result);
  }
  cache_.Put("newcomer", Addresses({"192.0.2.200"}));
  EXPECT_EQ(cache_.size(), InetAddressCache::kMaxHosts);
  EXPECT_FALSE(cache_.Get("host7", nullptr));
  EXPECT_TRUE(cache_.Get("host6", nullptr));
  EXPECT_TRUE(cache_.Get("newcomer", nullptr));

  cache_.Clear();
  EXPECT_EQ(cache_.size(), 0u);
}

}  // namespace
}  // namespace inet_address_cache_test
}  // namespace base::net
