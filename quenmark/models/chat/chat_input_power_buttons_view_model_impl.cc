/*
 * Passes the search type chosen on the page to the chat input model as its search state, and drops
 * the change with an error log when that model is not available.
 */
#include "quenmark/models/chat/chat_input_power_buttons_view_model_impl.h"

#include <optional>
#include <utility>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_view_model_log.h"

#define POWER_BUTTONS_LOG(level) \
  CHAT_VM_LOG("chat_input_power_buttons_view_model_impl", level)

namespace tv::Chat {

void ChatInputPowerButtonsViewModelImpl::HandleSearchTypeChanged(
    SearchTypeChangedArgs&& args) {
  std::optional<ChatInputBizModelProxy> input =
      ChatInputBizModelProxy::Create();
  if (!input) {
    POWER_BUTTONS_LOG(1) << "ChatInputPowerButtonsViewModelImpl::"
                            "HandleSearchTypeChanged model is null";
    return;
  }
  ChatInputBizModelStub::InputSearchStateChangedArgs call;
  // The number itself is kept: both sides use the same values, so only the type is converted.
  call.search_state = static_cast<uint32_t>(args.search_type);
  input->InputSearchStateChanged(std::move(call));
}

}  // namespace tv::Chat
