#include "kevda/net/dns/multiple_dns_resolver.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_request.h"
#include "base/net/http_client.h"
#include "base/net/net_types.h"
#include "base/net/resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/ip_sorter.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace {

using Addresses = std::vector<std::string>;

// Keeps every sub-request it is given until the test answers it.
class HeldResolver : public base::net::DnsResolver {
 public:
  void DoLookup(std::shared_ptr<base::threading::Looper> looper,
                std::shared_ptr<base::net::DnsRequest> request) override {
    std::lock_guard lock(mutex_);
    ++asked_;
    held_.push_back({std::move(looper), std::move(request)});
  }
  void Cancel(std::shared_ptr<base::net::DnsRequest> request) override {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(std::move(request));
  }

  // Answers the oldest held request with `addresses`, or with `error` when
  // there are none.
  void Answer(const Addresses& addresses, int error) {
    Held held;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(held_.empty());
      held = held_.front();
      held_.erase(held_.begin());
    }
    base::net::DnsResult result;
    for (const std::string& address : addresses)
      result.addresses.push_back({address, 0, 60000});
    result.error_code = error;
    result.detail_error_code = error ? 7 : 0;
    NotifyResponse(held.looper, held.request, result);
  }
  size_t asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  size_t cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_.size();
  }

 private:
  struct Held {
    std::shared_ptr<base::threading::Looper> looper;
    std::shared_ptr<base::net::DnsRequest> request;
  };
  std::mutex mutex_;
  std::vector<Held> held_;
  std::vector<std::shared_ptr<base::net::DnsRequest>> cancelled_;
  size_t asked_ = 0;
};

struct Outcome {
  Addresses addresses;
  int error = 0;
  std::string preferred;
};

class MultipleDnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { IPSortManager::ClearSorters(); }
  void TearDown() override {
    base::net::StaticDnsResolver::SetStaticAddressList(kHost, {});
    IPSortManager::ClearSorters();
  }

  // A lookup of kHost whose answers are recorded in `outcomes_`.
  std::shared_ptr<base::net::DnsRequest> Lookup(uint64_t timeout_ms = 0) {
    auto request = base::net::CreateDnsRequest(kHost, 443, timeout_ms, looper_,
                                               "conn-1", false, false, true);
    request->SetCallback([this](base::net::DnsResult& result) {
      Outcome outcome;
      for (const auto& address : result.addresses)
        outcome.addresses.push_back(address.ip);
      outcome.error = result.error_code;
      outcome.preferred = result.preferred_address;
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome);
    });
    EXPECT_TRUE(resolver_->Lookup(request));
    EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
    return request;
  }
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  void Answer(int type, const Addresses& addresses, int error) {
    (type == kIPSourceLocal ? system_ : http_)->Answer(addresses, error);
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
  }

  static constexpr char kHost[] = "race.test";
  std::shared_ptr<base::threading::Looper> looper_ =
      base::threading::LooperThread::Create("dns-race-test");
  std::shared_ptr<HeldResolver> system_ = std::make_shared<HeldResolver>();
  std::shared_ptr<HeldResolver> http_ = std::make_shared<HeldResolver>();
  std::shared_ptr<MultipleDnsResolverImpl> resolver_ =
      std::make_shared<MultipleDnsResolverImpl>(
          MultipleDnsResolverImpl::Resolvers{{kIPSourceLocal, system_},
                                             {kIPSourceHttp, http_}});
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
};

struct Step {
  int type;
  Addresses addresses;
  int error;
};

struct RaceCase {
  const char* name;
  Addresses anycast;
  std::vector<Step> steps;
  size_t answered_after;  // the step whose answer reaches the caller
  Outcome answer;
  Addresses next_lookup;  // the ranking the next lookup answers from
};

constexpr int kNotFound = base::net::kDnsErrorNotFound;
constexpr int kHttpFailed = -1002;

TEST_F(MultipleDnsResolverTest, RaceOrders) {
  const std::vector<RaceCase> cases = {
      {"system first, HTTP late",
       {"10.9.9.1"},
       {{kIPSourceLocal, {"10.0.0.1"}, 0}, {kIPSourceHttp, {"10.0.0.3"}, 0}},
       0,
       {{"10.0.0.1", "10.9.9.1"}, 0, "10.0.0.1"},
       {"10.0.0.3", "10.0.0.1", "10.9.9.1"}},
      {"HTTP first",
       {},
       {{kIPSourceHttp, {"10.0.0.3"}, 0}, {kIPSourceLocal, {"10.0.0.1"}, 0}},
       0,
       {{"10.0.0.3"}, 0, "10.0.0.3"},
       {"10.0.0.3", "10.0.0.1"}},
      {"system fails, HTTP answers",
       {"10.9.9.1"},
       {{kIPSourceLocal, {}, kNotFound}, {kIPSourceHttp, {"10.0.0.3"}, 0}},
       1,
       {{"10.0.0.3", "10.9.9.1"}, 0, "10.0.0.3"},
       {"10.0.0.3", "10.9.9.1"}},
      {"both fail, anycast backup",
       {"10.9.9.1", "10.9.9.2"},
       {{kIPSourceLocal, {}, kNotFound}, {kIPSourceHttp, {}, kHttpFailed}},
       1,
       {{"10.9.9.1"}, kHttpFailed, "10.9.9.1"},
       {}},
      {"both fail, no backup",
       {},
       {{kIPSourceHttp, {}, kHttpFailed}, {kIPSourceLocal, {}, kNotFound}},
       1,
       {{}, kNotFound, ""},
       {}},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    IPSortManager::ClearSorters();
    base::net::StaticDnsResolver::SetStaticAddressList(kHost, c.anycast);
    const size_t before = outcomes().size();
    Lookup();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Answer(c.steps[i].type, c.steps[i].addresses, c.steps[i].error);
      EXPECT_EQ(outcomes().size(), before + (i >= c.answered_after ? 1 : 0))
          << "after step " << i;
    }
    ASSERT_EQ(outcomes().size(), before + 1);
    const Outcome got = outcomes().back();
    EXPECT_EQ(got.addresses, c.answer.addresses);
    EXPECT_EQ(got.error, c.answer.error);
    EXPECT_EQ(got.preferred, c.answer.preferred);
    EXPECT_EQ(resolver_->PendingCountForTest(), 0u);

    // The next lookup is answered from the ranking without asking anyone,
    // or races again when the ranking is empty.
    const size_t asked = system_->asked() + http_->asked();
    auto again = Lookup();
    if (c.next_lookup.empty()) {
      EXPECT_EQ(system_->asked() + http_->asked(), asked + 2);
      resolver_->Cancel(again);
      Answer(kIPSourceLocal, {}, kNotFound);
      Answer(kIPSourceHttp, {}, kNotFound);
    } else {
      EXPECT_EQ(system_->asked() + http_->asked(), asked);
      ASSERT_EQ(outcomes().size(), before + 2);
      EXPECT_EQ(outcomes().back().addresses, c.next_lookup);
      EXPECT_EQ(outcomes().back().preferred, c.next_lookup.front());
    }
  }
}

TEST_F(MultipleDnsResolverTest, MarkedAddressesReorderOrLeaveTheRanking) {
  Lookup();
  Answer(kIPSourceLocal, {"10.0.0.1", "10.0.0.2"}, 0);
  Answer(kIPSourceHttp, {}, kHttpFailed);
  resolver_->MarkAddress(kHost, "", false);  // ignored
  std::shared_ptr<IPSorter> sorter =
      IPSortManager::Instance()->GetSorter(kHost);
  const std::string second = sorter->GetIpList().at(1).address;
  resolver_->MarkAddress(kHost, second, true);
  EXPECT_EQ(sorter->GetBest().address, second);
  resolver_->MarkAddress(kHost, second, false);
  ASSERT_EQ(sorter->GetIpList().size(), 1u);
  EXPECT_NE(sorter->GetBest().address, second);
}

// A caller that gave up or timed out is no longer waited for; answers still
// on their way feed the ranking and reach nobody.
TEST_F(MultipleDnsResolverTest, CancelledOrTimedOutCallersLeaveNoPendingEntry) {
  auto cancelled = Lookup();
  EXPECT_EQ(resolver_->PendingCountForTest(), 1u);
  resolver_->Cancel(cancelled);
  EXPECT_EQ(resolver_->PendingCountForTest(), 0u);
  EXPECT_EQ(system_->cancelled(), 1u);
  EXPECT_EQ(http_->cancelled(), 1u);
  Answer(kIPSourceLocal, {}, kNotFound);
  Answer(kIPSourceHttp, {}, kHttpFailed);
  EXPECT_TRUE(outcomes().empty());

  Lookup(/*timeout_ms=*/50);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [this] { return outcomes().size() == 1; }));
  EXPECT_EQ(outcomes()[0].error, base::net::kDnsErrorTimeout);
  EXPECT_EQ(resolver_->PendingCountForTest(), 0u);
  Answer(kIPSourceLocal, {"10.0.0.1"}, 0);
  Answer(kIPSourceHttp, {}, kHttpFailed);
  EXPECT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(IPSortManager::Instance()->GetSorter(kHost)->GetBest().address,
            "10.0.0.1");
}

// A forged HTTP DNS answer sends the host to a server that cannot show the
// host's certificate: the handshake fails and nothing of the server reaches
// the caller. The ranking is left as it was: a certificate failure is not
// the address's doing, so the pool does not mark it (connection_driver.h).
TEST_F(MultipleDnsResolverTest, ForgedAnswerFailsTlsAndLeavesTheRanking) {
  util::file::TempDirForTest dir;
  ASSERT_TRUE(base::net::test::MakeTestCertificates(dir.path(), "forger",
                                                    "forger.test"));
  ASSERT_TRUE(base::net::AddTrustedCaFile(dir.path() + "/forger_ca.pem"));
  base::net::test::TestPeer forger({"--cert", dir.path() + "/forger_cert.pem",
                                    "--key", dir.path() + "/forger_key.pem"});
  ASSERT_GT(forger.port(), 0);

  base::net::test::RecordingDelegate delegate;
  auto client = base::net::CreateHttpClient(looper_, &delegate, resolver_);
  ASSERT_TRUE(client->Execute(base::net::CreateHttpRequest(
      forger.Url("/hello", kHost, true), base::net::HttpMethod::kGet, true)));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [this] { return http_->asked() == 1 && system_->asked() == 1; }));
  Answer(kIPSourceHttp, {"127.0.0.1"}, 0);
  Answer(kIPSourceLocal, {}, kNotFound);
  ASSERT_TRUE(delegate.WaitForCompletions());
  const auto outcome = delegate.TakeResult();
  EXPECT_LT(outcome.status, 0);
  EXPECT_EQ(outcome.connect_error, base::net::kConnectionSslVerifyFailed);
  EXPECT_EQ(outcome.header_calls, 0);
  EXPECT_TRUE(outcome.body.empty());
  const std::vector<IPItem> ranked =
      IPSortManager::Instance()->GetSorter(kHost)->GetIpList();
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].address, "127.0.0.1");
}

TEST_F(MultipleDnsResolverTest, WithoutResolversNothingIsPending) {
  auto lonely = std::make_shared<MultipleDnsResolverImpl>(
      MultipleDnsResolverImpl::Resolvers{});
  auto request = base::net::CreateDnsRequest(kHost, 443, 0, looper_, "conn-1",
                                             false, false, true);
  EXPECT_TRUE(lonely->Lookup(request));
  EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(lonely->PendingCountForTest(), 0u);
  EXPECT_FALSE(request->IsDone());
  request->Cancel();
}

}  // namespace
}  // namespace kevda::net
