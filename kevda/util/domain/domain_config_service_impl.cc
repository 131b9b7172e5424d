#include "kevda/util/domain/domain_config_service_impl.h"

#include <atomic>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda::utils::domain {

namespace {

std::atomic<DomainConfigServiceImpl*> g_instance{nullptr};
std::atomic_flag g_flag = ATOMIC_FLAG_INIT;

void ReleaseInstance(void*) {
  while (g_flag.test_and_set(std::memory_order_acquire)) {
  }
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
  g_flag.clear(std::memory_order_release);
}

}  // namespace

DomainConfigServiceImpl* DomainConfigServiceImpl::GetInstance() {
  DomainConfigServiceImpl* instance =
      g_instance.load(std::memory_order_acquire);
  if (instance)
    return instance;
  while (g_flag.test_and_set(std::memory_order_acquire)) {
  }
  instance = g_instance.load(std::memory_order_acquire);
  if (!instance) {
    instance = new DomainConfigServiceImpl();
    g_instance.store(instance, std::memory_order_release);
    base::RegisterScopeSingleton(static_cast<void*>(&g_instance),
                                 &ReleaseInstance);
  }
  g_flag.clear(std::memory_order_release);
  return instance;
}

DomainConfigServiceImpl::DomainConfigServiceImpl() {
  KLOG(6) << "";
}

DomainConfigServiceImpl::~DomainConfigServiceImpl() {
  std::shared_ptr<Service> service;
  {
    std::lock_guard<std::mutex> lock(anycast_mutex_);
    service = anycast_config_.lock();
  }
  if (auto* config = dynamic_cast<NetworkConfigReader*>(service.get()))
    config->RemoveConfigChangeListener(kAnycastKey, this);
}

void DomainConfigServiceImpl::RegisterAnycastListener() {
  std::shared_ptr<Service> service = QueryService(
      kCoreServiceCategory, ServiceKeyOf<NetworkConfigService>::kId);
  auto* config = dynamic_cast<NetworkConfigReader*>(service.get());
  if (!config)
    return;
  {
    // Each start-up's runtime has its own service; the last one's is gone
    // with its runtime.
    std::lock_guard<std::mutex> lock(anycast_mutex_);
    anycast_config_ = service;
  }
  config->AddConfigChangeListener(kAnycastKey, this);
}

void DomainConfigServiceImpl::OnConfigChanged(const std::string& key) {
  (void)key;
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  const std::string value = config->GetString(kAnycastKey, "");
  if (value.empty())
    return;
  StaticDomainsInterceptorImpl::GetInstance()->UpdateAnycastByConfig(value);
}

std::string DomainConfigServiceImpl::GetStaticDomain(const DomainType& type) {
  return StaticDomainsInterceptorImpl::GetInstance()->GetDomain(type);
}

std::string DomainConfigServiceImpl::GetStaticDomainUrl(
    const DomainType& type) {
  StaticDomainsInterceptorImpl* interceptor =
      StaticDomainsInterceptorImpl::GetInstance();
  const std::string domain = interceptor->GetDomain(type);
  if (domain.empty())
    return "";
  std::string scheme = interceptor->GetScheme(type);
  if (scheme.empty())
    scheme = "https";
  return scheme + "://" + domain + "/";
}

}  // namespace kevda::utils::domain
