// The network resource service (core service 5): subscriptions to dynamic
// resources of the resource hub, by resource id, with two callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/services/gateway/network_res_interface.h"

namespace kevda {

class NetworkResService : public CoreService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}

  // The subscription id; 0 (a failure) when there is no resource source.
  virtual uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      DynamicResourceCallback on_first_loaded,
      DynamicResourceCallback on_refreshed) = 0;
  virtual void UnSubscribeDynamicResource(const std::string& resource_id,
                                          uint64_t subscription_id) = 0;
};

}  // namespace kevda
