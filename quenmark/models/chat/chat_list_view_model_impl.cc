/*
 * Turns the messages of one conversation into a flat list of rows for display: questions and
 * answers, time dividers above questions, and tips below answers. Activation builds the list from
 * the chat model and subscribes to its events; each handler drops events of other conversations,
 * edits a copy of the published rows and publishes the copy whole. Divider and tip rows borrow the
 * id of their message, and tips_records_ notes which kinds stand before and after each message.
 * Rows and records must change together, since offsets into the list are worked out from the
 * records.
 */
#include "quenmark/models/chat/chat_list_view_model_impl.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "quenmark/models/chat/chat_view_model_log.h"

#define LIST_LOG(level) CHAT_VM_LOG("chat_list_view_model_impl", level)

namespace tv::Chat {
namespace {

using Kind = MessageMetadataType;

// MessageMetadata::type and the tips records hold plain int64_t values, so a Kind has to pass
// through here before it is stored or compared.
constexpr int64_t K(Kind kind) {
  return static_cast<int64_t>(kind);
}

constexpr uint64_t kDividerGapSeconds = 60;
constexpr int64_t kConversationGenerating = 2;
constexpr int64_t kStateManualInterrupted = 5;
constexpr int64_t kStateInterrupted = 3;
constexpr int64_t kToastRevokedPair = 2;

// Anything not spoken by kHuman counts as an answer in this file, except where IsAnswerMessage
// asks for kAi explicitly.
bool IsQuestion(const Message& message) {
  return message.speaker == static_cast<int64_t>(Speaker::kHuman);
}

uint64_t TimestampOf(const Message& message) {
  return static_cast<uint64_t>(message.create_time);
}

// Tells rows that stand for a message from the dividers and tips around them. Those carry a
// message's id too, so the id alone can't tell them apart.
bool IsQa(const MessageMetadata& item) {
  return item.type == K(Kind::kQText) || item.type == K(Kind::kAnswer);
}

// A question gets a divider when it is more than a minute newer than the
// message before it; an older one (clock skew) gets none.
bool NeedsDivider(uint64_t t, uint64_t p) {
  // The values are unsigned, so t > p has to be tested first: without it a t older than p would
  // wrap to a huge gap. With p = 100, t = 160 gives 60 and no divider, while t = 161 gives 61 and
  // a divider.
  return t > p && t - p > kDividerGapSeconds;
}

MessageMetadata Item(Kind kind, const std::string& id, uint64_t timestamp) {
  MessageMetadata item;
  item.type = K(kind);
  item.id = id;
  item.timestamp = timestamp;
  return item;
}

}  // namespace

ChatListViewModelImpl::ChatListViewModelImpl() = default;

ChatListViewModelImpl::~ChatListViewModelImpl() {
  LIST_LOG(6) << static_cast<const void*>(this)
              << " dealloc cid:" << conversation_id_;
  // The scope is reset in the body and not left to member destruction, so that callbacks capturing
  // this are gone while the members are still alive.
  tips_records_.clear();
  // A pending load is cancelled here; its continuation still finds the
  // states, which the base class owns.
  scope_.reset();
}

void ChatListViewModelImpl::HandleActive(ActiveArgs&& args) {
  // Checked before anything is assigned, so a missing model leaves the id, the scope and the
  // published states as they were.
  if (!ChatBizModelProxy::Create()) {
    LIST_LOG(1) << "ChatListViewModelImpl::HandleActive model is null";
    return;
  }
  // A second activation without a deactivation replaces the scope, which destroys the previous
  // one.
  scope_ = std::make_unique<kevda::AsyncScope>();
  // The id must be set before the list is built, because the model queries below and the filter in
  // each event handler use it.
  conversation_id_ = args.conversation_id;
  // This decides only whether the first build may show an interrupted tip; InsertMessages later
  // asks for one regardless of it.
  need_hold_interrupted_tips_ = args.need_hold_interrupted_tips;
  LIST_LOG(6) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_;

  UpdateMetaListState(BuildMetadataList());
  // The state event reports changes, so the streaming flag needs a first value read from the
  // conversation itself.
  UpdateStreamingState();

  // The scope that owns these subscriptions goes before the view model.
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return;
  kevda::AsyncScope& scope = *scope_;
  chat->SubscribeChatMessagesInsertEvent(
      scope, [this](const ChatBizModelStub::ChatMessagesInsertEvent& e) {
        OnChatMessagesInsertEvent(e);
      });
  chat->SubscribeChatMessagesRemoveEvent(
      scope, [this](const ChatBizModelStub::ChatMessagesRemoveEvent& e) {
        OnChatMessagesRemoveEvent(e);
      });
  chat->SubscribeChatConversationStateChangedEvent(
      scope,
      [this](const ChatBizModelStub::ChatConversationStateChangedEvent& e) {
        OnChatConversationStateChangedEvent(e);
      });
  chat->SubscribeChatMessageStateUpdateEvent(
      scope, [this](const ChatBizModelStub::ChatMessageStateUpdateEvent& e) {
        OnChatMessageStateUpdateEvent(e);
      });
  chat->SubscribeChatMessageFullMessageUpdateEvent(
      scope,
      [this](const ChatBizModelStub::ChatMessageFullMessageUpdateEvent& e) {
        OnChatMessageFullMessageUpdateEvent(e);
      });
  chat->SubscribeChatMessageSecurityFlagUpdateEvent(
      scope,
      [this](const ChatBizModelStub::ChatMessageSecurityFlagUpdateEvent& e) {
        OnChatMessageSecurityFlagUpdateEvent(e);
      });
  // The selection model is optional here: without it the list still works and edit_mode_ just gets
  // no updates.
  if (std::optional<ChatSelectedBizModelProxy> selected =
          ChatSelectedBizModelProxy::Create()) {
    selected->SubscribeSelectModeChangedEvent(
        scope,
        [this](const ChatSelectedBizModelStub::SelectModeChangedEvent& e) {
          OnSelectModeChangedEvent(e);
        });
  }
}

void ChatListViewModelImpl::HandleDeactive(DeactiveArgs&&) {
  LIST_LOG(6) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_;
  // Clearing the id and the records leaves the last published list in place; the next activation
  // rebuilds the records and publishes anew.
  conversation_id_.clear();
  tips_records_.clear();
  scope_.reset();
}

// Asks the model for older messages and tracks the request in is_loading_earlier_more_. The result
// handler adds no rows itself; messages enter the list through OnChatMessagesInsertEvent.
void ChatListViewModelImpl::HandleLoadEarlierMore(LoadEarlierMoreArgs&&) {
  // scope_ is null before activation and after deactivation, and the job started below needs it as
  // its owner.
  if (!scope_) {
    LIST_LOG(1) << "NOTREACHED() hit." << static_cast<const void*>(this)
                << " conversation_id:" << conversation_id_ << " scope_ is null";
    return;
  }
  if (is_loading_earlier_more_->GetValue()) {
    LIST_LOG(4) << static_cast<const void*>(this)
                << " conversation_id:" << conversation_id_
                << " is loading earlier more";
    return;
  }
  LIST_LOG(6) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    LIST_LOG(1) << "NOTREACHED() hit."
                << "model is null";
    return;
  }
  // Raised before the call starts, so that a second request is turned away by the check above.
  // Each way out from here on has to lower it again: no job, result, error or cancel.
  is_loading_earlier_more_->SetValue(true);
  ChatBizModelStub::LoadMoreMessageArgs load;
  load.conversation_id = conversation_id_;
  load.options.load_flag = 0;
  auto job = chat->LoadMoreMessage(*scope_, std::move(load));
  if (!job) {
    is_loading_earlier_more_->SetValue(false);
    return;
  }
  // The job belongs to scope_, which this view model owns, so none of these
  // continuations can run after the view model is gone.
  job->OnResult([this](const ChatBizModelStub::LoadMoreMessageResult& r) {
       LIST_LOG(6) << static_cast<const void*>(this)
                   << " conversation_id:" << conversation_id_
                   << " success:" << (r.success ? 1 : 0)
                   << " error_code:" << r.code << " error_msg:" << r.message;
       // Lowered whatever r.success says, so the page can ask again after an unsuccessful load.
       is_loading_earlier_more_->SetValue(false);
     })
      ->OnError([this](const kevda::GenericError&) {
        // A failed call would otherwise hold the flag, and refuse every
        // later request, until the page deactivates the list.
        LIST_LOG(1) << static_cast<const void*>(this)
                    << " conversation_id:" << conversation_id_
                    << " load failed";
        is_loading_earlier_more_->SetValue(false);
      })
      ->OnCancel([this] {
        LIST_LOG(4) << static_cast<const void*>(this)
                    << " conversation_id:" << conversation_id_ << " cancel";
        is_loading_earlier_more_->SetValue(false);
      });
}

void ChatListViewModelImpl::OnChatConversationStateChangedEvent(
    const ChatBizModelStub::ChatConversationStateChangedEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  LIST_LOG(6) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_
              << " state:" << event.state;
  is_streaming_->SetValue(event.state == kConversationGenerating);
}

void ChatListViewModelImpl::OnChatMessagesInsertEvent(
    const ChatBizModelStub::ChatMessagesInsertEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  LIST_LOG(6) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_
              << " msg_idx:" << event.msg_idx << " count:" << event.count;
  // InsertMessages takes at least one message for granted: the timestamp of the last one is what
  // the following row is compared with.
  if (event.count > 0 && !event.messages.empty())
    InsertMessages(event.messages, event.msg_idx);
}

void ChatListViewModelImpl::OnChatMessagesRemoveEvent(
    const ChatBizModelStub::ChatMessagesRemoveEvent& event) {
  if (event.conversation_id != conversation_id_ || event.msg_ids.empty())
    return;
  RemoveMessages(event.msg_ids);
}

// Translates the selection model's mode into edit_mode_, adding whether the selected message is a
// question or an answer.
void ChatListViewModelImpl::OnSelectModeChangedEvent(
    const ChatSelectedBizModelStub::SelectModeChangedEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  SelectEditMode mode;
  mode.is_editing = event.mode.in_select_mode;
  mode.edit_type = event.mode.select_type;
  mode.item_index = event.mode.message.item_index;
  mode.message_type = static_cast<int64_t>(EditMessageType::kNone);
  if (!event.mode.message.msg_id.empty()) {
    Message message = GetMessage(event.mode.message.msg_id);
    // GetMessage returns a default Message when the lookup fails. Without this check, such a
    // result would still be classified as a question or an answer instead of staying kNone.
    if (!message.id.empty()) {
      mode.message_type =
          static_cast<int64_t>(IsQuestion(message) ? EditMessageType::kQuestion
                                                   : EditMessageType::kAnswer);
    }
  }
  LIST_LOG(6) << "conversation_id:" << conversation_id_
              << " edit_type:" << mode.edit_type
              << " is_editing:" << (mode.is_editing ? 1 : 0)
              << " item_index:" << mode.item_index
              << " message_type:" << mode.message_type;
  edit_mode_->SetValue(std::move(mode));
}

void ChatListViewModelImpl::UpdateStreamingState() {
  if (conversation_id_.empty())
    return;
  is_streaming_->SetValue(GetConversation().state == kConversationGenerating);
}

// Publishes the toast and puts the default value back at once, so toast_ acts as a one-time signal
// and someone reading it later doesn't find an old toast.
void ChatListViewModelImpl::ShowToast(int64_t type) {
  ChatToast toast;
  toast.type = type;
  toast_->SetValue(toast);
  toast_->SetValue(ChatToast());
}

// Returns a default Conversation when the model or the query gives nothing, so callers can read
// its fields without a null check.
Conversation ChatListViewModelImpl::GetConversation() const {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return Conversation();
  ChatBizModelStub::GetConversationInfoArgs args;
  args.conversation_id = conversation_id_;
  auto result = chat->GetConversationInfo(std::move(args));
  return result ? result->conversation : Conversation();
}

// Reads the message afresh from the model, since rows keep just its type, id and timestamp. A
// failed lookup gives a default Message.
Message ChatListViewModelImpl::GetMessage(const std::string& msg_id) const {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return Message();
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id;
  auto result = chat->GetConversationMessage(std::move(args));
  return result ? result->message : Message();
}

// Looks at the last content piece alone: with a content_count of 3 it asks for index 2. A message
// without content, or a failed query, counts as not ended at its bound.
bool ChatListViewModelImpl::EndedAtBound(const Message& message) const {
  if (message.content_count <= 0)
    return false;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return false;
  ChatBizModelStub::GetMessageContentArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = message.id;
  args.content_idx = message.content_count - 1;
  auto result = chat->GetMessageContent(std::move(args));
  return result && result->content.ended_at_bound;
}

// Picks the tip for an interrupted answer. kAnswer isn't a tip kind and serves as the "no tip"
// result, which both callers must test before adding a row. The state is a separate parameter
// because the state event passes its own value, which is used in place of message.state.
int64_t ChatListViewModelImpl::InterruptedTipsKind(const Message& message,
                                                   int64_t state) const {
  if (state == kStateManualInterrupted)
    return K(Kind::kManualInterruptedTips);
  // An answer cut at its size bound failed for good: the tip's reload would
  // take it up again and only run into the same bound.
  if (EndedAtBound(message)) {
    LIST_LOG(6) << "[Interrupted Tips] ended at its bound: " << message.id;
    return K(Kind::kAnswer);
  }
  return K(Kind::kInterruptedTips);
}

// Stands in for the previous timestamp when no message precedes. If older messages remain to be
// loaded, the real gap is unknown, and the maximum makes NeedsDivider false for any t. At the true
// start of the conversation 0 is returned, so a first question at t = 1000 gets its divider.
uint64_t ChatListViewModelImpl::ReferenceWithoutPrevious() const {
  return GetConversation().has_more_message
             ? std::numeric_limits<uint64_t>::max()
             : 0;
}

// Rebuilds rows and records from scratch, so the records are cleared first; stale kinds left in
// them would shift later offsets. The caller still has to publish the returned list.
ChatListViewModelImpl::Items ChatListViewModelImpl::BuildMetadataList() {
  tips_records_.clear();
  Items list;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return list;
  ChatBizModelStub::GetConversationMessagesArgs args;
  args.conversation_id = conversation_id_;
  auto result = chat->GetConversationMessages(std::move(args));
  if (!result)
    return list;
  uint64_t p = ReferenceWithoutPrevious();
  for (const Message& m : result->messages) {
    if (IsQuestion(m) && NeedsDivider(TimestampOf(m), p)) {
      list.push_back(Item(Kind::kTime, m.id, TimestampOf(m)));
      // The divider is recorded under the question that follows it, which is how later inserts and
      // removals find it again.
      RecordTips(m.id, K(Kind::kTime), true, false);
    }
    list.push_back(MakeMessageMetadata(m));
    p = TimestampOf(m);
  }
  // The security tip goes first. If it lands at the end, the last row is no longer an answer and
  // InsertInterruptedTipsIfNeeded adds nothing.
  InsertSecurityTipsIfNeeded(list);
  InsertInterruptedTipsIfNeeded(list, need_hold_interrupted_tips_);
  return list;
}

// The one place that sets metadata_list_. Rows, id and has_earlier_more travel in a single value,
// and the last is read again from the model at each publish, as a load may have changed it.
void ChatListViewModelImpl::UpdateMetaListState(Items list) {
  MessageMetadataList value;
  value.metadata_list = std::move(list);
  value.has_earlier_more = GetConversation().has_more_message;
  value.conversation_id = conversation_id_;
  LIST_LOG(6) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_
              << " has_earlier_more:" << (value.has_earlier_more ? 1 : 0)
              << " size:" << value.metadata_list.size();
  metadata_list_->SetValue(std::move(value));
}

// Maps a message index to row positions: insert is where new rows go, prev and next are the
// message rows on either side. Dividers and tips aren't counted. For rows [time, q1, a1, tip, q2]
// and msg_idx 2, a1 gives prev = 2 and insert = 3, q2 gives next = 4, and the tip after a1 moves
// insert to 4.
ChatListViewModelImpl::InsertIndex ChatListViewModelImpl::GetInsertIndex(
    int64_t msg_idx) {
  const Items& list = metadata_list_->GetValue().metadata_list;
  const int64_t size = static_cast<int64_t>(list.size());
  const int64_t n = std::max<int64_t>(msg_idx, 0);
  InsertIndex index;
  // Inserting at the front has no previous message. next skips a leading divider and points at the
  // message row itself, which is what the divider checks expect.
  if (n == 0) {
    for (int64_t d = 0; d < size; ++d) {
      if (IsQa(list[d])) {
        index.next = d;
        break;
      }
    }
    return index;
  }
  int64_t qa = 0;
  for (int64_t d = 0; d < size; ++d) {
    if (!IsQa(list[d]))
      continue;
    ++qa;
    if (qa == n) {
      index.prev = d;
      index.insert = d + 1;
    }
    if (qa == n + 1) {
      index.next = d;
      break;
    }
  }
  // The new rows must land behind the tips of the previous answer, or those tips would end up
  // below a message they don't belong to.
  if (index.prev >= 0)
    index.insert += GetTipsCount(list[index.prev].id).first;
  if (n <= qa && index.insert >= 0 && index.insert <= size)
    return index;

  LIST_LOG(1) << "should not go here"
              << " msg_idx:" << n << " qa_count:" << qa
              << " insert_index:" << index.insert << " list_size:" << size;
  // Reached when the index lies beyond the counted messages, such as 5 in a list of 3. The rows
  // are then appended after the last one, and next stays unset so no divider behind them is
  // touched.
  InsertIndex fallback;
  fallback.insert = size;
  for (int64_t d = size - 1; d >= 0; --d) {
    if (IsQa(list[d])) {
      fallback.prev = d;
      break;
    }
  }
  return fallback;
}

// Adds messages and mends what their arrival changes: dividers inside the batch, the divider of
// the row behind it, and the tips. The positions refer to the published list, which stays
// unchanged until the final publish.
void ChatListViewModelImpl::InsertMessages(const std::vector<Message>& messages,
                                           int64_t msg_idx) {
  const InsertIndex index = GetInsertIndex(msg_idx);
  const Items& published = metadata_list_->GetValue().metadata_list;
  const int64_t size = static_cast<int64_t>(published.size());
  // prev may be an answer or a question; its time is the one the first new message is measured
  // against.
  uint64_t p = (index.prev >= 0 && index.prev < size)
                   ? published[index.prev].timestamp
                   : ReferenceWithoutPrevious();
  Items new_items;
  for (const Message& m : messages) {
    if (IsQuestion(m) && NeedsDivider(TimestampOf(m), p)) {
      new_items.push_back(Item(Kind::kTime, m.id, TimestampOf(m)));
      RecordTips(m.id, K(Kind::kTime), true, false);
    }
    new_items.push_back(MakeMessageMetadata(m));
    p = TimestampOf(m);
  }
  // p is now the time of the last new message, which has become the predecessor of the row at
  // next. That row may gain a divider here or lose one in DeleteTimeIfNeeded. With next at 230, a
  // p of 100 calls for a divider and a p of 205 for none.
  InsertTimeIfNeeded(new_items, index.next, p);

  Items copy = published;
  const int64_t count = static_cast<int64_t>(new_items.size());
  copy.insert(copy.begin() + index.insert, new_items.begin(), new_items.end());
  DeleteTimeIfNeeded(copy, index.next, index.insert, count, p);

  // Tips are taken out and worked out again, because the last answer may be a different one now.
  // Removal has to come before insertion: it drops records by kind and would take a freshly
  // written one with it.
  RemoveInterruptedTips(copy);
  InsertInterruptedTipsIfNeeded(copy, true);
  RemoveSecurityTips(copy);
  InsertSecurityTipsIfNeeded(copy);
  UpdateMetaListState(std::move(copy));
}

// Appends the divider to the new rows rather than to the list, so it is inserted in the same step
// and ends up between the last new message and the row at next.
void ChatListViewModelImpl::InsertTimeIfNeeded(Items& new_items,
                                               int64_t next,
                                               uint64_t p) {
  const Items& list = metadata_list_->GetValue().metadata_list;
  // next is also unset when messages are appended at the end, so this exit is reached in ordinary
  // use.
  if (next < 0 || next >= static_cast<int64_t>(list.size())) {
    LIST_LOG(1) << "check";
    return;
  }
  const MessageMetadata& item = list[next];
  if (!IsQa(item)) {
    LIST_LOG(1) << "index error";
    return;
  }
  if (!NeedsDivider(item.timestamp, p))
    return;
  // The following item may carry its divider already (it was the first
  // loaded question); a second one would show the time twice.
  int64_t offset = 0;
  if (FindTipsOffset(item.id, K(Kind::kTime), true, offset))
    return;
  LIST_LOG(6) << "insert time: " << item.id
              << ", timestamp: " << item.timestamp;
  Message message = GetMessage(item.id);
  new_items.push_back(Item(Kind::kTime, message.id, TimestampOf(message)));
  RecordTips(message.id, K(Kind::kTime), true, false);
}

// Removes the divider of the row behind the new ones when the gap that called for it has been
// filled. It runs after the insertion, so list already holds the count new rows while next still
// refers to the list before them.
void ChatListViewModelImpl::DeleteTimeIfNeeded(Items& list,
                                               int64_t next,
                                               int64_t insert,
                                               int64_t count,
                                               uint64_t p) {
  const int64_t size = static_cast<int64_t>(list.size());
  if (next < 0 || next >= size - count)
    return;
  // Brings next up to date. With next = 1, insert = 0 and count = 3 the row is now at 4, and its
  // divider, at offset -1, at 3.
  if (next >= insert)
    next += count;
  if (next < 0 || next >= size) {
    LIST_LOG(1) << "check";
    return;
  }
  // A copy, not a reference: the erase below shifts the rows, and item.id is still needed
  // afterwards to find the record.
  const MessageMetadata item = list[next];
  if (!IsQa(item)) {
    LIST_LOG(1) << "index error";
    return;
  }
  if (NeedsDivider(item.timestamp, p))
    return;
  int64_t offset = 0;
  if (!FindTipsOffset(item.id, K(Kind::kTime), true, offset))
    return;
  const int64_t j = next + offset;
  if (j < 0 || j >= size) {
    LIST_LOG(1) << "check";
    return;
  }
  list.erase(list.begin() + j);
  // The record follows the row, or FindTipsOffset would go on reporting a divider that is gone. A
  // record with no kinds left is dropped.
  auto record = tips_records_.find(item.id);
  if (record == tips_records_.end())
    return;
  auto& before = record->second.before;
  auto entry = std::find(before.begin(), before.end(), K(Kind::kTime));
  if (entry != before.end())
    before.erase(entry);
  if (record->second.before.empty() && record->second.after.empty())
    tips_records_.erase(record);
}

// Adds a tip only when the last row is an answer in one of the two interrupted states. A tip
// already standing there makes the last row something else, so callers remove old interrupted tips
// first.
void ChatListViewModelImpl::InsertInterruptedTipsIfNeeded(Items& list,
                                                          bool need) {
  if (!need || list.empty()) {
    LIST_LOG(6) << "[Interrupted Tips] need not insert: " << (need ? 1 : 0)
                << ", empty: " << (list.empty() ? 1 : 0);
    return;
  }
  if (list.back().type != K(Kind::kAnswer)) {
    LIST_LOG(6) << "[Interrupted Tips] is not answer msg";
    return;
  }
  Message message = GetMessage(list.back().id);
  if (message.state != kStateManualInterrupted &&
      message.state != kStateInterrupted) {
    LIST_LOG(6) << "[Interrupted Tips] state is not kManualInterrupted or "
                   "kInterrupted";
    return;
  }
  const int64_t tips = InterruptedTipsKind(message, message.state);
  if (tips == K(Kind::kAnswer))
    return;
  const Kind kind = static_cast<Kind>(tips);
  LIST_LOG(6) << "[Interrupted Tips] insert interrupted tips: " << message.id
              << ", type: " << K(kind);
  list.push_back(Item(kind, message.id, TimestampOf(message)));
  RecordTips(message.id, K(kind), false, false);
}

// Keeps one security tip in the list, below the newest answer that ends the topic. Callers with an
// existing list remove the old tip first, as nothing here checks for it.
void ChatListViewModelImpl::InsertSecurityTipsIfNeeded(Items& list) {
  if (list.empty())
    return;
  const MessageMetadata last = list.back();
  if (last.type == K(Kind::kAnswer) &&
      GetMessage(last.id).security_data.end_current_topic) {
    list.push_back(Item(Kind::kSecurityTips, last.id, last.timestamp));
    RecordTips(last.id, K(Kind::kSecurityTips), false, false);
    return;
  }
  const int64_t i = FindLastSecurityAnswer(list);
  if (i < 0)
    return;
  const MessageMetadata answer = list[i];
  // Steps over the tips already below the answer. For an answer at row 4 with one tip at row 5 the
  // new tip goes in at 6, which matches RecordTips adding its kind at the end.
  const int64_t j = i + static_cast<int64_t>(GetTipsCount(answer.id).first) + 1;
  if (j < 0 || j > static_cast<int64_t>(list.size()))
    return;
  list.insert(list.begin() + j,
              Item(Kind::kSecurityTips, answer.id, answer.timestamp));
  RecordTips(answer.id, K(Kind::kSecurityTips), false, false);
}

void ChatListViewModelImpl::RemoveInterruptedTips(Items& list) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const MessageMetadata& item) {
                              return item.type ==
                                         K(Kind::kManualInterruptedTips) ||
                                     item.type == K(Kind::kInterruptedTips);
                            }),
             list.end());
  EraseTipsType(K(Kind::kManualInterruptedTips));
  EraseTipsType(K(Kind::kInterruptedTips));
}

void ChatListViewModelImpl::RemoveSecurityTips(Items& list) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const MessageMetadata& item) {
                              return item.type == K(Kind::kSecurityTips);
                            }),
             list.end());
  EraseTipsType(K(Kind::kSecurityTips));
}

// Removes the rows of the given messages. Dividers and tips go with their message because they
// share its id.
void ChatListViewModelImpl::RemoveMessages(
    const std::vector<std::string>& msg_ids) {
  Items copy = metadata_list_->GetValue().metadata_list;
  // The runs come back to front, so erasing one leaves the positions of those still to come valid.
  for (auto [end, begin] : CollectRemovedRuns(copy, msg_ids)) {
    // This may advance begin past a row it has reused as a divider, so the record cleanup and the
    // erase below must use the value it leaves.
    RepairTimeAfterRemoval(copy, end, begin);
    for (size_t i = end; i > begin && !tips_records_.empty(); --i)
      tips_records_.erase(copy[i - 1].id);
    copy.erase(copy.begin() + begin, copy.begin() + end);
  }
  RemoveSecurityTips(copy);
  InsertSecurityTipsIfNeeded(copy);
  UpdateMetaListState(std::move(copy));
}

// Collects neighbouring rows to be removed into half-open ranges, each given as (end, begin), last
// range first. For ids [q1, q1, a1, q2, q2, a2] and q2 to remove, the walk opens at end 5, meets
// a1 and closes with (5, 3).
std::vector<std::pair<size_t, size_t>>
ChatListViewModelImpl::CollectRemovedRuns(
    const Items& list,
    const std::vector<std::string>& msg_ids) const {
  std::unordered_set<std::string> pending(msg_ids.begin(), msg_ids.end());
  std::vector<std::pair<size_t, size_t>> runs;
  auto close_run = [&](size_t end, size_t begin) {
    runs.emplace_back(end, begin);
    // Ids are struck off when the run closes, not at the first match: a divider and its question
    // share an id, and the row met second would otherwise no longer match. Once no id is pending
    // the walk stops early; an id absent from the list just lets it run to the front.
    for (size_t i = begin; i < end; ++i)
      pending.erase(list[i].id);
  };
  // The end of the run being walked; 0 while none is (a run ends after an
  // item, so never at 0).
  size_t run_end = 0;
  for (size_t i = list.size(); i > 0 && !pending.empty(); --i) {
    const bool removed = pending.count(list[i - 1].id) > 0;
    if (removed && run_end == 0) {
      run_end = i;
    } else if (!removed && run_end != 0) {
      close_run(run_end, i);
      run_end = 0;
    }
  }
  if (run_end != 0)
    close_run(run_end, 0);
  return runs;
}

// When the removal brings a question next to an earlier message, the gap between them may now call
// for a divider. It looks only at a question that directly follows the run and has either an
// answer or nothing in front of it.
void ChatListViewModelImpl::RepairTimeAfterRemoval(Items& list,
                                                   size_t end,
                                                   size_t& begin) {
  if (end >= list.size() || begin >= end)
    return;
  // If this row is already the question's divider it carries the question's id, so the record
  // lookup below finds it and nothing is added.
  const MessageMetadata next = list[end];
  if (!IsQuestionMessage(next.id))
    return;
  const bool has_before = begin > 0;
  if (has_before && !IsAnswerMessage(list[begin - 1].id))
    return;
  int64_t offset = 0;
  if (FindTipsOffset(next.id, K(Kind::kTime), true, offset))
    return;
  // The row in front may be a tip rather than the answer itself; tips are created with the
  // answer's timestamp, so the comparison still holds.
  const uint64_t p =
      has_before ? list[begin - 1].timestamp : ReferenceWithoutPrevious();
  if (!NeedsDivider(next.timestamp, p))
    return;
  // Reuses the first doomed row instead of inserting one, so no position shifts. With an answer at
  // 100, two rows to remove and a question at 300, the first of the two becomes the divider, begin
  // moves on by one and a single row is erased.
  list[begin] = Item(Kind::kTime, next.id, next.timestamp);
  ++begin;
  RecordTips(next.id, K(Kind::kTime), true, true);
}

// Adds the tip as soon as the newest answer is interrupted. Older answers, questions and other
// states are left alone.
void ChatListViewModelImpl::OnChatMessageStateUpdateEvent(
    const ChatBizModelStub::ChatMessageStateUpdateEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  LIST_LOG(6) << "[Interrupted Tips] conversation_id:" << conversation_id_
              << ", msg_idx:" << event.msg_idx << ", state:" << event.state;
  Message message = GetMessage(event.msg_id);
  if (IsQuestion(message)) {
    LIST_LOG(6) << "[Interrupted Tips] is not answer msg";
    return;
  }
  std::optional<MessageMetadata> latest = GetLatestAnswer();
  if (!latest) {
    LIST_LOG(6) << "[Interrupted Tips] latest_a nullptr";
    return;
  }
  if (latest->id != event.msg_id) {
    LIST_LOG(6) << "[Interrupted Tips] latest_a id not equal to event.id";
    return;
  }
  if (event.state != kStateManualInterrupted &&
      event.state != kStateInterrupted) {
    return;
  }
  const int64_t tips = InterruptedTipsKind(message, event.state);
  if (tips == K(Kind::kAnswer))
    return;
  const Kind kind = static_cast<Kind>(tips);
  int64_t offset = 0;
  // The same state may be reported again; without this check each report would add another tip
  // row.
  if (FindTipsOffset(event.msg_id, K(kind), false, offset)) {
    LIST_LOG(6) << "[Interrupted Tips] has interrupted tips";
    return;
  }
  LIST_LOG(6) << "[Interrupted Tips] insert interrupted tips: " << event.msg_id
              << ", type: " << K(kind);
  Items copy = metadata_list_->GetValue().metadata_list;
  // The end of the list is the right place because GetLatestAnswer found no text question after
  // the answer. The record is appended likewise, so row order and record order agree.
  copy.push_back(Item(kind, message.id, TimestampOf(message)));
  RecordTips(event.msg_id, K(kind), false, false);
  UpdateMetaListState(std::move(copy));
}

// Takes the interrupted tip away when the full message of the answer right above it is updated.
void ChatListViewModelImpl::OnChatMessageFullMessageUpdateEvent(
    const ChatBizModelStub::ChatMessageFullMessageUpdateEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  LIST_LOG(6) << "[Interrupted Tips] conversation_id: " << conversation_id_
              << ", msg_id: " << event.msg_id;
  Items copy = metadata_list_->GetValue().metadata_list;
  // The check further down reads the row before the last, so at least two rows are needed.
  if (copy.size() <= 1) {
    LIST_LOG(6) << "[Interrupted Tips] message_metadata_list no tips";
    return;
  }
  const MessageMetadata& last = copy.back();
  if (last.type != K(Kind::kManualInterruptedTips) &&
      last.type != K(Kind::kInterruptedTips)) {
    LIST_LOG(6) << "[Interrupted Tips] last type is not tips";
    return;
  }
  const MessageMetadata& before = copy[copy.size() - 2];
  if (before.type != K(Kind::kAnswer) || before.id != event.msg_id) {
    LIST_LOG(6) << "[Interrupted Tips] msg is not last answer";
    return;
  }
  RemoveInterruptedTips(copy);
  UpdateMetaListState(std::move(copy));
}

void ChatListViewModelImpl::OnChatMessageSecurityFlagUpdateEvent(
    const ChatBizModelStub::ChatMessageSecurityFlagUpdateEvent& event) {
  if (event.conversation_id != conversation_id_)
    return;
  const Message& message = event.message;
  // The toast comes before the checks on speaker and position, so it shows for a question or an
  // older answer as well.
  if (message.security_data.revoke_qa_pair)
    ShowToast(kToastRevokedPair);
  if (IsQuestion(message))
    return;
  std::optional<MessageMetadata> latest = GetLatestAnswer();
  if (!latest || latest->id != message.id ||
      !message.security_data.end_current_topic) {
    return;
  }
  int64_t offset = 0;
  if (FindTipsOffset(message.id, K(Kind::kSecurityTips), false, offset))
    return;
  Items copy = metadata_list_->GetValue().metadata_list;
  // Drops the tip of an earlier answer so that one security tip remains. It must precede
  // RecordTips, as it erases this kind from the records of every message.
  RemoveSecurityTips(copy);
  copy.push_back(Item(Kind::kSecurityTips, message.id, TimestampOf(message)));
  RecordTips(message.id, K(Kind::kSecurityTips), false, false);
  UpdateMetaListState(std::move(copy));
}

// Notes that a row of this kind stands before or after the message. Both vectors follow the order
// of the rows from top to bottom, and at_front puts the kind topmost; the caller adds the row
// itself.
void ChatListViewModelImpl::RecordTips(const std::string& msg_id,
                                       int64_t kind,
                                       bool before,
                                       bool at_front) {
  if (msg_id.empty()) {
    LIST_LOG(1) << "msg_id should not empty";
    return;
  }
  TipsRecord& record = tips_records_[msg_id];
  std::vector<int64_t>& kinds = before ? record.before : record.after;
  if (at_front)
    kinds.insert(kinds.begin(), kind);
  else
    kinds.push_back(kind);
}

// Finds a row relative to its message, negative above and positive below. offset is left untouched
// when false is returned.
bool ChatListViewModelImpl::FindTipsOffset(const std::string& msg_id,
                                           int64_t kind,
                                           bool before,
                                           int64_t& offset) const {
  auto record = tips_records_.find(msg_id);
  if (record == tips_records_.end())
    return false;
  const std::vector<int64_t>& kinds =
      before ? record->second.before : record->second.after;
  auto entry = std::find(kinds.begin(), kinds.end(), kind);
  if (entry == kinds.end())
    return false;
  const int64_t p = entry - kinds.begin();
  const int64_t n = static_cast<int64_t>(kinds.size());
  // A single divider has p = 0 and n = 1, giving -1, the row directly above. The second of two
  // tips has p = 1, giving 2, two rows below.
  offset = before ? p - n : p + 1;
  return true;
}

// The order of the pair is tips after the message first, tips before it second; callers that want
// the rows below a message read first.
std::pair<size_t, size_t> ChatListViewModelImpl::GetTipsCount(
    const std::string& msg_id) const {
  auto record = tips_records_.find(msg_id);
  if (record == tips_records_.end())
    return {0, 0};
  return {record->second.after.size(), record->second.before.size()};
}

// Clears a kind from the rows recorded below messages. Dividers are recorded in before and stay,
// which also keeps a record alive when its last tip goes.
void ChatListViewModelImpl::EraseTipsType(int64_t kind) {
  for (auto it = tips_records_.begin(); it != tips_records_.end();) {
    auto& after = it->second.after;
    after.erase(std::remove(after.begin(), after.end(), kind), after.end());
    if (after.empty() && it->second.before.empty())
      it = tips_records_.erase(it);
    else
      ++it;
  }
}

MessageMetadata ChatListViewModelImpl::MakeMessageMetadata(
    const Message& message) {
  const Kind kind = IsQuestion(message) ? static_cast<Kind>(QType(message.id))
                                        : Kind::kAnswer;
  return Item(kind, message.id, TimestampOf(message));
}

// A question is kQText when it consists of exactly one entity of type 0; other contents, and a
// failed query, yield kUnsupported.
int64_t ChatListViewModelImpl::QType(const std::string& msg_id) {
  if (std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create()) {
    ChatBizModelStub::GetContentEntitiesArgs args;
    args.conversation_id = conversation_id_;
    args.msg_id = msg_id;
    args.content_idx = -1;
    auto result = chat->GetContentEntities(std::move(args));
    if (result && result->entities.size() == 1 &&
        result->entities.front().type == 0) {
      return K(Kind::kQText);
    }
  }
  LIST_LOG(3) << static_cast<const void*>(this)
              << " conversation_id:" << conversation_id_
              << " message id_:" << msg_id;
  return K(Kind::kUnsupported);
}

// Walks up from the end past tips and dividers. Meeting a text question first means that it has no
// answer yet, so there is no latest answer to attach a tip to.
std::optional<MessageMetadata> ChatListViewModelImpl::GetLatestAnswer() const {
  const Items& list = metadata_list_->GetValue().metadata_list;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->type == K(Kind::kQText))
      return std::nullopt;
    if (it->type == K(Kind::kAnswer))
      return *it;
  }
  return std::nullopt;
}

// Returns a row position, or -1 if there is none. The flag isn't kept in the rows, so each answer
// passed on the way up costs a model lookup.
int64_t ChatListViewModelImpl::FindLastSecurityAnswer(const Items& list) const {
  for (int64_t i = static_cast<int64_t>(list.size()) - 1; i >= 0; --i) {
    if (list[i].type == K(Kind::kAnswer) &&
        GetMessage(list[i].id).security_data.end_current_topic) {
      return i;
    }
  }
  return -1;
}

bool ChatListViewModelImpl::IsQuestionMessage(const std::string& msg_id) const {
  return IsQuestion(GetMessage(msg_id));
}

// Not the negation of IsQuestionMessage: a message whose speaker is neither kHuman nor kAi fails
// both.
bool ChatListViewModelImpl::IsAnswerMessage(const std::string& msg_id) const {
  return GetMessage(msg_id).speaker == static_cast<int64_t>(Speaker::kAi);
}

}  // namespace tv::Chat
