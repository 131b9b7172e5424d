#include "kevda/services/gateway/gateway_config_service_impl.h"

#include "base/log/log_writer.h"
#include "kevda/util/desktop_platform_config.h"

namespace kevda {

// No looper check: the long connection adds its listener from OnInit, on the
// thread that starts the runtime.

std::string GatewayConfigServiceImpl::GetRouterEnv() {
  if (!router_env_)
    router_env_ = GetPlatformRouterEnv();
  return *router_env_;
}

void GatewayConfigServiceImpl::AddGatewayConfigChangeListener(
    GatewayConfigChangeListener* listener) {
  if (!listener) {
    KLOG(1) << "listener is nullptr";
    return;
  }
  if (!listeners_.insert(listener).second) {
    KLOG(1) << "listener is already added";
  }
}

void GatewayConfigServiceImpl::RemoveGatewayConfigChangeListener(
    GatewayConfigChangeListener* listener) {
  listeners_.erase(listener);
}

}  // namespace kevda
