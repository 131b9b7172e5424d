// Tests only: the resource hub's holder torn down between cases and made
// again against a service of the case's own.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kevda/services/dynamic_resource/quarne_kestrand.h"

namespace kevda::dynamic_resource {

class QuarneKestrandHolderTestPeer {
 public:
  // Tears the holder down as the process's exit does; the next Instance
  // makes a new one, against `service` when given (else the build's).
  static void Reset(
      std::optional<DynamicConfigService> service = std::nullopt) {
    QuarneKestrandHolder::ReleaseProcessHolder();
    std::lock_guard lock(QuarneKestrandHolder::ServiceMutex());
    QuarneKestrandHolder::ServiceOfNextHolder() =
        service ? std::function<DynamicConfigService()>(
                      [service = std::move(*service)] { return service; })
                : std::function<DynamicConfigService()>(
                      &DynamicConfigServiceFromBuild);
  }
};

}  // namespace kevda::dynamic_resource
