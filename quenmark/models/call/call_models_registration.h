#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv {

// Binds the legacy call model "kCall".
void RegisterCallModels(ModelBindings& bindings);

}  // namespace tv
