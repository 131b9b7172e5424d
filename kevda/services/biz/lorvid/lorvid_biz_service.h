// The device-identity service (business service 14): the identity of this
// device as the device-identity agent gives it. Only what the library's
// start-up reads is declared here; the service itself comes with the agent's
// subsystem, and until then QueryLorvidBizService answers null.
#pragma once

#include <string>

#include "kevda/framework/src/runtime/service.h"
#include "kevda/framework/src/runtime/service_accessors.h"

namespace kevda {

class LorvidBizService : public BizService {
 public:
  ~LorvidBizService() override = default;

  // The current 36-character device identity; empty until it is known.
  virtual const std::string& GetLorvid36() = 0;
};

}  // namespace kevda
