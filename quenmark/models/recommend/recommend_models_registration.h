#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv::Recommend {

// Binds kRecommend.
void RegisterRecommendModels(ModelBindings& bindings);

}  // namespace tv::Recommend
