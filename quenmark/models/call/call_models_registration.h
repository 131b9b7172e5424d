#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv {

// Binds the legacy call model "kCall", the call page's type models (the
// typed "kCall", "kAudio", "kVideo", "kUserConfig") and its view models
// (types 19-23, 27-34 and 36).
void RegisterCallModels(ModelBindings& bindings);

}  // namespace tv
