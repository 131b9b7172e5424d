#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::Web {

// Binds kWeb and the web view's view model (type 47).
void RegisterWebModels(ModelBindings& bindings);

}  // namespace tv::Web
