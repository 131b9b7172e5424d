#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::Log {

// Binds "kLog" and "kFailOver", the two type models the start-up creates
// ahead of any page.
void RegisterLogAndFailOverModels(ModelBindings& bindings);

}  // namespace tv::Log
