#include "kevda/net/dns/ip_sorter.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_resolver.h"
#include "kevda/net/fail_over/fail_over_ip_manager.h"
#include "kevda/util/domain/static_domains.h"
#include "util/networkinfo/network_info.h"

namespace kevda::net {
namespace ip_sorter_test {
namespace {

using fail_over::FailOverIpManager;
using Strings = std::vector<std::string>;

// Always picks the first item of a group, so that the ranking shows the
// groups in their list order.
uint64_t FirstPick() {
  return 0;
}

IPItem Local(const std::string& address) {
  return IPItem{address, kIPSourceLocal, "sorter.test"};
}

IPItem Http(const std::string& address) {
  return IPItem{address, kIPSourceHttp, "sorter.test"};
}

Strings Addresses(const std::vector<IPItem>& items) {
  Strings out;
  for (const IPItem& item : items)
    out.push_back(item.address);
  return out;
}

IPSorter::AnycastSource FixedAnycast(Strings addresses) {
  return [addresses](const std::string&) { return addresses; };
}

// Leaves the process-wide fail-over tables as it found them: empty.
class IPSorterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FailOverIpManager::GetInstance()->ClearFailOverIp();
  }
};

TEST_F(IPSorterTest, RanksInAFixedOrderWithAFixedRandomSource) {
  struct Case {
    const char* name;
    std::vector<std::vector<IPItem>> answers;  // one AddAddress each
    Strings anycast;
    std::vector<uint64_t> draws;  // repeated; empty means always 0
    Strings expected;
  } cases[] = {
      {"one system address", {{Local("1.1.1.1")}}, {}, {}, {"1.1.1.1"}},
      {"a later HTTP answer upgrades a known address",
       {{Local("1.1.1.1"), Local("2.2.2.2")},
        {Http("2.2.2.2"), Http("3.3.3.3")}},
       {},
       {},
       {"2.2.2.2", "3.3.3.3", "1.1.1.1"}},
      {"a later system answer does not downgrade",
       {{Http("1.1.1.1")}, {Local("1.1.1.1"), Local("2.2.2.2")}},
       {},
       {},
       {"1.1.1.1", "2.2.2.2"}},
      {"families alternate, IPv6 first",
       {{Local("1.1.1.1"), Local("2.2.2.2"), Local("::1"), Local("::2")}},
       {},
       {},
       {"::1", "1.1.1.1", "::2", "2.2.2.2"}},
      {"HTTP IPv4 pairs with system IPv6 in the first pass",
       {{Http("3.3.3.3"), Local("::9")}},
       {},
       {},
       {"::9", "3.3.3.3"}},
      {"HTTP before system in each family, IPv6 first in each pass",
       {{Local("1.1.1.1"), Http("3.3.3.3"), Local("::1"), Http("::3")}},
       {},
       {},
       {"::3", "3.3.3.3", "::1", "1.1.1.1"}},
      {"a longer family runs on alone",
       {{Local("1.1.1.1"), Local("2.2.2.2"), Local("3.3.3.3"), Local("::1")}},
       {},
       {},
       {"::1", "1.1.1.1", "2.2.2.2", "3.3.3.3"}},
      {"anycast last, in draw order",
       {{Local("1.1.1.1")}},
       {"9.9.9.1", "9.9.9.2", "9.9.9.3"},
       {0, 0, 1, 0},
       {"1.1.1.1", "9.9.9.1", "9.9.9.3", "9.9.9.2"}},
      {"a DNS address that is also anycast appears twice",
       {{Local("9.9.9.1")}},
       {"9.9.9.1"},
       {},
       {"9.9.9.1", "9.9.9.1"}},
      {"draws pick by remainder within the group",
       {{Http("1.1.1.1"), Http("2.2.2.2"), Http("3.3.3.3")}},
       {},
       {5, 4},  // 5 % 3 = 2, then 4 % 2 = 0, then 5 % 1 = 0
       {"3.3.3.3", "1.1.1.1", "2.2.2.2"}},
      {"items that are neither HTTP nor system are dropped",
       {{Local("1.1.1.1"), IPItem{"5.5.5.5", kIPSourceStatic, "x"},
         IPItem{"6.6.6.6", kIPSourceDynamic, "x"},
         IPItem{"7.7.7.7", kIPSourceNone, ""}}},
       {},
       {},
       {"1.1.1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto draws = std::make_shared<size_t>(0);
    std::vector<uint64_t> sequence = c.draws;
    IPSorter sorter(
        "sorter.test",
        [draws, sequence]() -> uint64_t {
          return sequence.empty() ? 0 : sequence[(*draws)++ % sequence.size()];
        },
        FixedAnycast(c.anycast));
    for (const auto& answer : c.answers)
      sorter.AddAddress(answer);
    EXPECT_EQ(Addresses(sorter.GetIpList()), c.expected);
  }
}

TEST_F(IPSorterTest, ItemsKeepTheirKindAndTheAnycastOnesCarryTheHost) {
  IPSorter sorter("sorter.test", &FirstPick, FixedAnycast({"9.9.9.9"}));
  sorter.AddAddress({Local("1.1.1.1"), Http("1.1.1.1")});
  EXPECT_EQ(sorter.GetIpList(),
            (std::vector<IPItem>{Http("1.1.1.1"),
                                 {"9.9.9.9", kIPSourceStatic, "sorter.test"}}));
}

// Answers may come over plain HTTP: however many addresses they hold, a
// host keeps at most kMaxDnsAddresses of them, the ones it knew first, and
// its anycast addresses besides. A DNS address that is also an anycast one
// is kept as such, not taken for the anycast item of the last ranking.
TEST_F(IPSorterTest, HoldsABoundedNumberOfDnsAddresses) {
  IPSorter sorter("sorter.test", &FirstPick,
                  FixedAnycast({"9.9.9.1", "9.9.9.2"}));
  sorter.AddAddress({Local("9.9.9.1")});
  std::vector<IPItem> flood;
  for (int i = 0; i < 8000; ++i)
    flood.push_back(Http("10." + std::to_string(i / 256) + "." +
                         std::to_string(i % 256) + ".1"));
  flood.push_back(Http("9.9.9.1"));  // known: upgraded, counted once
  sorter.AddAddress(flood);
  sorter.AddAddress({Local("192.0.2.1")});  // full: dropped
  const std::vector<IPItem> list = sorter.GetIpList();
  ASSERT_EQ(list.size(), IPSorter::kMaxDnsAddresses + 2);
  std::set<std::string> dns;
  for (size_t i = 0; i < IPSorter::kMaxDnsAddresses; ++i) {
    EXPECT_EQ(list[i].source_type, kIPSourceHttp) << list[i].address;
    dns.insert(list[i].address);
  }
  EXPECT_EQ(dns.size(), IPSorter::kMaxDnsAddresses);
  EXPECT_EQ(dns.count("9.9.9.1"), 1u);
  EXPECT_EQ(dns.count("10.0.62.1"), 1u);  // the 63rd of the flood
  EXPECT_EQ(dns.count("10.0.63.1"), 0u);
  EXPECT_EQ(dns.count("192.0.2.1"), 0u);
  EXPECT_EQ(list[IPSorter::kMaxDnsAddresses].address, "9.9.9.1");
  EXPECT_EQ(list[IPSorter::kMaxDnsAddresses].source_type, kIPSourceStatic);
  EXPECT_EQ(list.back().address, "9.9.9.2");

  // A failed address frees its place.
  sorter.MarkIpFailed("10.0.0.1");
  sorter.AddAddress({Local("192.0.2.1")});
  EXPECT_EQ(sorter.GetIpList().size(), IPSorter::kMaxDnsAddresses + 2);
  EXPECT_EQ(Addresses(sorter.GetIpList())[IPSorter::kMaxDnsAddresses - 1],
            "192.0.2.1");
}

TEST_F(IPSorterTest, AnycastAddressesComeFromTheAnycastTable) {
  auto* domains = utils::domain::StaticDomainsInterceptorImpl::GetInstance();
  const std::string host = "anycast.sorter.test";
  domains->SetAnycastIpList(host, {"9.9.9.1", "9.9.9.2"});
  IPSorter sorter(host, &FirstPick);
  sorter.AddAddress({Local("1.1.1.1")});
  // Re-ranking drops the earlier anycast items and makes the current ones.
  domains->SetAnycastIpList(host, {"9.9.9.3"});
  sorter.AddAddress({Local("2.2.2.2")});
  EXPECT_EQ(Addresses(sorter.GetIpList()),
            (Strings{"1.1.1.1", "2.2.2.2", "9.9.9.3"}));
  // A new configuration that leaves the host out empties its anycast list;
  // the base library's static table keeps the old one, which must not rank.
  base::net::StaticDnsResolver::SetStaticAddressList(host, {"9.9.9.3"});
  domains->UpdateAnycastByConfig(R"([{"other.sorter.test": ["9.9.9.9"]}])");
  sorter.AddAddress({Local("3.3.3.3")});
  EXPECT_EQ(Addresses(sorter.GetIpList()),
            (Strings{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  base::net::StaticDnsResolver::SetStaticAddressList(host, {});
  base::net::StaticDnsResolver::SetStaticAddressList("other.sorter.test", {});
  domains->ClearAnycastIpList();
}

TEST_F(IPSorterTest, UpdateMovesAGoodAddressFirstAndDropsAFailedOne) {
  struct Case {
    const char* address;
    bool success;
    Strings expected;
  } cases[] = {
      {"2.2.2.2", true, {"2.2.2.2", "1.1.1.1", "3.3.3.3"}},
      {"3.3.3.3", true, {"3.3.3.3", "1.1.1.1", "2.2.2.2"}},
      {"2.2.2.2", false, {"1.1.1.1", "3.3.3.3"}},
      {"1.1.1.1", false, {"2.2.2.2", "3.3.3.3"}},
      {"8.8.8.8", false, {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
      {"8.8.8.8", true, {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.success ? " good" : " failed"));
    IPSorter sorter("sorter.test", &FirstPick, FixedAnycast({}));
    sorter.AddAddress({Local("1.1.1.1"), Local("2.2.2.2"), Local("3.3.3.3")});
    sorter.Update(c.address, c.success);
    EXPECT_EQ(Addresses(sorter.GetIpList()), c.expected);
  }
}

TEST_F(IPSorterTest, FailOverAddressesWinOverDns) {
  auto* manager = FailOverIpManager::GetInstance();

  // Without fail-over addresses an empty list has no best address.
  IPSorter empty("fo.sorter.test", &FirstPick, FixedAnycast({}));
  EXPECT_EQ(empty.GetBest(), IPItem());
  EXPECT_EQ(empty.GetBest().source_type, kIPSourceNone);

  // A list that already holds DNS addresses keeps serving them.
  IPSorter served("fo.sorter.test", &FirstPick, FixedAnycast({"9.9.9.9"}));
  served.AddAddress({Local("1.1.1.1")});

  manager->LoadFailOverIp({{"fo.sorter.test", {"5.5.5.5", "6.6.6.6"}}});
  const IPItem first_fail_over{"5.5.5.5", kIPSourceStatic, "fo.sorter.test"};

  // DNS answers are ignored while the host is in fail-over.
  served.AddAddress({Http("2.2.2.2")});
  EXPECT_EQ(Addresses(served.GetIpList()), (Strings{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(served.GetBest().address, "1.1.1.1");
  served.Update("1.1.1.1", false);
  served.Update("9.9.9.9", false);
  // Emptied, it is refilled from the fail-over addresses, in their order.
  EXPECT_EQ(served.GetBest(), first_fail_over);
  EXPECT_EQ(Addresses(served.GetIpList()), (Strings{"5.5.5.5", "6.6.6.6"}));

  IPSorter fresh("fo.sorter.test", &FirstPick, FixedAnycast({}));
  fresh.AddAddress({Local("1.1.1.1")});
  EXPECT_TRUE(fresh.GetIpList().empty());
  EXPECT_EQ(fresh.GetBest(), first_fail_over);

  // Out of fail-over, DNS answers rank again; the fail-over items go.
  manager->ClearFailOverIp();
  fresh.AddAddress({Local("1.1.1.1")});
  EXPECT_EQ(Addresses(fresh.GetIpList()), (Strings{"1.1.1.1"}));
}

// The guarantees that hold whatever the draws: over many runs with the
// system's random numbers, every ranking keeps them, and the shuffle among
// equals does reach every order.
TEST_F(IPSorterTest, RandomRankingsKeepTheOrderInvariants) {
  std::mt19937 pick(20261217);
  const Strings anycast = {"9.9.9.1", "9.9.9.2"};
  std::set<Strings> equal_orders;
  for (int run = 0; run < 600; ++run) {
    std::vector<IPItem> answer;
    for (int i = 0; i < 8; ++i) {
      if (pick() % 2 == 0)
        continue;
      const bool v6 = pick() % 2 == 0;
      std::string address = v6 ? "2001:db8::" + std::to_string(i + 1)
                               : "192.0.2." + std::to_string(i + 1);
      answer.push_back(pick() % 2 ? Http(address) : Local(address));
    }
    IPSorter sorter("sorter.test", {}, FixedAnycast(anycast));
    sorter.AddAddress(answer);
    const std::vector<IPItem> ranked = sorter.GetIpList();
    SCOPED_TRACE("run " + std::to_string(run));

    ASSERT_EQ(ranked.size(), answer.size() + anycast.size());
    Strings dns(Addresses(ranked));
    Strings tail(dns.end() - 2, dns.end());
    dns.resize(answer.size());
    Strings given = Addresses(answer);
    std::sort(dns.begin(), dns.end());
    std::sort(given.begin(), given.end());
    EXPECT_EQ(dns, given);
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, anycast);

    bool any_v6 = false;
    for (const IPItem& item : answer)
      any_v6 |= util::networkinfo::IsIPv6(item.address);
    if (any_v6) {
      EXPECT_TRUE(util::networkinfo::IsIPv6(ranked.front().address));
    }
    for (bool v6 : {true, false}) {
      bool seen_local = false;
      for (size_t i = 0; i < answer.size(); ++i) {
        if (util::networkinfo::IsIPv6(ranked[i].address) != v6)
          continue;
        if (ranked[i].source_type == kIPSourceLocal) {
          seen_local = true;
        } else {
          EXPECT_FALSE(seen_local)
              << ranked[i].address << " after a system one";
        }
      }
    }

    // While the host is in fail-over, answers leave the ranking alone.
    if (run % 10 == 0) {
      FailOverIpManager::GetInstance()->LoadFailOverIp(
          {{"*.test", {"203.0.113.1"}}});
      sorter.AddAddress({Http("2001:db8::99"), Http("192.0.2.99")});
      EXPECT_EQ(sorter.GetIpList(), ranked);
      FailOverIpManager::GetInstance()->ClearFailOverIp();
    }

    IPSorter equals("sorter.test", {}, FixedAnycast({}));
    equals.AddAddress(
        {Http("192.0.2.1"), Http("192.0.2.2"), Http("192.0.2.3")});
    equal_orders.insert(Addresses(equals.GetIpList()));
  }
  EXPECT_EQ(equal_orders.size(), 6u);
}

// Lookups, answers and reports on one sorter from several threads while the
// host enters and leaves fail-over; the sorter's lock is taken before the
// manager's. Run under TSan too.
TEST_F(IPSorterTest, ThreadsShareOneSorterWhileFailOverComesAndGoes) {
  const std::set<std::string> known = {"192.0.2.1", "192.0.2.2", "2001:db8::1",
                                       "9.9.9.9", "203.0.113.1"};
  IPSorter sorter("mt.sorter.test", {}, FixedAnycast({"9.9.9.9"}));
  std::atomic<int> unknown{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 2000; ++n) {
        sorter.AddAddress(
            {Local("192.0.2.1"), Http("192.0.2.2"), Local("2001:db8::1")});
        const IPItem best = sorter.GetBest();
        sorter.Update(best.address, (n + t) % 3 != 0);
        for (const IPItem& item : sorter.GetIpList()) {
          if (!known.count(item.address))
            ++unknown;
        }
      }
    });
  }
  auto* manager = FailOverIpManager::GetInstance();
  for (int n = 0; n < 500; ++n) {
    manager->LoadFailOverIp({{"mt.sorter.test", {"203.0.113.1"}}});
    manager->ClearFailOverIp();
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(unknown.load(), 0);
}

TEST(IPSourceTypeTest, NamesEveryTypeAndNoneForTheRest) {
  const std::map<int, std::string> cases = {
      {0, "none"},   {1, "local"}, {2, "http"}, {3, "dynamic"},
      {4, "static"}, {7, "none"},  {-1, "none"}};
  for (const auto& [type, text] : cases)
    EXPECT_EQ(IPSourceTypeToStr(type), text) << type;
}

}  // namespace
}  // namespace ip_sorter_test
}  // namespace kevda::net
