// The resolvers that wrap others: static addresses, the cache, the scheduler.
#include <gtest/gtest.h>

#include <atomic>

#include "base/net/dns/dns_clock_for_test.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/dns_test_util.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/threading/looper_test_util.h"

namespace base::net {
namespace dns_layers_test {
namespace {

using test::Addresses;
using test::Answers;
using test::Failure;
using test::Ips;
using test::ScriptedResolver;
using threading::test::RunLooperUntilIdle;
using Strings = std::vector<std::string>;

std::atomic<int64_t> g_now{5000000};
int64_t FakeNow() {
  return g_now.load();
}

class DnsLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetDnsClockForTesting(&FakeNow);
    InetAddressCache::GetInstance()->Clear();
  }
  void TearDown() override {
    looper_->Quit();
    internal::SetDnsClockForTesting(nullptr);
    InetAddressCache::GetInstance()->Clear();
    StaticDnsResolver::SetStaticAddressList("static.example", {});
  }

  std::shared_ptr<DnsRequest> Request(const std::string& host,
                                      uint64_t timeout_ms = 30000,
                                      bool use_cache = true,
                                      bool update_cache = true) {
    auto request = CreateDnsRequest(host, 443, timeout_ms, looper_, "test",
                                    use_cache, update_cache, false);
    request->SetCallback(answers_.Callback());
    return request;
  }

  // Looks `request` up with `resolver` and returns the answer.
  DnsResult LookupAndWait(const std::shared_ptr<DnsResolver>& resolver,
                          std::shared_ptr<DnsRequest> request) {
    size_t before = answers_.size();
    EXPECT_TRUE(resolver->Lookup(std::move(request)));
    EXPECT_TRUE(answers_.Wait(before + 1));
    return answers_.size() > before ? answers_.at(before) : DnsResult();
  }

  std::shared_ptr<threading::Looper> looper_ =
      threading::LooperThread::Create("dns-test");
  std::shared_ptr<ScriptedResolver> inner_ =
      std::make_shared<ScriptedResolver>();
  std::shared_ptr<ScriptedResolver> other_ =
      std::make_shared<ScriptedResolver>();
  Answers answers_{looper_};
};

TEST_F(DnsLayersTest, StaticAddressesFollowTheInnerAnswerOrReplaceAFailure) {
  StaticDnsResolver::SetStaticAddressList(
      "Static.Example",
      {"198.51.100.1", "not-an-ip", "198.51.100.2", "198.51.100.1"});
  EXPECT_EQ(StaticDnsResolver::GetStaticAddressList("static.example"),
            (Strings{"198.51.100.1", "198.51.100.2"}));
  auto resolver = CreateStaticDnsResolver(inner_);

  const struct {
    const char* name;
    const char* host;
    DnsResult inner;
    Strings expected;
    int error;
  } kCases[] = {
      {"inner answer first",
       "static.example",
       Addresses({"192.0.2.1"}),
       {"192.0.2.1", "198.51.100.1", "198.51.100.2"},
       kDnsOk},
      {"no repeats",
       "static.example",
       Addresses({"198.51.100.2", "192.0.2.1"}),
       {"198.51.100.2", "192.0.2.1", "198.51.100.1"},
       kDnsOk},
      {"failure replaced",
       "static.example",
       Failure(kDnsErrorNotFound),
       {"198.51.100.1", "198.51.100.2"},
       kDnsOk},
      {"other hosts untouched",
       "plain.example",
       Failure(kDnsErrorNotFound),
       {},
       kDnsErrorNotFound},
  };
  for (const auto& c : kCases) {
    inner_->Script(c.host, c.inner);
    DnsResult result = LookupAndWait(resolver, Request(c.host));
    EXPECT_EQ(Ips(result), c.expected) << c.name;
    EXPECT_EQ(result.error_code, c.error) << c.name;
  }

  StaticDnsResolver::SetStaticAddressList("static.example", {});
  EXPECT_TRUE(
      StaticDnsResolver::GetStaticAddressList("static.example").empty());
}

TEST_F(DnsLayersTest, StaticAddressesAnswerWhenTheInnerResolverIsSilent) {
  StaticDnsResolver::SetStaticAddressList("static.example", {"198.51.100.3"});
  auto resolver = CreateStaticDnsResolver(inner_);
  DnsResult result = LookupAndWait(resolver, Request("static.example", 30));
  EXPECT_EQ(result.error_code, kDnsOk);
  EXPECT_EQ(Ips(result), Strings{"198.51.100.3"});

  result = LookupAndWait(resolver, Request("silent.example", 30));
  EXPECT_EQ(result.error_code, kDnsErrorTimeout);
}

TEST_F(DnsLayersTest, LayersPassMarksAndShutDownInward) {
  auto resolver = CreateCachedDnsResolver(
      CreateStaticDnsResolver(CreateDnsScheduler(inner_, other_)), 0.75f);
  resolver->MarkAddress("a.example", "192.0.2.1", false);
  resolver->Uninit();
  EXPECT_EQ(inner_->marks(), Strings{"a.example 192.0.2.1 failed"});
  EXPECT_EQ(other_->marks(), Strings{"a.example 192.0.2.1 failed"});
  EXPECT_EQ(inner_->uninits(), 1);
  EXPECT_EQ(other_->uninits(), 1);
}

TEST_F(DnsLayersTest, CacheServesRepeatedLookups) {
  auto resolver = CreateCachedDnsResolver(inner_, 0.75f);
  DnsResult fresh;
  fresh.addresses = {InetAddress{"192.0.2.1", 0, 10000},
                     InetAddress{"192.0.2.2", 0, 10000}};
  inner_->Script("a.example", fresh);

  EXPECT_EQ(Ips(LookupAndWait(resolver, Request("a.example"))),
            (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(Ips(LookupAndWait(resolver, Request("a.example"))),
            (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(inner_->lookups(), 1) << "the second came from the cache";

  // A failed address leaves the cached answer.
  resolver->MarkAddress("a.example", "192.0.2.1", false);
  EXPECT_EQ(Ips(LookupAndWait(resolver, Request("a.example"))),
            Strings{"192.0.2.2"});

  // use_cache off asks the inner resolver.
  LookupAndWait(resolver, Request("a.example", 30000, false, true));
  EXPECT_EQ(inner_->lookups(), 2);

  // update_cache off leaves the cache alone.
  inner_->Script("b.example", Addresses({"192.0.2.3"}));
  LookupAndWait(resolver, Request("b.example", 30000, true, false));
  EXPECT_FALSE(InetAddressCache::GetInstance()->Get("b.example", nullptr));

  // Failures are not cached.
  inner_->Script("c.example", Failure(kDnsErrorNotFound));
  EXPECT_EQ(LookupAndWait(resolver, Request("c.example")).error_code,
            kDnsErrorNotFound);
  EXPECT_EQ(LookupAndWait(resolver, Request("c.example")).error_code,
            kDnsErrorNotFound);
  EXPECT_EQ(inner_->lookups(), 5);
}

TEST_F(DnsLayersTest, AgeingAnswerIsServedAndRefreshedOnce) {
  auto resolver = CreateCachedDnsResolver(inner_, 0.75f);
  DnsResult first;
  first.addresses = {InetAddress{"192.0.2.1", 0, 10000}};
  inner_->Script("a.example", first);
  LookupAndWait(resolver, Request("a.example"));
  ASSERT_EQ(inner_->lookups(), 1);

  g_now += 7000;  // 70%: served without refresh
  LookupAndWait(resolver, Request("a.example"));
  EXPECT_EQ(inner_->lookups(), 1);

  DnsResult second;
  second.addresses = {InetAddress{"192.0.2.9", 0, 10000}};
  inner_->Script("a.example", second);
  g_now += 1000;  // 80%: served, and renewed in the background
  EXPECT_EQ(Ips(LookupAndWait(resolver, Request("a.example"))),
            Strings{"192.0.2.1"});
  ASSERT_TRUE(threading::test::WaitUntil([] {
    DnsResult cached;
    return InetAddressCache::GetInstance()->Get("a.example", &cached) &&
           Ips(cached) == Strings{"192.0.2.9"};
  }));
  EXPECT_EQ(inner_->lookups(), 2);

  g_now += 10000;  // expired: asked again while the caller waits
  LookupAndWait(resolver, Request("a.example"));
  EXPECT_EQ(inner_->lookups(), 3);
}

TEST_F(DnsLayersTest, SchedulerAsksTheSecondOnlyWhenTheFirstFails) {
  auto scheduler = CreateDnsScheduler(inner_, other_);
  inner_->Script("a.example", Addresses({"192.0.2.1"}));
  other_->Script("a.example", Addresses({"192.0.2.2"}));
  EXPECT_EQ(Ips(LookupAndWait(scheduler, Request("a.example"))),
            Strings{"192.0.2.1"});
  EXPECT_EQ(other_->lookups(), 0);

  inner_->Script("b.example", Failure(kDnsErrorNotFound));
  other_->Script("b.example", Addresses({"192.0.2.3"}));
  EXPECT_EQ(Ips(LookupAndWait(scheduler, Request("b.example"))),
            Strings{"192.0.2.3"});

  inner_->Script("c.example", Failure(kDnsErrorNotFound, 1));
  other_->Script("c.example", Failure(kDnsErrorFailed, 2));
  DnsResult both_failed = LookupAndWait(scheduler, Request("c.example"));
  EXPECT_EQ(both_failed.error_code, kDnsErrorFailed);
  EXPECT_EQ(both_failed.detail_error_code, 2);
}

TEST_F(DnsLayersTest, SchedulerTurnsToTheSecondWhenTheFirstIsSlow) {
  auto scheduler = CreateDnsScheduler(inner_, other_);
  other_->Script("slow.example", Addresses({"192.0.2.4"}));
  // The first never answers; half the time-out later the second is asked.
  DnsResult result = LookupAndWait(scheduler, Request("slow.example", 1000));
  EXPECT_EQ(Ips(result), Strings{"192.0.2.4"});
  EXPECT_EQ(inner_->held(), 1u);
  // The first's late answer changes nothing.
  inner_->AnswerHeld(Addresses({"192.0.2.5"}));
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(answers_.size(), 1u);
}

}  // namespace
}  // namespace dns_layers_test
}  // namespace base::net
