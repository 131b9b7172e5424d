// The connection strategy, the builders and the racing connection together,
// through the base HTTP client against Caddy on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/net/connection_builders.h"
#include "kevda/net/http_connection_strategy_impl.h"
#include "kevda/net/httpx_connection_config_manager.h"
#include "kevda/net/quic/quic_test_util_for_test.h"
#include "kevda/net/strategy_test_util_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace http3_race_end_to_end_test {
namespace {

using base::threading::test::WaitUntil;
using Strategy = HttpConnectionStrategyImpl;

constexpr char kRaceReport[] = "kevda_default_connection_active";
constexpr char kSubject[] = "subject.test";
std::atomic<int64_t> g_now{2'000'000};

struct Answer {
  int32_t status = 0;
  bool http3 = false;
};

class Completion : public base::net::HttpClient::Delegate {
 public:
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    done_.set_value({response->GetStatusCode(), response->IsUseHttp3()});
  }
  std::future<Answer> Future() { return done_.get_future(); }

 private:
  std::promise<Answer> done_;
};

class RaceEndToEndTest : public ::testing::Test {
 protected:
  // `subject`: the Caddy site the requests go to; its Alt-Svc names
  // `alt_port` when it serves no HTTP/3 itself.
  RaceEndToEndTest() : log_(/*start=*/false), probe_(dir_.Path("probe"), {}) {
    g_now = 2'000'000;
    Configure(Strategy::kEnableKey, true);
    Configure(Strategy::kDetectUrlKey, probe_.Url("/api/quic/sniff"));
    Configure(Strategy::kDecideIntervalKey, int64_t{300});
    Configure(Strategy::kDegradeMaxTimeKey, int64_t{60});
    Configure(HttpXConnectionConfigManger::kRaceDelayKey, int64_t{1000});
    kevda::test::StartRuntimeForTest(log_);
    looper_ = base::threading::LooperThread::Create("client");
  }
  ~RaceEndToEndTest() override {
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
    strategy_.reset();
    Runtime::ShutdownRuntime();
    looper_->Quit();
  }

  void Configure(const std::string& key, base::variant::Variant value) {
    adapters_.config->Set(key, std::move(value));
  }

  // A strategy of this test's network and clock, installed.
  void InstallStrategy() {
    Strategy::Options options;
    options.network = network_;
    options.clock = [] { return g_now.load(); };
    strategy_ = Strategy::Create(options);
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(strategy_);
  }

  bool WaitForQuicAvailable() {
    return WaitUntil(
        [&] {
          return strategy_->DetectStateOf("Ethernet") ==
                 Strategy::kDetectAvailable;
        },
        20000);
  }

  // One GET on a connection of its own unless `keep_idle`.
  Answer Get(const std::string& url,
             bool http3_direct = false,
             bool keep_idle = false) {
    if (!keep_idle) {
      auto pool = base::net::HttpConnectionPool::GetInstance();
      pool->ReleaseAll();
      EXPECT_TRUE(
          WaitUntil([&] { return pool->GetIdleConnectionCount() == 0; }));
    }
    Completion completion;
    auto client = base::net::CreateHttpClientWithHostResolver(
        looper_, &completion,
        std::make_shared<base::net::test::LoopbackResolver>());
    auto request =
        base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
    request->SetHttp3Direct(http3_direct);
    request->SetConnectTimeout(10000);
    std::future<Answer> answer = completion.Future();
    EXPECT_TRUE(client->Execute(std::move(request)));
    if (answer.wait_for(std::chrono::seconds(30)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << url;
      client->Cancel();
      return {};
    }
    return answer.get();
  }

  size_t RaceReports() { return journal_.Of(kRaceReport).size(); }

  kevda::test::ScopedNetworkAdapters adapters_;
  kevda::test::LogCaptureForTest log_;
  util::file::TempDirForTest dir_;
  test::CaddySite probe_;
  test::ReportJournal journal_;
  std::shared_ptr<test::FakeNetworkView> network_ =
      std::make_shared<test::FakeNetworkView>();
  std::shared_ptr<Strategy> strategy_;
  std::shared_ptr<base::threading::Looper> looper_;
};

// Alt-Svc learnt over TCP, the probe over HTTP/3, then a race that HTTP/3
// wins before TCP is even started.
TEST_F(RaceEndToEndTest, LearnsProbesAndRacesOverHttp3) {
  ASSERT_TRUE(probe_.ready()) << probe_.why();
  ASSERT_TRUE(base::net::AddTrustedCaFile(probe_.root_ca()));
  InstallStrategy();
  EXPECT_FALSE(strategy_->ShouldUseQuic("localhost", "/a"));
  Answer first = Get(probe_.Url("/a"));
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.http3);
  ASSERT_TRUE(WaitForQuicAvailable());

  // An HTTP/3-direct request gets a connection of its own, not the idle TCP
  // one of the same host.
  Answer direct = Get(probe_.Url("/direct"), true, /*keep_idle=*/true);
  EXPECT_EQ(direct.status, 200);
  EXPECT_TRUE(direct.http3);

  Answer raced = Get(probe_.Url("/b"));
  EXPECT_EQ(raced.status, 200);
  EXPECT_TRUE(raced.http3);
  EXPECT_EQ(RaceReports(), 0u);
  EXPECT_EQ(strategy_->DegradeStateOf("localhost"), Strategy::kDegradeNormal);
}

class SubjectTest : public RaceEndToEndTest,
                    public ::testing::WithParamInterface<bool> {
 protected:
  // Starts of the subject on a port taken meanwhile, as many as the probe's
  // own site tries: one in a hundred would be a machine very busy indeed.
  static constexpr int kSubjectAttempts = 5;

  // true: a UDP socket that never answers holds the advertised port;
  // false: nothing listens there.
  bool silent() const { return GetParam(); }

  void StartSubject() {
    // On the closed port QUIC's failure is to start TCP. How soon the
    // failure comes is the machine's to say: on a loaded one it may come
    // after the race delay, and the race timer would start TCP instead. With
    // no timer, only the failure can. The silent port needs the timer.
    Configure(HttpXConnectionConfigManger::kRaceSwitchKey, silent());
    // The start-up made the manager: the change reaches it as the
    // configuration service delivers one, on the main looper.
    HttpXConnectionConfigManger* manager = GetHttpXConnectionConfigManger();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(base::threading::test::RunOnMainLooper([manager] {
      manager->OnConfigChanged(HttpXConnectionConfigManger::kRaceSwitchKey);
    }));
    ASSERT_EQ(manager->GetRaceConfig().enable_race_task, silent());
    // The subject's port is its TCP one and, in its Alt-Svc, the HTTP/3 one
    // that fails: free for both just now. On a busy machine another
    // process may take it before Caddy binds it (or before the silent
    // socket does); Caddy then ends at once, and the subject starts over
    // on another port, as the probe does.
    for (int attempt = 0; attempt < kSubjectAttempts; ++attempt) {
      const int port = test::CaddySite::FreeLoopbackPort();
      udp_.reset();
      subject_.reset();
      if (silent()) {
        udp_ = std::make_unique<test::SilentUdpPort>(port);
        if (!udp_->bound())
          continue;
      }
      test::CaddySite::Options options;
      options.protocols = "h1 h2";
      options.alt_svc = "h3=\":" + std::to_string(port) + "\"; ma=86400";
      options.port = port;
      // A host of its own: the probe's successes over HTTP/3 are those of
      // "localhost" and must not recover it.
      options.host = kSubject;
      subject_ =
          std::make_unique<test::CaddySite>(dir_.Path("subject"), options);
      if (!subject_->ended())
        break;
    }
    ASSERT_TRUE(subject_ && subject_->ready())
        << (subject_ ? subject_->why() : "no free port for the silent socket");
    ASSERT_TRUE(probe_.ready()) << probe_.why();
    ASSERT_TRUE(base::net::AddTrustedCaFile(probe_.root_ca()));
    ASSERT_TRUE(base::net::AddTrustedCaFile(subject_->root_ca()));
  }

  // One race that TCP wins; returns the report's "MV504" (how long QUIC ran
  // alone).
  int64_t RaceLostByQuic(const std::string& path) {
    const size_t before = RaceReports();
    Answer answer = Get(subject_->Url(path));
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.http3);
    auto reports = journal_.Of(kRaceReport);
    EXPECT_EQ(reports.size(), before + 1);
    if (reports.size() != before + 1)
      return -1;
    EXPECT_EQ(reports.back().params["MV501"], kSubject);
    EXPECT_EQ(reports.back().params["MV506"], "1000");
    return std::stoll(reports.back().params["MV504"]);
  }

  std::unique_ptr<test::SilentUdpPort> udp_;
  std::unique_ptr<test::CaddySite> subject_;
};

TEST_P(SubjectTest, QuicLosesIsCountedDegradesAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(StartSubject());
  InstallStrategy();
  Answer learn = Get(subject_->Url("/learn"));
  EXPECT_EQ(learn.status, 200);
  ASSERT_TRUE(WaitForQuicAvailable());
  ASSERT_TRUE(strategy_->ShouldUseQuic(kSubject, "/x"));

  // Silent: TCP after the race delay. Closed port: TCP on QUIC's failure,
  // the only thing that starts it there; that the race was lost at all is
  // the proof.
  const int64_t alone = RaceLostByQuic("/1");
  if (silent())
    EXPECT_GE(alone, 1000);
  EXPECT_EQ(strategy_->DegradeStateOf(kSubject), Strategy::kDegradeNormal);

  RaceLostByQuic("/2");
  EXPECT_NE(strategy_->DegradeStateOf(kSubject), Strategy::kDegradeNormal);
  ASSERT_TRUE(WaitUntil([&] {
    return strategy_->DegradeStateOf(kSubject) == Strategy::kDegraded;
  }));
  // Degraded: plain TCP, no race.
  Answer plain = Get(subject_->Url("/3"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(RaceReports(), 2u);

  // A success over QUIC for the host (another port of it serves HTTP/3)
  // recovers it.
  test::CaddySite::Options h3_options;
  h3_options.host = kSubject;
  test::CaddySite h3_site(dir_.Path("subject_h3"), h3_options);
  ASSERT_TRUE(h3_site.ready()) << h3_site.why();
  ASSERT_TRUE(base::net::AddTrustedCaFile(h3_site.root_ca()));
  Answer quic = Get(h3_site.Url("/ok"), /*http3_direct=*/true);
  EXPECT_TRUE(quic.http3);
  EXPECT_EQ(strategy_->DegradeStateOf(kSubject), Strategy::kDegradeNormal);
}

TEST_P(SubjectTest, DegradedAfterRestartUntilTheMaximumAge) {
  Configure(Strategy::kMaxFailTimesKey, int64_t{1});
  ASSERT_NO_FATAL_FAILURE(StartSubject());
  InstallStrategy();
  Get(subject_->Url("/learn"));
  ASSERT_TRUE(WaitForQuicAvailable());
  RaceLostByQuic("/1");
  ASSERT_TRUE(WaitUntil([&] {
    return strategy_->DegradeStateOf(kSubject) == Strategy::kDegraded;
  }));

  // A new strategy on the same store finds the state.
  base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  strategy_.reset();
  InstallStrategy();
  EXPECT_EQ(strategy_->DegradeStateOf(kSubject), Strategy::kDegraded);
  ASSERT_TRUE(WaitForQuicAvailable());
  EXPECT_EQ(Get(subject_->Url("/2")).status, 200);
  EXPECT_EQ(RaceReports(), 1u);

  // A proxy keeps every host on TCP.
  g_now += 61;
  base::net::HttpConnectionStrategy::GetInstance()->SetProxyEnable(true);
  EXPECT_EQ(Get(subject_->Url("/3")).status, 200);
  EXPECT_EQ(RaceReports(), 1u);
  base::net::HttpConnectionStrategy::GetInstance()->SetProxyEnable(false);

  // Older than the maximum age: QUIC is tried again.
  EXPECT_EQ(strategy_->DegradeStateOf(kSubject), Strategy::kDegradeNormal);
  RaceLostByQuic("/4");
}

INSTANTIATE_TEST_SUITE_P(AltSvcPort,
                         SubjectTest,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Silent")
                                             : std::string("Closed");
                         });

}  // namespace
}  // namespace http3_race_end_to_end_test
}  // namespace kevda::net
