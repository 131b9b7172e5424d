#include "kevda/signal/signal_packet_statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/signal/signal_test_peers_for_test.h"

namespace kevda::signal {
namespace signal_packet_statistics_test {
namespace {

using base::threading::test::RunOnMainLooper;

struct EstimateCase {
  const char* name;
  float rate;
  uint64_t age_ms;  // of the last matched reply
  uint64_t size;
  uint64_t queue;
  uint64_t wired;
  uint64_t wireless;
};

class EstimateTest : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(EstimateTest, GivesTheBoundedEstimate) {
  const EstimateCase& c = GetParam();
  const uint64_t now = 10'000'000;
  EXPECT_EQ(SignalPacketStatistics::EstimateTimeout(c.rate, now - c.age_ms, now,
                                                    false, c.size, c.queue),
            c.wired);
  EXPECT_EQ(SignalPacketStatistics::EstimateTimeout(c.rate, now - c.age_ms, now,
                                                    true, c.size, c.queue),
            c.wireless);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    EstimateTest,
    ::testing::Values(
        EstimateCase{"NoRate", 0, 0, 5000, 3, 10000, 15000},
        EstimateCase{"RateOneEmpty", 1, 0, 0, 0, 16384, 16384},
        EstimateCase{"RateOneFiveWaiting", 1, 0, 0, 5, 20000, 30000},
        EstimateCase{"RateOneTwoWaiting", 1, 0, 1000, 2, 20000, 23384},
        EstimateCase{"FastRateRaisedToFloor", 100, 0, 500, 0, 10000, 15000},
        EstimateCase{"ReplyExactlyAMinuteOld", 1, 60000, 0, 0, 16384, 16384},
        EstimateCase{"ReplyOlderThanAMinute", 1, 60001, 0, 0, 10000, 15000},
        // Measured but tiny: the quotient passes what 64 bits hold and must
        // end at the cap, never wrap to a small time-out.
        EstimateCase{"TinyRate", 1.2e-7f, 0, 1u << 30, 0, 20000, 30000},
        EstimateCase{"TinierThanEpsilonIsUnset", 1e-8f, 0, 0, 0, 10000, 15000}),
    [](const auto& info) { return std::string(info.param.name); });

std::mutex g_reports_mutex;
std::vector<std::string> g_reports;

void CaptureReport(int32_t,
                   const std::string& code,
                   std::unordered_map<std::string, std::string>&& params) {
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  std::string line = code;
  for (const char* key : {"MV501", "MV504"}) {
    auto it = params.find(key);
    if (it != params.end())
      line += std::string(" ") + key + "=" + it->second;
  }
  g_reports.push_back(line);
}

// The updates belong to the main looper, which runs on a thread of its own
// as in production; the cases make them there and read what they left there.
class StatisticsTest : public ::testing::Test {
 protected:
  StatisticsTest() {
    MutableRuntimeHooks().report_event = &CaptureReport;
    // Round trips take the time the test gives them (read on the main
    // looper, set between its tasks).
    SignalPacketStatisticsTestPeer::SetClock(stats_,
                                             [this] { return now_ms_; });
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    g_reports.clear();
  }
  ~StatisticsTest() override { MutableRuntimeHooks().report_event = nullptr; }

  // Runs `task` with the statistics on their looper.
  void OnStats(const std::function<void(SignalPacketStatistics&)>& task) {
    ASSERT_TRUE(RunOnMainLooper([&] { task(stats_); }));
  }
  void Sent(std::shared_ptr<PbPacket> packet,
            uint64_t size,
            uint64_t timeout_ms) {
    OnStats([&](SignalPacketStatistics& stats) {
      stats.UpdateStatisticsWhenSendPacket(packet, size, 0, timeout_ms);
    });
  }
  void Received(std::shared_ptr<PbRspPacket> reply) {
    OnStats([&](SignalPacketStatistics& stats) {
      stats.UpdateStatisticsWhenReceivedPacket(reply);
    });
  }
  // A copy of the record of `id`, taken on the main looper.
  PacketStatInfo Record(const std::string& id) {
    PacketStatInfo info;
    OnStats(
        [&](SignalPacketStatistics& stats) { info = stats.GetStatistics(id); });
    return info;
  }
  float Rate() {
    float rate = -1;
    OnStats([&](SignalPacketStatistics& stats) { rate = stats.rate(); });
    return rate;
  }

  static std::shared_ptr<PbPacket> Packet(const std::string& id,
                                          size_t size = 100) {
    auto packet =
        std::make_shared<PbPacket>("cmd-" + id, "m", std::string(size, 'x'));
    packet->msg_id = id;
    return packet;
  }
  static std::shared_ptr<PbRspPacket> Reply(const std::string& id,
                                            size_t size = 50) {
    return std::make_shared<PbRspPacket>("cmd-" + id, std::string(size, 'y'),
                                         id, 0);
  }
  static std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    return g_reports;
  }

  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "kevda"};
  uint64_t now_ms_ = 1'700'000'000'000;
  SignalPacketStatistics stats_;
};

TEST_F(StatisticsTest, RepliesSmoothTheRateAQuarterAtATime) {
  Sent(Packet("a"), 100, 10000);
  now_ms_ += 5;
  Received(Reply("a"));
  const float first = Record("a").rate;
  ASSERT_GT(first, 0);
  EXPECT_FLOAT_EQ(Rate(), first);

  Sent(Packet("b", 4000), 4000, 10000);
  now_ms_ += 5;
  Received(Reply("b", 4000));
  const float second = Record("b").rate;
  EXPECT_FLOAT_EQ(Rate(), first + 0.25f * (second - first));
  EXPECT_EQ(Record("b").receive_pkg_size, 4000u);
}

TEST_F(StatisticsTest, UnknownRepliesAndOtherThreadsChangeNothing) {
  Received(Reply("never-sent"));
  uint64_t last_receive = 1;
  OnStats([&](SignalPacketStatistics& stats) {
    last_receive = stats.last_receive_time();
  });
  EXPECT_EQ(last_receive, 0u);
  // Off the main looper: this test's thread, and one of its own.
  stats_.UpdateStatisticsWhenSendPacket(Packet("x"), 100, 0, 10000);
  std::thread other([&] {
    stats_.UpdateStatisticsWhenSendPacket(Packet("y"), 100, 0, 10000);
  });
  other.join();
  EXPECT_EQ(Record("x").msg_id, "");
  EXPECT_EQ(Record("y").msg_id, "");
  Sent(Packet(""), 100, 10000);
  EXPECT_EQ(Record("").send_pkg_size, 0u);
}

TEST_F(StatisticsTest, KeepsTheHundredLatestRecords) {
  OnStats([&](SignalPacketStatistics& stats) {
    for (int i = 0; i <= 100; ++i)
      stats.UpdateStatisticsWhenSendPacket(Packet(std::to_string(i)), 1, 0, 1);
  });
  EXPECT_EQ(Record("0").msg_id, "");
  EXPECT_EQ(Record("1").msg_id, "1");
  EXPECT_EQ(Record("100").msg_id, "100");
}

TEST_F(StatisticsTest, ASlowReplyIsReportedOnce) {
  Sent(Packet("slow"), 100, 1);
  Sent(Packet("fast"), 100, 60000);
  now_ms_ += 5;
  Received(Reply("slow"));
  Received(Reply("fast"));
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "kevda_packet_timeout MV501=slow MV504=1");
}

TEST_F(StatisticsTest, ReportsCarryTheRecordAndCongestionOnlyWhenCounted) {
  OnStats([&](SignalPacketStatistics& stats) {
    stats.ReportConnectedAfterCongestion();
  });
  EXPECT_TRUE(Reports().empty());
  OnStats([&](SignalPacketStatistics& stats) {
    stats.UpdateCongestion(true);
    stats.ReportConnectedAfterCongestion();
    stats.UpdateStatisticsWhenSendPacket(Packet("r"), 100, 0, 10000);
    stats.Report("12", "r", "", "update-meta", 0);
    stats.PushReport("p1", "directed", 7);
  });
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "kevda_connected_after_congestion");
  EXPECT_EQ(reports[1], "kevda_packet_report_event MV501=0 MV504=12");
  EXPECT_EQ(reports[2], "kevda_push_packet_report_event MV501=directed");
}

}  // namespace
}  // namespace signal_packet_statistics_test
}  // namespace kevda::signal
