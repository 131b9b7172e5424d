#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::Tones {

// Binds the voice selector outside the call (view model 39).
void RegisterToneViewModels(ModelBindings& bindings);

}  // namespace tv::Tones
