#include "kevda/util/domain/static_domains.h"

#include <atomic>
#include <map>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/singleton.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/domain/domain_config_service_impl.h"
#include "kevda/util/net_settings.h"

namespace kevda::utils::domain {

namespace {

struct Tables {
  std::mutex mutex;
  std::map<DomainType, std::string> domains;
  std::map<DomainType, std::string> paths;
  std::map<DomainType, std::string> schemes;
};

Tables& GetTables() {
  static Tables* tables = new Tables();
  return *tables;
}

struct Anycast {
  std::recursive_mutex mutex;
  std::unordered_map<std::string, std::vector<std::string>> lists;
};

Anycast& GetAnycast() {
  static Anycast* anycast = new Anycast();
  return *anycast;
}

std::atomic<StaticDomainsInterceptorImpl*> g_instance{nullptr};
std::atomic_flag g_instance_flag = ATOMIC_FLAG_INIT;

void ReleaseInstance(void*) {
  while (g_instance_flag.test_and_set(std::memory_order_acquire)) {
  }
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
  g_instance_flag.clear(std::memory_order_release);
}

std::string Lookup(const std::map<DomainType, std::string>& table,
                   DomainType type) {
  auto it = table.find(type);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

StaticDomainsInterceptorImpl* StaticDomainsInterceptorImpl::GetInstance() {
  StaticDomainsInterceptorImpl* instance =
      g_instance.load(std::memory_order_acquire);
  if (instance)
    return instance;
  while (g_instance_flag.test_and_set(std::memory_order_acquire)) {
  }
  instance = g_instance.load(std::memory_order_acquire);
  if (!instance) {
    instance = new StaticDomainsInterceptorImpl();
    g_instance.store(instance, std::memory_order_release);
    base::RegisterScopeSingleton(static_cast<void*>(&g_instance),
                                 &ReleaseInstance);
  }
  g_instance_flag.clear(std::memory_order_release);
  return instance;
}

std::string StaticDomainsInterceptorImpl::GetDomain(const DomainType& type) {
  std::string domain;
  {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    domain = Lookup(tables.domains, type);
  }
  if (domain.empty()) {
    if (type == kQuic) {
      KLOG(4) << "domain has not set, type = " << static_cast<int32_t>(type);
    } else {
      KLOG(1) << "domain has not set, type = " << static_cast<int32_t>(type);
    }
  }
  return domain;
}

void StaticDomainsInterceptorImpl::SetDomain(const DomainType& type,
                                             const std::string& value) {
  {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    tables.domains[type] = value;
  }
  KLOG(6) << "type = " << static_cast<int32_t>(type) << ", domain = " << value;
}

void StaticDomainsInterceptorImpl::SetPath(const DomainType& type,
                                           const std::string& value) {
  {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    tables.paths[type] = value;
  }
  if (!value.empty()) {
    KLOG(6) << "env_path = " << value;
  }
}

std::string StaticDomainsInterceptorImpl::GetPath(const DomainType& type) {
  Tables& tables = GetTables();
  std::lock_guard lock(tables.mutex);
  return Lookup(tables.paths, type);
}

void StaticDomainsInterceptorImpl::SetScheme(const DomainType& type,
                                             const std::string& value) {
  Tables& tables = GetTables();
  std::lock_guard lock(tables.mutex);
  tables.schemes[type] = value;
}

std::string StaticDomainsInterceptorImpl::GetScheme(const DomainType& type) {
  Tables& tables = GetTables();
  std::lock_guard lock(tables.mutex);
  return Lookup(tables.schemes, type);
}

void StaticDomainsInterceptorImpl::ForgetAll() {
  Tables& tables = GetTables();
  std::lock_guard lock(tables.mutex);
  tables.domains.clear();
  tables.paths.clear();
  tables.schemes.clear();
}

void StaticDomainsInterceptorImpl::SetAnycastIpList(
    const std::string& host,
    const std::vector<std::string>& ips) {
  Anycast& anycast = GetAnycast();
  std::lock_guard lock(anycast.mutex);
  anycast.lists[host] = ips;
}

void StaticDomainsInterceptorImpl::ClearAnycastIpList() {
  Anycast& anycast = GetAnycast();
  std::lock_guard lock(anycast.mutex);
  anycast.lists.clear();
}

std::vector<std::string> StaticDomainsInterceptorImpl::GetAnycastIpList(
    const std::string& host) {
  Anycast& anycast = GetAnycast();
  std::lock_guard lock(anycast.mutex);
  auto it = anycast.lists.find(host);
  return it == anycast.lists.end() ? std::vector<std::string>() : it->second;
}

void StaticDomainsInterceptorImpl::UpdateAnycastByConfig(
    const std::string& config) {
  if (config.empty())
    return;
  KLOG(6) << config;
  base::json::JsonValue json;
  if (json.ParseFromJson(config.data(), config.size()) != 0) {
    KLOG(6) << "anycast config = " << config;
    KLOG(1) << "json parse failed!";
  }
  if (!json.IsArray())
    return;
  ClearAnycastIpList();
  KLOG(6) << "clear default anycast ips";
  for (size_t i = 0; i < json.Size(); ++i) {
    const base::json::JsonValue& item = json[i];
    if (!item.IsObject()) {
      KLOG(4) << "item is not a json";
      return;
    }
    const base::json::JsonValue* value = nullptr;
    std::string host;
    for (const auto& [name, member] : item) {
      if (!name.empty()) {
        host = name;
        value = &member;
        break;
      }
    }
    if (!value)
      continue;
    if (!value->IsArray()) {
      KLOG(6) << host << ", ip list is not an array";
      return;
    }
    std::vector<std::string> ips;
    for (size_t j = 0; j < value->Size(); ++j) {
      const base::json::JsonValue& ip = (*value)[j];
      if (!ip.IsString())
        continue;
      KLOG(6) << "add anycast ip : " << host << "--" << ip.AsString();
      ips.push_back(ip.AsString());
    }
    if (ips.empty())
      continue;
    SetAnycastIpList(host, ips);
    base::net::StaticDnsResolver::SetStaticAddressList(host, ips);
  }
}

void StaticDomainsInterceptorImpl::InitAnycastAddress() {
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    const std::string text =
        config->GetString(DomainConfigServiceImpl::kAnycastKey, "");
    if (!text.empty()) {
      UpdateAnycastByConfig(text);
      return;
    }
  }
  if (Runtime::StartupConfig().server_env != 0)
    return;
  KLOG(6) << "config is empty";
  const NetSettings settings = GetNetSettings();
  const std::pair<DomainType, const std::vector<std::string>*> builtin[] = {
      {kLongConnection, &settings.anycast_long_connection},
      {kQuic, &settings.anycast_quic},
      {kApi, &settings.anycast_api},
  };
  for (const auto& [type, ips] : builtin) {
    // A deployment without fixed addresses for the host leaves it alone.
    if (ips->empty())
      continue;
    const std::string host = GetDomain(type);
    SetAnycastIpList(host, *ips);
    base::net::StaticDnsResolver::SetStaticAddressList(host, *ips);
  }
}

void InitStaticDomains(int32_t server_env) {
  const NetSettings settings = GetNetSettings();
  const EnvironmentHosts* hosts = &settings.production;
  std::string web = settings.production.web;
  std::string backend = settings.production.web;
  if (server_env == 1 || server_env == 2) {
    hosts = &settings.test;
    web = settings.test.api;
    backend = settings.test.backend;
  } else if (server_env == 3) {
    hosts = &settings.pre_release;
    web = settings.pre_release.web;
    backend = settings.pre_release.web;
  }
  StaticDomainsInterceptorImpl* interceptor =
      StaticDomainsInterceptorImpl::GetInstance();
  interceptor->SetDomain(kApi, hosts->api);
  interceptor->SetScheme(kApi, "https");
  interceptor->SetDomain(kWeb, web);
  interceptor->SetScheme(kWeb, "https");
  interceptor->SetDomain(kLongConnection, hosts->long_connection);
  interceptor->SetDomain(kQuic, hosts->quic);
  interceptor->SetDomain(kBackend, backend);
}

void InitDomainInterceptors(int32_t server_env) {
  DomainConfigServiceImpl::GetInstance()->RegisterAnycastListener();
  InitStaticDomains(server_env);
  StaticDomainsInterceptorImpl::GetInstance()->InitAnycastAddress();
}

std::string GetApiHost() {
  return DomainConfigServiceImpl::GetInstance()->GetStaticDomain(kApi);
}
std::string GetLongConnectionDomain() {
  return DomainConfigServiceImpl::GetInstance()->GetStaticDomain(
      kLongConnection);
}
std::string GetLongConnectionQuicDomain() {
  return DomainConfigServiceImpl::GetInstance()->GetStaticDomain(kQuic);
}
std::string GetBackendHost() {
  return DomainConfigServiceImpl::GetInstance()->GetStaticDomain(kBackend);
}
std::string GetApiBaseUrl() {
  return DomainConfigServiceImpl::GetInstance()->GetStaticDomainUrl(kApi);
}
std::string GetWebBaseUrl() {
  return DomainConfigServiceImpl::GetInstance()->GetStaticDomainUrl(kWeb);
}
std::vector<std::string> GetAnycastIpList(const std::string& host) {
  return StaticDomainsInterceptorImpl::GetInstance()->GetAnycastIpList(host);
}

void RegisterDomainInterceptors() {
  MutableRuntimeHooks().init_domain_interceptors = &InitDomainInterceptors;
}

}  // namespace kevda::utils::domain

namespace kevda {

std::string MakeCgiCommonUrlPath(const std::string& path) {
  if (path.rfind("api/", 0) == 0) {
    const std::string base = utils::domain::GetApiBaseUrl();
    KLOG(6) << "MakeCgiCommonUrlPath s_cgi_common_url = " << base
            << ", path = " << path;
    return base + path;
  }
  const std::string base = utils::domain::GetWebBaseUrl();
  KLOG(1) << path
          << " should not use MakeCgiCommonUrlPath to build url,the host will "
             "use = "
          << base << ", path = " << path;
  return base + path;
}

}  // namespace kevda
