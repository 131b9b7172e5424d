#include "quenmark/src/biz/src/recommend/recommend_models_registration.h"

#include "quenmark/src/biz/src/recommend/bizmodel/recommend_biz_model_impl.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::Recommend {

void RegisterRecommendModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<RecommendBizModelImpl>());
}

}  // namespace tv::Recommend
