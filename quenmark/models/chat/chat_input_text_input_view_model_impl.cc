/*
 * Both handlers look up kChatInput anew for each call, log and drop the change when it is missing,
 * and otherwise copy the view model's arguments into the model's own argument struct.
 */
#include "quenmark/models/chat/chat_input_text_input_view_model_impl.h"

#include <optional>
#include <utility>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_view_model_log.h"

// Gives the lines one source name, under which they can be found in the log.
#define TEXT_INPUT_LOG(level) \
  CHAT_VM_LOG("chat_input_text_input_view_model_impl", level)

namespace tv::Chat {

void ChatInputTextInputViewModelImpl::HandleInputFocusChanged(
    InputFocusChangedArgs&& args) {
  std::optional<ChatInputBizModelProxy> input =
      ChatInputBizModelProxy::Create();
  if (!input) {
    TEXT_INPUT_LOG(1)
        << "ChatInputTextInputViewModelImpl::HandleInputFocusChanged model "
           "is null";
    return;
  }
  ChatInputBizModelStub::InputFocusChangedArgs call;
  // The two structs share a name but are separate types, so each field is carried over by hand.
  call.new_state = static_cast<uint32_t>(args.new_state);
  input->InputFocusChanged(std::move(call));
}

void ChatInputTextInputViewModelImpl::HandleInputTextChanged(
    InputTextChangedArgs&& args) {
  std::optional<ChatInputBizModelProxy> input =
      ChatInputBizModelProxy::Create();
  if (!input) {
    TEXT_INPUT_LOG(1)
        << "ChatInputTextInputViewModelImpl::HandleInputTextChanged model is "
           "null";
    return;
  }
  ChatInputBizModelStub::InputTextChangedArgs call;
  call.has_text = args.has_text;
  // Moved, not copied: args.text must not be read after this.
  call.text = std::move(args.text);
  call.is_not_confirmed_input = args.is_not_confirmed_input;
  input->InputTextChanged(std::move(call));
}

}  // namespace tv::Chat
