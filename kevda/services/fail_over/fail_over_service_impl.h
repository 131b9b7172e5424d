// The implementation of the fail-over service. Everything runs on the main
// looper: the registry makes the service there, the configuration and account
// listeners are told there, replies and the timer arrive there. The entry
// points, the timer and the reply check it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancellation_token.h"
#include "base/json/json_value.h"
#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/fail_over/fail_over_service.h"

namespace kevda {

// One reply of the fail-over server.
struct FailOverInfo {
  bool need_fail_over = false;
  bool use_backup_host = false;
  // Seconds, as the server sent it (64 bits: it may be negative or huge).
  int64_t next_request_interval = 0;
  std::string ip_list_version;
  std::string backup_host_version;
  std::unordered_map<std::string, std::vector<std::string>> ip_lists;
  BackupHostMap backup_hosts;
  std::unordered_map<std::string, std::vector<std::string>> backup_anycast;
};

// Reads the reply's data member field by field; a field of the wrong type
// keeps its default.
FailOverInfo ParseFailOverInfo(const base::json::JsonValue& data);

// The delay before the next request for an interval in seconds: 600 s for 0
// or a negative one, at least 60 s, at most the largest 32-bit millisecond
// value.
uint32_t FailOverIntervalMs(int64_t seconds);

class FailOverServiceImpl
    : public FailOverService,
      public OnConfigChangeListener,
      public AccountListener,
      public std::enable_shared_from_this<FailOverServiceImpl> {
 public:
  FailOverServiceImpl();
  ~FailOverServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void AddFailOverDelegate(IFailOverDelegate* delegate) override;
  void RemoveFailOverDelegate(IFailOverDelegate* delegate) override;
  void StartWatchFailOver() override;
  BackupHostMap GetBackupHosts() override;
  bool IsInFailOver() override;

  void OnConfigChanged(const std::string& key) override;
  void OnAuthStateChanged(const AccountInfoState* state) override;

 private:
  friend class FailOverServiceTestPeer;

  void StartRequestCheck();
  void StartRequestTimer(uint64_t delay_ms);
  void ExecuteRequest();
  std::string MakeFailOverBaseUrl();
  void QueryFailOverInfo(const std::string& base_url);
  void OnFailOverInfoComplete(bool success, const FailOverInfo& info);
  void DoFailOver(const FailOverInfo& info);
  void UpdateIpInfoIfNeed(const FailOverInfo& info);
  void DoFailureRecovery();
  void UseBackupHosts(const FailOverInfo& info);
  void UpdateBackupHostsIfNeed(const FailOverInfo& info);
  void DoRecoveryDefaultHost();
  void DisableFailOver();
  void ClearDNS();
  void NotifyFailOverChanged();
  void NotifyBackupHostsChanged();
  // Takes the addresses of a JSON array text; false (nothing changes) when
  // it holds none.
  bool ReadServerIps(const std::string& text);

  cgi::HttpRequestScope request_scope_;
  bool enable_fail_over_ = true;
  bool in_fail_over_ = false;
  bool use_backup_host_ = false;
  std::string fail_over_version_;
  std::string backup_hosts_version_;
  // Due time of the next request on the monotonic clock, so that a clock set
  // back never holds polling up; 0 when a request is due at once.
  int64_t next_request_ms_ = 0;
  uint32_t request_interval_ms_ = 0;
  uint64_t armed_delay_ms_ = 0;
  std::shared_ptr<base::threading::Timer> request_timer_;
  std::vector<std::string> fail_over_server_ips_;
  uint64_t server_ip_index_ = 0;
  bool is_watching_fail_over_ = false;
  std::shared_ptr<base::CancellationToken> cancellation_token_;
  BackupHostMap backup_hosts_;
  std::unordered_map<std::string, std::vector<std::string>> backup_anycast_;
  std::vector<IFailOverDelegate*> delegates_;
  int32_t auth_state_ = kAuthStateUnknown;
  int replies_ = 0;
  const base::threading::LooperChecker checker_{"FailOverService"};
};

}  // namespace kevda
