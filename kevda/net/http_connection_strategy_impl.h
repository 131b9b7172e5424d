// Decides, for every HTTPS connection of the base library's pool, whether it
// may race HTTP/3 against TCP: QUIC must be switched on by the configuration,
// no proxy in use, the host must have advertised "h3", its path and host not
// blocked, the host not degraded on this network, and a connectivity probe
// over HTTP/3 must have succeeded on this network. Hosts that keep failing
// over QUIC are pre-degraded, then degraded after a decision interval; they
// recover on a QUIC success or once the stored state is older than the
// maximum age. The last configuration values are kept in "http3_strategy",
// the degrade states (with their time) in the HTTP/3 cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/net/http_connection_strategy.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/net/http3_connectivity_checker.h"
#include "util/networkinfo/network_info.h"

namespace base::threading {
class Timer;
}  // namespace base::threading

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda::net {

class Http3Cache;

// What the strategy reads of the machine's network; tests give their own.
class StrategyNetworkView {
 public:
  virtual ~StrategyNetworkView() = default;
  virtual util::networkinfo::NetworkType GetActiveNetworkType() = 0;
  virtual bool IsActiveNetworkConnected() = 0;
  // Empty when the active network is not a Wi-Fi or its name is unknown.
  virtual std::string GetCurrentWifiSsid() = 0;
  virtual void AddNetworkListener(
      util::networkinfo::INetworkListener* listener) = 0;
  virtual void RemoveNetworkListener(
      util::networkinfo::INetworkListener* listener) = 0;
};

// The machine's network through util::networkinfo.
std::unique_ptr<StrategyNetworkView> MakeSystemNetworkView();

class HttpConnectionStrategyImpl : public base::net::HttpConnectionStrategy,
                                   public OnConfigChangeListener,
                                   public Http3ConnectivityChecker::Delegate,
                                   public util::networkinfo::INetworkListener {
 public:
  static constexpr char kEnableKey[] = "infra.network.http_quic_enable_switch";
  static constexpr char kBlockHostsKey[] =
      "infra.network.block_quic_hosts_list";
  static constexpr char kEnableUpgradeKey[] =
      "infra.network.http_quic_enable_upgrade_switch";
  static constexpr char kMaxFailTimesKey[] =
      "infra.network.http_quic_max_fail_times_switch";
  static constexpr char kDecideIntervalKey[] =
      "infra.network.http_quic_decide_degrade_interval_duration";
  static constexpr char kDetectUrlKey[] =
      "infra.network.http_quic_detect_url_switch";
  static constexpr char kDegradeMaxTimeKey[] =
      "infra.network.http_quic_degrade_max_time_duration";
  static constexpr char kBlockPathsKey[] =
      "infra.network.http_quic_block_quic_paths_list";
  static constexpr char kStoreName[] = "http3_strategy";
  static constexpr char kDetectErrorEvent[] = "kevda_h3_detect_error";

  enum DetectState : int32_t {
    kDetectNone = 0,
    kDetectChecking = 1,
    kDetectAvailable = 2,
    kDetectUnavailable = 3,
  };
  enum DegradeState : int32_t {
    kDegradeNormal = 0,
    kPreDegrade = 1,
    kDegraded = 2,
  };

  struct Options {
    // Null: the machine's network.
    std::shared_ptr<StrategyNetworkView> network;
    // Seconds of the wall clock; null: the base library's.
    std::function<int64_t()> clock;
  };

  // Makes the strategy and starts it (listeners, first connectivity check).
  static std::shared_ptr<HttpConnectionStrategyImpl> Create(
      Options options = {});

  explicit HttpConnectionStrategyImpl(Options options);
  ~HttpConnectionStrategyImpl() override;

  // base::net::HttpConnectionStrategy.
  void AltService(const std::string& host,
                  const std::string& protocol_id,
                  int32_t port,
                  int64_t max_age) override;
  bool ShouldUseQuic(const std::string& host, const std::string& path) override;
  void OnRequestResult(const std::string& host,
                       bool used_quic,
                       int32_t status) override;
  void MarkHttpXResult(const std::string& host, bool degraded) override;
  void SetProxyEnable(bool enable) override;

  // OnConfigChangeListener.
  void OnConfigChanged(const std::string& key) override;
  // Http3ConnectivityChecker::Delegate.
  void OnCheckComplete(bool success, const Http3CheckResult& result) override;
  // util::networkinfo::INetworkListener.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

  // The network key of a network of `type` named `ssid`.
  static std::string NetworkKey(int32_t type, const std::string& ssid);
  static bool MatchHost(const std::string& host, const std::string& pattern);
  static bool MatchPath(const std::string& path, const std::string& pattern);

  // For tests and diagnostics.
  int32_t DetectStateOf(const std::string& network_key);
  int32_t DegradeStateOf(const std::string& host);
  std::string CurrentNetworkKey();

 private:
  struct DecideTimer {
    std::shared_ptr<base::threading::Timer> timer;
    // Which start of the timer may still fire; 0 once stopped. A stop from
    // another thread than the timer's may meet an expiry already queued.
    uint64_t generation = 0;
  };
  struct PendingDetectFail {
    uint64_t time = 0;
    Http3CheckResult result;
  };

  void Start();
  void UpdateQuicStrategyConfigs();
  void UpdateBlockHosts();
  void UpdateBlockPaths();
  bool IsQuicAllowedForHost(const std::string& host, bool skip_degrade_check);
  bool IsPathAllowed(const std::string& path) const;
  int32_t GetDegradeState(const std::string& key);
  void SetDegradeState(const std::string& key, int32_t state);
  int32_t GetDetectState(const std::string& network_key) const;
  void SetDetectState(const std::string& network_key, int32_t state);
  void HandleQuicFail(const std::string& host, int32_t code);
  void HandleQuicSuccess(const std::string& host);
  void StartDecideDegradeTimer(const std::string& key);
  void OnDecideTimer(const std::string& key, uint64_t generation);
  void StartQuicConnectivityCheck();
  void RunConnectivityCheck();
  void LogDetectedNetworkTypes();
  void ReportQuicDetectFail();
  std::string DegradeKey(const std::string& host) const;
  std::string CurrentNetworkKeyFromView();
  uint64_t NowSeconds() const;

  const std::shared_ptr<StrategyNetworkView> network_;
  const std::function<int64_t()> clock_;

  // Guards every member below. Held for a whole operation, log lines and
  // store writes included; never taken twice by one thread.
  std::mutex lock_;
  bool quic_enable_ = false;
  bool proxy_enable_ = false;
  std::string block_hosts_json_;
  std::string block_paths_json_;
  bool quic_enable_upgrade_ = false;
  int64_t quic_max_fail_times_ = 2;
  int64_t quic_decide_degrade_interval_ = 30000;
  int64_t quic_degrade_max_time_ = 86400;
  std::string quic_detect_url_;
  std::vector<std::string> block_hosts_;
  std::vector<std::string> block_paths_;
  // The patterns split into labels and segments, views into the two lists
  // above; a host pattern without "*" has no labels (it is compared whole).
  std::vector<std::vector<std::string_view>> block_host_labels_;
  std::vector<std::vector<std::string_view>> block_path_segments_;
  std::map<std::string, int32_t> detect_states_;
  std::unordered_map<std::string, uint64_t> fail_counts_;
  std::unordered_map<std::string, int32_t> degrade_states_;
  std::unordered_map<std::string, DecideTimer> decide_timers_;
  uint64_t next_timer_generation_ = 1;
  std::shared_ptr<Http3ConnectivityChecker> checker_;
  std::string current_net_type_;
  std::shared_ptr<Http3Cache> http3_cache_;
  std::shared_ptr<PendingDetectFail> pending_detect_fail_;
  std::unique_ptr<base::zkv::ZKV> store_;
  uint64_t check_task_id_ = 0;
  bool listening_ = false;
};

}  // namespace kevda::net
