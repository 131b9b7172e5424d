/*
 * Binds the chat area's view-model implementations to the tables passed in; no model is built
 * here, since each binding only stores a factory that makes a new instance whenever it is called.
 */
#include "quenmark/src/biz/src/chat/viewmodel/chat_view_models_registration.h"

#include "quenmark/src/biz/src/chat/viewmodel/chat_a_item_view_model_impl.h"
#include "quenmark/src/biz/src/chat/viewmodel/chat_a_markdown_view_model_impl.h"
#include "quenmark/src/biz/src/chat/viewmodel/chat_list_view_model_impl.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::Chat {

void RegisterChatViewModels(ModelBindings& bindings) {
  bindings.BindViewModel(RegisterViewModel<ChatListViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatAItemViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatAMarkdownViewModelImpl>());
}

}  // namespace tv::Chat
