// What the long connection's tests read and change of its strategy, probes,
// sender, watch dog, statistics, service and state manager: their private
// state, reached as their friends, so that none of it is code that ships.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/threading/timer.h"
#include "kevda/signal/connection_strategy.h"
#include "kevda/signal/connectivity_checker.h"
#include "kevda/signal/pb/channel_data_sender.h"
#include "kevda/signal/pb/channel_watch_dog.h"
#include "kevda/signal/signal_packet_statistics.h"
#include "kevda/signal/signal_service_impl.h"
#include "kevda/signal/state_manager.h"

namespace kevda::signal {

class ConnectionStrategyTestPeer {
 public:
  static ConnectionStrategy::Snapshot Snapshot(ConnectionStrategy& strategy) {
    std::lock_guard<std::mutex> lock(strategy.mutex_);
    ConnectionStrategy::Snapshot s;
    s.crash_flag = strategy.crash_flag_;
    s.custom_connectivity_check_enable =
        strategy.custom_connectivity_check_enable_;
    s.crash_protection_enable = strategy.crash_protection_enable_;
    s.enable_network_detect = strategy.enable_network_detect_;
    s.enable_upgrade_check = strategy.enable_upgrade_check_;
    s.connectivity_check_interval = strategy.connectivity_check_interval_;
    s.quic_break_up_max_times = strategy.quic_break_up_max_times_;
    s.quic_conn_fail_max_times = strategy.quic_conn_fail_max_times_;
    s.conn_failed_times = strategy.conn_failed_times_;
    s.break_up_times = strategy.break_up_times_;
    s.check_id = strategy.check_id_;
    s.break_up_timer_ms = strategy.break_up_timer_ms_;
    s.version = strategy.version_;
    s.has_store = strategy.quic_zkv_ != nullptr;
    return s;
  }
  // Ports tried after the first probe fails, in place of kRetryPorts.
  static void SetRetryPorts(ConnectionStrategy& strategy,
                            std::array<int32_t, 2> ports) {
    std::lock_guard<std::mutex> lock(strategy.mutex_);
    strategy.retry_ports_ = ports;
  }
  static void SetDegradeState(ConnectionStrategy& strategy, int32_t state) {
    strategy.SetDegradeState(state);
  }
  // What the break-up window's timer does when it fires.
  static void FireBreakupTimer(ConnectionStrategy& strategy) {
    strategy.ResetBreakUps();
  }
  // Forgets when each network was last checked, so a test may check again.
  static void ClearCheckTimestamps(ConnectionStrategy& strategy) {
    std::lock_guard<std::mutex> lock(strategy.mutex_);
    strategy.check_timestamps_.clear();
  }
};

class ConnectivityCheckerTestPeer {
 public:
  // How many probes wait for their report.
  static size_t Pending(const ConnectivityChecker& checker) {
    return checker.checks_.size();
  }
};

class ChannelDataSenderTestPeer {
 public:
  static size_t InFlightCount(ChannelDataSenderImpl& sender) {
    std::lock_guard<std::mutex> lock(sender.promises_mutex_);
    return sender.promises_.size();
  }
  static size_t PendingCount(ChannelDataSenderImpl& sender) {
    std::lock_guard<std::mutex> lock(sender.pending_mutex_);
    return sender.pending_promises_.size();
  }
};

class ChannelWatchDogTestPeer {
 public:
  // Shorter tables for the socket tests.
  static void SetTables(ChannelWatchDogImpl::Tables tables) {
    ChannelWatchDogImpl::SetTables(std::move(tables));
  }
  // Back to the defaults, the counter included.
  static void ResetTables() { ChannelWatchDogImpl::SetTables(std::nullopt); }
};

class SignalPacketStatisticsTestPeer {
 public:
  static void SetRate(SignalPacketStatistics& stats,
                      float rate,
                      uint64_t last_receive_time) {
    stats.rate_.store(rate);
    stats.last_receive_time_.store(last_receive_time);
  }
  // Before the first update: the wall clock (ms) the object reads.
  static void SetClock(SignalPacketStatistics& stats,
                       std::function<uint64_t()> now_ms) {
    stats.clock_ = std::move(now_ms);
  }
};

class SignalServiceTestPeer {
 public:
  static std::shared_ptr<ChannelSender> Sender(SignalServiceImpl& service) {
    return service.LoadSender();
  }
  // The TCP server as stored (the strategy may choose another).
  static std::string Host(SignalServiceImpl& service) {
    std::lock_guard<std::recursive_mutex> lock(service.mutex_);
    return service.tcp_domain_;
  }
  static int32_t Port(SignalServiceImpl& service) {
    std::lock_guard<std::recursive_mutex> lock(service.mutex_);
    return service.tcp_port_;
  }
  static std::shared_ptr<ConnectionStrategy> Strategy(
      SignalServiceImpl& service) {
    return service.strategy_;
  }
};

class StateManagerTestPeer {
 public:
  static uint64_t RetryBase(StateManagerImpl& manager) {
    std::lock_guard<std::recursive_mutex> lock(manager.mutex_);
    return manager.retry_base_ms_;
  }
  static bool TimerRunning(StateManagerImpl& manager) {
    std::lock_guard<std::recursive_mutex> lock(manager.mutex_);
    return manager.reconnect_timer_ && manager.reconnect_timer_->IsRunning();
  }
  static bool HealthyWatchRunning(StateManagerImpl& manager) {
    std::lock_guard<std::recursive_mutex> lock(manager.mutex_);
    return manager.healthy_timer_ && manager.healthy_timer_->IsRunning();
  }
  // How often the reconnect timer fired.
  static uint64_t ReconnectTimerFired(StateManagerImpl& manager) {
    std::lock_guard<std::recursive_mutex> lock(manager.mutex_);
    return manager.reconnect_timer_fired_;
  }
};

}  // namespace kevda::signal
