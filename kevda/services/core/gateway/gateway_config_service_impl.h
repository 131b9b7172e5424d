#pragma once

#include <optional>
#include <set>
#include <string>

#include "kevda/services/core/gateway/gateway_config_service.h"

namespace kevda {

class GatewayConfigServiceImpl : public GatewayConfigService {
 public:
  std::string GetRouterEnv() override;
  void AddGatewayConfigChangeListener(
      GatewayConfigChangeListener* listener) override;
  void RemoveGatewayConfigChangeListener(
      GatewayConfigChangeListener* listener) override;

 private:
  std::optional<std::string> router_env_;
  std::set<GatewayConfigChangeListener*> listeners_;
};

}  // namespace kevda
