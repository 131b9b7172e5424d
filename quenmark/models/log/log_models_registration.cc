#include "quenmark/src/biz/src/log/log_models_registration.h"

#include "quenmark/src/biz/src/failover/bizmodel/fail_over_model_impl.h"
#include "quenmark/src/biz/src/log/bizmodel/log_biz_model_impl.h"

namespace tv::Log {

void RegisterLogAndFailOverModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<LogBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Failover::FailOverModelImpl>());
}

}  // namespace tv::Log
