/*
 * Drives MultipleDnsResolverImpl through races whose timing the tests decide: two HeldResolver
 * objects play the system and the HTTP side and keep each sub-request until Answer() releases it.
 * Lookup() starts a race on the looper and its callback appends an Outcome, so the number of
 * outcomes shows at which step the caller was answered. ForgedAnswerTest installs the same
 * resolver as the global one and sends HTTPS requests to local peers. Rankings, anycast addresses
 * and pooled connections are process-wide and are reset around tests. Held requests are answered
 * oldest first, so leftovers must be drained before the next race.
 */
#include "kevda/net/dns/multiple_dns_resolver.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/dns/dns_request.h"
#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/net_types.h"
#include "base/net/resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/net/dns/dns_test_peers_for_test.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/ip_sorter.h"
#include "kevda/util/domain/static_domains.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace multiple_dns_resolver_test {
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
    // The request is only noted here and stays in held_, so a test must still answer a cancelled
    // race before it can answer a newer one.
    std::lock_guard lock(mutex_);
    cancelled_.push_back(std::move(request));
  }

  // Answers the oldest held request with `addresses`, or with `error` when
  // there are none.
  void Answer(const Addresses& addresses, int error) {
    Held held;
    {
      std::lock_guard lock(mutex_);
      // A fatal failure returns from this method alone: front() is not reached on an empty vector,
      // but the calling test goes on.
      ASSERT_FALSE(held_.empty());
      held = held_.front();
      held_.erase(held_.begin());
    }
    base::net::DnsResult result;
    for (const std::string& address : addresses)
      result.addresses.push_back({address, 0, 60000});
    result.error_code = error;
    result.detail_error_code = error ? 7 : 0;
    // Called after the lock is released: mutex_ is not recursive, and whatever the response sets
    // off may call this resolver again.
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
  // The looper has to be kept with its request because NotifyResponse needs both when the answer
  // is finally given.
  struct Held {
    std::shared_ptr<base::threading::Looper> looper;
    std::shared_ptr<base::net::DnsRequest> request;
  };
  std::mutex mutex_;
  std::vector<Held> held_;
  std::vector<std::shared_ptr<base::net::DnsRequest>> cancelled_;
  // Counts lookups since construction and never goes down, so tests compare it with a value read
  // earlier.
  size_t asked_ = 0;
};

// What one callback received. The same type holds the expected values in RaceCase.
struct Outcome {
  Addresses addresses;
  int error = 0;
  std::string preferred;
};

class MultipleDnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { IPSortManager::ClearSorters(); }
  // Overwrites the static list and the anycast addresses that RaceOrders sets for kHost, which
  // would otherwise be seen by later tests in the process.
  void TearDown() override {
    base::net::StaticDnsResolver::SetStaticAddressList(kHost, {});
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()
        ->ClearAnycastIpList();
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
      // Taken for the append alone; outcomes() reads the vector from the test's thread under the
      // same mutex.
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome);
    });
    EXPECT_TRUE(resolver_->Lookup(request));
    // Once the looper is idle the sub-requests have been handed to both held resolvers, or an
    // answer from the ranking has been recorded, so callers may read asked() and outcomes()
    // straight away.
    EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
    return request;
  }
  // Returns a copy, so a callback that appends later cannot disturb what the test is looking at.
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  void Answer(int type, const Addresses& addresses, int error) {
    (type == kIPSourceLocal ? system_ : http_)->Answer(addresses, error);
    // Waits until the answer has been worked through, so the caller's outcome and the merged
    // ranking can be checked on return.
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
  }

  static constexpr char kHost[] = "race.test";
  std::shared_ptr<base::threading::Looper> looper_ =
      base::threading::LooperThread::Create("dns-race-test");
  std::shared_ptr<HeldResolver> system_ = std::make_shared<HeldResolver>();
  std::shared_ptr<HeldResolver> http_ = std::make_shared<HeldResolver>();
  // Declared after system_ and http_ because its initializer copies both pointers, and members are
  // initialized in declaration order.
  std::shared_ptr<MultipleDnsResolverImpl> resolver_ =
      std::make_shared<MultipleDnsResolverImpl>(
          MultipleDnsResolverImpl::Resolvers{{kIPSourceLocal, system_},
                                             {kIPSourceHttp, http_}});
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
};

// One answer given during a race; a failure has no addresses and a non-zero error.
struct Step {
  int type;
  Addresses addresses;
  int error;
};

// One order of answers and what must follow. An empty next_lookup means that the race left the
// ranking empty, not that the next lookup goes unchecked.
struct RaceCase {
  const char* name;
  Addresses anycast;
  std::vector<Step> steps;
  size_t answered_after;  // the step whose answer reaches the caller
  Outcome answer;
  Addresses next_lookup;  // the ranking the next lookup answers from
};

// Two different codes, so the cases in which both sides fail show whose error is passed on: the
// one that arrived last. With an anycast backup the caller gets that error together with the
// address.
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
    // SetUp runs once for the whole loop, so each case has to empty the ranking itself; an address
    // left by the previous case would answer at once and no race would start.
    IPSortManager::ClearSorters();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()
        ->SetAnycastIpList(kHost, c.anycast);
    // What a configuration that dropped the host leaves behind in the base
    // library's table: never the host's backup or its ranking's tail.
    base::net::StaticDnsResolver::SetStaticAddressList(kHost, {"10.9.9.9"});
    // outcomes_ keeps growing across the cases, so the counts below are relative to this one.
    const size_t before = outcomes().size();
    Lookup();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Answer(c.steps[i].type, c.steps[i].addresses, c.steps[i].error);
      // With answered_after 1 the count stays at `before` after step 0 and is one higher after
      // step 1. With 0 it is one higher after both steps, which shows that the late answer did not
      // call back a second time.
      EXPECT_EQ(outcomes().size(), before + (i >= c.answered_after ? 1 : 0))
          << "after step " << i;
    }
    ASSERT_EQ(outcomes().size(), before + 1);
    // Copied, because outcomes() returns a temporary and a reference into it would dangle after
    // this statement.
    const Outcome got = outcomes().back();
    EXPECT_EQ(got.addresses, c.answer.addresses);
    EXPECT_EQ(got.error, c.answer.error);
    EXPECT_EQ(got.preferred, c.answer.preferred);
    EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 0u);

    // The next lookup is answered from the ranking without asking anyone,
    // or races again when the ranking is empty.
    const size_t asked = system_->asked() + http_->asked();
    auto again = Lookup();
    if (c.next_lookup.empty()) {
      // Two more, since a race asks the system and the HTTP side once each.
      EXPECT_EQ(system_->asked() + http_->asked(), asked + 2);
      // Cancelled before the two failures are given, so they reach no callback. Giving them is
      // still necessary: the next case's first Answer() would otherwise go to these old requests.
      resolver_->Cancel(again);
      Answer(kIPSourceLocal, {}, kNotFound);
      Answer(kIPSourceHttp, {}, kNotFound);
    } else {
      EXPECT_EQ(system_->asked() + http_->asked(), asked);
      // One outcome from the race and one from the lookup that the ranking answered.
      ASSERT_EQ(outcomes().size(), before + 2);
      EXPECT_EQ(outcomes().back().addresses, c.next_lookup);
      EXPECT_EQ(outcomes().back().preferred, c.next_lookup.front());
    }
  }
}

// Follows two system addresses A and B: a success for the second turns {A, B} into {B, A}, and a
// failure for it then leaves {A}.
TEST_F(MultipleDnsResolverTest, MarkedAddressesReorderOrLeaveTheRanking) {
  Lookup();
  Answer(kIPSourceLocal, {"10.0.0.1", "10.0.0.2"}, 0);
  // Finishes the race without adding an address, so the ranking holds exactly the system's two.
  Answer(kIPSourceHttp, {}, kHttpFailed);
  resolver_->MarkAddress(kHost, "", false);  // ignored
  std::shared_ptr<IPSorter> sorter =
      IPSortManager::Instance()->GetSorter(kHost);
  // Picked by position because two addresses of one source rank in random order, and copied
  // because the marks below change the ranking.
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
  EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 1u);
  resolver_->Cancel(cancelled);
  EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 0u);
  // Neither side had answered yet, and each of them hears of the cancellation.
  EXPECT_EQ(system_->cancelled(), 1u);
  EXPECT_EQ(http_->cancelled(), 1u);
  // Failures on purpose: they drain both held resolvers and leave the ranking empty, so the lookup
  // below races instead of being answered at once.
  Answer(kIPSourceLocal, {}, kNotFound);
  Answer(kIPSourceHttp, {}, kHttpFailed);
  EXPECT_TRUE(outcomes().empty());

  Lookup(/*timeout_ms=*/50);
  // The timeout fires on the looper some time after Lookup() has returned, so the outcome is
  // waited for.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [this] { return outcomes().size() == 1; }));
  EXPECT_EQ(outcomes()[0].error, base::net::kDnsErrorTimeout);
  EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 0u);
  // Arrives after the timeout: the outcome count stays at 1, yet the address becomes the best one
  // of the ranking.
  Answer(kIPSourceLocal, {"10.0.0.1"}, 0);
  Answer(kIPSourceHttp, {}, kHttpFailed);
  EXPECT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(IPSortManager::Instance()->GetSorter(kHost)->GetBest().address,
            "10.0.0.1");
}

// Lookups race both sides whatever the old switch says.
TEST_F(MultipleDnsResolverTest, EnableMultiDnsChangesNothing) {
  // Goes off, on and off again, so that a change in either direction would show.
  for (const bool enable : {false, true, false}) {
    SCOPED_TRACE(enable);
    utils::dns::EnableMultiDns(enable);
    // Without this the second round would be answered from the first round's addresses and neither
    // side would be asked.
    IPSortManager::ClearSorters();
    const size_t system_asked = system_->asked();
    const size_t http_asked = http_->asked();
    const size_t before = outcomes().size();
    Lookup();
    EXPECT_EQ(system_->asked(), system_asked + 1);
    EXPECT_EQ(http_->asked(), http_asked + 1);
    Answer(kIPSourceHttp, {"10.0.0.3"}, 0);
    ASSERT_EQ(outcomes().size(), before + 1);
    EXPECT_EQ(outcomes().back().addresses, Addresses{"10.0.0.3"});
    // Also takes the system side's request out of its queue, so that the next round's answer meets
    // its own request.
    Answer(kIPSourceLocal, {"10.0.0.1"}, 0);
    EXPECT_EQ(outcomes().size(), before + 1);
    EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(resolver_), 0u);
  }
}

// HTTP DNS answers travel unsigned: a forged one sends the host to a server
// that cannot show the host's certificate. The handshake fails, nothing of
// that server reaches the caller, the address leaves the ranking, and one
// other address is tried; a second bad certificate ends the request.
class ForgedAnswerTest : public MultipleDnsResolverTest {
 protected:
  void SetUp() override {
    MultipleDnsResolverTest::SetUp();
    ASSERT_TRUE(
        base::net::test::MakeTestCertificates(dir_.path(), "genuine", kHost));
    ASSERT_TRUE(base::net::test::MakeTestCertificates(dir_.path(), "forger",
                                                      "forger.test"));
    // With both CAs added the forger's chain verifies, so what fails the handshake is the name in
    // its certificate, forger.test instead of race.test.
    ASSERT_TRUE(base::net::AddTrustedCaFile(dir_.path() + "/genuine_ca.pem"));
    ASSERT_TRUE(base::net::AddTrustedCaFile(dir_.path() + "/forger_ca.pem"));
    genuine_ = std::make_unique<base::net::test::TestPeer>(
        std::vector<std::string>{"--cert", dir_.path() + "/genuine_cert.pem",
                                 "--key", dir_.path() + "/genuine_key.pem"});
    ASSERT_GT(genuine_->port(), 0);
    // The forgers answer on the genuine server's port under other
    // addresses, as a forged answer for the same URL would send it there.
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      forgers_.push_back(
          std::make_unique<base::net::test::TestPeer>(std::vector<std::string>{
              "--cert", dir_.path() + "/forger_cert.pem", "--key",
              dir_.path() + "/forger_key.pem", "--bind", address, "--port",
              std::to_string(genuine_->port())}));
      ASSERT_EQ(forgers_.back()->port(), genuine_->port()) << address;
    }
    base::net::DnsResolver::SetGlobal(resolver_);
  }
  void TearDown() override {
    // Undone before the fixture goes, together with the pooled connections: the peers end with the
    // fixture, and a later test must not reuse a connection to them.
    base::net::DnsResolver::SetGlobal(nullptr);
    base::net::HttpConnectionPool::GetInstance()->ReleaseAll();
    MultipleDnsResolverTest::TearDown();
  }

  // Starts a GET of the genuine server's URL through the global resolver.
  std::unique_ptr<base::net::HttpClient> Start(
      base::net::test::RecordingDelegate* delegate) {
    auto client = base::net::CreateHttpClient(looper_, delegate, nullptr);
    EXPECT_TRUE(client->Execute(
        base::net::CreateHttpRequest(genuine_->Url("/hello", kHost, true),
                                     base::net::HttpMethod::kGet, true)));
    return client;
  }
  // Waits without answering the held resolvers, so it suits a host whose ranking already holds an
  // address. The delegate is declared first and therefore outlives the client that refers to it.
  base::net::test::RecordingDelegate::Result Fetch() {
    base::net::test::RecordingDelegate delegate;
    auto client = Start(&delegate);
    EXPECT_TRUE(delegate.WaitForCompletions());
    return delegate.TakeResult();
  }
  // Static, so that a lambda without a capture can poll it.
  static Addresses Ranking() {
    Addresses ranked;
    for (const IPItem& item :
         IPSortManager::Instance()->GetSorter(kHost)->GetIpList())
      ranked.push_back(item.address);
    return ranked;
  }
  size_t Asked() { return system_->asked() + http_->asked(); }

  // Declared before the peers and so destroyed after them, which keeps their certificate files in
  // place while they run.
  util::file::TempDirForTest dir_;
  std::unique_ptr<base::net::test::TestPeer> genuine_;
  std::vector<std::unique_ptr<base::net::test::TestPeer>> forgers_;
};

TEST_F(ForgedAnswerTest, RaceAnswersTheForgerFirst) {
  // HTTP DNS names the forger; the system resolver's genuine answer comes
  // after the caller was answered.
  base::net::test::RecordingDelegate delegate;
  auto client = Start(&delegate);
  // Execute() returns before the lookup has reached the resolvers, and Answer() fails when nothing
  // is held yet.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [this] { return http_->asked() == 1 && system_->asked() == 1; }));
  Answer(kIPSourceHttp, {"127.0.0.2"}, 0);
  Answer(kIPSourceLocal, {"127.0.0.1"}, 0);
  ASSERT_TRUE(delegate.WaitForCompletions());
  const auto first = delegate.TakeResult();
  EXPECT_EQ(first.connect_error, base::net::kConnectionSslVerifyFailed);
  EXPECT_EQ(first.header_calls, 0);
  EXPECT_TRUE(first.body.empty());
  EXPECT_EQ(first.hints, std::vector<std::string>{"127.0.0.2 -301"});
  // Polled, so the test does not depend on whether the address is removed before or after the
  // completion is reported.
  ASSERT_TRUE(base::threading::test::WaitUntil([] {
    return Ranking() == Addresses{"127.0.0.1"};
  })) << testing::PrintToString(Ranking());

  const size_t asked = Asked();
  const auto second = Fetch();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "hello");
  EXPECT_EQ(Asked(), asked) << "answered from the ranking";
}

TEST_F(ForgedAnswerTest, AnotherAddressServesOrTheSecondFailureEnds) {
  const struct {
    const char* name;
    std::vector<IPItem> ranking;
    int32_t status;  // 200, or the request fails
    // Counts the failed handshakes, one hint for each: 1 in the first case, although the genuine
    // server's successful handshake follows it.
    size_t handshakes;
    size_t left;  // addresses the ranking keeps, none of them tried
  } cases[] = {
      {"forger first, genuine next",
       {{"127.0.0.2", kIPSourceHttp, kHost},
        {"127.0.0.1", kIPSourceLocal, kHost}},
       200,
       1,
       1},
      {"both forged",
       {{"127.0.0.2", kIPSourceHttp, kHost},
        {"127.0.0.3", kIPSourceLocal, kHost}},
       -1,
       2,
       0},
      // The system side's two rank in random order.
      {"three forged: two handshakes",
       {{"127.0.0.2", kIPSourceHttp, kHost},
        {"127.0.0.3", kIPSourceLocal, kHost},
        {"127.0.0.4", kIPSourceLocal, kHost}},
       -1,
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPSortManager::ClearSorters();
    // An idle connection kept from an earlier case could carry the request without a new
    // handshake, and no hint would be recorded.
    base::net::HttpConnectionPool::GetInstance()->ReleaseAll();
    // Every ranking starts with the forger on 127.0.0.2: HTTP DNS ranks
    // first.
    IPSortManager::Instance()->GetSorter(kHost)->AddAddress(c.ranking);
    ASSERT_EQ(Ranking().front(), "127.0.0.2");
    const size_t asked = Asked();
    const auto outcome = Fetch();
    // Fatal on a mismatch, since hints[0] and hints[1] are indexed below.
    ASSERT_EQ(outcome.hints.size(), c.handshakes);
    EXPECT_EQ(outcome.hints[0], "127.0.0.2 -301");
    for (const std::string& hint : outcome.hints)
      EXPECT_EQ(hint.substr(hint.find(' ')), " -301");
    if (c.handshakes == 2) {
      // The second attempt must go to another address, not back to the one that has just failed.
      EXPECT_NE(outcome.hints[1], outcome.hints[0]);
    }
    const Addresses left = Ranking();
    ASSERT_EQ(left.size(), c.left);
    for (const std::string& address : left) {
      for (const std::string& hint : outcome.hints)
        EXPECT_NE(hint.substr(0, hint.find(' ')), address);
    }
    if (c.status == 200) {
      EXPECT_EQ(left, Addresses{"127.0.0.1"});
      EXPECT_EQ(outcome.status, 200);
      EXPECT_EQ(outcome.body, "hello");
    } else {
      EXPECT_LT(outcome.status, 0);
      EXPECT_EQ(outcome.connect_error, base::net::kConnectionSslVerifyFailed);
      EXPECT_EQ(outcome.header_calls, 0);
    }
    // Trying another address takes it from the ranking; neither failure starts a new lookup.
    EXPECT_EQ(Asked(), asked);
    if (c.left != 0)
      continue;
    // Nothing ranked is left: the next request asks DNS again.
    base::net::test::RecordingDelegate delegate;
    auto client = Start(&delegate);
    ASSERT_TRUE(
        base::threading::test::WaitUntil([&] { return Asked() == asked + 2; }));
    // HTTP fails first and the system side then names the genuine server, so the request succeeds
    // and both queues are empty again.
    Answer(kIPSourceHttp, {}, kHttpFailed);
    Answer(kIPSourceLocal, {"127.0.0.1"}, 0);
    ASSERT_TRUE(delegate.WaitForCompletions());
    EXPECT_EQ(delegate.TakeResult().status, 200);
  }
}

// With no one to ask, a lookup is accepted but leaves no pending entry and no answer, so the test
// cancels the request itself.
TEST_F(MultipleDnsResolverTest, WithoutResolversNothingIsPending) {
  auto lonely = std::make_shared<MultipleDnsResolverImpl>(
      MultipleDnsResolverImpl::Resolvers{});
  auto request = base::net::CreateDnsRequest(kHost, 443, 0, looper_, "conn-1",
                                             false, false, true);
  EXPECT_TRUE(lonely->Lookup(request));
  EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(MultipleDnsResolverTestPeer::PendingCount(lonely), 0u);
  EXPECT_FALSE(request->IsDone());
  request->Cancel();
}

}  // namespace
}  // namespace multiple_dns_resolver_test
}  // namespace kevda::net
