#include "quenmark/models/chat/chat_view_models_registration.h"

#include "quenmark/models/chat/chat_a_item_toolbar_view_model_impl.h"
#include "quenmark/models/chat/chat_a_item_view_model_impl.h"
#include "quenmark/models/chat/chat_a_markdown_view_model_impl.h"
#include "quenmark/models/chat/chat_a_menu_view_model_impl.h"
#include "quenmark/models/chat/chat_a_security_tips_view_model_impl.h"
#include "quenmark/models/chat/chat_abnormal_interrupted_tips_view_model_impl.h"
#include "quenmark/models/chat/chat_input_box_quick_view_view_model_impl.h"
#include "quenmark/models/chat/chat_input_power_buttons_view_model_impl.h"
#include "quenmark/models/chat/chat_input_recommend_view_model_impl.h"
#include "quenmark/models/chat/chat_input_text_input_view_model_impl.h"
#include "quenmark/models/chat/chat_list_edit_view_model.h"
#include "quenmark/models/chat/chat_list_view_model_impl.h"
#include "quenmark/models/chat/chat_new_context_tips_view_model_impl.h"
#include "quenmark/models/chat/chat_q_menu_view_model_impl.h"
#include "quenmark/models/chat/chat_q_text_item_view_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Chat {

void RegisterChatViewModels(ModelBindings& bindings) {
  bindings.BindViewModel(RegisterViewModel<ChatListViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatQTextItemViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatAItemViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatAMarkdownViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatAItemToolbarViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatQMenuViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatAMenuViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatListEditViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatASecurityTipsViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatNewContextTipsViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<ChatAbnormalInterruptedTipsViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatInputRecommendViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<ChatInputTextInputViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<ChatInputPowerButtonsViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<ChatInputBoxQuickViewViewModelImpl>());
}

}  // namespace tv::Chat
