// The gateway configuration service (core service 7): which server
// environment the gateway router uses, as the application layer set it in the
// platform configuration ("env"). Read once, on first use, and kept.
#pragma once

#include <string>

#include "kevda/framework/runtime/service.h"

namespace kevda {

class GatewayConfigChangeListener {
 public:
  virtual ~GatewayConfigChangeListener() = default;
  virtual void OnGatewayConfigChanged(const std::string& /*router_env*/) {}
};

class GatewayConfigService : public CoreService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}

  // First called on the main looper (the platform read expects it there).
  virtual std::string GetRouterEnv() = 0;
  // The environment is fixed for the life of the service, so listeners are
  // kept but never called.
  virtual void AddGatewayConfigChangeListener(
      GatewayConfigChangeListener* listener) = 0;
  virtual void RemoveGatewayConfigChangeListener(
      GatewayConfigChangeListener* listener) = 0;
};

}  // namespace kevda
