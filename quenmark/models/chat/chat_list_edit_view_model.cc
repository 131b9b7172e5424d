/*
 * Mirrors the select mode and the selected messages of one conversation into selected_data_, the
 * state this view model publishes. HandleActive stores the conversation id and subscribes on
 * scope_; the two handlers drop events of other conversations and write the rest into a copy of
 * the state, which is then set whole. HandleExitEdit only asks the selection model to leave select
 * mode, and the state follows through the mode event.
 */
#include "quenmark/models/chat/chat_list_edit_view_model.h"

#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define LIST_EDIT_LOG(level) CHAT_VM_LOG("chat_list_edit_view_model", level)

namespace tv::Chat {
namespace {

// Larger selections log their count alone.
constexpr size_t kMaxLoggedItems = 20;

}  // namespace

ChatListEditViewModelImpl::ChatListEditViewModelImpl() = default;

ChatListEditViewModelImpl::~ChatListEditViewModelImpl() {
  // The handlers capture this, so their subscriptions end before the other members are destroyed.
  scope_.reset();
}

void ChatListEditViewModelImpl::HandleActive(ActiveArgs&& args) {
  LIST_EDIT_LOG(6) << static_cast<const void*>(this)
                   << ", conversation_id: " << args.conversation_id;
  // A repeated activation drops the earlier subscriptions here; otherwise each event would be
  // handled twice.
  scope_.reset();
  scope_ = std::make_unique<kevda::AsyncScope>();
  // The id is stored before subscribing because both handlers compare events with it. Only this
  // field changes, so items and edit_mode keep their values until the next events.
  SelectedData value = selected_data_->GetValue();
  value.conversation_id = std::move(args.conversation_id);
  selected_data_->SetValue(std::move(value));
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  selected->SubscribeSelectModeChangedEvent(
      *scope_,
      [this](const ChatSelectedBizModelStub::SelectModeChangedEvent& e) {
        OnSelectModeChangedEvent(e);
      });
  selected->SubscribeSelectedMessagesChangedEvent(
      *scope_,
      [this](const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& e) {
        OnSelectedMessagesChangedEvent(e);
      });
}

void ChatListEditViewModelImpl::HandleDeactive(DeactiveArgs&&) {
  LIST_EDIT_LOG(6) << static_cast<const void*>(this) << ", conversation_id: "
                   << selected_data_->GetValue().conversation_id;
  // Updates stop, but selected_data_ keeps its last value, including the conversation id that
  // HandleExitEdit reads.
  scope_.reset();
}

void ChatListEditViewModelImpl::HandleExitEdit(ExitEditArgs&&) {
  const std::string conversation_id =
      selected_data_->GetValue().conversation_id;
  LIST_EDIT_LOG(6) << static_cast<const void*>(this)
                   << ", conversation_id: " << conversation_id;
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  ChatSelectedBizModelStub::ExitSelectModeArgs args;
  args.conversation_id = conversation_id;
  selected->ExitSelectMode(std::move(args));
}

void ChatListEditViewModelImpl::OnSelectModeChangedEvent(
    const ChatSelectedBizModelStub::SelectModeChangedEvent& event) {
  SelectedData value = selected_data_->GetValue();
  if (event.conversation_id != value.conversation_id)
    return;
  LIST_EDIT_LOG(6) << static_cast<const void*>(this)
                   << ", conversation_id: " << event.conversation_id
                   << ", is_select_mode: "
                   << (event.mode.in_select_mode ? "1" : "0");
  // These three fields are replaced together, while items is left alone; it changes only through
  // the selection event.
  value.edit_mode.is_editing = event.mode.in_select_mode;
  value.edit_mode.edit_type = event.mode.select_type;
  value.edit_mode.item_index = event.mode.message.item_index;
  selected_data_->SetValue(std::move(value));
}

void ChatListEditViewModelImpl::OnSelectedMessagesChangedEvent(
    const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& event) {
  SelectedData value = selected_data_->GetValue();
  if (event.conversation_id != value.conversation_id)
    return;
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  ChatSelectedBizModelStub::GetSelectedMessagesArgs args;
  args.conversation_id = event.conversation_id;
  auto result = selected->GetSelectedMessages(std::move(args));
  // The list is rebuilt from the model's full answer, not patched from the event. If the model
  // gives no answer, an empty list is published and the earlier items are gone.
  std::vector<SelectedItem> items;
  if (result) {
    // Exactly 20 messages are still logged one by one; with 21, only the count below appears.
    const bool log_each = result->messages.size() <= kMaxLoggedItems;
    for (const SelectedMessage& message : result->messages) {
      SelectedItem item;
      item.server_index = message.server_index;
      item.content_index = message.content_index;
      item.server_id = message.server_id;
      if (log_each) {
        LIST_EDIT_LOG(6) << "add Message, server_id = " << message.server_id
                         << ", server_index = " << message.server_index;
      }
      items.push_back(std::move(item));
    }
  }
  // The count has to be logged before items is moved into value, after which its size no longer
  // tells anything.
  LIST_EDIT_LOG(6) << "conversation_id = " << event.conversation_id
                   << ", item_count = " << items.size();
  value.items = std::move(items);
  selected_data_->SetValue(std::move(value));
}

}  // namespace tv::Chat
