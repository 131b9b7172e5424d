#include "quenmark/models/recommend/recommend_models_registration.h"

#include "quenmark/models/recommend/recommend_biz_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Recommend {

void RegisterRecommendModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<RecommendBizModelImpl>());
}

}  // namespace tv::Recommend
