// Which transport the long connection takes on its next attempt: TCP (TLS)
// to the long-connection server, or QUIC to the QUIC server. The inputs are
// kept per network in the "connection_data" store: whether QUIC was found
// reachable (and on which port), the QUIC switch and a crash flag per
// application version; in memory, the counts of QUIC failures and break-ups
// and a degrade state fed by them and by network detection.
//
// The long-connection service calls UpdateStrategy, SetServerInfo and
// SetQuicServerInfo on its own thread; SetLastError, the checker's results and
// the detector's results come on the main looper. One mutex guards every
// member; it is never held while a report is sent or the checker, the
// detector or another service is called.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/net/detector/network_detector.h"
#include "kevda/signal/connectivity_checker.h"

namespace base::threading {
class Timer;
}
namespace base::zkv {
class ZKV;
}

namespace kevda::signal {

class ConnectionStrategy : public OnConfigChangeListener,
                           public ConnectivityChecker::Delegate,
                           public kevda::net::INetworkDetectCallback {
 public:
  static constexpr int32_t kQuic = 6;
  static constexpr int32_t kTcp = 3;
  static constexpr int32_t kDegradeNone = 0;
  static constexpr int32_t kDegradeDetecting = 1;
  static constexpr int32_t kDegraded = 2;
  static constexpr uint64_t kBreakupWindowMs = 86400000;
  static constexpr std::array<int32_t, 2> kRetryPorts = {80, 8080};
  static constexpr char kStoreName[] = "connection_data";
  static constexpr char kQuicConfigKey[] = "quic_config";
  static constexpr char kConnectivityKey[] = "connectivity";
  static constexpr char kReachablePortKey[] = "reachable_port";
  static constexpr char kConfigKey[] = "strategy_config";

  ConnectionStrategy();
  ~ConnectionStrategy() override;
  ConnectionStrategy(const ConnectionStrategy&) = delete;
  ConnectionStrategy& operator=(const ConnectionStrategy&) = delete;

  // The service's side.
  void SetServerInfo(const std::string& host, int32_t port);
  void SetQuicServerInfo(const std::string& host, int32_t port);
  void SetQuicEnableConfig(bool enable);
  void UpdateStrategy();
  void SetLastError(int32_t error, bool break_up, bool connecting);
  void ConnectivityCheck();
  void UnInit();

  // What the last UpdateStrategy chose.
  int32_t conn_type();
  std::string current_host();
  int32_t current_port();

  // OnConfigChangeListener
  void OnConfigChanged(const std::string& key) override;
  // ConnectivityChecker::Delegate, on the main looper.
  void OnCheckComplete(uint64_t id,
                       const std::string& ip,
                       int32_t port,
                       bool reachable,
                       int64_t cost_ms,
                       int32_t error) override;
  // kevda::net::INetworkDetectCallback, on the main looper.
  void OnComplete(int status, kevda::net::NetworkDetectTask& task) override;
  std::shared_ptr<base::threading::Looper> GetLooper() override;

  // Applies a "strategy_config" document; an invalid one changes nothing.
  void ParseConfig(const std::string& json);

  static std::string MakeNetworkStr(int32_t network_type,
                                    const std::string& wifi_name);
  static std::string CurrentNetworkStr();
  static std::string ConnectivityKey(const std::string& network);
  static std::string ReachablePortKey(const std::string& network);

  int32_t degrade_state();
  bool GetQuicEnableConfig();

  // Tests only.
  struct Snapshot {
    bool crash_flag = false;
    bool custom_connectivity_check_enable = false;
    bool crash_protection_enable = false;
    bool enable_network_detect = true;
    bool enable_upgrade_check = true;
    int64_t connectivity_check_interval = 0;
    uint64_t quic_break_up_max_times = 0;
    uint64_t quic_conn_fail_max_times = 0;
    uint64_t conn_failed_times = 0;
    uint64_t break_up_times = 0;
    uint64_t check_id = 0;
    // The delay the break-up window's timer runs for; 0 when it is stopped.
    uint64_t break_up_timer_ms = 0;
    std::string version;
    bool has_store = false;
  };

 private:
  // Reads the state above as a Snapshot and sets the retry ports (the
  // tests' own).
  friend class ConnectionStrategyTestPeer;
  using Params = std::unordered_map<std::string, std::string>;
  struct Event {
    std::string code;
    Params params;
  };

  void SetDegradeState(int32_t state);
  // The steps below run with mutex_ held and leave reports in `events`.
  void UpdateDegradeStateLocked(std::vector<Event>* events);
  bool IsDetectExpiredLocked();
  bool NeedUpgradeCheckLocked();
  bool IsQuicReachableLocked(const std::string& network);
  bool CustomCheckDueLocked(std::vector<Event>* events);
  void UpdateConnectivityLocked(const std::string& network,
                                bool reachable,
                                int32_t port);
  void SetCrashFlagLocked(bool flag);
  void StartBreakupTimerLocked();
  void StopBreakupTimerLocked();
  // The break-up window ended: the count starts again.
  void ResetBreakUps();
  Event ConnectivityResultLocked(const std::string& ip,
                                 int32_t port,
                                 bool reachable,
                                 int64_t cost_ms,
                                 int32_t error,
                                 const std::string& network);

  void NetworkDetect();
  void ConnectivityCheckRetry(int32_t port);
  // Starts a probe with the checker, outside the lock; then records its id.
  void StartProbe(std::shared_ptr<ConnectivityChecker> checker,
                  const std::string& host,
                  int32_t port);
  void MirgateConnectivityKeyIfNeed(base::zkv::ZKV* store);
  static void Send(std::vector<Event> events);

  std::mutex mutex_;
  bool crash_flag_ = false;
  const bool force_quic_ = false;
  const bool force_tcp_ = false;
  const bool proxy_enable_ = false;
  bool custom_connectivity_check_enable_ = false;
  bool crash_protection_enable_ = false;
  bool connecting_ = false;
  int32_t last_error_ = 0;
  std::string last_error_network_str_;
  int32_t conn_type_ = kQuic;
  uint64_t conn_failed_times_ = 0;
  uint64_t break_up_times_ = 0;
  uint64_t check_id_ = 0;
  uint64_t last_check_time_ = 0;
  int64_t connectivity_check_interval_ = 600000;
  int32_t retry_index_ = 0;
  int32_t default_port_ = 0;
  int32_t quic_port_ = 0;
  int32_t current_port_ = 0;
  std::string default_server_;
  std::string quic_server_;
  std::string current_host_;
  std::string version_;
  std::shared_ptr<ConnectivityChecker> connectivity_checker_;
  std::shared_ptr<base::threading::Timer> break_up_timer_;
  uint64_t break_up_timer_ms_ = 0;
  uint64_t quic_break_up_max_times_ = 2;
  uint64_t quic_conn_fail_max_times_ = 2;
  // Opened once in the constructor and never replaced: readable without
  // mutex_ (the store is thread-safe).
  std::unique_ptr<base::zkv::ZKV> quic_zkv_;
  std::map<std::string, int64_t> check_timestamps_;
  std::string quic_network_str_;
  bool network_detect_offline_ = false;
  uint64_t detect_timestamp_ = 0;
  uint64_t detect_frequency_limit_ = 300000;
  int32_t degrade_state_ = kDegradeNone;
  bool enable_network_detect_ = true;
  std::recursive_mutex degrade_mutex_;
  bool enable_upgrade_check_ = true;
  std::atomic<bool> uninit_{false};
  std::array<int32_t, 2> retry_ports_ = kRetryPorts;
  bool config_listening_ = false;
};

}  // namespace kevda::signal
