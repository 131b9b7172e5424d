#pragma once

namespace tv {
class ModelBindings;
}

namespace tv::PhotoAnswer {

// Binds the photo-answer pages' type models and view models to their rows of
// the model tables.
void RegisterPhotoAnswerModels(ModelBindings& bindings);

}  // namespace tv::PhotoAnswer
