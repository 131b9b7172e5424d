// The network resource service (core service 5): subscriptions to dynamic
// resources of the resource hub, by resource id, with two callbacks
// (NetworkResInterface, kevda/framework/interfaces/gateway.h).
#pragma once

#include "kevda/framework/interfaces/gateway.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class NetworkResService : public CoreService, public NetworkResInterface {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
};

}  // namespace kevda
