/*
 * Drives the strategy through its public entry points and reads back its detect and degrade
 * states. The pattern and key tests call static functions alone; the fixture supplies a fake
 * network, a fake remote configuration and a wall clock set by hand. Two clocks are at work: g_now
 * gives the age of stored states and failed probes, while the looper's clock runs the decision
 * timer. A value configured before Make is read at start; a later one takes effect once
 * OnConfigChanged names its key. The last two tests use a live HTTP/3 server and a kernel network
 * namespace.
 */
#include "kevda/net/http_connection_strategy_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/net/quic/quic_test_util_for_test.h"
#include "kevda/net/strategy_test_util_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "util/networkinfo/netns_for_test.h"

namespace kevda::net {
namespace http_connection_strategy_impl_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::ManualClock;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;
using Strategy = HttpConnectionStrategyImpl;
using util::networkinfo::kNetworkTypeEthernet;
using util::networkinfo::kNetworkTypeWifi;

// Wall clock of the strategy under test, in seconds. It is atomic because tasks and timers on
// other threads may read it while a test moves it.
std::atomic<int64_t> g_now{1'000'000};

// Owns what a strategy needs around it. The constructor body already writes to adapters_, so the
// configuration must be a member that exists before that body runs.
class StrategyTest : public ::testing::Test {
 protected:
  // The clock is a global shared by the tests, so it is set back here; one test moves it ten years
  // ahead. The capture is made unstarted and handed to the runtime's start below.
  StrategyTest() : log_(/*start=*/false) {
    g_now = 1'000'000;
    // Refused at start unless a test names a probe: no probe ever leaves
    // the machine.
    Configure(Strategy::kDetectUrlKey, std::string("not a url"));
    kevda::test::StartRuntimeForTest(log_);
  }
  // Members are destroyed after this body, so without the explicit reset the strategy would
  // outlive the runtime it was started under.
  ~StrategyTest() override {
    strategy_.reset();
    Runtime::ShutdownRuntime();
  }

  // Strategies made one after the other share the same fake network, so a remade one finds the
  // network as the test left it. The clock reads g_now at each call, which lets a test age a state
  // after the strategy was made.
  std::shared_ptr<Strategy> Make() {
    Strategy::Options options;
    options.network = network_;
    options.clock = [] { return g_now.load(); };
    return Strategy::Create(options);
  }
  // Changes the stored value only; a running strategy goes on with the old one until it is told.
  // The config pointer is read afresh here, so this also works after a test has replaced it.
  void Configure(const std::string& key, base::variant::Variant value) {
    adapters_.config->Set(key, std::move(value));
  }
  // Needs a strategy in strategy_, as it calls OnConfigChanged on it directly.
  void Change(const std::string& key, base::variant::Variant value) {
    Configure(key, std::move(value));
    strategy_->OnConfigChanged(key);
  }
  // Lets the tasks the strategy posted to the main looper run.
  static void DrainMain() {
    // A fatal assertion returns from this helper alone, so the calling test goes on after a failed
    // drain.
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  }
  // Counted QUIC failures as the pool reports them.
  void FailOverQuic(const std::string& host, int times) {
    // With the default limit of two, two calls of this loop take an advertised host to
    // pre-degrade, provided QUIC is enabled and the network is connected.
    for (int i = 0; i < times; ++i)
      strategy_->OnRequestResult(host, true, 502);
  }

  kevda::test::ScopedNetworkAdapters adapters_;
  kevda::test::LogCaptureForTest log_;
  // Left as made it stands for a connected wired network: tests that do not set it read their
  // state under "Ethernet".
  std::shared_ptr<test::FakeNetworkView> network_ =
      std::make_shared<test::FakeNetworkView>();
  std::shared_ptr<Strategy> strategy_;
};

// A leading "*" stands for one or more labels: "x.a.b.c" fits "*.b.c" with "x.a" under the star,
// while "b.c" leaves nothing for it and fails. An empty label counts as a label, so "a..b.c" fits.
// Case matters, and an empty pattern matches nothing here.
TEST(StrategyPatternTest, HostPatterns) {
  struct Case {
    const char* host;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a.b.c", "*.b.c", true},    {"x.a.b.c", "*.b.c", true},
      {"b.c", "*.b.c", false},     {"a.b.c", "a.b.c", true},
      {"x.a.b.c", "a.b.c", false}, {"A.b.c", "a.b.c", false},
      {"a.b.c", "", false},        {"", "*.b.c", false},
      {"a.x.c", "a.*.c", true},    {"a.b.d", "*.b.c", false},
      {"a..b.c", "*.b.c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Strategy::MatchHost(c.host, c.pattern), c.match)
        << c.host << " / " << c.pattern;
  }
}

TEST(StrategyPatternTest, PathPatterns) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {
      {"/api/a/x", "api/*/x", true},    {"api/a/x/", "/api/*/x", true},
      {"/api/a/x/y", "api/*/x", false}, {"/api/x", "api/*/x", false},
      {"/api//a/x", "api/*/x", true},   {"/api/a/y", "api/*/x", false},
      {"/exact", "/exact", true},       {"/Exact", "/exact", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Strategy::MatchPath(c.path, c.pattern), c.match)
        << c.path << " / " << c.pattern;
  }
}

// The name counts for Wi-Fi alone; for the wired type it is dropped. The four types of the loop
// share one key, so a strategy keeps one common state for them. A Wi-Fi without a known name still
// gets a key of its own, "Wifi_".
TEST(StrategyPatternTest, NetworkKeys) {
  EXPECT_EQ(Strategy::NetworkKey(0, ""), "None");
  EXPECT_EQ(Strategy::NetworkKey(100, "home"), "Wifi_home");
  EXPECT_EQ(Strategy::NetworkKey(100, ""), "Wifi_");
  EXPECT_EQ(Strategy::NetworkKey(500, "ignored"), "Ethernet");
  for (int32_t type : {200, 300, 400, 600})
    EXPECT_EQ(Strategy::NetworkKey(type, ""), "Cellular");
}

TEST_F(StrategyTest, DefaultConfigurationNeverChoosesQuicNorChecks) {
  strategy_ = Make();
  strategy_->AltService("h3.test", "h3", 443, 86400);
  // A check still waiting in the queue would also read as kDetectNone, so the queue is emptied
  // before the state is looked at.
  DrainMain();
  EXPECT_FALSE(strategy_->ShouldUseQuic("h3.test", "/api"));
  EXPECT_EQ(strategy_->DetectStateOf("Ethernet"), Strategy::kDetectNone);
  // Not eligible: failures are not even counted.
  Configure(Strategy::kMaxFailTimesKey, int64_t{1});
  // With a limit of one, the first of the three failures below would pre-degrade an eligible host;
  // that the state stays normal shows that none was counted.
  strategy_->OnConfigChanged(Strategy::kMaxFailTimesKey);
  FailOverQuic("h3.test", 3);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
}

// Walks one host through the whole cycle: normal, pre-degrade at the failure limit, degraded when
// the decision timer expires, and back to normal on a success.
TEST_F(StrategyTest, CountedFailuresPreDegradeThenDegrade) {
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kDecideIntervalKey, int64_t{100});
  strategy_ = Make();
  strategy_->AltService("h3.test", "h3", 443, 86400);
  // Only "h3" itself is acted on.
  strategy_->AltService("other.test", "h3-29", 443, 86400);
  strategy_->AltService("other.test", "h2", 443, 86400);
  Configure(Strategy::kMaxFailTimesKey, int64_t{1});
  // One failure is enough under this limit, so the normal state below proves that neither "h3-29"
  // nor "h2" made the host eligible. The limit goes back to two for the rest of the test.
  strategy_->OnConfigChanged(Strategy::kMaxFailTimesKey);
  FailOverQuic("other.test", 1);
  EXPECT_EQ(strategy_->DegradeStateOf("other.test"), Strategy::kDegradeNormal);
  Change(Strategy::kMaxFailTimesKey, int64_t{2});

  // Codes that are not QUIC failures, results over TCP and results while
  // the network is down count nothing.
  for (int32_t code : {302, -1, 201, 399, -404})
    strategy_->OnRequestResult("h3.test", true, code);
  strategy_->OnRequestResult("h3.test", false, 502);
  network_->Set(kNetworkTypeEthernet, false);
  // Three failures exceed the limit of two, so the normal state afterwards cannot come from too
  // small a number.
  FailOverQuic("h3.test", 3);
  network_->Set(kNetworkTypeEthernet, true);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);

  // The first counted failure, one of two. Had a single result above been counted, this one would
  // already pre-degrade the host.
  strategy_->OnRequestResult("h3.test", true, -401);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
  // A false mark neither counts nor clears: the count is still one, so the true mark that follows
  // is the second failure and reaches the limit.
  strategy_->MarkHttpXResult("h3.test", false);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
  strategy_->MarkHttpXResult("h3.test", true);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
  // No further failure is needed for this step; the expiry of the 100 ms timer alone turns
  // pre-degrade into degraded.
  EXPECT_TRUE(WaitUntil([&] {
    return strategy_->DegradeStateOf("h3.test") == Strategy::kDegraded;
  }));

  // A QUIC success recovers the host and resets its count: one failure
  // afterwards is not enough again.
  strategy_->OnRequestResult("h3.test", true, 200);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
  FailOverQuic("h3.test", 1);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
}

// The two failures start a 300 ms decision timer and the success stops it. The clock then moves
// 400 ms, so a timer left running would be due and the host would end up degraded.
TEST_F(StrategyTest, SuccessBeforeTheDecisionKeepsTheHostFromDegrading) {
  // The decision timer runs by this clock.
  ManualClock clock;
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kDecideIntervalKey, int64_t{300});
  strategy_ = Make();
  strategy_->AltService("h3.test", "h3", 443, 86400);
  FailOverQuic("h3.test", 2);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
  strategy_->OnRequestResult("h3.test", true, 200);
  // Past the decision interval: the stopped timer never fires.
  clock.Advance(std::chrono::milliseconds(400));
  // An expiry that was due gets its chance to run before the state is read.
  DrainMain();
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
}

// The counts and ages are unsigned 64-bit numbers, so a limit of -1 is compared as
// 18446744073709551615, which 50 failures or ten years of seconds do not reach.
TEST_F(StrategyTest, LimitsAreReadUnsigned) {
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kMaxFailTimesKey, int64_t{-1});
  // Long enough that the pre-degrade below is not turned into a degrade while the test reads it.
  Configure(Strategy::kDecideIntervalKey, int64_t{60000});
  Configure(Strategy::kDegradeMaxTimeKey, int64_t{-1});
  strategy_ = Make();
  strategy_->AltService("h3.test", "h3", 443, 86400);
  // A negative limit is never reached.
  FailOverQuic("h3.test", 50);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);

  Change(Strategy::kMaxFailTimesKey, int64_t{0});
  // A limit of zero is met by any count, so one more failure suffices.
  FailOverQuic("h3.test", 1);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
  // A negative maximum age never expires a state.
  g_now += 10 * 365 * 86400LL;
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
}

TEST_F(StrategyTest, StoredStateExpiresAfterTheMaximumAge) {
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kMaxFailTimesKey, int64_t{1});
  Configure(Strategy::kDecideIntervalKey, int64_t{60000});
  strategy_ = Make();
  // The advertisement must outlast the degrade state: the host fails again a day and a second
  // later and has to be still eligible then.
  strategy_->AltService("h3.test", "h3", 443, 10 * 86400);
  FailOverQuic("h3.test", 1);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
  // The age is now exactly the default maximum of 86400 seconds, which is still allowed; the state
  // goes at 86401.
  g_now += 86400;
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
  g_now += 1;
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);

  // Maximum age 0: dropped on the first read a second later.
  Change(Strategy::kDegradeMaxTimeKey, int64_t{0});
  FailOverQuic("h3.test", 1);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kPreDegrade);
  // An age of zero does not exceed a maximum of zero, which is why the state could still be read
  // above; one second does.
  g_now += 1;
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
}

// Degrade states come back with their time and network key, so the second strategy must see the
// same network and a clock that has not passed the maximum age. Both hold here, as neither is
// touched before the restart.
TEST_F(StrategyTest, DegradeStateAndConfigurationOutliveARestart) {
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kDecideIntervalKey, int64_t{50});
  Configure(Strategy::kMaxFailTimesKey, int64_t{1});
  strategy_ = Make();
  strategy_->AltService("h3.test", "h3", 443, 86400);
  strategy_->AltService("pre.test", "h3", 443, 86400);
  FailOverQuic("h3.test", 1);
  ASSERT_TRUE(WaitUntil([&] {
    return strategy_->DegradeStateOf("h3.test") == Strategy::kDegraded;
  }));
  // The short interval was for the first host. The second one must be stored as pre-degraded, so
  // its timer must not expire before the strategy is released.
  Change(Strategy::kDecideIntervalKey, int64_t{60000});
  FailOverQuic("pre.test", 1);
  strategy_.reset();

  // The next process hears no configuration: the stored values hold.
  adapters_.config = std::make_shared<kevda::test::FakeRemoteConfig>();
  Runtime::ShutdownRuntime();
  kevda::test::StartRuntimeForTest(log_);
  strategy_ = Make();
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegraded);
  // A pre-degrade found after a restart has no timer: it stays past every
  // decision interval it had, the stored one being the longest.
  EXPECT_EQ(strategy_->DegradeStateOf("pre.test"), Strategy::kPreDegrade);
  {
    ManualClock clock;
    // One millisecond past the longest interval configured, so a timer started with either value
    // would have expired.
    clock.Advance(std::chrono::milliseconds(60000 + 1));
    DrainMain();
  }
  EXPECT_EQ(strategy_->DegradeStateOf("pre.test"), Strategy::kPreDegrade);
  // QUIC still on from the store: a success over QUIC is heard.
  strategy_->OnRequestResult("h3.test", true, 200);
  EXPECT_EQ(strategy_->DegradeStateOf("h3.test"), Strategy::kDegradeNormal);
  // Every network has its own history.
  network_->Change(kNetworkTypeWifi, true, "cafe");
  EXPECT_EQ(strategy_->DegradeStateOf("pre.test"), Strategy::kDegradeNormal);
}

// The probe's failure is held back until a request over TCP succeeds, which shows that the network
// itself works. The window is open-ended at ten: nine seconds still report, ten do not. A network
// change in between drops the pending failure even after two seconds.
TEST_F(StrategyTest, FailedProbeIsReportedOnlyWithinTenSecondsOfATcpSuccess) {
  test::ReportJournal journal;
  Configure(Strategy::kEnableKey, true);
  // Refused at start: the checker answers -404 at once.
  Configure(Strategy::kDetectUrlKey, std::string("not a url"));
  struct Case {
    int64_t after_seconds;
    bool network_change;
    size_t reports;
  } cases[] = {{0, false, 1}, {9, false, 1}, {10, false, 0}, {2, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_seconds);
    network_->Set(kNetworkTypeEthernet, true);
    // The detect states live in the strategy's memory, so a new strategy starts without one and
    // makes its own probe; the wait below cannot be met by the state of the previous case.
    strategy_ = Make();
    strategy_->AltService("h3.test", "h3", 443, 86400);
    ASSERT_TRUE(WaitUntil([&] {
      return strategy_->DetectStateOf("Ethernet") ==
             Strategy::kDetectUnavailable;
    }));
    g_now += c.after_seconds;
    if (c.network_change) {
      network_->Change(kNetworkTypeWifi, true, "a");
      network_->Change(kNetworkTypeEthernet, true);
    }
    // The journal keeps the reports of earlier cases, so the difference is checked and not the
    // total.
    const size_t before = journal.Of(Strategy::kDetectErrorEvent).size();
    strategy_->OnRequestResult("h3.test", false, 200);
    // Reported once at most.
    strategy_->OnRequestResult("h3.test", false, 200);
    auto reports = journal.Of(Strategy::kDetectErrorEvent);
    ASSERT_EQ(reports.size() - before, c.reports);
    if (c.reports) {
      EXPECT_EQ(reports.back().params["MV501"], "500");
      EXPECT_EQ(reports.back().params["MV502"], "-404");
      EXPECT_EQ(reports.back().params["MV503"], "0");
    }
    strategy_.reset();
    // Leftover tasks of the released strategy are run here rather than in the middle of the next
    // case.
    DrainMain();
  }
}

TEST_F(StrategyTest, WifiChangeCancelsTheRunningCheck) {
  // A probe that never gets an answer stays running.
  const int port = base::net::test::ClosedLoopbackPort();
  // Holds the port without answering: an unbound port could be refused by the system and end the
  // probe early.
  test::SilentUdpPort silent(port);
  ASSERT_TRUE(silent.bound());
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kDetectUrlKey,
            "https://localhost:" + std::to_string(port) + "/sniff");
  // Set before Make, so that the first check already belongs to "Wifi_A".
  network_->Set(kNetworkTypeWifi, true, "A");
  strategy_ = Make();
  EXPECT_EQ(strategy_->CurrentNetworkKey(), "Wifi_A");
  strategy_->AltService("h3.test", "h3", 443, 86400);
  DrainMain();
  EXPECT_EQ(strategy_->DetectStateOf("Wifi_A"), Strategy::kDetectChecking);

  network_->Change(kNetworkTypeWifi, true, "B");
  DrainMain();
  EXPECT_EQ(strategy_->CurrentNetworkKey(), "Wifi_B");
  // A cancelled check leaves no verdict: the state returns to none instead of unavailable, which
  // is what allows a new check on coming back.
  EXPECT_EQ(strategy_->DetectStateOf("Wifi_A"), Strategy::kDetectNone);
  EXPECT_EQ(strategy_->DetectStateOf("Wifi_B"), Strategy::kDetectChecking);

  // Back on A, a new check starts there.
  network_->Change(kNetworkTypeWifi, true, "A");
  DrainMain();
  EXPECT_EQ(strategy_->DetectStateOf("Wifi_B"), Strategy::kDetectNone);
  EXPECT_EQ(strategy_->DetectStateOf("Wifi_A"), Strategy::kDetectChecking);

  // A disconnected network starts no check.
  network_->Change(kNetworkTypeWifi, false, "");
  DrainMain();
  // The key follows the network's type even while it is disconnected.
  EXPECT_EQ(strategy_->CurrentNetworkKey(), "Wifi_");
  EXPECT_EQ(strategy_->DetectStateOf("Wifi_"), Strategy::kDetectNone);

  // The network names reach the log masked.
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Wifi_***"), std::string::npos);
  EXPECT_EQ(log.find("Wifi_B"), std::string::npos);
}

TEST_F(StrategyTest, OnlyTheSwitchChangePostsACheck) {
  Configure(Strategy::kDetectUrlKey, std::string("not a url"));
  strategy_ = Make();
  strategy_->AltService("h3.test", "h3", 443, 86400);
  DrainMain();
  Change(Strategy::kEnableUpgradeKey, true);
  Change(Strategy::kBlockHostsKey, std::string("[]"));
  DrainMain();
  EXPECT_EQ(strategy_->DetectStateOf("Ethernet"), Strategy::kDetectNone);
  Change(Strategy::kEnableKey, true);
  // Ending as unavailable is the proof that a check ran: the unusable address makes it fail
  // without any peer.
  EXPECT_TRUE(WaitUntil([&] {
    return strategy_->DetectStateOf("Ethernet") == Strategy::kDetectUnavailable;
  }));
}

// The probe over HTTP/3 to Caddy makes the network available; then the host
// and path block lists, the proxy switch and the degrade state decide.
TEST_F(StrategyTest, DecisionsOnANetworkWhereQuicWorks) {
  util::file::TempDirForTest dir;
  test::CaddySite caddy(dir.Path("caddy"), {});
  ASSERT_TRUE(caddy.ready());
  // The probe verifies the server's certificate, so the root must be trusted before Make starts
  // the first check.
  ASSERT_TRUE(base::net::AddTrustedCaFile(caddy.root_ca()));
  Configure(Strategy::kEnableKey, true);
  Configure(Strategy::kDetectUrlKey, caddy.Url("/api/quic/sniff"));
  strategy_ = Make();
  strategy_->AltService("a.b.c", "h3", 443, 86400);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Either verdict ends the wait, so a failed probe shows at once in the assertion below
        // instead of using up the 20 seconds.
        const int32_t state = strategy_->DetectStateOf("Ethernet");
        return state == Strategy::kDetectAvailable ||
               state == Strategy::kDetectUnavailable;
      },
      20000));
  ASSERT_EQ(strategy_->DetectStateOf("Ethernet"), Strategy::kDetectAvailable);
  EXPECT_TRUE(strategy_->ShouldUseQuic("a.b.c", "/api/x"));
  EXPECT_FALSE(strategy_->ShouldUseQuic("never.advertised", "/api/x"));

  // The rows also fix how odd lists are read: text that is not a JSON array blocks nothing, an
  // empty pattern blocks nothing, and a number in the array is taken as its text, so [1] blocks
  // "/1".
  struct Case {
    const char* hosts;
    const char* paths;
    const char* host;
    const char* path;
    bool quic;
  } cases[] = {
      {"[\"*.b.c\"]", "[]", "a.b.c", "/x", false},
      {"[\"*.b.c\"]", "[]", "x.a.b.c", "/x", false},
      {"[\"*.b.c\"]", "[]", "b.c", "/x", true},
      {"[\"a.b.c\"]", "[]", "x.a.b.c", "/x", true},
      {"[\"\"]", "[]", "a.b.c", "/x", true},
      {"[\"other\", \"a.b.c\"]", "[]", "a.b.c", "/x", false},
      {"\"a.b.c\"", "[]", "a.b.c", "/x", true},
      {"{\"a\": \"a.b.c\"}", "[]", "a.b.c", "/x", true},
      {"not json", "[]", "a.b.c", "/x", true},
      {"[]", "[\"api/*/x\"]", "a.b.c", "/api/a/x", false},
      {"[]", "[\"api/*/x\"]", "a.b.c", "api/a/x/", false},
      {"[]", "[\"api/*/x\"]", "a.b.c", "/api/a/x/y", true},
      {"[]", "[\"api/*/x\"]", "a.b.c", "", true},
      {"[]", "\"api/*/x\"", "a.b.c", "/api/a/x", true},
      {"[]", "[1]", "a.b.c", "/1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hosts) + " " + c.paths + " " + c.host + " " +
                 c.path);
    // A host must be advertised to be eligible at all; otherwise a refusal in these rows could not
    // be put down to the block lists.
    strategy_->AltService(c.host, "h3", 443, 86400);
    // Both lists are replaced for each row, so none inherits the patterns of the row before.
    Change(Strategy::kBlockHostsKey, std::string(c.hosts));
    Change(Strategy::kBlockPathsKey, std::string(c.paths));
    EXPECT_EQ(strategy_->ShouldUseQuic(c.host, c.path), c.quic);
  }
  Change(Strategy::kBlockHostsKey, std::string("[]"));
  Change(Strategy::kBlockPathsKey, std::string("[]"));

  strategy_->SetProxyEnable(true);
  EXPECT_FALSE(strategy_->ShouldUseQuic("a.b.c", "/x"));
  strategy_->SetProxyEnable(false);
  // The proxy switch leaves the probe's verdict alone: QUIC is chosen again with no new check.
  EXPECT_TRUE(strategy_->ShouldUseQuic("a.b.c", "/x"));

  // With a minute to the decision the host is still pre-degraded at the question, so this shows
  // that pre-degrade alone already keeps QUIC off.
  Change(Strategy::kDecideIntervalKey, int64_t{60000});
  FailOverQuic("a.b.c", 2);
  EXPECT_FALSE(strategy_->ShouldUseQuic("a.b.c", "/x"));
  // Another network has its own state, and no check yet: its check goes to
  // a peer that never answers, so that a loaded machine cannot let it
  // succeed before the question.
  test::SilentUdpPort silent(base::net::test::ClosedLoopbackPort());
  ASSERT_TRUE(silent.bound());
  // Must come before the network change, as the check started by that change uses the address in
  // force then.
  Change(Strategy::kDetectUrlKey,
         "https://localhost:" + std::to_string(silent.port()) + "/");
  network_->Change(kNetworkTypeWifi, true, "home");
  EXPECT_FALSE(strategy_->ShouldUseQuic("a.b.c", "/x"));
}

// The machine's network as the system reports it: a link that comes up in a
// namespace of this test's own moves the strategy to the wired network.
TEST_F(StrategyTest, FollowsARealConnectivityChange) {
  bool no_veth = false;
  bool ran = util::networkinfo::test::RunInNewNetworkNamespace([&] {
    util::networkinfo::test::Rtnl rtnl;
    // The second end is there to give the first a carrier. A kernel without such links answers
    // -EOPNOTSUPP, which is noted in a flag and turned into a skip outside the lambda.
    int veth = rtnl.AddVethPair("hsa0", "hsa1");
    if (veth == -EOPNOTSUPP) {
      no_veth = true;
      return;
    }
    ASSERT_EQ(veth, 0);
    // The adapter of this namespace, not the one the runtime started.
    util::networkinfo::UninitializeNetworkAdapter();
    // A fatal assertion in here leaves the lambda alone, not the test.
    ASSERT_TRUE(util::networkinfo::InitializeNetworkAdapter());
    Strategy::Options options;
    options.clock = [] { return g_now.load(); };
    auto strategy = Strategy::Create(options);
    // No network was given in the options, so the machine's own view is used; in the new namespace
    // nothing is up yet.
    EXPECT_EQ(strategy->CurrentNetworkKey(), "None");
    EXPECT_EQ(util::networkinfo::GetCurrentWifiSsid(), "");
    ASSERT_EQ(rtnl.SetLinkUp("lo", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("hsa1", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("hsa0", true), 0);
    ASSERT_EQ(rtnl.AddAddress("hsa0", "10.79.0.1", 24), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("hsa0", "10.79.0.2"), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return strategy->CurrentNetworkKey() == "Ethernet"; }));
    // Taking the link down removes its default route too, so no active network is left.
    ASSERT_EQ(rtnl.SetLinkUp("hsa0", false), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return strategy->CurrentNetworkKey() == "None"; }));
    // The strategy listens to the adapter, so it is released before the adapter is taken down.
    strategy.reset();
    util::networkinfo::UninitializeNetworkAdapter();
  });
  if (!ran || no_veth)
    GTEST_SKIP() << "network namespaces or veth links are not available here";
}

}  // namespace
}  // namespace http_connection_strategy_impl_test
}  // namespace kevda::net
