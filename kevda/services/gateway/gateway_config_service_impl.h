// The gateway configuration: the router environment, read once from the
// platform configuration, and the listeners of its changes.
//
// Meant for kevda's main looper, where requests build their headers from it
// and where the listeners would be told. Not checked: the long connection
// adds itself from its OnInit, which runs on the thread that starts the
// runtime.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "kevda/services/gateway/gateway_config_service.h"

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
