/*
 * Hands each example implementation to the caller's table as a registration rather than a made
 * object; the example test fixture makes this call before it initialises the runtime.
 */
#include "quenmark/models/example/example_models_registration.h"

#include "quenmark/models/example/example_biz_model_impl.h"
#include "quenmark/models/example/example_view_model_impl.h"

namespace tv::Example {

void RegisterExampleModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<ExampleBizModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ExampleViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ExampleDebugPanelViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ExampleMessageItemViewModelImpl>());
}

}  // namespace tv::Example
