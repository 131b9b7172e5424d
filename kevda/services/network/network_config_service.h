// The network configuration service (core service 4): the reader of the
// remote configuration (kevda/framework/interfaces/network_config.h) as a
// registry service.
#pragma once

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class NetworkConfigService : public CoreService, public NetworkConfigReader {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
};

}  // namespace kevda
