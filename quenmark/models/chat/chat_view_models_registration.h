#pragma once

namespace tv {
class ModelBindings;
}

namespace tv::Chat {

// Binds the chat page's view models to their rows of the view-model table.
void RegisterChatViewModels(ModelBindings& bindings);

}  // namespace tv::Chat
