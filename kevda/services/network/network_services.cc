/*
 * Ties four service interfaces to their implementations in one call, and installs a hook that
 * leaves the start of the core configuration request to whoever calls it.
 */
#include "kevda/services/core/network/network_services.h"

#include "kevda/framework/src/runtime/runtime_hooks.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "kevda/services/core/config/core_config_service_impl.h"
#include "kevda/services/core/gateway/gateway_config_service_impl.h"
#include "kevda/services/core/gateway/network_res_service_impl.h"
#include "kevda/services/core/network/network_config_service_impl.h"

namespace kevda {

void RegisterConfigAndNetworkServices() {
  RegisterService<NetworkConfigService, NetworkConfigServiceImpl>();
  RegisterService<NetworkResService, NetworkResServiceImpl>();
  RegisterService<CoreConfigService, CoreConfigServiceImpl>();
  RegisterService<GatewayConfigService, GatewayConfigServiceImpl>();
  // Nothing is requested here: the lambda captures nothing and acts on the service its caller
  // passes, which must not be null.
  MutableRuntimeHooks().start_core_config_request =
      [](CoreConfigService* service) { service->StartRequest(); };
}

}  // namespace kevda
