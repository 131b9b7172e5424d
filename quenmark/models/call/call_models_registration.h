#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv {

// Binds the legacy call model "kCall" and the call page's type models:
// the typed "kCall", "kAudio", "kVideo" and "kUserConfig".
void RegisterCallModels(ModelBindings& bindings);

}  // namespace tv
