/*
 * Stores the shown content index in a map of maps, by conversation and then by message, and
 * announces each accepted write with an event. The maps have no lock, so the three calls first
 * check the looper; off it they log and return a default result, which makes a refused Get look
 * like an index that was never set.
 */
#include "quenmark/models/chat/chat_msg_item_content_biz_model_impl.h"

#include <utility>

#include "quenmark/models/chat/chat_biz_model_log.h"
#include "quenmark/models/chat/chat_model_looper.h"

#define ITEM_CONTENT_LOG(level) \
  CHAT_TYPE_MODEL_LOG("chat_msg_item_content_biz_model_impl", level)

namespace tv::Chat {
namespace {

bool MsgItemContentOnLooper(const char* entry) {
  if (OnChatModelLooper())
    return true;
  ITEM_CONTENT_LOG(1) << entry << " called off kevda's main looper, refused";
  return false;
}

}  // namespace

ChatMsgItemContentBizModelImpl::ChatMsgItemContentBizModelImpl() = default;
ChatMsgItemContentBizModelImpl::~ChatMsgItemContentBizModelImpl() = default;

ChatMsgItemContentBizModelStub::SetSelectedContentIndexResult
ChatMsgItemContentBizModelImpl::OnInvokeCallSetSelectedContentIndex(
    SetSelectedContentIndexArgs&& args) {
  if (!MsgItemContentOnLooper("SetSelectedContentIndex"))
    return {};
  // Widened without sign: an index is never negative.
  const uint64_t index = args.content_index;
  // operator[] adds a null pointer for a conversation seen for the first time, hence the check
  // before the inner map is used.
  auto& inner = selected_content_indexes_[args.conversation_id];
  if (!inner)
    inner = std::make_unique<std::unordered_map<std::string, uint64_t>>();
  (*inner)[args.msg_id] = index;
  // The ids are moved into the event, so this has to stay below the map writes that use them. The
  // event also fires when the index is unchanged.
  auto event = std::make_unique<ChatItemContentChangedEvent>();
  event->conversation_id = std::move(args.conversation_id);
  event->msg_id = std::move(args.msg_id);
  event->content_index = index;
  FireEvent(kEventChatItemContentChangedEvent, std::move(event));
  return {};
}

ChatMsgItemContentBizModelStub::GetSelectedContentIndexResult
ChatMsgItemContentBizModelImpl::OnInvokeCallGetSelectedContentIndex(
    GetSelectedContentIndexArgs&& args) {
  GetSelectedContentIndexResult result;
  if (!MsgItemContentOnLooper("GetSelectedContentIndex"))
    return result;
  auto conversation = selected_content_indexes_.find(args.conversation_id);
  if (conversation == selected_content_indexes_.end() || !conversation->second)
    return result;
  auto message = conversation->second->find(args.msg_id);
  if (message != conversation->second->end())
    result.content_index = message->second;
  return result;
}

ChatMsgItemContentBizModelStub::ClearSelectedContentIndexResult
ChatMsgItemContentBizModelImpl::OnInvokeCallClearSelectedContentIndex(
    ClearSelectedContentIndexArgs&& args) {
  if (!MsgItemContentOnLooper("ClearSelectedContentIndex"))
    return {};
  // Drops every message of the conversation at once, without an event; an unknown id is simply
  // ignored.
  selected_content_indexes_.erase(args.conversation_id);
  return {};
}

}  // namespace tv::Chat
