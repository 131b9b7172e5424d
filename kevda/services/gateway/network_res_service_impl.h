// The dynamic-resource subscriptions, passed to a NetworkResInterface.
//
// Holds no state of its own beyond the interface, set when it is made and
// released when it goes: callable on any thread the interface allows, and not
// checked.
#pragma once

#include <memory>

#include "kevda/services/gateway/network_res_service.h"

namespace kevda {

class NetworkResServiceImpl : public NetworkResService {
 public:
  // Subscribes through the desktop interface.
  NetworkResServiceImpl();
  explicit NetworkResServiceImpl(
      std::shared_ptr<NetworkResInterface> res_interface);
  // Releases the interface, which stops the resource hub's adapter.
  ~NetworkResServiceImpl() override;

  uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      DynamicResourceCallback on_first_loaded,
      DynamicResourceCallback on_refreshed) override;
  void UnSubscribeDynamicResource(const std::string& resource_id,
                                  uint64_t subscription_id) override;

 private:
  std::shared_ptr<NetworkResInterface> res_interface_;
};

}  // namespace kevda
