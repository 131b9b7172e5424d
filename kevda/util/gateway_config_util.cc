#include "base/log/log_writer.h"
#include "kevda/framework/src/runtime/service_accessors.h"
#include "kevda/services/core/gateway/gateway_config_service.h"
#include "kevda/utils/kevda_utils.h"

namespace kevda::utils::gateway_config {

std::string GetRouterEnv() {
  GatewayConfigService* service = QueryGatewayConfigService();
  if (!service) {
    KLOG(1) << "QueryGatewayConfigService failed";
    return std::string();
  }
  return service->GetRouterEnv();
}

}  // namespace kevda::utils::gateway_config
