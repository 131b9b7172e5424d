// The connection strategy in a started runtime (kevda's main looper on its
// own thread), on its real store in the runtime's global preferences, with
// the QUIC echo peer as the QUIC server and the HTTP peer as the network
// detector's probe page.
#include "kevda/signal/connection_strategy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/net/detector/network_detector.h"
#include "kevda/net/quic/quic_net_connection_impl.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "quic_echo/quic_echo_peer.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "util/networkinfo/netns_for_test.h"
#include "util/networkinfo/network_info.h"

namespace kevda::signal {
namespace connection_strategy_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using Params = std::unordered_map<std::string, std::string>;

constexpr char kVersion[] = "7.1.0";
constexpr int kQuicPort = 4433;

struct Event {
  std::string code;
  Params params;
};

std::mutex g_mutex;
std::vector<Event> g_events;

void CaptureReport(int32_t, const std::string& code, Params&& params) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back({code, params});
}

std::vector<Params> EventsOf(const std::string& code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Params> out;
  for (const Event& e : g_events) {
    if (e.code == code)
      out.push_back(e.params);
  }
  return out;
}

void ClearEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
}

class ConnectionStrategyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new util::file::TempDirForTest();
    certs_ok_ = base::net::test::MakeTestCertificates(certs_->path(), "strat",
                                                      "127.0.0.1") &&
                base::net::AddTrustedCaFile(certs_->Path("strat_ca.pem"));
    if (certs_ok_) {
      probe_page_ = new base::net::test::TestPeer(
          {"--cert", certs_->Path("strat_cert.pem"), "--key",
           certs_->Path("strat_key.pem")});
    }
  }
  static void TearDownTestSuite() {
    delete probe_page_;
    probe_page_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_);
    ASSERT_TRUE(probe_page_ && probe_page_->port() > 0);
    ClearEvents();
    MutableRuntimeHooks().report_event = &CaptureReport;
    SetStallingProbePage();
    Start();
    network_ = ConnectionStrategy::CurrentNetworkStr();
    store_path_ = util::file::MakeFilePath(GetGlobalPreferencesDirPath(),
                                           ConnectionStrategy::kStoreName);
  }

  void TearDown() override {
    Stop();
    MutableRuntimeHooks().report_event = nullptr;
    utils::SetNetSettingsForTest(utils::NetSettings());
  }

  // The network detector reads its probe page when the runtime makes it. A
  // page that never answers keeps its probe running, so that the outcome a
  // case gives is the only one.
  void SetStallingProbePage() {
    utils::NetSettings settings;
    settings.probe_url = probe_page_->Url("/stall", "127.0.0.1", true);
    utils::SetNetSettingsForTest(settings);
  }

  void Start() {
    RuntimePrepareConfig prepare;
    prepare.log_level = 7;
    prepare.log_dir = log_.dir();
    Runtime::PrepareRuntime(prepare);
    RuntimeStartupConfig startup;
    startup.app_version = kVersion;
    startup.app_directory = log_.temp().Path("app");
    startup.temp_directory = log_.temp().Path("tmp");
    Runtime::StartupRuntime(startup);
  }

  void Stop() {
    if (strategy_) {
      // The last reference may go on the main looper (a report holds it).
      EXPECT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));
    }
    if (Runtime::SharedInstance())
      Runtime::ShutdownRuntime();
  }

  static bool NetworkUp() {
    auto info = util::networkinfo::GetActiveNetworkInfo();
    return info && info->IsConnected();
  }

  std::unique_ptr<base::zkv::ZKV> Store() {
    return base::zkv::ZKV::Concurrent(
        store_path_, base::zkv::ZKVVersionConfig::
                         KeepOldVersionAndUseLatestVersionForNewFile());
  }

  // The stored inputs of a decision.
  void Seed(bool quic_switch,
            int32_t connectivity,
            int32_t port = 0,
            bool crash_flag = false) {
    auto store = Store();
    ASSERT_TRUE(store);
    store->SetBool(ConnectionStrategy::kQuicConfigKey, quic_switch);
    store->SetBool(kVersion, crash_flag);
    store->SetInt32(ConnectionStrategy::ConnectivityKey(network_),
                    connectivity);
    store->SetInt32(ConnectionStrategy::ReachablePortKey(network_), port);
  }

  void Make() { strategy_ = std::make_shared<ConnectionStrategy>(); }

  // Servers as the service gives them, from the test's thread: the check
  // SetQuicServerInfo asks for is refused there (no lookup of the names).
  void Servers(const std::string& quic_host, int quic_port = kQuicPort) {
    strategy_->SetServerInfo("tcp.example", 443);
    strategy_->SetQuicServerInfo(quic_host, quic_port);
  }

  void Failure(int32_t error, bool break_up = false, bool connecting = true) {
    ASSERT_TRUE(RunOnMainLooper(
        [&] { strategy_->SetLastError(error, break_up, connecting); }));
  }

  std::unique_ptr<::test::QuicEchoPeer> QuicPeer(
      ::test::QuicEchoPeer::Behaviour behaviour =
          ::test::QuicEchoPeer::Behaviour::kEcho) {
    ::test::QuicEchoPeer::Options options;
    options.alpn = kevda::net::kQuicNetConnectionAlpn;
    options.cert_file = certs_->Path("strat_cert.pem");
    options.key_file = certs_->Path("strat_key.pem");
    options.behaviour = behaviour;
    auto peer = std::make_unique<::test::QuicEchoPeer>(options);
    EXPECT_GT(peer->port(), 0);
    return peer;
  }

  // Runs what the main and IO loopers hold, in the order a probe's work
  // travels between them, twice over.
  static void SettleLoopers() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
    }
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  // Waits for `count` connectivity results and the check to settle.
  bool WaitResults(size_t count, uint64_t ms = 60000) {
    return WaitUntil(
        [&] {
          return EventsOf("kevda_connectivity_result").size() >= count &&
                 ConnectionStrategyTestPeer::Snapshot(*strategy_).check_id == 0;
        },
        ms);
  }

  static util::file::TempDirForTest* certs_;
  static bool certs_ok_;
  static base::net::test::TestPeer* probe_page_;
  test::LogCaptureForTest log_;
  test::ScopedNetworkAdapters adapters_;
  std::shared_ptr<ConnectionStrategy> strategy_;
  std::string network_;
  std::string store_path_;
};

util::file::TempDirForTest* ConnectionStrategyTest::certs_ = nullptr;
bool ConnectionStrategyTest::certs_ok_ = false;
base::net::test::TestPeer* ConnectionStrategyTest::probe_page_ = nullptr;

TEST(ConnectionStrategyNetworkTest, NetworkStringsByTypeAndName) {
  struct Case {
    int32_t type;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {0, "home", ""},       {100, "home", "Wifi_home"},
      {100, "", "Wifi_"},    {500, "home", "Ethernet"},
      {200, "", "Cellular"}, {400, "", "Cellular"},
      {600, "", "Cellular"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionStrategy::MakeNetworkStr(c.type, c.name), c.expected)
        << c.type << " " << c.name;
  }
  EXPECT_EQ(ConnectionStrategy::ConnectivityKey(""), "_connectivity");
  EXPECT_EQ(ConnectionStrategy::ReachablePortKey(""), "_reachable_port");
  EXPECT_EQ(ConnectionStrategy::ConnectivityKey("Ethernet"),
            "Ethernet_connectivity");
}

// The first row of the decision table that matches decides.
TEST_F(ConnectionStrategyTest, DecisionRows) {
  struct Case {
    const char* name;
    bool quic_switch;
    bool protection;
    bool crash_flag;
    int32_t connectivity;
    int32_t port;
    int32_t degrade;
    const char* quic_host;
    int32_t kind;
    int32_t expected_port;
  };
  const Case cases[] = {
      {"switch off", false, false, false, 1, 0, 0, "quic.example", 3, 443},
      {"crash with protection", true, true, true, 1, 0, 0, "quic.example", 3,
       443},
      {"crash without protection", true, false, true, 1, 0, 0, "quic.example",
       6, kQuicPort},
      {"no connectivity yet", true, false, false, 0, 0, 0, "quic.example", 3,
       443},
      {"unreachable here", true, false, false, -1, 0, 0, "quic.example", 3,
       443},
      {"degraded", true, false, false, 1, 0, 2, "quic.example", 3, 443},
      {"no QUIC host", true, false, false, 1, 0, 0, "", 3, 443},
      {"no QUIC host, detecting", true, false, false, 1, 0, 1, "", 3, 443},
      {"reachable on 8080", true, false, false, 1, 8080, 0, "quic.example", 6,
       8080},
      {"reachable on 8080, detecting", true, false, false, 1, 8080, 1,
       "quic.example", 6, 8080},
      {"reachable, no port stored", true, false, false, 1, 0, 0, "quic.example",
       6, kQuicPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(c.quic_switch, c.connectivity, c.port, c.crash_flag);
    Make();
    if (c.protection)
      strategy_->ParseConfig(R"({"crash_protection_enable":true})");
    ConnectionStrategyTestPeer::SetDegradeState(*strategy_, c.degrade);
    strategy_->SetServerInfo("tcp.example", 443);
    strategy_->SetQuicServerInfo(c.quic_host, kQuicPort);
    ClearEvents();
    strategy_->UpdateStrategy();
    EXPECT_EQ(strategy_->conn_type(), c.kind);
    EXPECT_EQ(strategy_->current_port(), c.expected_port);
    EXPECT_EQ(strategy_->current_host(),
              c.kind == 6 ? std::string(c.quic_host) : "tcp.example");
    // Choosing QUIC sets the crash flag of this version, in the store too.
    EXPECT_EQ(Store()->GetBool(kVersion), c.kind == 6 || c.crash_flag);
    const auto reports = EventsOf("kevda_connect_strategy");
    ASSERT_EQ(reports.size(), 1u);
    const Params& p = reports[0];
    EXPECT_EQ(p.at("MV501"), c.kind == 6 ? "true" : "false");
    EXPECT_EQ(p.at("MV502"), c.quic_switch ? "true" : "false");
    EXPECT_EQ(p.at("MV503"), "false");
    EXPECT_EQ(p.at("MV504"), c.connectivity > 0 ? "true" : "false");
    EXPECT_EQ(p.at("MV505"), c.protection && c.crash_flag ? "true" : "false");
    EXPECT_EQ(p.at("MV506"), c.degrade == 2 ? "true" : "false");
    EXPECT_EQ(p.at("MV507"), *c.quic_host ? "false" : "true");
    ASSERT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));
  }
}

// A store that cannot be opened reads every default: always TCP.
TEST_F(ConnectionStrategyTest, WithoutAStoreEveryChoiceIsTcp) {
  std::remove(store_path_.c_str());
  ASSERT_TRUE(util::file::EnsureDirExist(store_path_));
  Make();
  EXPECT_FALSE(ConnectionStrategyTestPeer::Snapshot(*strategy_).has_store);
  strategy_->SetQuicEnableConfig(true);
  EXPECT_FALSE(strategy_->GetQuicEnableConfig());
  strategy_->SetServerInfo("tcp.example", 443);
  strategy_->SetQuicServerInfo("quic.example", kQuicPort);
  strategy_->UpdateStrategy();
  EXPECT_EQ(strategy_->conn_type(), 3);
  EXPECT_NE(log_.Text().find("zkv is nullptr"), std::string::npos);
}

// A QUIC attempt sets the flag, its result clears it; a process that ends
// between the two leaves it set, and the next one of that version stays on
// TCP while protection is on.
TEST_F(ConnectionStrategyTest, ACrashBetweenChoiceAndResultKeepsTcp) {
  Seed(true, 1);
  Make();
  Servers("quic.example");
  strategy_->UpdateStrategy();
  ASSERT_EQ(strategy_->conn_type(), 6);
  EXPECT_TRUE(Store()->GetBool(kVersion));
  Failure(404);
  EXPECT_FALSE(Store()->GetBool(kVersion));
  EXPECT_FALSE(ConnectionStrategyTestPeer::Snapshot(*strategy_).crash_flag);

  strategy_->UpdateStrategy();
  ASSERT_EQ(strategy_->conn_type(), 6);
  ASSERT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));  // no result came

  Make();
  EXPECT_TRUE(ConnectionStrategyTestPeer::Snapshot(*strategy_).crash_flag);
  EXPECT_EQ(ConnectionStrategyTestPeer::Snapshot(*strategy_).version, kVersion);
  Servers("quic.example");
  strategy_->UpdateStrategy();
  EXPECT_EQ(strategy_->conn_type(), 6);  // protection is off by default
  strategy_->ParseConfig(R"({"crash_protection_enable":true})");
  strategy_->UpdateStrategy();
  EXPECT_EQ(strategy_->conn_type(), 3);
}

// Counted QUIC failures against the maximum, error codes that degrade at
// once, and codes that are not counted. Detection is off here (it has its
// own case), so a degradation is state 2.
TEST_F(ConnectionStrategyTest, FailuresDegradeByCountAndByCode) {
  struct Case {
    const char* name;
    std::vector<int32_t> errors;
    int32_t state;
    uint64_t counted;  // conn_failed_times_ afterwards
  };
  const Case cases[] = {
      {"two failures keep QUIC", {404, 404}, 0, 2},
      {"the third degrades", {404, 404, 404}, 2, 0},
      {"400 degrades at once", {400}, 2, 1},
      {"409 degrades within the counts", {409}, 2, 1},
      {"412 degrades within the counts", {412}, 2, 1},
      {"418 degrades within the counts", {418}, 2, 1},
      {"40001 is not counted", {40001, 40001, 40001}, 0, 0},
      {"40000 is counted", {40000, 40000, 40000}, 2, 0},
  };
  if (!NetworkUp())
    GTEST_FAIL() << "the failures are counted only with a network";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(true, 1);
    Make();
    strategy_->ParseConfig(R"({"enable_network_detect":false})");
    strategy_->SetServerInfo("tcp.example", 443);
    strategy_->SetQuicServerInfo("quic.example", kQuicPort);
    strategy_->UpdateStrategy();
    ASSERT_EQ(strategy_->conn_type(), 6);
    ClearEvents();
    for (int32_t error : c.errors)
      Failure(error);
    EXPECT_EQ(strategy_->degrade_state(), c.state);
    EXPECT_EQ(
        ConnectionStrategyTestPeer::Snapshot(*strategy_).conn_failed_times,
        c.counted);
    const auto degrade = EventsOf("kevda_net_connection_degrade");
    ASSERT_EQ(degrade.size(), c.errors.size());
    EXPECT_EQ(degrade.back().at("MV501"), std::to_string(c.errors.back()));
    EXPECT_EQ(degrade.back().at("MV502"), "6");
    EXPECT_EQ(degrade.back().at("MV505"), std::to_string(c.state));
    EXPECT_EQ(degrade.back().at("MV506"), "Connected");
    ASSERT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));
  }
}

TEST_F(ConnectionStrategyTest, ASuccessAfterFailuresKeepsQuicAndSaysHowMany) {
  ASSERT_TRUE(NetworkUp());
  Seed(true, 1);
  Make();
  Servers("quic.example");
  strategy_->UpdateStrategy();
  Failure(404);
  Failure(404);
  Failure(0);
  const auto keep = EventsOf("kevda_keep_quic");
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_EQ(keep[0].at("MV501"), "2");
  EXPECT_EQ(ConnectionStrategyTestPeer::Snapshot(*strategy_).conn_failed_times,
            0u);
  EXPECT_EQ(strategy_->degrade_state(), 0);
}

// With detection on, the third failure asks the network detector; its
// outcome decides: online degrades to TCP, offline gives QUIC back. The
// detector's probe is started for real; its outcome is given here as the
// detector gives it, on the main looper.
TEST_F(ConnectionStrategyTest, DetectionDecidesAfterTheThirdFailure) {
  ASSERT_TRUE(NetworkUp());
  for (int status : {kevda::net::kNetworkDetectReachable,
                     kevda::net::kNetworkDetectFailed}) {
    SCOPED_TRACE(status);
    Seed(true, 1);
    Make();
    Servers("quic.example");
    strategy_->UpdateStrategy();
    const size_t detecting = log_.Count("set state:1");
    Failure(404);
    Failure(404);
    EXPECT_EQ(log_.Count("set state:1"), detecting);
    Failure(404);
    EXPECT_EQ(log_.Count("set state:1"), detecting + 1);
    // The process-wide detector may have answered already (it answers a
    // caller within 10 s of its last probe at once), or may answer later
    // from a probe an earlier case started; the case's outcome is given
    // from the detecting state, and must be the only one: the strategy's
    // registration is withdrawn and an answer already on its way (told on
    // the IO looper, delivered on the main one) lands before the events are
    // cleared.
    kevda::net::NetworkDetector::GetNetworkDetectorInstance()->RemoveCallback(
        strategy_.get());
    SettleLoopers();
    ConnectionStrategyTestPeer::SetDegradeState(*strategy_, 1);
    ClearEvents();
    ASSERT_TRUE(RunOnMainLooper([&] {
      kevda::net::NetworkDetectTask task;
      strategy_->OnComplete(status, task);
    }));
    const auto detected = EventsOf("kevda_connection_check_result");
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].at("MV501"), std::to_string(status));
    EXPECT_EQ(detected[0].at("MV502"), "Connected");
    EXPECT_EQ(detected[0].at("MV503"), "quic.example");
    EXPECT_EQ(detected[0].at("MV504"), "1");
    EXPECT_EQ(strategy_->degrade_state(), status == 2 ? 2 : 0);
    strategy_->UpdateStrategy();
    EXPECT_EQ(strategy_->conn_type(), status == 2 ? 3 : 6);
    ASSERT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));
  }
}

TEST_F(ConnectionStrategyTest, BreakUpsOpenADayLongWindowAndDegradeAboveIt) {
  ASSERT_TRUE(NetworkUp());
  Seed(true, 1);
  Make();
  strategy_->ParseConfig(R"({"enable_network_detect":false})");
  Servers("quic.example");
  strategy_->UpdateStrategy();
  Failure(404, /*break_up=*/true);
  auto s = ConnectionStrategyTestPeer::Snapshot(*strategy_);
  EXPECT_EQ(s.break_up_times, 1u);
  EXPECT_EQ(s.break_up_timer_ms, ConnectionStrategy::kBreakupWindowMs);
  // The window's end resets the count (its timer runs on the main looper).
  ASSERT_TRUE(RunOnMainLooper(
      [&] { ConnectionStrategyTestPeer::FireBreakupTimer(*strategy_); }));
  EXPECT_EQ(ConnectionStrategyTestPeer::Snapshot(*strategy_).break_up_times,
            0u);
  Failure(404, true);
  Failure(404, true);
  EXPECT_EQ(strategy_->degrade_state(), 0);
  Failure(404, true);
  s = ConnectionStrategyTestPeer::Snapshot(*strategy_);
  EXPECT_EQ(strategy_->degrade_state(), 2);
  EXPECT_EQ(s.break_up_times, 0u);
  EXPECT_EQ(s.break_up_timer_ms, 0u);  // stopped by the degradation
  EXPECT_EQ(EventsOf("kevda_net_connection_degrade").back().at("MV504"),
            "true");
}

// quic_port_, then the retry ports: three failures store -1 and quic_port_;
// a success on the last one stores 1 and that port.
TEST_F(ConnectionStrategyTest, AFailedCheckIsRetriedOnTheRetryPorts) {
  ASSERT_TRUE(NetworkUp());
  auto failing_a =
      QuicPeer(::test::QuicEchoPeer::Behaviour::kCloseAfterHandshake);
  auto failing_b =
      QuicPeer(::test::QuicEchoPeer::Behaviour::kCloseAfterHandshake);
  auto failing_c =
      QuicPeer(::test::QuicEchoPeer::Behaviour::kCloseAfterHandshake);
  auto echo = QuicPeer();
  Seed(true, 0);
  Make();
  ConnectionStrategyTestPeer::SetRetryPorts(
      *strategy_, {failing_b->port(), failing_c->port()});
  strategy_->SetServerInfo("tcp.example", 443);
  ASSERT_TRUE(RunOnMainLooper(
      [&] { strategy_->SetQuicServerInfo("127.0.0.1", failing_a->port()); }));
  ASSERT_TRUE(WaitResults(3));
  auto results = EventsOf("kevda_connectivity_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("MV507"), std::to_string(failing_a->port()));
  EXPECT_EQ(results[1].at("MV507"), std::to_string(failing_b->port()));
  EXPECT_EQ(results[2].at("MV507"), std::to_string(failing_c->port()));
  for (const auto& r : results) {
    EXPECT_EQ(r.at("MV503"), "unreachable");
    EXPECT_EQ(r.at("MV508"), network_);
    EXPECT_EQ(r.at("MV509"), "127.0.0.1");
  }
  auto store = Store();
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ConnectivityKey(network_)), -1);
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ReachablePortKey(network_)),
            failing_a->port());

  // Success on the last retry port.
  ClearEvents();
  ConnectionStrategyTestPeer::SetDegradeState(*strategy_, 2);
  ConnectionStrategyTestPeer::SetRetryPorts(*strategy_,
                                            {failing_b->port(), echo->port()});
  ConnectionStrategyTestPeer::ClearCheckTimestamps(*strategy_);
  ASSERT_TRUE(RunOnMainLooper([&] { strategy_->ConnectivityCheck(); }));
  ASSERT_TRUE(WaitResults(3));
  results = EventsOf("kevda_connectivity_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].at("MV503"), "reachable");
  EXPECT_EQ(results[2].at("MV501"), "0");
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ConnectivityKey(network_)), 1);
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ReachablePortKey(network_)),
            echo->port());
  EXPECT_EQ(strategy_->degrade_state(), 0);
  strategy_->UpdateStrategy();
  EXPECT_EQ(strategy_->conn_type(), 6);
  EXPECT_EQ(strategy_->current_port(), echo->port());
}

TEST_F(ConnectionStrategyTest, OnlyTheAwaitedResultCountsAndChecksAreSpaced) {
  ASSERT_TRUE(NetworkUp());
  auto echo = QuicPeer();
  Seed(true, 0);
  Make();
  strategy_->SetServerInfo("tcp.example", 443);
  ASSERT_TRUE(RunOnMainLooper(
      [&] { strategy_->SetQuicServerInfo("127.0.0.1", echo->port()); }));
  ASSERT_TRUE(WaitResults(1));
  ClearEvents();
  auto store = Store();
  store->Remove(ConnectionStrategy::ConnectivityKey(network_));

  // A result of another check changes nothing and reports nothing.
  ASSERT_TRUE(RunOnMainLooper([&] {
    strategy_->OnCheckComplete(987654, "127.0.0.1", 80, true, 5, 0);
  }));
  EXPECT_TRUE(EventsOf("kevda_connectivity_result").empty());
  EXPECT_FALSE(store->Has(ConnectionStrategy::ConnectivityKey(network_)));

  // A second check on this network within the interval does not start. A
  // probe would have been started in that task and would live on the main
  // looper, its connection on the IO looper.
  ASSERT_TRUE(RunOnMainLooper([&] { strategy_->ConnectivityCheck(); }));
  EXPECT_NE(log_.Text().find("already checked, bypass because timestamp"),
            std::string::npos);
  SettleLoopers();
  EXPECT_TRUE(EventsOf("kevda_connectivity_result").empty());
  EXPECT_EQ(ConnectionStrategyTestPeer::Snapshot(*strategy_).check_id, 0u);
}

// A TCP success with QUIC not known reachable here starts a check; a TCP
// failure starts one only with the custom check switched on.
TEST_F(ConnectionStrategyTest, TcpResultsLeadToChecks) {
  ASSERT_TRUE(NetworkUp());
  auto echo = QuicPeer();
  Seed(true, 0);
  Make();
  strategy_->SetServerInfo("tcp.example", 443);
  strategy_->SetQuicServerInfo("127.0.0.1", echo->port());  // refused: off main
  strategy_->UpdateStrategy();
  ASSERT_EQ(strategy_->conn_type(), 3);
  ConnectionStrategyTestPeer::ClearCheckTimestamps(*strategy_);
  Failure(0);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(EventsOf("kevda_connectivity_result")[0].at("MV503"), "reachable");
  EXPECT_EQ(EventsOf("kevda_connectivity_result")[0].at("MV502"), "3");

  // The custom check after a TCP failure.
  Store()->SetInt32(ConnectionStrategy::ConnectivityKey(network_), -1);
  strategy_->UpdateStrategy();
  ASSERT_EQ(strategy_->conn_type(), 3);
  ConnectionStrategyTestPeer::ClearCheckTimestamps(*strategy_);
  ClearEvents();
  Failure(404);
  EXPECT_TRUE(EventsOf("kevda_custom_connectivity_check").empty());
  strategy_->ParseConfig(
      R"({"custom_connectivity_check_enable":true,
          "connectivity_check_interval":0})");
  Failure(404);
  const auto custom = EventsOf("kevda_custom_connectivity_check");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].at("MV502"), "1");
  EXPECT_EQ(custom[0].at("MV503"), "0");
  EXPECT_EQ(custom[0].at("MV504"), "127.0.0.1");
  ASSERT_TRUE(WaitResults(1));
}

// UnInit with a probe in flight: the probe reports, nothing is stored or
// started after it, and the strategy may go at once.
TEST_F(ConnectionStrategyTest, UnInitCancelsTheProbeInFlight) {
  ASSERT_TRUE(NetworkUp());
  // A UDP port that takes datagrams and never answers.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Seed(true, 0);
  Make();
  strategy_->SetServerInfo("tcp.example", 443);
  ASSERT_TRUE(RunOnMainLooper([&] {
    strategy_->SetQuicServerInfo("127.0.0.1", ntohs(addr.sin_port));
  }));
  ASSERT_NE(ConnectionStrategyTestPeer::Snapshot(*strategy_).check_id, 0u);
  strategy_->UnInit();
  ASSERT_TRUE(WaitUntil(
      [&] { return !EventsOf("kevda_connectivity_result").empty(); }, 10000));
  // A retry would start from the task that reported; none is under way.
  SettleLoopers();
  EXPECT_EQ(ConnectionStrategyTestPeer::Snapshot(*strategy_).check_id, 0u);
  const auto results = EventsOf("kevda_connectivity_result");
  ASSERT_EQ(results.size(), 1u);  // no retry
  EXPECT_EQ(results[0].at("MV503"), "unreachable");
  // Nothing stored: still "no result yet".
  EXPECT_EQ(Store()->GetInt32(ConnectionStrategy::ConnectivityKey(network_), 7),
            0);
  ASSERT_TRUE(RunOnMainLooper([&] { strategy_->ConnectivityCheck(); }));
  EXPECT_NE(log_.Text().find("[QUIC_CHECKER]: uninit stop check"),
            std::string::npos);
  strategy_.reset();
  ::close(silent);
}

TEST_F(ConnectionStrategyTest, ConfigurationKeysOfTheirTypeAreApplied) {
  Make();
  strategy_->ParseConfig(
      R"({"connectivity_check_interval":1000,
          "custom_connectivity_check_enable":true,
          "crash_protection_enable":true,
          "quic_break_up_max_times":5,
          "quic_conn_fail_max_times":7,
          "enable_network_detect":false,
          "enable_upgrade_check":false})");
  auto s = ConnectionStrategyTestPeer::Snapshot(*strategy_);
  EXPECT_EQ(s.connectivity_check_interval, 1000);
  EXPECT_TRUE(s.custom_connectivity_check_enable);
  EXPECT_TRUE(s.crash_protection_enable);
  EXPECT_EQ(s.quic_break_up_max_times, 5u);
  EXPECT_EQ(s.quic_conn_fail_max_times, 7u);
  EXPECT_FALSE(s.enable_network_detect);
  EXPECT_FALSE(s.enable_upgrade_check);

  // Wrong types, absent keys, invalid text and negative counts change
  // nothing; "detect_effect_interval" overrides the interval.
  for (const char* text :
       {R"({"connectivity_check_interval":"5","crash_protection_enable":1})",
        R"({})", R"({"quic_conn_fail_max_times":)", R"([1,2])",
        R"({"quic_conn_fail_max_times":-1,"quic_break_up_max_times":-3})",
        R"({"quic_conn_fail_max_times":2.5})"}) {
    SCOPED_TRACE(text);
    strategy_->ParseConfig(text);
    const auto after = ConnectionStrategyTestPeer::Snapshot(*strategy_);
    EXPECT_EQ(after.connectivity_check_interval, 1000);
    EXPECT_TRUE(after.crash_protection_enable);
    EXPECT_EQ(after.quic_conn_fail_max_times, 7u);
    EXPECT_EQ(after.quic_break_up_max_times, 5u);
  }
  strategy_->ParseConfig(
      R"({"connectivity_check_interval":2000,"detect_effect_interval":3000})");
  EXPECT_EQ(ConnectionStrategyTestPeer::Snapshot(*strategy_)
                .connectivity_check_interval,
            3000);

  // Through the network configuration service.
  ASSERT_NE(QueryNetworkConfigReader(), nullptr);
  adapters_.config->Set("strategy_config",
                        std::string(R"({"quic_conn_fail_max_times":9})"));
  ASSERT_TRUE(
      RunOnMainLooper([&] { strategy_->OnConfigChanged("strategy_config"); }));
  EXPECT_EQ(
      ConnectionStrategyTestPeer::Snapshot(*strategy_).quic_conn_fail_max_times,
      9u);
}

// The keys of older versions go to the network that is active when a
// version with per-network keys first starts; a network with its own keys
// keeps them, and the old ones stay.
TEST_F(ConnectionStrategyTest, OldKeysMoveToTheCurrentNetworkOnce) {
  {
    auto store = Store();
    store->SetInt32("connectivity", 1);
    store->SetInt32("reachable_port", 8080);
  }
  Make();
  auto store = Store();
  EXPECT_FALSE(store->Has("connectivity"));
  EXPECT_FALSE(store->Has("reachable_port"));
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ConnectivityKey(network_)), 1);
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ReachablePortKey(network_)),
            8080);

  // The file as the sqlite3 tool sees it.
  const std::string dump =
      base::net::test::CommandOutput("sqlite3 " + store_path_ + " .dump");
  EXPECT_NE(dump.find(ConnectionStrategy::ConnectivityKey(network_)),
            std::string::npos)
      << dump;
  EXPECT_EQ(dump.find("'connectivity'"), std::string::npos) << dump;

  ASSERT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));
  store->SetInt32("connectivity", -1);
  store->SetInt32("reachable_port", 80);
  Make();
  EXPECT_EQ(store->GetInt32("connectivity"), -1);
  EXPECT_EQ(store->GetInt32("reachable_port"), 80);
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ConnectivityKey(network_)), 1);
  EXPECT_EQ(store->GetInt32(ConnectionStrategy::ReachablePortKey(network_)),
            8080);
}

// In a network namespace of the test's own: no network gives the empty
// network string, no check and no counted failure; a link that comes up
// makes the wired network's stored results the ones that count.
TEST_F(ConnectionStrategyTest, NoNetworkThenALinkComesUp) {
  {
    auto store = Store();
    store->SetBool(ConnectionStrategy::kQuicConfigKey, true);
    store->SetInt32(ConnectionStrategy::ConnectivityKey("Ethernet"), 1);
    store->SetInt32(ConnectionStrategy::ConnectivityKey(""), -1);
  }
  bool no_veth = false;
  const bool ran = util::networkinfo::test::RunInNewNetworkNamespace([&] {
    util::networkinfo::test::Rtnl rtnl;
    const int veth = rtnl.AddVethPair("cst0", "cst1");
    if (veth == -EOPNOTSUPP) {
      no_veth = true;
      return;
    }
    ASSERT_EQ(veth, 0);
    // The adapter of this namespace, not the one the runtime started.
    util::networkinfo::UninitializeNetworkAdapter();
    ASSERT_TRUE(util::networkinfo::InitializeNetworkAdapter());
    EXPECT_EQ(ConnectionStrategy::CurrentNetworkStr(), "");
    Make();
    Servers("quic.example");
    strategy_->UpdateStrategy();
    EXPECT_EQ(strategy_->conn_type(), 3);  // "_connectivity" is -1
    ConnectionStrategyTestPeer::ClearCheckTimestamps(*strategy_);
    const size_t refused = log_.Count("no active network, no need check");
    ASSERT_TRUE(RunOnMainLooper([&] { strategy_->ConnectivityCheck(); }));
    EXPECT_EQ(log_.Count("no active network, no need check"), refused + 1);
    Failure(404, false, false);
    EXPECT_EQ(
        ConnectionStrategyTestPeer::Snapshot(*strategy_).conn_failed_times, 0u);

    ASSERT_EQ(rtnl.SetLinkUp("lo", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("cst1", true), 0);
    ASSERT_EQ(rtnl.SetLinkUp("cst0", true), 0);
    ASSERT_EQ(rtnl.AddAddress("cst0", "10.79.1.1", 24), 0);
    ASSERT_EQ(rtnl.AddDefaultRoute("cst0", "10.79.1.2"), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return ConnectionStrategy::CurrentNetworkStr() == "Ethernet"; }));
    strategy_->UpdateStrategy();
    EXPECT_EQ(strategy_->conn_type(), 6);
    ASSERT_TRUE(RunOnMainLooper([&] { strategy_.reset(); }));
    util::networkinfo::UninitializeNetworkAdapter();
  });
  if (!ran || no_veth)
    GTEST_SKIP() << "network namespaces or veth links are not available here";
}

// The service's thread chooses and sets servers while the main looper
// records results and detections; one lock keeps them apart (run under
// ThreadSanitizer).
TEST_F(ConnectionStrategyTest, ServiceThreadAndMainLooperDoNotRace) {
  Seed(true, 1);
  Make();
  strategy_->ParseConfig(R"({"enable_network_detect":false})");
  std::atomic<bool> stop{false};
  std::thread service([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Addresses, not names: a check the main looper starts looks up none.
      strategy_->SetServerInfo("127.0.0.1", 1000 + i % 3);
      strategy_->SetQuicServerInfo("127.0.0.1", 2000 + i % 3);
      strategy_->UpdateStrategy();
      (void)strategy_->current_host();
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      strategy_->SetLastError(i % 2 ? 0 : 404, i % 3 == 0, true);
      strategy_->OnCheckComplete(
          ConnectionStrategyTestPeer::Snapshot(*strategy_).check_id + 1, "", 0,
          false, 0, -1);
      kevda::net::NetworkDetectTask task;
      strategy_->OnComplete(i % 2 ? 2 : 0, task);
    }));
  }
  stop = true;
  service.join();
  SUCCEED();
}

}  // namespace
}  // namespace connection_strategy_test
}  // namespace kevda::signal
