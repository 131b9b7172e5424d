#include "quenmark/src/biz/src/web/web_models_registration.h"

#include "quenmark/src/biz/src/web/bizmodel/web_biz_model_impl.h"
#include "quenmark/src/biz/src/web/viewmodel/web_view_view_model_impl.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::Web {

void RegisterWebModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<WebBizModelImpl>());
  bindings.BindViewModel(RegisterViewModel<WebViewViewModelImpl>());
}

}  // namespace tv::Web
