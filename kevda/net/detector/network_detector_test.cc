#include "kevda/net/detector/network_detector_impl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace {

using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;

class RecordingCallback : public INetworkDetectCallback {
 public:
  explicit RecordingCallback(std::shared_ptr<base::threading::Looper> looper)
      : looper_(std::move(looper)) {}
  void OnComplete(int status, NetworkDetectTask& task) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    tasks_.push_back(task);
    on_own_looper_.push_back(looper_->IsCurrent());
  }
  std::shared_ptr<base::threading::Looper> GetLooper() override {
    return looper_;
  }
  std::vector<int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  NetworkDetectTask last_task() {
    std::lock_guard lock(mutex_);
    return tasks_.back();
  }
  std::vector<bool> on_own_looper() {
    std::lock_guard lock(mutex_);
    return on_own_looper_;
  }

 private:
  std::shared_ptr<base::threading::Looper> looper_;
  std::mutex mutex_;
  std::vector<int> statuses_;
  std::vector<NetworkDetectTask> tasks_;
  std::vector<bool> on_own_looper_;
};

// The HTTPS peer with a certificate for 127.0.0.1, and detectors on clocks
// the test moves.
class NetworkDetectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new util::file::TempDirForTest();
    if (!base::net::test::MakeTestCertificates(dir_->path(), "probe",
                                               "127.0.0.1"))
      return;
    base::net::AddTrustedCaFile(dir_->path() + "/probe_ca.pem");
    peer_ = new base::net::test::TestPeer(
        {"--cert", dir_->path() + "/probe_cert.pem", "--key",
         dir_->path() + "/probe_key.pem"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(peer_ && peer_->port() > 0); }

  std::shared_ptr<NetworkDetectorImpl> Detector(const std::string& path) {
    return DetectorAt(peer_->Url(path, "127.0.0.1", true));
  }
  std::shared_ptr<NetworkDetectorImpl> DetectorAt(const std::string& address) {
    NetworkDetectorImpl::Options options;
    options.probe_address = address;
    options.looper = io_;
    options.monotonic_ms = [this] { return monotonic_ms_.load(); };
    options.wall_ms = [this] { return wall_ms_.load(); };
    return std::make_shared<NetworkDetectorImpl>(std::move(options));
  }
  std::shared_ptr<RecordingCallback> Callback() {
    return std::make_shared<RecordingCallback>(callbacks_);
  }
  // Waits until `callback` has heard `count` outcomes.
  bool Heard(RecordingCallback& callback, size_t count) {
    return WaitUntil([&] { return callback.statuses().size() >= count; });
  }

  static util::file::TempDirForTest* dir_;
  static base::net::test::TestPeer* peer_;
  std::shared_ptr<base::threading::Looper> io_ =
      base::threading::LooperThread::Create("detector-io");
  std::shared_ptr<base::threading::Looper> callbacks_ =
      base::threading::LooperThread::Create("detector-callbacks");
  std::atomic<int64_t> monotonic_ms_{5000000};
  std::atomic<int64_t> wall_ms_{1700000000000};
};

util::file::TempDirForTest* NetworkDetectorTest::dir_ = nullptr;
base::net::test::TestPeer* NetworkDetectorTest::peer_ = nullptr;

TEST_F(NetworkDetectorTest, CallersShareOneProbeAndProbesComeAtMostEvery10s) {
  auto detector = Detector("/slow?pieces=1&delay=300");
  auto first = Callback();
  auto second = Callback();
  detector->Detect(first);
  detector->Detect(second);
  ASSERT_TRUE(Heard(*first, 1));
  ASSERT_TRUE(Heard(*second, 1));
  EXPECT_EQ(first->statuses(), std::vector<int>{kNetworkDetectReachable});
  EXPECT_EQ(second->statuses(), std::vector<int>{kNetworkDetectReachable});
  EXPECT_EQ(first->on_own_looper(), std::vector<bool>{true});

  // Within 10 s of the start, even with the wall clock set back a day: the
  // last outcome at once, on the asking thread.
  wall_ms_ -= 86400000;
  monotonic_ms_ += 9999;
  auto frequent = Callback();
  detector->Detect(frequent);
  EXPECT_EQ(frequent->statuses(), std::vector<int>{kNetworkDetectReachable});
  EXPECT_EQ(frequent->on_own_looper(), std::vector<bool>{false});

  // From 10 s on, a new probe.
  monotonic_ms_ += 1;
  auto later = Callback();
  detector->Detect(later);
  EXPECT_TRUE(later->statuses().empty());
  ASSERT_TRUE(Heard(*later, 1));
  EXPECT_EQ(later->on_own_looper(), std::vector<bool>{true});
  EXPECT_EQ(first->statuses().size(), 1u);
}

// Only a probe that did not get 200 marks its host failed.
TEST_F(NetworkDetectorTest, OutcomesAndFailedHosts) {
  const struct {
    const char* name;
    std::string address;
    int status;
    bool host_marked;
  } cases[] = {
      {"200", peer_->Url("/hello", "127.0.0.1", true), kNetworkDetectReachable,
       false},
      {"204", peer_->Url("/status/204", "127.0.0.1", true),
       kNetworkDetectFailed, true},
      {"refused",
       "https://127.0.0.1:" +
           std::to_string(base::net::test::ClosedLoopbackPort()) + "/x",
       kNetworkDetectFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto detector = DetectorAt(c.address);
    detector->markHostFailed("other.test");
    auto callback = Callback();
    detector->Detect(callback);
    ASSERT_TRUE(Heard(*callback, 1));
    EXPECT_EQ(callback->statuses(), std::vector<int>{c.status});
    // The probe's host with other.test makes two recent failures.
    EXPECT_EQ(detector->MultipleHostDisableRecent(), c.host_marked);
  }
}

TEST_F(NetworkDetectorTest, ReportedTaskCarriesThisProbesResultsOnly) {
  auto detector = Detector("/hello");
  NetworkDetectTask task;
  task.probe_address = peer_->Url("/hello", "127.0.0.1", true);
  task.report = true;
  task.extra1 = "kept";
  auto callback = Callback();
  detector->StartDetectTask(task, callback);
  ASSERT_TRUE(Heard(*callback, 1));
  NetworkDetectTask got = callback->last_task();
  EXPECT_EQ(got.http_status, 200);
  EXPECT_EQ(got.response_body, "hello");
  EXPECT_EQ(got.extra1, "kept");
  EXPECT_EQ(got.remote_ip, "127.0.0.1");
  EXPECT_EQ(got.start_time_s, 1700000000);
  EXPECT_EQ(got.header_time_ms, 0);  // the test's clock stood still
  EXPECT_EQ(got.body_time_ms, 0);
  EXPECT_FALSE(got.response_headers.empty());
  EXPECT_FALSE(detector->MultipleHostDisableRecent());

  // A probe without headers reports none, not the previous probe's time.
  monotonic_ms_ += 10000;
  task.probe_address = "https://127.0.0.1:" +
                       std::to_string(base::net::test::ClosedLoopbackPort()) +
                       "/x";
  detector->StartDetectTask(task, callback);
  ASSERT_TRUE(Heard(*callback, 2));
  got = callback->last_task();
  EXPECT_LT(got.http_status, 0);
  EXPECT_EQ(got.header_time_ms, -1);
  EXPECT_EQ(got.body_time_ms, -1);
  EXPECT_TRUE(got.response_body.empty());
}

TEST_F(NetworkDetectorTest, RemovedOrDeadCallbacksHearNothing) {
  auto detector = Detector("/slow?pieces=1&delay=300");
  auto removed = Callback();
  auto dead = Callback();
  auto kept = Callback();
  detector->Detect(removed);
  detector->Detect(dead);
  detector->Detect(kept);
  detector->RemoveCallback(removed.get());
  dead.reset();
  ASSERT_TRUE(Heard(*kept, 1));
  ASSERT_TRUE(RunLooperUntilIdle(callbacks_));
  EXPECT_TRUE(removed->statuses().empty());
}

// A probe that cannot even start still answers its caller, on its looper.
TEST_F(NetworkDetectorTest, ProbeThatCannotStartAnswersFailed) {
  auto detector = DetectorAt("not an address");
  auto callback = Callback();
  detector->Detect(callback);
  ASSERT_TRUE(Heard(*callback, 1));
  EXPECT_EQ(callback->statuses(), std::vector<int>{kNetworkDetectFailed});
  EXPECT_EQ(callback->on_own_looper(), std::vector<bool>{true});
}

TEST_F(NetworkDetectorTest, MoreThanOneHostFailedWithinTenSeconds) {
  auto detector = Detector("/hello");
  detector->markHostFailed("old.test");
  wall_ms_ += 12000;
  detector->markHostFailed("a.test");
  EXPECT_FALSE(detector->MultipleHostDisableRecent());
  detector->markHostFailed("b.test");
  EXPECT_TRUE(detector->MultipleHostDisableRecent());
  wall_ms_ += 10000;
  EXPECT_FALSE(detector->MultipleHostDisableRecent());
}

TEST(NetworkDetectorInstanceTest, OneDetectorPerProcess) {
  NetworkDetector* detector = NetworkDetector::GetNetworkDetectorInstance();
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(NetworkDetector::GetNetworkDetectorInstance(), detector);
}

}  // namespace
}  // namespace kevda::net
