// What the folders below the services use of the gateway: the server
// environment the router uses (the gateway configuration service implements
// GatewayConfigReader) and subscriptions to dynamic resources (the network
// resource service implements NetworkResInterface, and subscribes through
// another one, which the platform layer implements:
// desktop_network_res_interface.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class GatewayConfigChangeListener {
 public:
  virtual ~GatewayConfigChangeListener() = default;
  virtual void OnGatewayConfigChanged(const std::string& /*router_env*/) {}
};

class GatewayConfigReader {
 public:
  // First called on the main looper (the platform read expects it there).
  virtual std::string GetRouterEnv() = 0;
  // The environment is fixed for the life of the service, so listeners are
  // kept but never called.
  virtual void AddGatewayConfigChangeListener(
      GatewayConfigChangeListener* listener) = 0;
  virtual void RemoveGatewayConfigChangeListener(
      GatewayConfigChangeListener* listener) = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~GatewayConfigReader() = default;
};

// Called with the resource id, the resource's file path, the folder it was
// unpacked into, its MD5 and its extra data; the texts are valid during the
// call only. An empty function ignores its event.
using DynamicResourceCallback = std::function<
    void(const char*, const char*, const char*, const char*, const char*)>;

class NetworkResInterface {
 public:
  virtual ~NetworkResInterface() = default;
  // The subscription id; 0 when nothing was subscribed (a failure, also when
  // there is no resource source).
  virtual uint64_t SubscribeDynamicResource(
      const std::string& resource_id,
      DynamicResourceCallback on_first_loaded,
      DynamicResourceCallback on_refreshed) = 0;
  virtual void UnSubscribeDynamicResource(const std::string& resource_id,
                                          uint64_t subscription_id) = 0;
};

// The gateway configuration service as its reader; null when there is none.
inline GatewayConfigReader* QueryGatewayConfigReader() {
  return QueryServiceInterfaceOf<GatewayConfigReader, GatewayConfigService>();
}

// The network resource service's subscriptions; null when there is none.
inline NetworkResInterface* QueryNetworkResSubscriptions() {
  return QueryServiceInterfaceOf<NetworkResInterface, NetworkResService>();
}

}  // namespace kevda
