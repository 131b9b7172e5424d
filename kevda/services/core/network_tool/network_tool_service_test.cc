#include "kevda/services/core/network_tool/network_tool_service.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

constexpr char kProbePath[] = "/mivo_product_operations/nettest/index.html";

std::atomic<int64_t> g_tick{0};
int64_t TestTick() {
  return g_tick.load();
}

// Probes go to a local HTTPS peer whose certificate names "localhost".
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
    base::threading::LooperOptions options;
    options.main_on_calling_thread = true;
    LooperThread::InitializeLoopers("nettool", options);
    g_tick = 5;  // shortly after boot: a monotonic clock starts low
  }
  void TearDown() override {
    if (service_)
      service_->OnUnInit();
    service_.reset();
    LooperThread::UnInitializeLoopers();
  }

  static std::string ProbeUrl(const std::string& path = kProbePath) {
    return peer_->Url(path, "localhost", true);
  }
  NetworkToolServiceImpl& Make(const std::string& url) {
    service_ = std::make_shared<NetworkToolServiceImpl>(
        NetworkToolServiceImpl::Options{url, &TestTick});
    service_->OnInit();
    return *service_;
  }
  // Runs the main looper until the probe in flight finished and was released.
  bool WaitUntilIdle() {
    auto main = LooperThread::MainLooper();
    return base::threading::test::WaitUntil([&] {
      base::threading::test::RunLooperUntilIdle(main, 100);
      return !service_->IsProbing();
    });
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  static inline base::net::test::TestPeer* peer_ = nullptr;
  kevda::test::LogCaptureForTest capture_;
  std::shared_ptr<NetworkToolServiceImpl> service_;
};

TEST_F(NetworkToolServiceTest, ThrottleCountsFromTheStartOfTheLastProbe) {
  NetworkToolServiceImpl& service = Make(ProbeUrl());

  service.DetectNetwork();  // the first call always probes
  EXPECT_TRUE(service.IsProbing());
  service.DetectNetwork();
  EXPECT_EQ(capture_.Count("detecting..."), 1u);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(service.last_detect_result().status_code, 404);
  EXPECT_EQ(service.last_detect_result().connect_code, 0);
  EXPECT_EQ(capture_.Count("request url:[" + ProbeUrl() + "?r="), 1u);
  EXPECT_EQ(capture_.Count("status_code:[404] error:[0] body:[no such route]"),
            1u);

  g_tick = 5 + 59999;
  service.DetectNetwork();
  EXPECT_FALSE(service.IsProbing());
  EXPECT_EQ(
      capture_.Count("frequent control,last_detect_result_:status_code:[404] "
                     "connect_code:[0]"),
      1u);

  g_tick = 5 + 60000;
  service.DetectNetwork();
  EXPECT_TRUE(service.IsProbing());
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(capture_.Count("start request"), 2u);
}

TEST_F(NetworkToolServiceTest, LongBodiesAreCutForTheLog) {
  NetworkToolServiceImpl& service = Make(ProbeUrl("/big?size=300"));
  service.DetectNetwork();
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(service.last_detect_result().status_code, 200);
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
    NetworkToolServiceImpl& service = Make(c.url);
    service.DetectNetwork();
    service.DetectNetwork();  // may try again at once
    failures += 2;
    EXPECT_FALSE(service.IsProbing());
    EXPECT_EQ(capture_.Count("request failed"), failures);
    EXPECT_EQ(capture_.Count("frequent control"), 0u);
  }
}

TEST_F(NetworkToolServiceTest, ConnectionFailuresAreRecordedLikeResponses) {
  // Port 1 on the loopback: nothing listens there.
  NetworkToolServiceImpl& service =
      Make("https://localhost:1" + std::string(kProbePath));
  service.DetectNetwork();
  ASSERT_TRUE(WaitUntilIdle());
  const NetworkToolServiceImpl::DetectResult result =
      service.last_detect_result();
  EXPECT_LT(result.status_code, 0);
  EXPECT_NE(result.connect_code, 0);

  service.DetectNetwork();
  EXPECT_EQ(
      capture_.Count("frequent control,last_detect_result_:status_code:[" +
                     std::to_string(result.status_code) + "] connect_code:[" +
                     std::to_string(result.connect_code) + "]"),
      1u);
}

TEST_F(NetworkToolServiceTest, UnInitCancelsTheProbeInFlight) {
  NetworkToolServiceImpl& service = Make(ProbeUrl("/stall"));
  service.DetectNetwork();
  ASSERT_TRUE(service.IsProbing());
  service.OnUnInit();
  EXPECT_FALSE(service.IsProbing());
  EXPECT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(capture_.Count("status_code:["), 0u);
}

TEST_F(NetworkToolServiceTest, CallsFromOtherThreadsRunOnTheMainLooper) {
  NetworkToolServiceImpl& service = Make(ProbeUrl());
  std::thread([&] { service.DetectNetwork(); }).join();
  EXPECT_FALSE(service.IsProbing());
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
