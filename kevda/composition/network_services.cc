#include "kevda/composition/network_services.h"

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/config/core_config_service_impl.h"
#include "kevda/services/gateway/gateway_config_service_impl.h"
#include "kevda/services/gateway/network_res_service_impl.h"
#include "kevda/services/network/network_config_service_impl.h"

namespace kevda {

void RegisterConfigAndNetworkServices() {
  RegisterService<NetworkConfigService, NetworkConfigServiceImpl>();
  RegisterService<NetworkResService, NetworkResServiceImpl>();
  RegisterService<CoreConfigService, CoreConfigServiceImpl>();
  RegisterService<GatewayConfigService, GatewayConfigServiceImpl>();
  MutableRuntimeHooks().start_core_config_request =
      [](CoreConfigService* service) { service->StartRequest(); };
}

}  // namespace kevda
