// The accessors of every service, one per row of the registry's id table
// (idl/services/service_table.inc). The interfaces are declared here only;
// each subsystem defines its own and registers its implementation with
// RegisterService (service_factory.h). Until it does, an accessor answers null
// and the lookup logs "service not found".
#pragma once

#include <cstdint>

#include "kevda/framework/runtime/service.h"

#define KEVDA_SERVICE(category, id, ns, Interface, Accessor) \
  namespace ns {                                             \
  class Interface;                                           \
  }
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface) \
  namespace ns {                                               \
  class Interface;                                             \
  }
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR

namespace kevda {

// The registry key of a service interface, from the id table.
template <typename Interface>
struct ServiceKeyOf;

#define KEVDA_SERVICE_KEY(category_value, id_value, ns, Interface) \
  template <>                                                      \
  struct ServiceKeyOf<::ns::Interface> {                           \
    static constexpr int32_t kCategory = category_value;           \
    static constexpr int32_t kId = id_value;                       \
  };
#define KEVDA_SERVICE(category, id, ns, Interface, Accessor) \
  KEVDA_SERVICE_KEY(category, id, ns, Interface)
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface) \
  KEVDA_SERVICE_KEY(category, id, ns, Interface)
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR
#undef KEVDA_SERVICE_KEY

// What one service offers the folders below the services, looked up under
// the key of `Owner`, the service class the id table names. `Owner` is only
// named, never completed, so the caller needs no header of the services; the
// interface itself lives in kevda/framework/interfaces/. Null when there is no
// such service or it does not implement `Interface`.
template <typename Interface, typename Owner>
Interface* QueryServiceInterfaceOf() {
  using Key = ServiceKeyOf<Owner>;
  return dynamic_cast<Interface*>(QueryService(Key::kCategory, Key::kId).get());
}

namespace internal {
// The live service under the key, as the interface pointer its registration
// gave (void* so that the accessors need no complete interface type).
void* QueryServiceInterface(int32_t category, int32_t id);
}  // namespace internal

}  // namespace kevda

#define KEVDA_SERVICE(category, id, ns, Interface, Accessor) \
  namespace ns {                                             \
  Interface* Accessor();                                     \
  }
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface)
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR
