// Tests only: answers given to the core configuration service without a
// request, for the tests of the services that follow a key.
#pragma once

#include "base/json/json_value.h"
#include "kevda/services/config/core_config_service_impl.h"

namespace kevda {

class CoreConfigServiceTestPeer {
 public:
  // Takes `data` as an answer's values (listeners told). Main looper.
  static void SetValues(CoreConfigServiceImpl& service,
                        const base::json::JsonValue& data) {
    service.UpdateKeyValue(data);
  }
};

}  // namespace kevda
