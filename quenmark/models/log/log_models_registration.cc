#include "quenmark/models/log/log_models_registration.h"

#include "quenmark/models/fail_over/fail_over_model_impl.h"
#include "quenmark/models/log/log_biz_model_impl.h"

namespace tv::Log {

void RegisterLogAndFailOverModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<LogBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Failover::FailOverModelImpl>());
}

}  // namespace tv::Log
