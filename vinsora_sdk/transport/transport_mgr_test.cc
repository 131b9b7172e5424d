#include "vinsora_sdk/transport/transport_mgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "tests/peers/analytics/collector_peer_for_test.h"
#include "util/scoped_env_for_test.h"
#include "vinsora_sdk/client/stored_config_for_test.h"
#include "vinsora_sdk/storage/queue_sql_for_test.h"
#include "vinsora_sdk/storage/request_storage.h"
#include "vinsora_sdk/storage/request_storage_for_test.h"
#include "vinsora_sdk/transport/transport_mgr_for_test.h"

namespace vinsora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool WaitFor(const std::function<bool()>& done, milliseconds bound) {
  return base::threading::test::WaitUntil(done,
                                          static_cast<uint64_t>(bound.count()));
}

class TransportMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "vinsora_tm_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/runtime");
    runtime_ = std::make_unique<util::ScopedEnvForTest>("XDG_RUNTIME_DIR",
                                                        dir_ + "/runtime");
    peer_ = std::make_unique<test::CollectorPeer>(dir_);
    ASSERT_GT(peer_->port(), 0);
    config_.app_key = "TRANSPORTKEY";
    config_.upload_channel = 1;
    config_.data_dir = dir_;
    config_.use_database = true;
    config_.stop_wait_ms = 1000;
    config_.server_host = "127.0.0.1";
    config_.server_port = peer_->port();
    config_.server_public_key = test::CollectorPeer::PublicKey();
    ReleaseInstanceLocksForTest();
  }
  void TearDown() override {
    if (auto manager = TransportMgr::Instance())
      manager->Stop();
    TransportMgr::Destroy();
    vinsora::TransportMgrTestPeer::SetClock({});
    ReleaseInstanceLocksForTest();
    peer_.reset();
    fs::remove_all(dir_);
  }

  std::shared_ptr<TransportMgr> Start() {
    test::StoreConfig(config_);
    TransportMgr::Create();
    auto manager = TransportMgr::Instance();
    manager->Start();
    return manager;
  }
  // The transport thread reads this clock once a pass, in the pass's load
  // step; the reads are counted.
  void FreezeClock() {
    vinsora::TransportMgrTestPeer::SetClock([this] {
      std::lock_guard lock(clock_mutex_);
      ++clock_reads_;
      return clock_;
    });
  }
  void MoveClock(Clock::duration by) {
    std::lock_guard lock(clock_mutex_);
    clock_ += by;
  }
  size_t ClockReads() {
    std::lock_guard lock(clock_mutex_);
    return clock_reads_;
  }
  // Waits until a pass has read the clock as it is now and has ended (the
  // next one has begun its load step).
  bool WaitForPassWithTheClock() {
    const size_t reads = ClockReads();
    return WaitFor([&] { return ClockReads() >= reads + 2; },
                   milliseconds(5000));
  }
  std::string Sql(const std::string& sql) const {
    return test::QueueSql(dir_ + "/dt_TRANSPORTKEY_10.db", sql);
  }
  static std::shared_ptr<VinsoraRequest> Request(const std::string& code) {
    return VinsoraRequest::Create(code, {{"MV1", "a"}}, "");
  }

  std::string dir_;
  std::unique_ptr<util::ScopedEnvForTest> runtime_;
  std::unique_ptr<test::CollectorPeer> peer_;
  VinsoraConfig config_;
  std::mutex clock_mutex_;
  Clock::time_point clock_{};
  size_t clock_reads_ = 0;
};

TEST(MaxInFlightTest, AtLeastTwoUploadsRunAtOnce) {
  for (auto [hardware, expected] : std::vector<std::pair<unsigned, size_t>>{
           {0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}}) {
    EXPECT_EQ(MaxInFlightFor(hardware), expected) << hardware;
  }
}

TEST_F(TransportMgrTest, AcceptedRequestIsSentAndItsRowDeleted) {
  auto manager = Start();
  manager->AddRequest(Request("ev_accepted"));
  ASSERT_TRUE(
      WaitFor([&] { return peer_->Frames().size() == 1; }, milliseconds(5000)));
  EXPECT_EQ(peer_->Frames()[0]["events"][0]["eventCode"].AsString(),
            "ev_accepted")
      << peer_->Frames()[0].ToCompactString();
  EXPECT_TRUE(WaitFor(
      [&] { return Sql("SELECT count(*) FROM vinsora_events;") == "0"; },
      milliseconds(5000)));
}

TEST_F(TransportMgrTest, StoredRowsLoadOnlyFiveSecondsAfterTheFirstPass) {
  {
    test::StoreConfig(config_);
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(dir_, config_));
    int64_t row = 0;
    ASSERT_TRUE(storage.RecordRequest(*Request("ev_stored"), 0, &row));
  }
  ReleaseInstanceLocksForTest();
  FreezeClock();
  Start();
  // The first pass sets the gate by the clock.
  ASSERT_TRUE(WaitFor([&] { return ClockReads() >= 1; }, milliseconds(5000)));
  MoveClock(std::chrono::milliseconds(4900));
  ASSERT_TRUE(WaitForPassWithTheClock());
  // Nothing was loaded: the row is not marked running, nor sent.
  EXPECT_EQ(Sql("SELECT event_code || ':' || running FROM vinsora_events;"),
            "ev_stored:0");
  EXPECT_TRUE(peer_->Frames().empty());
  MoveClock(std::chrono::milliseconds(100));
  ASSERT_TRUE(
      WaitFor([&] { return peer_->Frames().size() == 1; }, milliseconds(5000)));
  EXPECT_TRUE(WaitFor(
      [&] { return Sql("SELECT count(*) FROM vinsora_events;") == "0"; },
      milliseconds(5000)));
}

TEST_F(TransportMgrTest, ThreeFailuresParkTheRow) {
  peer_->SetMode("reject");
  FreezeClock();
  auto manager = Start();
  manager->AddRequest(Request("ev_rejected"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return Sql("SELECT report_count || ':' || running FROM "
                   "vinsora_events;") == "3:0";
      },
      milliseconds(15000)));
  EXPECT_EQ(peer_->Frames().size(), 3u);
  EXPECT_TRUE(WaitFor(
      [&] { return vinsora::TransportMgrTestPeer::InFlight(*manager) == 0; },
      milliseconds(2000)));
}

TEST_F(TransportMgrTest, WithoutDatabaseThreeFailuresAndGone) {
  config_.use_database = false;
  peer_->SetMode("reject");
  auto manager = Start();
  manager->AddRequest(Request("ev_rejected"));
  ASSERT_TRUE(WaitFor([&] { return peer_->Frames().size() == 3; },
                      milliseconds(15000)));
  EXPECT_TRUE(WaitFor(
      [&] { return vinsora::TransportMgrTestPeer::InFlight(*manager) == 0; },
      milliseconds(2000)));
  // A later request, accepted: a fourth attempt of the first would have
  // been sent before it.
  peer_->SetMode("accept");
  manager->AddRequest(Request("ev_after"));
  const auto codes = [&] {
    std::vector<std::string> seen;
    for (auto& frame : peer_->Frames())
      seen.push_back(frame["events"][0]["eventCode"].AsString());
    return seen;
  };
  ASSERT_TRUE(WaitFor([&] { return codes().size() >= 4; }, milliseconds(5000)));
  EXPECT_EQ(codes(), (std::vector<std::string>{"ev_rejected", "ev_rejected",
                                               "ev_rejected", "ev_after"}));
  EXPECT_FALSE(fs::exists(dir_ + "/dt_TRANSPORTKEY_10.db"));
}

TEST_F(TransportMgrTest, StopWithNothingPendingReturnsAfterOnePass) {
  auto manager = Start();
  const auto started = Clock::now();
  manager->Stop();
  EXPECT_LT(Clock::now() - started, milliseconds(900));
}

TEST_F(TransportMgrTest, StopWaitsForTheDrainThenForTheSilentUpload) {
  peer_->SetMode("silence");
  auto manager = Start();
  manager->AddRequest(Request("ev_silent"));
  ASSERT_TRUE(
      WaitFor([&] { return peer_->Frames().size() == 1; }, milliseconds(5000)));
  const auto started = Clock::now();
  manager->Stop();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, milliseconds(config_.stop_wait_ms));
  EXPECT_LT(took, milliseconds(8000));
  // Its row stays for the next start.
  EXPECT_EQ(Sql("SELECT count(*) FROM vinsora_events;"), "1");
}

TEST_F(TransportMgrTest, RequestHandedOverAfterStopIsStoredByDestroy) {
  auto manager = Start();
  manager->Stop();
  manager->AddRequest(Request("ev_late"));
  manager.reset();
  TransportMgr::Destroy();
  EXPECT_EQ(Sql("SELECT event_code || ':' || running FROM vinsora_events;"),
            "ev_late:0");
  EXPECT_TRUE(peer_->Frames().empty());
}

}  // namespace
}  // namespace vinsora
