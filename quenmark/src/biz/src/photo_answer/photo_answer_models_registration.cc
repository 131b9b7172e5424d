#include "quenmark/src/biz/src/photo_answer/photo_answer_models_registration.h"

#include "quenmark/src/biz/src/photo_answer/viewmodel/photo_answer_list_view_model_impl.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::PhotoAnswer {

void RegisterPhotoAnswerModels(ModelBindings& bindings) {
  (void)bindings;
  bindings.BindViewModel(RegisterViewModel<35, PhotoAnswerListViewModelImpl>());
}

}  // namespace tv::PhotoAnswer
