#include "quenmark/models/tones/tone_view_models_registration.h"

#include "quenmark/models/tones/tone_selector_view_model_impl.h"

namespace tv::Tones {

void RegisterToneViewModels(ModelBindings& bindings) {
  bindings.BindViewModel(RegisterViewModel<ToneSelectorViewModelImpl>());
}

}  // namespace tv::Tones
