/*
 * Keeps the like, dislike and check-box states of one chat message in step with the models, and
 * starts a share of it. Active stores the message's identity, renews scope_ and calls OnActive,
 * where the mark and check-box helpers read their starting values and subscribe on that scope.
 * Their Toggle methods write no state themselves: they send a request, and the owner's state
 * changes when a matching event comes back. Models are fetched through Create() at the point of
 * use, and an absent one ends the step early or leads to a fallback value.
 */
#include "quenmark/models/chat/chat_item_vm_helpers.h"

#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define SUITABLE_LOG(level) CHAT_VM_LOG("suitable_vm_helper", level)
#define SELECT_LOG(level) CHAT_VM_LOG("select_item_vm_helper", level)

namespace tv::Chat {
namespace {

// Share enters select mode with this value and CalcCheckBoxEnable compares against it, so the two
// must stay the same for check boxes to be enabled during a share.
constexpr int64_t kShareSelectType = 1;
constexpr int64_t kToastShareRefused = 1;

// A failed lookup gives a default Message, so callers read fields without a check but cannot tell
// a missing message from a default one.
Message MessageOf(const ChatBizModelProxy& chat,
                  const std::string& conversation_id,
                  const std::string& msg_id) {
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id;
  args.msg_id = msg_id;
  auto result = chat.GetConversationMessage(std::move(args));
  return result ? result->message : Message();
}

// No answer counts as off. CanShare then allows the share, and CalcCheckBoxEnable falls back on
// is_sensitive_.
bool SensitiveAtomicEnabled(const ChatBizModelProxy& chat) {
  auto result = chat.GetIsEnableSensitiveAtomic({});
  return result && result->enable_sensitive_atomic;
}

SelectedMessageId SelectedIdOf(const std::string& conversation_id,
                               const std::string& msg_id,
                               int32_t content_index,
                               int32_t item_index) {
  SelectedMessageId id;
  id.conversation_id = conversation_id;
  id.msg_id = msg_id;
  id.content_index = content_index;
  id.item_index = item_index;
  return id;
}

}  // namespace

ChatItemVmHelperBase::ChatItemVmHelperBase() = default;
ChatItemVmHelperBase::~ChatItemVmHelperBase() = default;

void ChatItemVmHelperBase::Active(const std::string& conversation_id,
                                  const std::string& msg_id,
                                  int32_t content_index,
                                  int32_t item_index) {
  // The identity must be in place before OnActive, whose overrides query the models with it and
  // filter events by it. The old scope is dropped before the new one exists, so handlers of the
  // earlier binding are gone when OnActive subscribes again.
  conversation_id_ = conversation_id;
  msg_id_ = msg_id;
  content_index_ = content_index;
  item_index_ = item_index;
  scope_.reset();
  scope_ = std::make_unique<kevda::AsyncScope>();
  OnActive();
}

void ChatItemVmHelperBase::Deactive() {
  // Subscriptions end before the hook runs, so OnDeactive finds scope_ null.
  scope_.reset();
  OnDeactive();
}

// --- Share

std::unique_ptr<ShareVmHelper> ShareVmHelper::Create() {
  return std::make_unique<ShareVmHelper>();
}

namespace {

void ShowShareRefused(kevda::MutableState<ChatToast>* toast) {
  ChatToast refused;
  refused.type = kToastShareRefused;
  // The refusal is followed at once by a default toast, so the state does not keep it. An observer
  // that starts at type 0 sees 1 and then 0, and a second refusal is again a change from 0 to 1.
  toast->SetValue(refused);
  toast->SetValue(ChatToast());
}

}  // namespace

void ShareVmHelper::Share(kevda::MutableState<ChatToast>* toast) {
  // A refusal found here returns before the selection model is asked, so select mode is not
  // entered and the toast shows once, not twice.
  if (toast && !CanShare()) {
    ShowShareRefused(toast);
    return;
  }
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  ChatSelectedBizModelStub::EnterSelectModeArgs args;
  args.conversation_id = conversation_id_;
  args.select_type = kShareSelectType;
  args.message =
      SelectedIdOf(conversation_id_, msg_id_, content_index_, item_index_);
  // The selection model also refuses a message whose pair may not be
  // shared; it says so by its event, fired within the call.
  bool refused = false;
  {
    // The handler writes to the local refused, so its subscription must not outlive this call; the
    // inner block ends it before refused is read. Subscribing has to come before EnterSelectMode,
    // or the event fired inside it would be missed.
    kevda::AsyncScope watch;
    selected->SubscribeToggleedSensitiveShareEvent(
        watch,
        [&](const ChatSelectedBizModelStub::ToggleedSensitiveShareEvent& e) {
          // Events are matched by conversation alone. The "or" keeps a match once seen, even if an
          // event for another conversation follows.
          refused = refused || e.message.conversation_id == conversation_id_;
        });
    selected->EnterSelectMode(std::move(args));
  }
  if (toast && refused)
    ShowShareRefused(toast);
}

bool ShareVmHelper::CanShare() const {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  // Without the chat model nothing says the message may be shared.
  if (!chat)
    return false;
  // With the switch off, share_btn_disable is not looked at, so even a message that carries it may
  // be shared. With the switch on, that flag alone decides.
  if (!SensitiveAtomicEnabled(*chat))
    return true;
  return !MessageOf(*chat, conversation_id_, msg_id_)
              .security_data.share_btn_disable;
}

// --- Like and dislike

SuitableVmHelper::SuitableVmHelper(int64_t bind_state)
    : bind_state_(bind_state) {}

void SuitableVmHelper::OnActive() {
  // The starting mark is read first because OnStateChangedEvent compares each report with
  // IsSelected. A mark left from an earlier message would make that comparison wrong.
  InitState();
  std::optional<ChatSuitableBizModelProxy> suitable =
      ChatSuitableBizModelProxy::Create();
  if (suitable && scope_) {
    suitable->SubscribeStateChangedEvent(
        *scope_, [this](const ChatSuitableBizModelStub::StateChangedEvent& e) {
          OnStateChangedEvent(e);
        });
  }
}

void SuitableVmHelper::InitState() {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return;
  ChatBizModelStub::GetMessageContentArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  args.content_idx = content_index_;
  auto result = chat->GetMessageContent(std::move(args));
  const Content content = result ? result->content : Content();
  // Picks the content flag that belongs to this helper's mark: bind_state_ 1 (like) reads
  // flag_bit2, and -1 (dislike) reads flag_bit3.
  const bool selected =
      bind_state_ == 1 ? content.flag_bit2 : content.flag_bit3;
  SUITABLE_LOG(6) << static_cast<const void*>(this) << " msg_id: " << msg_id_
                  << ", is_selected: " << (selected ? 1 : 0)
                  << ", bind_state: " << bind_state_;
  UpdateSelected(selected);
  // Kept for Toggle, which sends it as ref_id. Later state reports do not refresh it; the next
  // activation does.
  trace_id_ = content.trace_id;
}

void SuitableVmHelper::OnStateChangedEvent(
    const ChatSuitableBizModelStub::StateChangedEvent& event) {
  if (event.msg_id != msg_id_)
    return;
  // One report serves both marks, since each helper compares it with its own bind_state_. State 1
  // sets the like and clears the dislike, -1 does the opposite, and 0 clears both.
  const bool selected = event.state == bind_state_;
  // An unchanged mark is not written again, so a repeated report does not notify the owner's
  // observers.
  if (selected == IsSelected())
    return;
  SUITABLE_LOG(6) << static_cast<const void*>(this) << " msg_id: " << msg_id_
                  << ", is_selected: " << (selected ? 1 : 0)
                  << ", bind_state: " << bind_state_;
  UpdateSelected(selected);
}

void SuitableVmHelper::Toggle() {
  // Zero asks for no mark at all. The dislike helper asks for -1 when clear and 0 when set. A like
  // clicked on a disliked message asks for 1 directly, without a 0 first; the report of 1 then
  // clears the dislike.
  const int64_t state = IsSelected() ? 0 : bind_state_;
  SUITABLE_LOG(6) << static_cast<const void*>(this) << " msg_id: " << msg_id_
                  << ", state: " << state;
  std::optional<ChatSuitableBizModelProxy> suitable =
      ChatSuitableBizModelProxy::Create();
  if (!suitable)
    return;
  ChatSuitableBizModelStub::ModifySuitableStateArgs args;
  args.message.conversation_id = conversation_id_;
  args.message.msg_id = msg_id_;
  args.message.ref_id = trace_id_;
  args.message.index = content_index_;
  // Looked up at each toggle, unlike trace_id_, which dates from the activation.
  args.message.aux_index = GetServerIndex();
  args.state = static_cast<int32_t>(state);
  suitable->ModifySuitableState(std::move(args));
}

// Returns -1 when there is no chat model. If the model is there but has no such message, the
// result is the server_index of a default Message instead.
int64_t SuitableVmHelper::GetServerIndex() const {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    SUITABLE_LOG(1) << "ChatBizModel not exist!";
    return -1;
  }
  return MessageOf(*chat, conversation_id_, msg_id_).server_index;
}

// The helper holds no copy of the mark: IsSelected reads the owner's state and UpdateSelected
// writes it. The pointer is used unchecked, so it must be non-null and stay valid as long as the
// helper is used.
LikeVmHelper::LikeVmHelper(kevda::MutableState<ChatLikeData>* owner_state)
    : SuitableVmHelper(1), owner_state_(owner_state) {}

bool LikeVmHelper::IsSelected() const {
  return owner_state_->GetValue().is_selected;
}

void LikeVmHelper::UpdateSelected(bool selected) {
  ChatLikeData value;
  value.is_selected = selected;
  owner_state_->SetValue(value);
}

DislikeVmHelper::DislikeVmHelper(
    kevda::MutableState<ChatDislikeData>* owner_state)
    : SuitableVmHelper(-1), owner_state_(owner_state) {}

bool DislikeVmHelper::IsSelected() const {
  return owner_state_->GetValue().is_selected;
}

void DislikeVmHelper::UpdateSelected(bool selected) {
  ChatDislikeData value;
  value.is_selected = selected;
  owner_state_->SetValue(value);
}

// --- Check box

SelectItemVmHelper::SelectItemVmHelper(
    kevda::MutableState<ChatCheckBoxState>* owner_state)
    : owner_state_(owner_state) {
  message_id_.content_index = -1;
  message_id_.item_index = -1;
}

void SelectItemVmHelper::OnActive() {
  // Set before subscribing because the selection handler and InitState both pass message_id_ to
  // IsSelected.
  message_id_ =
      SelectedIdOf(conversation_id_, msg_id_, content_index_, item_index_);
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (selected && scope_) {
    selected->SubscribeSelectModeChangedEvent(
        *scope_,
        [this](const ChatSelectedBizModelStub::SelectModeChangedEvent& e) {
          OnSelectModeChangedEvent(e);
        });
    selected->SubscribeSelectedMessagesChangedEvent(
        *scope_,
        [this](
            const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& e) {
          OnSelectedMessagesChangedEvent(e);
        });
  }
  // Reading the state after subscribing leaves no gap in which a change could go unnoticed.
  InitState();
}

void SelectItemVmHelper::InitState() {
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  // Must come before CalcCheckBoxEnable, which reads is_sensitive_. Mode events later reuse this
  // value without asking for the flag again.
  is_sensitive_ = IsSensitiveMessage();
  ChatSelectedBizModelStub::GetSelectModeArgs mode_args;
  mode_args.conversation_id = conversation_id_;
  auto mode_result = selected->GetSelectMode(std::move(mode_args));
  const SelectMode mode = mode_result ? mode_result->mode : SelectMode();
  ChatSelectedBizModelStub::IsSelectedArgs is_selected;
  is_selected.message = message_id_;
  auto checked_result = selected->IsSelected(std::move(is_selected));
  // The fields are changed on a copy and published by one SetValue, so observers do not see a
  // half-updated box.
  ChatCheckBoxState value = owner_state_->GetValue();
  value.show_checkbox = mode.in_select_mode;
  value.checked = checked_result && checked_result->selected;
  value.enable = CalcCheckBoxEnable(mode.select_type);
  SELECT_LOG(6) << static_cast<const void*>(this) << ", msg_id = " << msg_id_
                << ", show_checkbox = " << (value.show_checkbox ? 1 : 0)
                << ", checked = " << (value.checked ? 1 : 0)
                << ", is_sensitive = " << (is_sensitive_ ? 1 : 0)
                << ", enable = " << (value.enable ? 1 : 0);
  owner_state_->SetValue(std::move(value));
}

bool SelectItemVmHelper::IsSensitiveMessage() const {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return false;
  return MessageOf(*chat, message_id_.conversation_id, message_id_.msg_id).flag;
}

bool SelectItemVmHelper::CalcCheckBoxEnable(int64_t select_type) const {
  // Only the share type can enable the box; type 2, for example, shows it disabled. This first
  // answer stands when the chat model is absent or the sensitive switch is off.
  bool enable = select_type == kShareSelectType && !is_sensitive_;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (chat) {
    const Message message =
        MessageOf(*chat, message_id_.conversation_id, message_id_.msg_id);
    if (SensitiveAtomicEnabled(*chat)) {
      // Replaces the first answer instead of narrowing it: with the switch on, a message with
      // is_sensitive_ set is still enabled if its share button is not disabled.
      enable = select_type == kShareSelectType &&
               !message.security_data.share_btn_disable;
    }
  }
  return enable;
}

void SelectItemVmHelper::OnSelectModeChangedEvent(
    const ChatSelectedBizModelStub::SelectModeChangedEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  const bool enable = CalcCheckBoxEnable(event.mode.select_type);
  ChatCheckBoxState value = owner_state_->GetValue();
  if (value.show_checkbox != event.mode.in_select_mode ||
      value.enable != enable) {
    value.show_checkbox = event.mode.in_select_mode;
    value.enable = enable;
    SELECT_LOG(6) << static_cast<const void*>(this) << ", msg_id = " << msg_id_
                  << ", show_checkbox = " << (value.show_checkbox ? 1 : 0)
                  << ", enable = " << (value.enable ? 1 : 0);
  }
  // Set even when nothing changed, so each mode event of this conversation notifies the observers.
  // The comparison above decides only whether fields are rewritten and logged.
  owner_state_->SetValue(std::move(value));
}

void SelectItemVmHelper::OnSelectedMessagesChangedEvent(
    const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  // The event serves only to name the conversation; whether this message is checked is asked of
  // the model. No answer counts as unchecked.
  ChatSelectedBizModelStub::IsSelectedArgs args;
  args.message = message_id_;
  auto result = selected->IsSelected(std::move(args));
  const bool checked = result && result->selected;
  ChatCheckBoxState value = owner_state_->GetValue();
  if (value.checked != checked) {
    value.checked = checked;
    SELECT_LOG(6) << static_cast<const void*>(this) << ", msg_id = " << msg_id_
                  << ", checked = " << (checked ? 1 : 0);
  }
  owner_state_->SetValue(std::move(value));
}

void SelectItemVmHelper::Toggle() {
  std::optional<ChatSelectedBizModelProxy> selected =
      ChatSelectedBizModelProxy::Create();
  if (!selected)
    return;
  ChatSelectedBizModelStub::ToggleSelectedArgs args;
  args.message = message_id_;
  selected->ToggleSelected(std::move(args));
}

}  // namespace tv::Chat
