/*
 * Binds the names kCommon and kZkv to factories; each model built by them gets its table name as
 * its type.
 */
#include "quenmark/src/biz_models/biz_model_family.h"
#include "quenmark/src/biz_models/common/common_biz_model.h"
#include "quenmark/src/biz_models/zkv/zkv_biz_model.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv {

void RegisterAppCommonBizModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<CommonBizModel>("kCommon"));
  bindings.BindBizModel(RegisterBizModel<ZkvBizModel>("kZkv"));
}

}  // namespace tv
