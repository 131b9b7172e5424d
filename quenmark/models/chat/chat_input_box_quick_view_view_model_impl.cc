/*
 * Connects the page to the quick-bar model. Change events come up from the model carrying nothing
 * this code uses, so each one triggers a fresh read of the matching list, which is converted and
 * set as a state. User actions go down as calls on the model and set no state here; their effect
 * returns through the same events. A model proxy is created for each operation and not kept, and
 * when none is available the operation ends with the states as they were.
 */
#include "quenmark/models/chat/chat_input_box_quick_view_view_model_impl.h"

#include <optional>
#include <utility>
#include <vector>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_view_model_log.h"

#define QUICK_VIEW_LOG(level)                                     \
  CHAT_VM_LOG("chat_input_box_quick_view_view_model_impl", level) \
      << "[chat_inpu_quick_bar][view_model] "

namespace tv::Chat {
namespace {

// Copies the fields the page needs, in the model's order, and filters nothing. The functions list
// of a button stays behind, because the model has already turned it into the disable flag.
std::vector<ChatInputBoxQuickViewItem> ItemsOf(
    const std::vector<ChatInputBoxButtonItem>& items) {
  std::vector<ChatInputBoxQuickViewItem> out;
  out.reserve(items.size());
  for (const ChatInputBoxButtonItem& from : items) {
    ChatInputBoxQuickViewItem item;
    item.item_type = from.item_type;
    item.item_id = from.item_id;
    item.image_url = from.image_url;
    item.title = from.title;
    item.sub_title = from.sub_title;
    item.disable = from.disable;
    item.selected = from.selected;
    item.pinned = from.pinned;
    // The page orders pins by their place in the list; the index stays 0.
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Subscribes but reads nothing, so the list states keep their initial values until the model fires
// its first event.
void ChatInputBoxQuickViewViewModelImpl::OnCreate() {
  ChatInputBoxQuickViewViewModelStub::OnCreate();
  std::optional<ChatInputQuickBarBizModelProxy> bar =
      ChatInputQuickBarBizModelProxy::Create();
  if (!bar)
    return;
  kevda::AsyncScope& scope = view_model_scope();
  // The subscriptions end with view_model_scope(), before this is freed.
  bar->SubscribeOnQuickViewPinnedItemsChangedEvent(
      scope, [this](const auto&) { RefreshPinnedItems(); });
  bar->SubscribeOnQuickViewSkillItemsChangedEvent(
      scope, [this](const auto&) { RefreshSkillItems(); });
  bar->SubscribeOnUserChangeSkillPinChangedEvent(scope, [this](const auto&) {
    // The value is the same for each push. It works as a signal, and setting it again is what
    // tells the page of a further push.
    ChatInputBoxQuickViewUserPinPushCallback value;
    value.received_push = true;
    user_pin_push_call_back_->SetValue(std::move(value));
  });
  bar->SubscribeOnQuickViewAllItemsChangedEvent(
      scope, [this](const auto&) { RefreshAllItems(); });
}

// A failed read publishes an empty list, while a missing model leaves the previous value in place.
void ChatInputBoxQuickViewViewModelImpl::RefreshPinnedItems() {
  std::optional<ChatInputQuickBarBizModelProxy> bar =
      ChatInputQuickBarBizModelProxy::Create();
  if (!bar)
    return;
  auto result = bar->GetQuickViewPinnedItems({});
  ChatInputBoxQuickViewPinneditems value;
  if (result)
    value.chat_input_box_quick_view_pinned_items = ItemsOf(result->items);
  quick_view_pannied_items_->SetValue(std::move(value));
}

// The model has already put the lead item first and applied its disable rule, so the list is shown
// as read.
void ChatInputBoxQuickViewViewModelImpl::RefreshSkillItems() {
  std::optional<ChatInputQuickBarBizModelProxy> bar =
      ChatInputQuickBarBizModelProxy::Create();
  if (!bar)
    return;
  auto result = bar->GetQuickViewSkillItems({});
  ChatInputBoxQuickViewSkillItems value;
  if (result)
    value.chat_input_box_quick_view_skill_items = ItemsOf(result->items);
  quick_view_skill_items_->SetValue(std::move(value));
}

// The model rebuilds this list only for show type 1. Under show type 0 no event comes and the
// state keeps its last value.
void ChatInputBoxQuickViewViewModelImpl::RefreshAllItems() {
  std::optional<ChatInputQuickBarBizModelProxy> bar =
      ChatInputQuickBarBizModelProxy::Create();
  if (!bar)
    return;
  auto result = bar->GetQuickViewAllItems({});
  ChatInputBoxQuickViewAllItems value;
  if (result)
    value.chat_input_box_quick_view_all_items = ItemsOf(result->items);
  quick_view_all_items_->SetValue(std::move(value));
}

void ChatInputBoxQuickViewViewModelImpl::HandleUserPinSkill(
    UserPinSkillArgs&& args) {
  // Logged before the skill id is moved into the call below.
  QUICK_VIEW_LOG(6) << "user pin skill, " << args.skill_id << "cancel("
                    << (args.is_cancel_top ? "1" : "0")
                    << "), this = " << static_cast<const void*>(this);
  std::optional<ChatInputQuickBarBizModelProxy> bar =
      ChatInputQuickBarBizModelProxy::Create();
  if (!bar) {
    QUICK_VIEW_LOG(1) << "user pin skill error,model is null";
    return;
  }
  ChatInputQuickBarBizModelStub::UserPinSkillArgs call;
  call.skill_id = std::move(args.skill_id);
  // True means unpin in both structures, so the flag is passed on without inversion.
  call.is_cancel_pin = args.is_cancel_top;
  bar->UserPinSkill(std::move(call));
}

void ChatInputBoxQuickViewViewModelImpl::HandleUserQuickBarShowCount(
    UserQuickBarShowCountArgs&& args) {
  QUICK_VIEW_LOG(6) << "user quick bar can show (" << args.show_count
                    << "), this = " << static_cast<const void*>(this);
  std::optional<ChatInputQuickBarBizModelProxy> bar =
      ChatInputQuickBarBizModelProxy::Create();
  if (!bar) {
    QUICK_VIEW_LOG(1) << "set user quick bar show count error,model is null";
    return;
  }
  // The count goes on unchanged. The model ignores it under show type 0 and otherwise raises a
  // negative count to 0.
  ChatInputQuickBarBizModelStub::SetChatInputQuickBarShowCountArgs call;
  call.count = args.show_count;
  bar->SetChatInputQuickBarShowCount(std::move(call));
}

}  // namespace tv::Chat
