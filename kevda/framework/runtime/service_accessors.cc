#include "kevda/framework/runtime/service_accessors.h"

#define KEVDA_SERVICE(category, id, ns, Interface, Accessor)         \
  namespace ns {                                                     \
  Interface* Accessor() {                                            \
    return static_cast<Interface*>(                                  \
        ::kevda::internal::QueryServiceInterface((category), (id))); \
  }                                                                  \
  }
#define KEVDA_SERVICE_NO_ACCESSOR(category, id, ns, Interface)
#include "idl/services/service_table.inc"
#undef KEVDA_SERVICE
#undef KEVDA_SERVICE_NO_ACCESSOR
