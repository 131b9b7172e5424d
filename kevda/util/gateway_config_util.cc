#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/gateway/gateway_config_service.h"
#include "kevda/util/kevda_utils.h"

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
