/*
 * Keeps a selection in two containers that have to change together: a vector sorted by server
 * index for listing, and a map from each selected id to its pair's id for lookups. Entering or
 * toggling leads to AddPairMessage or RemovePairMessage, which handle both halves of a pair.
 * Message data is read from kChat when a message is taken and stored as a copy, so later changes
 * there do not reach the selection.
 */
#include "quenmark/models/chat/chat_selected_conversation_handler.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_biz_model_log.h"

#define HANDLER_LOG(level) \
  CHAT_TYPE_MODEL_LOG("chat_selected_conversation_handler", level)

namespace tv::Chat {
namespace {

constexpr char kTempIdInfix[] = "_local_id_temp_";

// A lookup without a result gives a default Message, so the caller goes on with its default
// fields.
Message MessageOf(const ChatBizModelProxy& chat,
                  const std::string& conversation_id,
                  const std::string& msg_id) {
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id;
  args.msg_id = msg_id;
  auto result = chat.GetConversationMessage(std::move(args));
  return result ? result->message : Message();
}

}  // namespace

ChatSelectedConversationHandler::ChatSelectedConversationHandler(
    std::string conversation_id)
    : conversation_id_(std::move(conversation_id)) {}

void ChatSelectedConversationHandler::EnterSelectMode(
    int64_t select_type,
    const SelectedMessageId& message) {
  Clear();
  select_mode_.in_select_mode = true;
  select_mode_.select_type = select_type;
  select_mode_.message = message;
  // Comes after the mode is recorded: select mode holds even if nothing could be selected, for
  // instance without kChat.
  AddPairMessage(message);
}

void ChatSelectedConversationHandler::ToggleSelected(
    const SelectedMessageId& message) {
  HANDLER_LOG(6) << "msg_id: " << message.msg_id;
  if (IsSelected(message))
    RemovePairMessage(message);
  else
    AddPairMessage(message);
}

bool ChatSelectedConversationHandler::IsSelected(
    const SelectedMessageId& message) const {
  return pair_msg_ids_.count(message.msg_id) > 0;
}

void ChatSelectedConversationHandler::AddPairMessage(
    const SelectedMessageId& id) {
  if (id.msg_id.empty()) {
    HANDLER_LOG(1) << "msg_id is empty!";
    return;
  }
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return;
  HANDLER_LOG(6) << "msg_id: " << id.msg_id;
  const Message message = MessageOf(*chat, conversation_id_, id.msg_id);
  std::string pair = message.pair_id;
  // The pair is known by its server id only, but the containers need a local key. For a4, whose
  // question is just s-q4, the key becomes c1_local_id_temp_0. Taking a4 again uses up a new
  // number.
  if (pair.empty() && !message.server_pair_id.empty()) {
    pair = GenerateLocalTempId();
    HANDLER_LOG(6) << "Generate pair_msg_id: " << pair;
  }
  SelectedMessage own;
  own.msg_id = id.msg_id;
  own.server_id = message.server_id;
  own.content_index = id.content_index;
  own.server_index = message.server_index;
  AddMessage(own, pair);
  SelectedMessage paired;
  paired.msg_id = pair;
  paired.server_id = message.server_pair_id;
  // The -1 for a message without a pair is never stored, as AddMessage drops an entry with an
  // empty id.
  paired.content_index = pair.empty() ? -1 : GetContentIndex(pair);
  paired.server_index = message.server_pair_index;
  AddMessage(paired, id.msg_id);
}

void ChatSelectedConversationHandler::AddMessage(const SelectedMessage& m,
                                                 const std::string& pair_id) {
  if (m.msg_id.empty()) {
    HANDLER_LOG(4) << "msg_id is empty, no need to add!";
    return;
  }
  HANDLER_LOG(6) << "msg_id: " << m.msg_id
                 << ", server_index: " << m.server_index
                 << ", server_id: " << m.server_id
                 << ", pair_msg_id: " << pair_id;
  // Overwrites an older pairing. After a6 and then a6b, q6 points to a6b; dropping a6b removes it
  // and q6 and leaves a6 alone.
  pair_msg_ids_[m.msg_id] = pair_id;
  // A question shared by two answers of a regenerated pair comes here once
  // per answer: listing it twice would leave an entry behind when one pair
  // goes, which the map then denies.
  auto listed = std::find_if(
      selected_messages_.begin(), selected_messages_.end(),
      [&](const SelectedMessage& entry) { return entry.msg_id == m.msg_id; });
  if (listed != selected_messages_.end()) {
    // With the same server index the entry can be replaced in place; with another one its place
    // may be wrong, so it is erased and inserted anew.
    if (listed->server_index == m.server_index) {
      *listed = m;
      return;
    }
    selected_messages_.erase(listed);
  }
  // Needs the list sorted. It finds the first entry not below the index, so of two equal ones the
  // later stands first: a6b before a6 at 12.
  auto at = std::lower_bound(selected_messages_.begin(),
                             selected_messages_.end(), m.server_index,
                             [](const SelectedMessage& entry, int64_t index) {
                               return entry.server_index < index;
                             });
  selected_messages_.insert(at, m);
}

void ChatSelectedConversationHandler::RemovePairMessage(
    const SelectedMessageId& id) {
  auto found = pair_msg_ids_.find(id.msg_id);
  if (found == pair_msg_ids_.end())
    return;
  // A copy, because the first RemoveMessage erases the map entry that holds it.
  const std::string pair = found->second;
  HANDLER_LOG(6) << "msg_id: " << id.msg_id << ", pair_msg_id: " << pair;
  RemoveMessage(id.msg_id);
  RemoveMessage(pair);
}

void ChatSelectedConversationHandler::RemoveMessage(const std::string& msg_id) {
  if (msg_id.empty()) {
    HANDLER_LOG(4) << "msg_id is empty, no need to remove!";
    return;
  }
  HANDLER_LOG(6) << "msg_id: " << msg_id;
  auto found = std::find_if(
      selected_messages_.begin(), selected_messages_.end(),
      [&](const SelectedMessage& entry) { return entry.msg_id == msg_id; });
  if (found == selected_messages_.end())
    HANDLER_LOG(1) << "msg_id: " << msg_id << " not found!";
  else
    selected_messages_.erase(found);
  // Done even if the list had no such entry, so the map cannot go on reporting the id as selected.
  pair_msg_ids_.erase(msg_id);
}

// Gives -1 without the content model, but 0 when the model is there and returns no result.
int32_t ChatSelectedConversationHandler::GetContentIndex(
    const std::string& msg_id) const {
  std::optional<ChatMsgItemContentBizModelProxy> content =
      ChatMsgItemContentBizModelProxy::Create();
  if (!content) {
    HANDLER_LOG(1) << "ChatMsgItemContentBizModel not exist!";
    return -1;
  }
  ChatMsgItemContentBizModelStub::GetSelectedContentIndexArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id;
  auto result = content->GetSelectedContentIndex(std::move(args));
  return result ? static_cast<int32_t>(result->content_index) : 0;
}

// Clear leaves the counter alone, so numbers are not reused within one handler; a new handler
// starts at 0.
std::string ChatSelectedConversationHandler::GenerateLocalTempId() {
  const int32_t n = local_temp_id_count_++;
  return conversation_id_ + kTempIdInfix + std::to_string(n);
}

void ChatSelectedConversationHandler::Clear() {
  selected_messages_.clear();
  pair_msg_ids_.clear();
}

}  // namespace tv::Chat
