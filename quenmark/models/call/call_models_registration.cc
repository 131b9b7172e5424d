#include "quenmark/models/call/call_models_registration.h"

#include "quenmark/models/call/call_biz_model.h"

namespace tv {

void RegisterCallModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<CallBizModel>());
}

}  // namespace tv
