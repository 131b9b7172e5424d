// What the folders below the services ask of the network tool service: a
// probe of the content network when requests fail with network errors (the
// service implements NetworkProbe).
#pragma once

#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class NetworkProbe {
 public:
  // Starts a probe unless one runs or one started less than a minute ago;
  // returns at once. Main looper (a call from elsewhere is moved there).
  virtual void DetectNetwork() = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~NetworkProbe() = default;
};

// The network tool service as its probe; null when there is none.
inline NetworkProbe* QueryNetworkProbe() {
  return QueryServiceInterfaceOf<NetworkProbe, NetworkToolService>();
}

}  // namespace kevda
