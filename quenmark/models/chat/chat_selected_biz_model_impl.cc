/*
 * Keeps the multi-select state of each conversation in a handler; a conversation is in select mode
 * exactly while it has an entry in the map. Enter creates the entry, Exit erases it, Toggle
 * changes its selection, and the read calls return defaults when there is none. For share
 * selections, Enter and Toggle first ask the chat model whether the message or its pair forbids
 * sharing. Changes are announced by events whose subscribers may call back in, so state is updated
 * before an event fires. There is no lock, hence the looper check in each call.
 */
#include "quenmark/models/chat/chat_selected_biz_model_impl.h"

#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_biz_model_log.h"
#include "quenmark/models/chat/chat_model_looper.h"

#define SELECTED_LOG(level) \
  CHAT_TYPE_MODEL_LOG("chat_selected_biz_model_impl", level)

namespace tv::Chat {
namespace {

// The only select type that goes through the share check; with another type a message is accepted
// without asking the chat model.
constexpr int64_t kShareSelectType = 1;

// Each call runs this before it touches the handlers, and on false returns its default result, so
// to a caller a refusal looks like an empty answer.
bool SelectedOnLooper(const char* entry) {
  if (OnChatModelLooper())
    return true;
  SELECTED_LOG(1) << entry << " called off kevda's main looper, refused";
  return false;
}

Message MessageOf(const ChatBizModelProxy& chat,
                  const std::string& conversation_id,
                  const std::string& msg_id) {
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id;
  args.msg_id = msg_id;
  auto result = chat.GetConversationMessage(std::move(args));
  // A message that cannot be fetched becomes a default record, which IsShareDisable then judges
  // like a real one.
  return result ? result->message : Message();
}

bool ShareDisabled(const Message& message, bool enable_sensitive_atomic) {
  // The switch picks which field counts, and the other is ignored. A message with flag true and
  // share_btn_disable false is refused with the switch off and allowed with it on.
  return enable_sensitive_atomic ? message.security_data.share_btn_disable
                                 : message.flag;
}

}  // namespace

ChatSelectedBizModelImpl::ChatSelectedBizModelImpl() = default;
ChatSelectedBizModelImpl::~ChatSelectedBizModelImpl() = default;

ChatSelectedConversationHandler* ChatSelectedBizModelImpl::HandlerOf(
    const std::string& id) {
  // The pointer returned leads into the map and dies with its entry. Look it up again after
  // anything that may run subscribers, since they can exit select mode.
  auto found = conversation_handlers_.find(id);
  return found == conversation_handlers_.end() ? nullptr : &found->second;
}

// Returns true to refuse. Each refusal also fires the sensitive-share event, so callers only need
// to log and return.
bool ChatSelectedBizModelImpl::IsShareDisable(
    int64_t select_type,
    const SelectedMessageId& message) {
  if (select_type != kShareSelectType)
    return false;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  // Nothing can say the message may be shared, so a share selection is not
  // started blind.
  if (!chat) {
    SELECTED_LOG(1) << "ChatBizModel not exist, share refused, msg_id: "
                    << message.msg_id;
    NotifyToggleedSensitiveShare(message);
    return true;
  }
  // A call without a result counts as the switch being off, so message.flag decides then.
  auto atomic = chat->GetIsEnableSensitiveAtomic({});
  const bool enable_sensitive_atomic =
      atomic && atomic->enable_sensitive_atomic;
  const Message own = MessageOf(*chat, message.conversation_id, message.msg_id);
  const bool share_disable = ShareDisabled(own, enable_sensitive_atomic);
  SELECTED_LOG(6) << static_cast<const void*>(this)
                  << ", msg_id: " << message.msg_id
                  << ", share_disable: " << (share_disable ? 1 : 0)
                  << ", enable_sensitive_atomic:"
                  << (enable_sensitive_atomic ? 1 : 0);
  if (share_disable) {
    NotifyToggleedSensitiveShare(message);
    return true;
  }
  // The pair is selected with the message: a sensitive answer must not be
  // shared by selecting its question.
  if (own.pair_id.empty())
    return false;
  SelectedMessageId pair;
  pair.conversation_id = message.conversation_id;
  pair.msg_id = own.pair_id;
  // Only one step is followed: the pair's own pair_id is not looked at. The switch value read
  // above is reused, so both messages are judged by the same field.
  const Message paired = MessageOf(*chat, pair.conversation_id, pair.msg_id);
  const bool pair_disable = ShareDisabled(paired, enable_sensitive_atomic);
  SELECTED_LOG(6) << static_cast<const void*>(this)
                  << ", pair_msg_id: " << pair.msg_id
                  << ", share_disable: " << (pair_disable ? 1 : 0);
  if (pair_disable) {
    // The event names the pair, which is the message that blocked the share, and not the one the
    // caller asked about.
    NotifyToggleedSensitiveShare(pair);
    return true;
  }
  return false;
}

void ChatSelectedBizModelImpl::NotifyToggleedSensitiveShare(
    const SelectedMessageId& message) {
  SELECTED_LOG(6) << "msg_id: " << message.msg_id;
  auto event = std::make_unique<ToggleedSensitiveShareEvent>();
  event->message = message;
  FireEvent(kEventToggleedSensitiveShareEvent, std::move(event));
}

void ChatSelectedBizModelImpl::NotifySelectedMessagesChanged(
    const std::string& conversation_id) {
  SELECTED_LOG(6) << "conversation_id: " << conversation_id;
  auto event = std::make_unique<SelectedMessagesChangedEvent>();
  event->conversation_id = conversation_id;
  FireEvent(kEventSelectedMessagesChangedEvent, std::move(event));
}

ChatSelectedBizModelStub::EnterSelectModeResult
ChatSelectedBizModelImpl::OnInvokeCallEnterSelectMode(
    EnterSelectModeArgs&& args) {
  if (!SelectedOnLooper("EnterSelectMode"))
    return {};
  // Comes before the check for an existing handler, so a forbidden message fires its event even
  // when the conversation is already in select mode.
  if (IsShareDisable(args.select_type, args.message)) {
    SELECTED_LOG(6) << "sensitive message can not share, msg_id: "
                    << args.message.msg_id;
    return {};
  }
  // A second Enter changes nothing: the first select type and the current selection stay. Changing
  // the type takes an Exit first.
  if (HandlerOf(args.conversation_id)) {
    SELECTED_LOG(4) << "already in select mode, conversation_id: "
                    << args.conversation_id;
    return {};
  }
  SELECTED_LOG(6) << "enter select mode, conversation_id: "
                  << args.conversation_id
                  << ", select_type: " << args.select_type
                  << ", item_index: " << args.message.item_index;
  SELECTED_LOG(6) << "create conversation_id: " << args.conversation_id;
  // HandlerOf has just found no entry for this id, so the emplace adds one and the inserted flag
  // tells nothing new.
  auto [entry, inserted] = conversation_handlers_.emplace(
      args.conversation_id,
      ChatSelectedConversationHandler(args.conversation_id));
  (void)inserted;
  // The handler is set up before the events fire, so a subscriber that asks for the mode or the
  // selection gets the new state.
  entry->second.EnterSelectMode(args.select_type, args.message);
  auto event = std::make_unique<SelectModeChangedEvent>();
  event->mode = entry->second.select_mode();
  event->conversation_id = args.conversation_id;
  FireEvent(kEventSelectModeChangedEvent, std::move(event));
  // Takes the id from args and not from entry, because a subscriber of the mode event may have
  // left select mode and erased that entry.
  NotifySelectedMessagesChanged(args.conversation_id);
  return {};
}

ChatSelectedBizModelStub::ExitSelectModeResult
ChatSelectedBizModelImpl::OnInvokeCallExitSelectMode(
    ExitSelectModeArgs&& args) {
  if (!SelectedOnLooper("ExitSelectMode"))
    return {};
  ChatSelectedConversationHandler* handler = HandlerOf(args.conversation_id);
  if (!handler) {
    SELECTED_LOG(4) << "already not in select mode, conversation_id: "
                    << args.conversation_id;
    return {};
  }
  // A copy, since the handler is erased before the event goes out. Only in_select_mode is changed,
  // so subscribers still learn which select type has ended.
  SelectMode mode = handler->select_mode();
  mode.in_select_mode = false;
  SELECTED_LOG(6) << "exit select mode, conversation_id: "
                  << args.conversation_id
                  << ", select_type: " << mode.select_type;
  SELECTED_LOG(6) << "remove conversation_id: " << args.conversation_id;
  // Erased before the event, so a subscriber that reads back finds no select mode. The selection
  // goes with the handler and no SelectedMessagesChanged event follows; listeners have to take the
  // mode event as the end of the list too.
  conversation_handlers_.erase(args.conversation_id);
  auto event = std::make_unique<SelectModeChangedEvent>();
  event->mode = std::move(mode);
  event->conversation_id = args.conversation_id;
  FireEvent(kEventSelectModeChangedEvent, std::move(event));
  return {};
}

ChatSelectedBizModelStub::ToggleSelectedResult
ChatSelectedBizModelImpl::OnInvokeCallToggleSelected(
    ToggleSelectedArgs&& args) {
  if (!SelectedOnLooper("ToggleSelected"))
    return {};
  // Toggle and IsSelected find the handler by the id inside the message, while Enter files it
  // under args.conversation_id. The two ids have to agree, or a toggle is dropped as not being in
  // select mode.
  const std::string conversation_id = args.message.conversation_id;
  ChatSelectedConversationHandler* handler = HandlerOf(conversation_id);
  if (!handler) {
    SELECTED_LOG(3) << "not in select mode, conversation_id: "
                    << conversation_id;
    return {};
  }
  // Uses the select type given at Enter. The check does not ask whether the message is already
  // selected, so taking one out of a share selection passes through it as well.
  if (IsShareDisable(handler->select_mode().select_type, args.message)) {
    SELECTED_LOG(6) << "sensitive message can not select, msg_id: "
                    << args.message.msg_id;
    return {};
  }
  // Event 2 runs subscribers, which may have left select mode meanwhile.
  handler = HandlerOf(conversation_id);
  if (!handler)
    return {};
  handler->ToggleSelected(args.message);
  // Fired after the handler has changed, so a subscriber that fetches the list or the count sees
  // the result of this toggle.
  NotifySelectedMessagesChanged(conversation_id);
  return {};
}

ChatSelectedBizModelStub::IsSelectedResult
ChatSelectedBizModelImpl::OnInvokeCallIsSelected(IsSelectedArgs&& args) {
  IsSelectedResult result;
  if (!SelectedOnLooper("IsSelected"))
    return result;
  ChatSelectedConversationHandler* handler =
      HandlerOf(args.message.conversation_id);
  // Without a handler the right side is not evaluated and the answer is false.
  result.selected = handler && handler->IsSelected(args.message);
  return result;
}

ChatSelectedBizModelStub::GetSelectModeResult
ChatSelectedBizModelImpl::OnInvokeCallGetSelectMode(GetSelectModeArgs&& args) {
  GetSelectModeResult result;
  if (!SelectedOnLooper("GetSelectMode"))
    return result;
  // Without a handler the mode keeps its default value, so a caller need not check for an unknown
  // conversation.
  if (ChatSelectedConversationHandler* handler =
          HandlerOf(args.conversation_id)) {
    result.mode = handler->select_mode();
  }
  return result;
}

ChatSelectedBizModelStub::GetSelectedMessagesResult
ChatSelectedBizModelImpl::OnInvokeCallGetSelectedMessages(
    GetSelectedMessagesArgs&& args) {
  GetSelectedMessagesResult result;
  if (!SelectedOnLooper("GetSelectedMessages"))
    return result;
  // An empty list can mean no select mode or a mode with nothing selected; GetSelectMode tells the
  // two apart.
  if (ChatSelectedConversationHandler* handler =
          HandlerOf(args.conversation_id)) {
    result.messages = handler->selected_messages();
  }
  return result;
}

ChatSelectedBizModelStub::GetSelectedMessagesCountResult
ChatSelectedBizModelImpl::OnInvokeCallGetSelectedMessagesCount(
    GetSelectedMessagesCountArgs&& args) {
  GetSelectedMessagesCountResult result;
  if (!SelectedOnLooper("GetSelectedMessagesCount"))
    return result;
  if (ChatSelectedConversationHandler* handler =
          HandlerOf(args.conversation_id)) {
    // size() is unsigned and the result field is a signed 64-bit count, hence the cast.
    result.count = static_cast<int64_t>(handler->selected_messages().size());
  }
  return result;
}

}  // namespace tv::Chat
