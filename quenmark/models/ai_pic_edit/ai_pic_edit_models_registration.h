#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::AiPicEdit {

// Binds kAiPicEditList and the picture-edit entry view model (type 46).
void RegisterAiPicEditModels(ModelBindings& bindings);

}  // namespace tv::AiPicEdit
