// The gateway configuration service (core service 7): which server
// environment the gateway router uses, as the application layer set it in the
// platform configuration ("env"). Read once, on first use, and kept.
#pragma once

#include "kevda/framework/interfaces/gateway.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class GatewayConfigService : public CoreService, public GatewayConfigReader {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
};

}  // namespace kevda
