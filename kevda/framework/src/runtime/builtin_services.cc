// The registration functions of the services built into this library. A
// subsystem that brings services adds its registration call here.
#include <mutex>

#include "kevda/framework/src/runtime/service_factory.h"
#include "kevda/services/core/account/account_service.h"
#include "kevda/services/core/localization/localization_service.h"

namespace kevda {

void RegisterBuiltinServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAccountServices();
    RegisterLocalizationServices();
  });
}

}  // namespace kevda
