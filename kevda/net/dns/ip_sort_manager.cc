#include "kevda/net/dns/ip_sort_manager.h"

#include <atomic>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_request.h"
#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper.h"
#include "base/threading/main_looper.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/stringhelp/string_help.h"

namespace kevda::net {

namespace {

constexpr char kPreloadHostsKey[] = "kevda_dns_preload_hosts";
constexpr char kSavedPreloadHostsKey[] = "network_preload_hosts";
constexpr int64_t kSavedVersion = 0;
constexpr uint64_t kPreloadTimeoutMs = 5000;

base::ScopeSingletonContext g_manager_cell;

bool IsIp(const std::string& host) {
  return base::net::DnsResolver::CheckIp(host, 80) == 0;
}

// The built-in list: the web host of the environment in effect, a network
// setting like every other host.
std::vector<std::string> DefaultPreloadHosts() {
  const std::string web =
      utils::domain::StaticDomainsInterceptorImpl::GetInstance()->GetDomain(
          utils::domain::kWeb);
  if (web.empty())
    return {};
  return {web};
}

}  // namespace

IPSortManager* IPSortManager::Instance() {
  return ScopeSingletonOf<IPSortManager>(g_manager_cell,
                                         &IPSortManager::Release,
                                         [] { return new IPSortManager(); });
}

void IPSortManager::Release(void* cell) {
  IPSortManager* manager = TakeScopeSingleton<IPSortManager>(
      *static_cast<base::ScopeSingletonContext*>(cell));
  if (manager)
    util::networkinfo::RemoveNetworkListener(manager);
  delete manager;
}

IPSortManager::IPSortManager() = default;

void IPSortManager::EnsurePreloadHosts() {
  // Loaded when first needed rather than at start-up, so that starting the
  // runtime opens no store; a configured list saved before that still waits
  // for the next start.
  if (preload_loaded_)
    return;
  preload_loaded_ = true;
  InitPreloadHosts();
}

IPSortManager::~IPSortManager() = default;

std::shared_ptr<IPSorter> IPSortManager::GetSorter(const std::string& host) {
  std::lock_guard lock(mutex_);
  auto& sorter = sorters_[host];
  if (!sorter) {
    sorter = std::make_shared<IPSorter>(host);
    KLOG(6) << "Create an ipPorteSorter , host = " << host;
  }
  return sorter;
}

void IPSortManager::ClearSorters() {
  IPSortManager* manager = Instance();
  std::map<std::string, std::shared_ptr<IPSorter>> dropped;
  {
    std::lock_guard lock(manager->mutex_);
    dropped.swap(manager->sorters_);
  }
  // Destroyed outside the lock: a sorter's own lock is never taken under it.
}

void IPSortManager::Init() {
  util::networkinfo::AddNetworkListener(this);
  // On the start-up's own thread, as the services register theirs: a task
  // posted for it could outlive this runtime and reach a configuration
  // service that a shut-down is destroying.
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  config->AddConfigChangeListener(kPreloadHostsKey, this);
  ReadConfiguredHosts();
}

void IPSortManager::UnInit() {
  util::networkinfo::RemoveNetworkListener(this);
  // On the shut-down's own thread, as the services' OnUnInit: the
  // configuration service is destroyed right after this, and a removal
  // posted to the main looper would run beside that.
  if (NetworkConfigReader* config = QueryNetworkConfigReader())
    config->RemoveConfigChangeListener(kPreloadHostsKey, this);
}

void IPSortManager::OnConfigChanged(const std::string& /*key*/) {
  ReadConfiguredHosts();
}

void IPSortManager::ReadConfiguredHosts() {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  const std::string value = config->GetString(kPreloadHostsKey, "");
  if (value.empty())
    return;
  KLOG(6) << "preload_hosts config update: " << value;
  SavePreloadHosts(value);
}

void IPSortManager::InitPreloadHosts() {
  preload_hosts_.clear();
  bool saved_text = false;
  if (LoadPreloadHosts(&saved_text))
    return;
  // An unusable list is cleared; with nothing saved there is nothing to
  // clear, and the write (its own transaction, hundreds of milliseconds on
  // a busy disk) would hold up everything queued behind this task on the
  // main looper, the start-up among it.
  if (saved_text) {
    if (auto store = utils::GetSharedZkv())
      store->SetString(kSavedPreloadHostsKey, "", 0);
  }
  KLOG(6) << "use default";
  AddPreloadHosts(DefaultPreloadHosts());
}

bool IPSortManager::LoadPreloadHosts(bool* saved_text) {
  auto store = utils::GetSharedZkv();
  const std::string text =
      store ? store->GetString(kSavedPreloadHostsKey, "") : std::string();
  if (saved_text)
    *saved_text = !text.empty();
  KLOG(6) << "local_preload_hosts_str: " << text;
  if (text.empty()) {
    KLOG(6) << "no local cache";
    return false;
  }
  base::json::JsonValue saved;
  if (saved.ParseFromJson(text.data(), text.size()) != 0) {
    KLOG(1) << "parse json error";
    return false;
  }
  const int64_t version = saved["version"].AsInteger();
  if (version != kSavedVersion) {
    KLOG(6) << "cache version do not match, current:" << kSavedVersion
            << ",local:" << version;
    return false;
  }
  std::vector<std::string> hosts;
  for (std::string& piece :
       util::stringhelp::Split(saved["preload_hosts"].AsString(), ",")) {
    if (!piece.empty())
      hosts.push_back(std::move(piece));
  }
  if (hosts.empty()) {
    KLOG(6) << "local ips is empty";
    return false;
  }
  AddPreloadHosts(hosts);
  KLOG(6) << "use local cache";
  return true;
}

void IPSortManager::SavePreloadHosts(const std::string& value) {
  EnsurePreloadHosts();
  base::json::JsonValue saved(base::json::kJsonObject);
  saved.SetJsonObject("version", kSavedVersion);
  saved.SetJsonObject("preload_hosts", value);
  const std::string text = saved.ToStyledString();
  KLOG(6) << "httpdns saved: " << text;
  if (auto store = utils::GetSharedZkv())
    store->SetString(kSavedPreloadHostsKey, text, 0);
}

void IPSortManager::AddPreloadHosts(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    if (host.empty())
      continue;
    if (IsIp(host)) {
      KLOG(1) << "preload host can not be ip, host: " << host;
    }
    preload_hosts_.insert(host);
  }
}

std::set<std::string> IPSortManager::GetRealtimePreloadHosts() {
  std::set<std::string> hosts;
  const std::string api = utils::domain::GetApiHost();
  if (!api.empty()) {
    if (IsIp(api)) {
      KLOG(4) << "preload host can not be ip, host: " << api;
    }
    hosts.insert(api);
  }
  return hosts;
}

void IPSortManager::Preload() {
  PreloadWhen(util::networkinfo::GetActiveNetworkInfo()->IsConnected());
}

void IPSortManager::PreloadWhen(bool connected) {
  if (!connected) {
    KLOG(6) << "network not connected, skip preload";
    return;
  }
  KLOG(6) << "start preload";
  // `this` unguarded: the manager is a singleton of the base library's scope;
  // without a main looper the preload is skipped, as nothing would run it.
  base::threading::PostToMainLooper(FROM_HERE, [this] { RunPreload(); });
}

void IPSortManager::RunPreload() {
  std::shared_ptr<base::net::DnsResolver> resolver =
      base::net::DnsResolver::GetGlobal();
  std::shared_ptr<base::threading::Looper> io =
      base::threading::LooperThread::IOLooper();
  if (!io)
    return;
  EnsurePreloadHosts();
  std::set<std::string> hosts = GetRealtimePreloadHosts();
  std::string listed;
  for (const std::string& host : preload_hosts_)
    listed += (listed.empty() ? "" : ",") + host;
  KLOG(6) << "preload hosts: " << listed;
  hosts.insert(preload_hosts_.begin(), preload_hosts_.end());
  for (const std::string& host : hosts) {
    if (host.empty())
      continue;
    if (IsIp(host)) {
      KLOG(3) << "preload host can not be ip, host: " << host;
      continue;
    }
    auto request = base::net::CreateDnsRequest(host, 0, kPreloadTimeoutMs, io,
                                               "", false, true, true);
    request->SetCallback([host](base::net::DnsResult& result) {
      KLOG(6) << "preload host: " << host << " error:" << result.error_code;
    });
    io->PostTask(FROM_HERE, [resolver, request] { resolver->Lookup(request); });
  }
}

void IPSortManager::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  const bool connected = info && info->IsConnected();
  KLOG(6) << "network state had changed, start clean cache, connecttivity: "
          << (connected ? "1" : "0");
  ClearSorters();
  PreloadWhen(connected);
}

void RegisterIPSortManager() {
  MutableRuntimeHooks().init_ip_sort_manager = &utils::dns::InitIPSortManager;
  MutableRuntimeHooks().uninit_ip_sort_manager =
      &utils::dns::UnInitIPSortManager;
}

}  // namespace kevda::net

namespace kevda::utils::dns {

void InitIPSortManager() {
  net::IPSortManager::Instance()->Init();
}

void UnInitIPSortManager() {
  net::IPSortManager::Instance()->UnInit();
}

void CleanAllDns() {
  KLOG(4) << "CleanAllDns";
  net::IPSortManager::ClearSorters();
}

}  // namespace kevda::utils::dns
