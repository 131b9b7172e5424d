#include "base/log/log_writer.h"
#include "kevda/framework/interfaces/gateway.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/kevda_utils.h"

namespace kevda::utils::gateway_config {

std::string GetRouterEnv() {
  GatewayConfigReader* service = QueryGatewayConfigReader();
  if (!service) {
    KLOG(1) << "QueryGatewayConfigService failed";
    return std::string();
  }
  return service->GetRouterEnv();
}

}  // namespace kevda::utils::gateway_config
