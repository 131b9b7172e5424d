#include "quenmark/models/web/web_models_registration.h"

#include "quenmark/models/web/web_biz_model_impl.h"
#include "quenmark/models/web/web_view_view_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Web {

void RegisterWebModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<WebBizModelImpl>());
  bindings.BindViewModel(RegisterViewModel<WebViewViewModelImpl>());
}

}  // namespace tv::Web
