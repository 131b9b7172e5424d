#include "kevda/services/fail_over/fail_over_service_impl.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/http_connection_pool.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/fail_over/fail_over_ip_manager.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/report_util.h"

namespace kevda {

namespace {

constexpr char kServerListKey[] = "infra.network.failover_request_address_list";
constexpr char kSwitchKey[] = "infra.network.failover_switch";
constexpr char kFailOverPath[] = "api/devops/getfailoverinfo";
constexpr uint32_t kDefaultIntervalMs = 600000;
constexpr uint32_t kMinIntervalMs = 60000;
constexpr int32_t kLongConnectionReason = 2;

const char* Flag(bool value) {
  return value ? "1" : "0";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items)
    text += (text.empty() ? "" : ",") + item;
  return text;
}

std::vector<std::string> Strings(const base::json::JsonValue& list) {
  std::vector<std::string> out;
  if (!list.IsArray())
    return out;
  for (size_t i = 0; i < list.Size(); ++i) {
    if (list[i].IsString())
      out.push_back(list[i].AsString());
  }
  return out;
}

}  // namespace

void RegisterFailOverServices() {
  RegisterService<FailOverService, FailOverServiceImpl>();
}

FailOverInfo ParseFailOverInfo(const base::json::JsonValue& data) {
  FailOverInfo info;
  if (!data.IsObject()) {
    KLOG(3) << "ParseResult: json_data is not object";
    return info;
  }
  const base::json::JsonValue& conf = data["next_access_conf"];
  if (conf.IsObject()) {
    if (conf["failover"].IsBoolean())
      info.need_fail_over = conf["failover"].AsBoolean();
    if (conf["use_backup_host"].IsBoolean())
      info.use_backup_host = conf["use_backup_host"].AsBoolean();
    const base::json::JsonValue& interval = conf["next_req_interval"];
    if (interval.IsInteger()) {
      info.next_request_interval =
          interval.GetType() == base::json::kJsonUnsigned
              ? std::numeric_limits<int64_t>::max()
              : interval.AsInteger();
    }
    if (conf["ip_list_version"].IsString())
      info.ip_list_version = conf["ip_list_version"].AsString();
    if (conf["backup_host_version"].IsString())
      info.backup_host_version = conf["backup_host_version"].AsString();
  }
  for (const auto& [host, list] : data["rz_ip_list"]) {
    if (list.IsArray())
      info.ip_lists[host] = Strings(list);
  }
  for (const auto& [host, replacement] : data["dns_backup_host"]) {
    if (replacement.IsString())
      info.backup_hosts[host] = replacement.AsString();
  }
  for (const auto& [host, entry] : data["dns_backup_anycast"]) {
    if (entry.IsObject())
      info.backup_anycast[host] = Strings(entry["ips"]);
  }
  return info;
}

uint32_t FailOverIntervalMs(int64_t seconds) {
  if (seconds <= 0)
    return kDefaultIntervalMs;
  constexpr int64_t kMaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
  if (seconds > kMaxSeconds)
    return std::numeric_limits<uint32_t>::max();
  return std::max(kMinIntervalMs, static_cast<uint32_t>(seconds * 1000));
}

FailOverServiceImpl::FailOverServiceImpl() = default;
FailOverServiceImpl::~FailOverServiceImpl() = default;

bool FailOverServiceImpl::ReadServerIps(const std::string& text) {
  base::json::JsonValue root;
  if (text.empty() || root.ParseFromJson(text.data(), text.size()) != 0)
    return false;
  std::vector<std::string> ips = Strings(root);
  if (ips.empty())
    return false;
  server_ip_index_ = 0;
  fail_over_server_ips_ = std::move(ips);
  return true;
}

void FailOverServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  request_interval_ms_ = kDefaultIntervalMs;
  server_ip_index_ = 0;
  fail_over_server_ips_ = utils::GetNetSettings().fail_over_servers;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    const std::string text = config->GetString(kServerListKey, "");
    ReadServerIps(text);
    enable_fail_over_ = config->GetBool(kSwitchKey, true);
    KLOG(6) << "fail over switch: " << Flag(enable_fail_over_)
            << ",service_ip_config: " << text;
    config->AddConfigChangeListener(kServerListKey, this);
    config->AddConfigChangeListener(kSwitchKey, this);
  }
  KLOG(6) << "fail over server ips: " << Join(fail_over_server_ips_)
          << ",enable_fail_over_: " << Flag(enable_fail_over_);
  if (AccountService* account = QueryAccountService()) {
    auth_state_ = account->GetAccountInfoState();
    account->AddAccountListener(this);
  }
}

void FailOverServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->RemoveConfigChangeListener(kServerListKey, this);
    config->RemoveConfigChangeListener(kSwitchKey, this);
  }
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
}

void FailOverServiceImpl::AddFailOverDelegate(IFailOverDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "AddFailOverDelegate");
  if (!delegate) {
    KLOG(1) << "delegate is null";
    return;
  }
  if (std::find(delegates_.begin(), delegates_.end(), delegate) !=
      delegates_.end()) {
    KLOG(1) << "delegate already exists";
    return;
  }
  delegates_.push_back(delegate);
}

void FailOverServiceImpl::RemoveFailOverDelegate(IFailOverDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "RemoveFailOverDelegate");
  auto it = std::find(delegates_.begin(), delegates_.end(), delegate);
  if (it == delegates_.end()) {
    KLOG(1) << "delegate not found";
    return;
  }
  delegates_.erase(it);
}

void FailOverServiceImpl::StartWatchFailOver() {
  CHECK_ON_LOOPER(checker_, "StartWatchFailOver");
  is_watching_fail_over_ = true;
  if (auth_state_ != kAuthStateUnknown) {
    StartRequestCheck();
    return;
  }
  KLOG(6) << "start watch fail over, auth state is unknown, wait for auth "
             "state changed";
}

BackupHostMap FailOverServiceImpl::GetBackupHosts() {
  CHECK_ON_LOOPER(checker_, "GetBackupHosts");
  return backup_hosts_;
}

bool FailOverServiceImpl::IsInFailOver() {
  CHECK_ON_LOOPER(checker_, "IsInFailOver");
  return in_fail_over_;
}

void FailOverServiceImpl::OnAuthStateChanged(const AccountInfoState* state) {
  CHECK_ON_LOOPER(checker_, "OnAuthStateChanged");
  if (!state)
    return;
  KLOG(6) << "OnAuthStateChanged: " << state->GetAuthState();
  auth_state_ = state->GetAuthState();
  if (is_watching_fail_over_)
    StartRequestCheck();
}

void FailOverServiceImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config)
    return;
  if (key == kServerListKey) {
    const std::string text = config->GetString(kServerListKey, "");
    KLOG(6) << "fail over server ips: " << text;
    if (ReadServerIps(text)) {
      KLOG(6) << "fail over server ips: " << Join(fail_over_server_ips_);
    }
    return;
  }
  if (key != kSwitchKey)
    return;
  const bool enable = config->GetBool(kSwitchKey, true);
  KLOG(6) << "fail over switch: " << Flag(enable)
          << ", old value: " << Flag(enable_fail_over_)
          << ", is_watching_fail_over_: " << Flag(is_watching_fail_over_);
  if (enable == enable_fail_over_) {
    KLOG(4) << "fail over switch is same as old value,enable_fail_over:"
            << Flag(enable) << ",old value:" << Flag(enable_fail_over_);
    return;
  }
  if (!enable) {
    DisableFailOver();
    return;
  }
  enable_fail_over_ = true;
  if (is_watching_fail_over_) {
    StartRequestCheck();
  } else {
    KLOG(4) << "fail over switch is true,but is_watching_fail_over_ is false";
  }
}

void FailOverServiceImpl::StartRequestCheck() {
  const int64_t now = NowMs();
  KLOG(6) << "StartRequestCheck next_request_timestamp_:" << next_request_ms_
          << " current timestamp:" << now;
  if (next_request_ms_ != 0 && next_request_ms_ >= now) {
    StartRequestTimer(static_cast<uint64_t>(next_request_ms_ - now));
    return;
  }
  request_timer_.reset();
  ExecuteRequest();
}

void FailOverServiceImpl::StartRequestTimer(uint64_t delay_ms) {
  KLOG(6) << "StartRequestTimer: "
          << "timeout:" << delay_ms << "ms";
  next_request_ms_ = NowMs() + static_cast<int64_t>(delay_ms);
  armed_delay_ms_ = delay_ms;
  std::weak_ptr<FailOverServiceImpl> weak = weak_from_this();
  request_timer_ = base::threading::CreateTimer(
      [weak] {
        if (auto self = weak.lock())
          self->ExecuteRequest();
      },
      FROM_HERE);
  request_timer_->Start(delay_ms, false);
}

void FailOverServiceImpl::ExecuteRequest() {
  CHECK_ON_LOOPER(checker_, "ExecuteRequest");
  if (!enable_fail_over_) {
    KLOG(6) << "fail over is not enabled";
    return;
  }
  QueryFailOverInfo(MakeFailOverBaseUrl());
}

std::string FailOverServiceImpl::MakeFailOverBaseUrl() {
  if (fail_over_server_ips_.empty()) {
    KLOG(1) << "fail over server ips is empty";
    return "";
  }
  if (server_ip_index_ >= fail_over_server_ips_.size())
    server_ip_index_ = 0;
  return "https://" + fail_over_server_ips_[server_ip_index_] + "/";
}

void FailOverServiceImpl::QueryFailOverInfo(const std::string& base_url) {
  if (base_url.empty()) {
    KLOG(1) << "base_url is empty";
    return;
  }
  const std::string url = base_url + kFailOverPath;
  const bool need_auth = auth_state_ == kAuthStateSignedIn;
  KLOG(6) << "QueryFailOverInfo url = " << url
          << ", need_auth = " << Flag(need_auth);
  auto request = cgi::HttpRequestBuilder()
                     .SetUrl(url)
                     .SetMethod(cgi::Method::kGet)
                     .SetNeedAuth(need_auth)
                     .Build();
  if (cancellation_token_ && !cancellation_token_->IsCancelled()) {
    KLOG(6) << "cancel previous request";
    cancellation_token_->Cancel();
  }
  cancellation_token_ = base::CancellationToken::Create();
  // The scope is a member and calls back only for a token not cancelled, so
  // the reply never outlives this service.
  request_scope_.SendRequest(
      std::move(request),
      [this](const cgi::HttpResponse& response) {
        const bool success = response.status_code == 200 &&
                             (response.code == 0 || response.code == 200);
        FailOverInfo info;
        if (success) {
          KLOG(5) << "QueryFailOverInfo content:"
                  << response.data.ToStyledString();
          info = ParseFailOverInfo(response.data);
        } else {
          ++server_ip_index_;
          KLOG(3) << "QueryFailOverInfo failed, status_code = "
                  << response.status_code << ", code = " << response.code;
        }
        OnFailOverInfoComplete(success, info);
        cancellation_token_ = nullptr;
        ++replies_;
      },
      cancellation_token_);
}

void FailOverServiceImpl::OnFailOverInfoComplete(bool success,
                                                 const FailOverInfo& info) {
  CHECK_ON_LOOPER(checker_, "OnFailOverInfoComplete");
  if (!enable_fail_over_) {
    KLOG(4) << "fail over is disabled";
    return;
  }
  if (!success) {
    KLOG(6) << "fail over request fail, retry";
    StartRequestTimer(request_interval_ms_);
    return;
  }
  KLOG(6) << "is_in_fail_over:" << Flag(in_fail_over_)
          << ", need_fail_over:" << Flag(info.need_fail_over)
          << ", use_backup_host_:" << Flag(use_backup_host_)
          << ", need_backup_host:" << Flag(info.use_backup_host)
          << ", next_request_interval:" << info.next_request_interval << "s";
  if (!in_fail_over_ && info.need_fail_over) {
    fail_over_version_ = info.ip_list_version;
    DoFailOver(info);
  } else if (in_fail_over_ && info.need_fail_over) {
    UpdateIpInfoIfNeed(info);
  } else if (in_fail_over_ && !info.need_fail_over) {
    DoFailureRecovery();
  }
  if (!use_backup_host_ && info.use_backup_host)
    UseBackupHosts(info);
  else if (use_backup_host_ && info.use_backup_host)
    UpdateBackupHostsIfNeed(info);
  else if (use_backup_host_ && !info.use_backup_host)
    DoRecoveryDefaultHost();

  request_interval_ms_ = FailOverIntervalMs(info.next_request_interval);
  if (info.need_fail_over || info.use_backup_host) {
    KLOG(5) << "need_fail_over:" << Flag(info.need_fail_over)
            << ", need_backup_host:" << Flag(info.use_backup_host);
    utils::ReportParams params;
    params["MV501"] = Flag(info.need_fail_over);
    params["MV502"] = Flag(info.use_backup_host);
    utils::ReportQualityEvent("kevda_event_fail_over", std::move(params));
  }
  StartRequestTimer(request_interval_ms_);
}

void FailOverServiceImpl::DoFailOver(const FailOverInfo& info) {
  KLOG(5) << "DoFailOver";
  in_fail_over_ = true;
  net::fail_over::FailOverIpManager::GetInstance()->LoadFailOverIp(
      info.ip_lists);
  ClearDNS();
  NotifyFailOverChanged();
}

void FailOverServiceImpl::UpdateIpInfoIfNeed(const FailOverInfo& info) {
  KLOG(6) << "UpdateIpInfoIfNeed: "
          << "new version:" << info.ip_list_version
          << ", fail_over_version_:" << fail_over_version_
          << " ip_info size :" << info.ip_lists.size();
  if (info.ip_list_version == fail_over_version_ || info.ip_lists.empty())
    return;
  fail_over_version_ = info.ip_list_version;
  net::fail_over::FailOverIpManager::GetInstance()->LoadFailOverIp(
      info.ip_lists);
  ClearDNS();
}

void FailOverServiceImpl::DoFailureRecovery() {
  KLOG(5) << "DoFailureRecovery";
  in_fail_over_ = false;
  fail_over_version_.clear();
  net::fail_over::FailOverIpManager::GetInstance()->ClearFailOverIp();
  ClearDNS();
  NotifyFailOverChanged();
}

void FailOverServiceImpl::UseBackupHosts(const FailOverInfo& info) {
  KLOG(5) << "UseBackupHosts: "
          << "new version:" << info.backup_host_version;
  use_backup_host_ = true;
  UpdateBackupHostsIfNeed(info);
}

void FailOverServiceImpl::UpdateBackupHostsIfNeed(const FailOverInfo& info) {
  if (info.backup_host_version == backup_hosts_version_) {
    KLOG(4) << "backup host version is same as current "
               "version,backup_hosts_version:"
            << backup_hosts_version_ << ",version:" << info.backup_host_version;
    return;
  }
  backup_hosts_version_ = info.backup_host_version;
  backup_hosts_ = info.backup_hosts;
  backup_anycast_ = info.backup_anycast;
  net::fail_over::FailOverIpManager::GetInstance()->SetBackupHosts(
      backup_hosts_);
  for (const auto& [host, addresses] : backup_anycast_) {
    KLOG(6) << "update anycast ip list for " << host << ": " << Join(addresses);
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()
        ->SetAnycastIpList(host, addresses);
    base::net::StaticDnsResolver::SetStaticAddressList(host, addresses);
  }
  NotifyBackupHostsChanged();
}

void FailOverServiceImpl::DoRecoveryDefaultHost() {
  KLOG(5) << "DoRecoveryDefaultHost";
  use_backup_host_ = false;
  backup_hosts_version_.clear();
  backup_hosts_.clear();
  net::fail_over::FailOverIpManager::GetInstance()->SetBackupHosts({});
  NotifyBackupHostsChanged();
}

void FailOverServiceImpl::DisableFailOver() {
  KLOG(5) << "disable fail over:in_fail_over_:" << Flag(in_fail_over_)
          << ", use_backup_host_:" << Flag(use_backup_host_);
  if (cancellation_token_ && !cancellation_token_->IsCancelled()) {
    KLOG(4) << "cancel fail over request ,because disable fail over";
    cancellation_token_->Cancel();
  }
  if (in_fail_over_)
    DoFailureRecovery();
  if (use_backup_host_)
    DoRecoveryDefaultHost();
  fail_over_version_.clear();
  next_request_ms_ = 0;
  request_timer_.reset();
  enable_fail_over_ = false;
  server_ip_index_ = 0;
}

void FailOverServiceImpl::ClearDNS() {
  KLOG(6) << "clean dns sorts and connection pool";
  utils::dns::CleanAllDns();
  base::net::HttpConnectionPool::GetInstance()->ReleaseAll();
  if (auto restart = GetRuntimeHooks().restart_long_connection) {
    KLOG(5) << "reconnect signal service";
    restart(kLongConnectionReason);
  }
}

void FailOverServiceImpl::NotifyFailOverChanged() {
  // A copy: a delegate may remove itself while it is told.
  const std::vector<IFailOverDelegate*> delegates = delegates_;
  for (IFailOverDelegate* delegate : delegates)
    delegate->OnFailOverChanged(in_fail_over_);
}

void FailOverServiceImpl::NotifyBackupHostsChanged() {
  const std::vector<IFailOverDelegate*> delegates = delegates_;
  for (IFailOverDelegate* delegate : delegates)
    delegate->OnBackupHostsChanged(backup_hosts_);
}

}  // namespace kevda
