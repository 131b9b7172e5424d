#include "quenmark/src/biz/src/photo_answer/photo_answer_models_registration.h"

#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::PhotoAnswer {

void RegisterPhotoAnswerModels(ModelBindings& bindings) {
  (void)bindings;
}

}  // namespace tv::PhotoAnswer
