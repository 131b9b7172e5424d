#include "quenmark/src/module_runtime/model_registry.h"

namespace tv {

void RegisterBuiltinModels(ModelBindings& bindings) {
  // One Register<X>Models(bindings) call per subsystem that builds models.
  (void)bindings;
}

}  // namespace tv
