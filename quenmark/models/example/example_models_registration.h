#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::Example {

// Binds "kExample" and the example feature's three view models.
void RegisterExampleModels(ModelBindings& bindings);

}  // namespace tv::Example
