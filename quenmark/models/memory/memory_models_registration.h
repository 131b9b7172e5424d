// Binds kMemory and the memory pages' view models (types 38, 49 and 50).
#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::Memory {

void RegisterMemoryModels(ModelBindings& bindings);

}  // namespace tv::Memory
