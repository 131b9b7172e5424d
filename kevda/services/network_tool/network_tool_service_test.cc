#include "kevda/services/network_tool/network_tool_service.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/service_factory.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;

constexpr char kProbePath[] = "/mivo_product_operations/nettest/index.html";

std::atomic<int64_t> g_tick{0};
int64_t TestTick() {
  return g_tick.load();
}

// Probes go to a local HTTPS peer whose certificate names "localhost". The
// service lives on the main looper, which runs on a thread of its own as in
// production; the cases call it there.
class NetworkToolServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new util::file::TempDirForTest;
    const std::string d = certs_->path();
    if (base::net::test::MakeTestCertificates(d, "probe", "localhost") &&
        base::net::AddTrustedCaFile(d + "/probe_ca.pem")) {
      peer_ = new base::net::test::TestPeer(
          {"--cert", d + "/probe_cert.pem", "--key", d + "/probe_key.pem"});
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    if (!peer_ || peer_->port() == 0)
      GTEST_SKIP() << "the local HTTPS peer did not start";
    loopers_.emplace(/*manual_clock=*/false, "nettool");
    g_tick = 5;  // shortly after boot: a monotonic clock starts low
  }
  void TearDown() override {
    if (!loopers_)
      return;
    OnMain([&] {
      if (service_)
        service_->OnUnInit();
      service_.reset();
    });
    loopers_.reset();
  }

  static void OnMain(std::function<void()> task) {
    ASSERT_TRUE(RunOnMainLooper(std::move(task)));
  }

  static std::string ProbeUrl(const std::string& path = kProbePath) {
    return peer_->Url(path, "localhost", true);
  }
  // A started service in place of the one before.
  void Make(const std::string& url) {
    OnMain([&] {
      service_ = std::make_shared<NetworkToolServiceImpl>(
          NetworkToolServiceImpl::Options{url, &TestTick});
      service_->OnInit();
    });
  }
  void Detect() {
    OnMain([&] { service_->DetectNetwork(); });
  }
  // Starts a probe and tells whether one is in flight right after, in one
  // task: no reply can be handled in between.
  bool DetectAndProbing() {
    bool probing = false;
    OnMain([&] {
      service_->DetectNetwork();
      probing = service_->IsProbing();
    });
    return probing;
  }
  bool Probing() {
    bool probing = false;
    OnMain([&] { probing = service_->IsProbing(); });
    return probing;
  }
  NetworkToolServiceImpl::DetectResult Result() {
    NetworkToolServiceImpl::DetectResult result;
    OnMain([&] { result = service_->last_detect_result(); });
    return result;
  }
  // Waits until the probe in flight finished and was released.
  bool WaitUntilIdle() {
    return base::threading::test::WaitUntil([&] { return !Probing(); });
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  static inline base::net::test::TestPeer* peer_ = nullptr;
  kevda::test::LogCaptureForTest capture_;
  std::optional<base::threading::test::LooperEnvironment> loopers_;
  std::shared_ptr<NetworkToolServiceImpl> service_;
};

TEST_F(NetworkToolServiceTest, ThrottleCountsFromTheStartOfTheLastProbe) {
  Make(ProbeUrl());

  // Both calls in one task: the second finds the first probe in flight.
  bool probing = false;
  OnMain([&] {
    service_->DetectNetwork();  // the first call always probes
    probing = service_->IsProbing();
    service_->DetectNetwork();
  });
  EXPECT_TRUE(probing);
  EXPECT_EQ(capture_.Count("detecting..."), 1u);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(Result().status_code, 404);
  EXPECT_EQ(Result().connect_code, 0);
  EXPECT_EQ(capture_.Count("request url:[" + ProbeUrl() + "?r="), 1u);
  EXPECT_EQ(capture_.Count("status_code:[404] error:[0] body:[no such route]"),
            1u);

  g_tick = 5 + 59999;
  Detect();
  EXPECT_FALSE(Probing());
  EXPECT_EQ(
      capture_.Count("frequent control,last_detect_result_:status_code:[404] "
                     "connect_code:[0]"),
      1u);

  g_tick = 5 + 60000;
  EXPECT_TRUE(DetectAndProbing());
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(capture_.Count("start request"), 2u);
}

TEST_F(NetworkToolServiceTest, LongBodiesAreCutForTheLog) {
  Make(ProbeUrl("/big?size=300"));
  Detect();
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(Result().status_code, 200);
  EXPECT_EQ(capture_.Count("body:[" + std::string(128, 'x') + "]"), 1u);
  EXPECT_EQ(capture_.Count(std::string(129, 'x')), 0u);
}

TEST_F(NetworkToolServiceTest, ProbesThatDoNotStartLeaveTheThrottleAlone) {
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"plain http is refused", peer_->Url(kProbePath, "localhost", false)},
      {"not a URL", "probe page"},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.url);
    Detect();
    Detect();  // may try again at once
    failures += 2;
    EXPECT_FALSE(Probing());
    EXPECT_EQ(capture_.Count("request failed"), failures);
    EXPECT_EQ(capture_.Count("frequent control"), 0u);
  }
}

TEST_F(NetworkToolServiceTest, ConnectionFailuresAreRecordedLikeResponses) {
  // Port 1 on the loopback: nothing listens there.
  Make("https://localhost:1" + std::string(kProbePath));
  Detect();
  ASSERT_TRUE(WaitUntilIdle());
  const NetworkToolServiceImpl::DetectResult result = Result();
  EXPECT_LT(result.status_code, 0);
  EXPECT_NE(result.connect_code, 0);

  Detect();
  EXPECT_EQ(
      capture_.Count("frequent control,last_detect_result_:status_code:[" +
                     std::to_string(result.status_code) + "] connect_code:[" +
                     std::to_string(result.connect_code) + "]"),
      1u);
}

TEST_F(NetworkToolServiceTest, UnInitCancelsTheProbeInFlight) {
  Make(ProbeUrl("/stall"));
  ASSERT_TRUE(DetectAndProbing());
  bool probing_after = true;
  OnMain([&] {
    service_->OnUnInit();
    probing_after = service_->IsProbing();
  });
  EXPECT_FALSE(probing_after);
  EXPECT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(capture_.Count("status_code:["), 0u);
}

TEST_F(NetworkToolServiceTest, CallsFromOtherThreadsRunOnTheMainLooper) {
  Make(ProbeUrl());
  // Called from another thread while the main looper is busy with this
  // task: the call can only have been queued for that looper.
  bool probing_at_once = true;
  OnMain([&] {
    std::thread([&] { service_->DetectNetwork(); }).join();
    probing_at_once = service_->IsProbing();
  });
  EXPECT_FALSE(probing_at_once);
  EXPECT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(capture_.Count("start request"), 1u);
  ASSERT_TRUE(WaitUntilIdle());
}

TEST(NetworkToolServiceRegistrationTest, RegistryMakesTheImplementation) {
  RegisterBuiltinServices();
  ServiceFactory factory = FindServiceFactory(kCoreServiceCategory, 16);
  ASSERT_TRUE(factory);
  std::shared_ptr<Service> service = factory.make();
  EXPECT_NE(dynamic_cast<NetworkToolServiceImpl*>(service.get()), nullptr);
  EXPECT_NE(factory.to_interface(service.get()), nullptr);
}

}  // namespace
}  // namespace kevda
