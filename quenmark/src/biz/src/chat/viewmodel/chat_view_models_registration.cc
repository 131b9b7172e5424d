#include "quenmark/src/biz/src/chat/viewmodel/chat_view_models_registration.h"

#include "quenmark/src/biz/src/chat/viewmodel/chat_a_item_view_model_impl.h"
#include "quenmark/src/biz/src/chat/viewmodel/chat_a_markdown_view_model_impl.h"
#include "quenmark/src/biz/src/chat/viewmodel/chat_list_view_model_impl.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::Chat {

void RegisterChatViewModels(ModelBindings& bindings) {
  bindings.BindViewModel(RegisterViewModel<4, ChatListViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<6, ChatAItemViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<7, ChatAMarkdownViewModelImpl>());
}

}  // namespace tv::Chat
