// The access point of the static domains, and the listener that hands new
// anycast configurations to them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::utils::domain {

class DomainConfigServiceImpl
    : public std::enable_shared_from_this<DomainConfigServiceImpl>,
      public OnConfigChangeListener {
 public:
  static constexpr char kAnycastKey[] = "kevda_anycast_ip_list";

  // Made on first use; destroyed with the base library's scope singletons.
  static DomainConfigServiceImpl* GetInstance();

  DomainConfigServiceImpl();
  ~DomainConfigServiceImpl() override;

  void OnConfigChanged(const std::string& key) override;
  std::string GetStaticDomain(const DomainType& type);
  std::string GetStaticDomainUrl(const DomainType& type);
  // Follows the anycast key; nothing without the configuration service.
  void RegisterAnycastListener();

 private:
  // The configuration service listened to, not kept alive: the destructor
  // (at exit, with the scope singletons) unregisters from that very service
  // while it lives and never looks one up, which could make it.
  std::mutex anycast_mutex_;
  std::weak_ptr<Service> anycast_config_;
};

}  // namespace kevda::utils::domain
