#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv {

// Binds the voices' type model "kTones" and the agent detail type model
// "kAgentDetail", and lets the process-wide user tones
// (tv::UserTones::GetInstance) fetch an agent's voice through the latter.
void RegisterTonesModels(ModelBindings& bindings);

}  // namespace tv
