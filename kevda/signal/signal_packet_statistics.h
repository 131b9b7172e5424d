// The long connection's packet statistics: a record of each recent request,
// the smoothed transfer rate its replies give, the reply time-out estimated
// from it, and the packet, push, time-out and congestion reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kevda/signal/pb_packet.h"

namespace kevda::signal {

// What the data sender tells the statistics and asks of them.
class DataHandler {
 public:
  virtual ~DataHandler() = default;
  // Main looper only; ignored elsewhere.
  virtual void UpdateStatisticsWhenSendPacket(std::shared_ptr<PbPacket> packet,
                                              uint64_t send_size,
                                              uint64_t queue_length,
                                              uint64_t timeout_ms) = 0;
  virtual void UpdateStatisticsWhenReceivedPacket(
      std::shared_ptr<PbRspPacket> reply) = 0;
  // Any thread.
  virtual uint64_t GetTimeout(uint64_t size, uint64_t queue_length) = 0;
};

struct PacketStatInfo {
  std::string msg_id;
  std::string cmd;
  uint64_t send_pkg_size = 0;
  uint64_t receive_pkg_size = 0;
  uint64_t queue_length = 0;
  uint64_t send_time = 0;  // wall-clock ms
  uint64_t timeout = 0;
  float rtt = 0;
  float rate = 0;  // bytes per ms
};

class PacketStatistics : public DataHandler {
 public:
  virtual void ReportConnectedAfterCongestion() = 0;
  virtual const PacketStatInfo& GetStatistics(const std::string& msg_id) = 0;
  virtual void UpdateCongestion(bool congested) = 0;
  virtual void Report(const std::string& cost_time,
                      const std::string& msg_id,
                      const std::string& message,
                      const std::string& cmd,
                      int64_t result) = 0;
  virtual void PushReport(const std::string& msg_id,
                          const std::string& cmd,
                          uint64_t size) = 0;
};

class SignalPacketStatistics : public PacketStatistics {
 public:
  static constexpr size_t kRecordsKept = 100;
  static constexpr uint64_t kRateValidDurationMs = 60000;
  static constexpr uint64_t kTimeoutBaseBytes = 16384;
  static constexpr uint64_t kInFlightCostWiredMs = 1500;
  static constexpr uint64_t kInFlightCostWirelessMs = 3000;
  static constexpr uint64_t kMinTimeoutWiredMs = 10000;
  static constexpr uint64_t kMaxTimeoutWiredMs = 20000;
  static constexpr uint64_t kMinTimeoutWirelessMs = 15000;
  static constexpr uint64_t kMaxTimeoutWirelessMs = 30000;
  static constexpr float kRateSmoothingWeight = 0.25f;

  // The process-wide object; it lives until the base library's singleton
  // scope ends.
  static SignalPacketStatistics* GetInstance();

  SignalPacketStatistics() = default;

  void UpdateStatisticsWhenSendPacket(std::shared_ptr<PbPacket> packet,
                                      uint64_t send_size,
                                      uint64_t queue_length,
                                      uint64_t timeout_ms) override;
  void UpdateStatisticsWhenReceivedPacket(
      std::shared_ptr<PbRspPacket> reply) override;
  uint64_t GetTimeout(uint64_t size, uint64_t queue_length) override;
  void ReportConnectedAfterCongestion() override;
  const PacketStatInfo& GetStatistics(const std::string& msg_id) override;
  void UpdateCongestion(bool congested) override;
  void Report(const std::string& cost_time,
              const std::string& msg_id,
              const std::string& message,
              const std::string& cmd,
              int64_t result) override;
  void PushReport(const std::string& msg_id,
                  const std::string& cmd,
                  uint64_t size) override;

  // The estimate itself, for a rate, the time of the last matched reply,
  // the wall clock and the network kind.
  static uint64_t EstimateTimeout(float rate,
                                  uint64_t last_receive_time,
                                  uint64_t now,
                                  bool wireless,
                                  uint64_t size,
                                  uint64_t queue_length);

  float rate() const { return rate_.load(std::memory_order_relaxed); }
  uint64_t last_receive_time() const {
    return last_receive_time_.load(std::memory_order_relaxed);
  }

 private:
  // Sets the rate and the clock (tests of the statistics' users).
  friend class SignalPacketStatisticsTestPeer;
  static bool IsWirelessNetWork();
  static uint64_t SystemClockMs();
  uint64_t NowMs() const;
  void CheckTimeout(const PacketStatInfo& info);

  std::map<std::string, PacketStatInfo> records_;
  std::deque<std::string> order_;
  std::atomic<float> rate_{0};
  std::atomic<uint64_t> last_receive_time_{0};
  std::atomic<uint64_t> congestion_time_{0};
  std::atomic<int64_t> congestion_count_{0};
  // The wall clock (ms) this object reads.
  std::function<uint64_t()> clock_ = &SystemClockMs;
};

}  // namespace kevda::signal
