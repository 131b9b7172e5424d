/*
 * Turns the function buttons, the skills and the user's pins into the lists the quick view reads.
 * Setters store their input and rebuild lists according to the show type: type 0 gives a pinned
 * list and a skill panel, type 1 an all-items list whose tail becomes the panel once a show count
 * arrives. Each rebuild finishes its list before firing an event without content, and listeners
 * then read the list through a getter. Pins live in cur_skill_list_; the sorted pinned list and
 * the view lists are copies derived from it, so a change there must be followed by a refresh and a
 * rebuild.
 */
#include "quenmark/models/chat/chat_input_quick_bar_biz_model_impl.h"

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "kevda/services/agent_skill/agent_skill_biz_service.h"
#include "quenmark/models/chat/chat_biz_model_log.h"

#define QUICK_BAR_LOG(level)                                        \
  CHAT_TYPE_MODEL_LOG("chat_input_quick_bar_biz_model_impl", level) \
      << "[chat_inpu_quick_bar][biz_model] "

namespace tv::Chat {
namespace {

// Item types treated specially here: type 2 supplies the knowledge-search selection, type 3 is
// kept apart as the lead item, and only type 4 is subject to the conflict rule.
constexpr int32_t kFunctionWithKnowledgeSearch = 2;
constexpr int32_t kLeadItem = 3;
constexpr int32_t kConflictItem = 4;
// Values of show_type_. For any other value RebuildByShowType does nothing.
constexpr int64_t kShowPinned = 0;
constexpr int64_t kShowAll = 1;

std::string ListText(const std::vector<ChatInputBoxButtonItem>& items) {
  if (items.empty())
    return "empty";
  std::ostringstream out;
  for (size_t i = 0; i < items.size(); ++i) {
    const ChatInputBoxButtonItem& item = items[i];
    if (i)
      out << " | ";
    out << "{id=" << item.item_id << ",title=" << item.title
        << ",pinned=" << (item.pinned ? 1 : 0) << ",idx=" << item.pinned_index
        << ",disable=" << (item.disable ? 1 : 0) << "}";
  }
  return out.str();
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Without the skill service the result is 0, so a cached pin list with sequence id 0 or higher
// then counts as recent enough.
int64_t SkillSequenceId() {
  kevda::AgentSkillBizService* skills = kevda::QueryAgentSkillBizService();
  return skills ? skills->GetSequenceId() : 0;
}

}  // namespace

ChatInputQuickBarBizModelImpl::ChatInputQuickBarBizModelImpl() = default;

ChatInputQuickBarBizModelImpl::~ChatInputQuickBarBizModelImpl() {
  StopListening();
}

void ChatInputQuickBarBizModelImpl::OnInitialize() {
  ChatInputQuickBarBizModelStub::OnInitialize();
  if (kevda::ChatInputQuickBarBizService* service =
          kevda::QueryChatInputQuickBarBizService()) {
    // Remembered so that StopListening can tell whether the service alive at that time is the one
    // that holds this listener.
    listening_to_ = service;
    service->AddChatInputQuickBarPushBizListener(this);
  }
  QUICK_BAR_LOG(6) << "OnInitialize()";
}

void ChatInputQuickBarBizModelImpl::OnUnInitialize() {
  ChatInputQuickBarBizModelStub::OnUnInitialize();
  StopListening();
  QUICK_BAR_LOG(6) << "OnUnInitialize()";
}

// May run twice, from OnUnInitialize and again from the destructor; the cleared pointer makes the
// second call do nothing.
void ChatInputQuickBarBizModelImpl::StopListening() {
  if (!listening_to_)
    return;
  // Only the live service that this model was added to: after shut-down
  // the old pointer may name a freed service.
  kevda::ChatInputQuickBarBizService* service =
      kevda::QueryChatInputQuickBarBizService();
  if (service && service == listening_to_)
    service->RemoveChatInputQuickBarPushBizListener(this);
  listening_to_ = nullptr;
}

// Overwrites the disable flag of type 4 items, in both directions. An item with "projectPrompt" is
// disabled while a project prompt exists and enabled again by the first rebuild after it is gone.
// It works on the view lists, so the stored function and skill lists keep the flags they came
// with.
void ChatInputQuickBarBizModelImpl::ApplyConflictRule(Items& items) const {
  for (ChatInputBoxButtonItem& item : items) {
    if (item.item_type != kConflictItem)
      continue;
    item.disable =
        (Contains(item.functions, "autoKnowledgeSearch") &&
         knowledge_search_selected_) ||
        (Contains(item.functions, "projectPrompt") && has_project_prompt_);
  }
}

void ChatInputQuickBarBizModelImpl::RefreshPinnedSkillList() {
  cur_pinned_skill_list_.clear();
  for (const ChatInputBoxButtonItem& item : cur_skill_list_) {
    if (item.pinned)
      cur_pinned_skill_list_.push_back(item);
  }
  // Sorted so that back() is the pin with the highest index: ApplyPin numbers the next pin from
  // it, and the overflow loop removes it first. Skills with equal indexes keep their order in the
  // skill list.
  std::stable_sort(cur_pinned_skill_list_.begin(), cur_pinned_skill_list_.end(),
                   [](const auto& a, const auto& b) {
                     return a.pinned_index < b.pinned_index;
                   });
  QUICK_BAR_LOG(6) << "RefreshPinnedSkillList, cur_pinned_skill_list_:"
                   << ListText(cur_pinned_skill_list_);
}

// Function buttons come first, then the pins. With 5 buttons and 2 pins the list has 7 items, one
// over the limit of 6, so the pin with the highest index is undone and the shorter list is sent to
// the service and announced.
void ChatInputQuickBarBizModelImpl::RebuildPinnedList() {
  auto build = [this] {
    quick_view_pinned_items_ = function_list_;
    quick_view_pinned_items_.insert(quick_view_pinned_items_.end(),
                                    cur_pinned_skill_list_.begin(),
                                    cur_pinned_skill_list_.end());
    ApplyConflictRule(quick_view_pinned_items_);
  };
  build();
  if (quick_view_pinned_items_.size() > kMaxPinnedItems) {
    QUICK_BAR_LOG(6) << "RebuildPinnedList count more then " << kMaxPinnedItems
                     << "current pinned list:"
                     << ListText(quick_view_pinned_items_);
    // Undo the newest pins until the list fits. A loop, not a call back
    // into UserPinSkill: when the last item is a function button, or two
    // skills share an id, an unpin changes nothing and the calls would
    // never end.
    bool changed = false;
    while (quick_view_pinned_items_.size() > kMaxPinnedItems &&
           !cur_pinned_skill_list_.empty()) {
      // ApplyPin returns false when the unpin changed nothing, and another round would then find
      // the same list again.
      if (!ApplyPin(cur_pinned_skill_list_.back().item_id, true))
        break;
      changed = true;
      // Both steps are needed before the next check: the refresh makes back() the next pin to
      // undo, and the build gives the new size.
      RefreshPinnedSkillList();
      build();
    }
    if (changed)
      SendPinOperation();
    // Reached when the pins are used up, or cannot be undone, and the list is still too long, for
    // example with 7 function buttons. No event is fired then.
    if (quick_view_pinned_items_.size() > kMaxPinnedItems)
      return;
  }
  QUICK_BAR_LOG(6) << "RebuildPinnedList finish,list:"
                   << ListText(quick_view_pinned_items_);
  FireEvent(kEventOnQuickViewPinnedItemsChangedEvent,
            std::make_unique<OnQuickViewPinnedItemsChangedEvent>());
}

// The panel for show type 0: the lead item, then all skills, pinned ones included. Function
// buttons appear only in the pinned list.
void ChatInputQuickBarBizModelImpl::RebuildShowSkillList() {
  quick_view_skill_items_.clear();
  if (lead_item_)
    quick_view_skill_items_.push_back(*lead_item_);
  quick_view_skill_items_.insert(quick_view_skill_items_.end(),
                                 cur_skill_list_.begin(),
                                 cur_skill_list_.end());
  ApplyConflictRule(quick_view_skill_items_);
  QUICK_BAR_LOG(6) << "RebuildShowSkillList finish,list:"
                   << ListText(quick_view_skill_items_);
  FireEvent(kEventOnQuickViewSkillItemsChangedEvent,
            std::make_unique<OnQuickViewSkillItemsChangedEvent>());
}

// The lead item is left out here; RebuildNoPinShowSkillList puts it at the head of the panel.
void ChatInputQuickBarBizModelImpl::RebuildAllList() {
  quick_view_all_items_ = function_list_;
  quick_view_all_items_.insert(quick_view_all_items_.end(),
                               cur_skill_list_.begin(), cur_skill_list_.end());
  ApplyConflictRule(quick_view_all_items_);
  QUICK_BAR_LOG(6) << "RebuildAllList finish,list:"
                   << ListText(quick_view_all_items_);
  FireEvent(kEventOnQuickViewAllItemsChangedEvent,
            std::make_unique<OnQuickViewAllItemsChangedEvent>());
}

void ChatInputQuickBarBizModelImpl::RebuildNoPinShowSkillList() {
  // Keeps the cut inside the list. With 5 items, a count of 3 leaves the last two for the panel,
  // and a count of 9 skips all 5 and leaves just the lead item, if there is one. A negative count
  // must become 0 before the cast, or it would turn into a huge size.
  size_t skip = std::min(static_cast<size_t>(std::max(show_count_, 0)),
                         quick_view_all_items_.size());
  quick_view_skill_items_.clear();
  if (lead_item_)
    quick_view_skill_items_.push_back(*lead_item_);
  quick_view_skill_items_.insert(quick_view_skill_items_.end(),
                                 quick_view_all_items_.begin() + skip,
                                 quick_view_all_items_.end());
  ApplyConflictRule(quick_view_skill_items_);
  QUICK_BAR_LOG(6) << "rebuild quick panel list finish,list:"
                   << ListText(quick_view_skill_items_);
  FireEvent(kEventOnQuickViewSkillItemsChangedEvent,
            std::make_unique<OnQuickViewSkillItemsChangedEvent>());
}

// Lets the service's cached pins replace those in cur_skill_list_, but only if they are at least
// as recent as the skill data. A cached id of 5 against a skill id of 7 is skipped, while 7
// against 7 is merged. An empty cached list is also skipped and does not clear the pins. Callers
// must refresh the pinned list afterwards.
void ChatInputQuickBarBizModelImpl::UpdateSkillPinInfoIfNeed() {
  kevda::ChatInputQuickBarBizService* service =
      kevda::QueryChatInputQuickBarBizService();
  if (!service)
    return;
  kevda::QuickBarPinOperationListData cached = service->GetCachePinInfo();
  int64_t skill_seq_id = SkillSequenceId();
  QUICK_BAR_LOG(6) << "UpdateSkillPinInfoIfNeed skill_seq_id = " << skill_seq_id
                   << ", sequence_id = " << cached.sequenceId;
  if (cached.sequenceId < skill_seq_id || cached.operationList.empty()) {
    QUICK_BAR_LOG(6) << "no need merge";
    return;
  }
  std::map<std::string, kevda::QuickBarPinOperationData> by_id;
  // If a skill id occurs twice in the cached list, the later entry wins.
  for (kevda::QuickBarPinOperationData& entry : cached.operationList)
    by_id[entry.skillId] = std::move(entry);
  for (ChatInputBoxButtonItem& item : cur_skill_list_) {
    auto it = by_id.find(item.item_id);
    // The cached list is taken as complete, so a skill it does not name is unpinned.
    if (it == by_id.end()) {
      item.pinned = false;
      item.pinned_index = -1;
    } else {
      item.pinned = it->second.pinned;
      item.pinned_index = it->second.pinnedIndex;
    }
  }
}

// merge_pins is set when the skill list was replaced. Other changes leave the pins in
// cur_skill_list_ valid, so the pinned list needs no refresh for them.
void ChatInputQuickBarBizModelImpl::RebuildByShowType(bool merge_pins) {
  if (show_type_ == kShowPinned) {
    if (merge_pins) {
      UpdateSkillPinInfoIfNeed();
      RefreshPinnedSkillList();
    }
    // Must come before the skill panel: it may undo pins in cur_skill_list_, and a panel built
    // earlier would still show them as pinned.
    RebuildPinnedList();
    RebuildShowSkillList();
  } else if (show_type_ == kShowAll) {
    // The skill panel is left alone here, because its content depends on the show count;
    // SetChatInputQuickBarShowCount rebuilds it.
    RebuildAllList();
  }
}

ChatInputQuickBarBizModelStub::SetFunctionListResult
ChatInputQuickBarBizModelImpl::OnInvokeCallSetFunctionList(
    SetFunctionListArgs&& args) {
  QUICK_BAR_LOG(6) << "received function list:" << ListText(args.items);
  // Each call replaces everything taken from the previous list, so a lead item or a
  // knowledge-search selection that is missing from the new list is cleared.
  lead_item_.reset();
  function_list_.clear();
  knowledge_search_selected_ = false;
  for (ChatInputBoxButtonItem& item : args.items) {
    if (item.item_type == kLeadItem) {
      lead_item_ = std::move(item);
      continue;
    }
    // If several items have this type, the last one decides.
    if (item.item_type == kFunctionWithKnowledgeSearch)
      knowledge_search_selected_ = item.selected;
    function_list_.push_back(std::move(item));
  }
  RebuildByShowType(false);
  return {};
}

ChatInputQuickBarBizModelStub::SetSkillListResult
ChatInputQuickBarBizModelImpl::OnInvokeCallSetSkillList(
    SetSkillListArgs&& args) {
  // The pin flags and indexes of the old skills go with them. The new items bring their own, which
  // cached pins may then replace under show type 0.
  cur_skill_list_ = std::move(args.items);
  QUICK_BAR_LOG(6) << "received skill list:" << ListText(cur_skill_list_);
  RebuildByShowType(true);
  return {};
}

ChatInputQuickBarBizModelStub::GetQuickViewPinnedItemsResult
ChatInputQuickBarBizModelImpl::OnInvokeCallGetQuickViewPinnedItems(
    GetQuickViewPinnedItemsArgs&&) {
  // The getters rebuild nothing and hand out a copy of the list as it was last built.
  GetQuickViewPinnedItemsResult result;
  result.items = quick_view_pinned_items_;
  return result;
}

ChatInputQuickBarBizModelStub::GetQuickViewSkillItemsResult
ChatInputQuickBarBizModelImpl::OnInvokeCallGetQuickViewSkillItems(
    GetQuickViewSkillItemsArgs&&) {
  GetQuickViewSkillItemsResult result;
  result.items = quick_view_skill_items_;
  return result;
}

ChatInputQuickBarBizModelStub::GetQuickViewAllItemsResult
ChatInputQuickBarBizModelImpl::OnInvokeCallGetQuickViewAllItems(
    GetQuickViewAllItemsArgs&&) {
  GetQuickViewAllItemsResult result;
  result.items = quick_view_all_items_;
  return result;
}

// Returns true only if the pin flag or the index changed. Unpinning keeps the old index, so a
// second unpin returns false.
bool ChatInputQuickBarBizModelImpl::ApplyPin(const std::string& skill_id,
                                             bool is_cancel_pin) {
  auto it = std::find_if(cur_skill_list_.begin(), cur_skill_list_.end(),
                         [&](const ChatInputBoxButtonItem& item) {
                           return item.item_id == skill_id;
                         });
  if (it == cur_skill_list_.end()) {
    QUICK_BAR_LOG(6) << "user pin skill error, cur_skill_list empty";
    return false;
  }
  bool was_pinned = it->pinned;
  int64_t old_index = it->pinned_index;
  it->pinned = !is_cancel_pin;
  if (!is_cancel_pin) {
    // One above the highest index in use: after pins with indexes 0 and 4 the next gets 5. Pinning
    // the only pinned skill again moves it from 0 to 1. This relies on cur_pinned_skill_list_
    // being sorted and up to date.
    it->pinned_index = cur_pinned_skill_list_.empty()
                           ? 0
                           : cur_pinned_skill_list_.back().pinned_index + 1;
  }
  return was_pinned != it->pinned || old_index != it->pinned_index;
}

// Sends the state of every skill, unpinned ones included, instead of just the change.
void ChatInputQuickBarBizModelImpl::SendPinOperation() {
  kevda::ChatInputQuickBarBizService* service =
      kevda::QueryChatInputQuickBarBizService();
  if (!service)
    return;
  QUICK_BAR_LOG(6) << "start operation";
  kevda::QuickBarPinOperationListData data;
  for (const ChatInputBoxButtonItem& item : cur_skill_list_) {
    kevda::QuickBarPinOperationData entry;
    entry.skillId = item.item_id;
    entry.pinned = item.pinned;
    entry.pinnedIndex = item.pinned_index;
    data.operationList.push_back(std::move(entry));
  }
  // The higher of the two ids, so cached 4 and skill 9 give 9. The list is thus never marked older
  // than the skill data that UpdateSkillPinInfoIfNeed compares with.
  data.sequenceId =
      std::max(service->GetCachePinInfo().sequenceId, SkillSequenceId());
  // The outcome is not used: a failed operation leaves the pins as the
  // user set them, and the service resends it.
  service->AsyncPinOperationRequest(
      std::move(data),
      [weak = weak_from_this()](const kevda::chat_input_quick_bar::
                                    ChatInputQuickBarPinOperationResult) {});
}

ChatInputQuickBarBizModelStub::UserPinSkillResult
ChatInputQuickBarBizModelImpl::OnInvokeCallUserPinSkill(
    UserPinSkillArgs&& args) {
  QUICK_BAR_LOG(6) << "start user pin skill, skillid(" << args.skill_id
                   << "),is_cancel_pin(" << (args.is_cancel_pin ? 1 : 0)
                   << "), cur_skill_list:" << ListText(cur_skill_list_);
  auto it = std::find_if(cur_skill_list_.begin(), cur_skill_list_.end(),
                         [&](const ChatInputBoxButtonItem& item) {
                           return item.item_id == args.skill_id;
                         });
  // An unknown id ends here, before any event is fired or any request is sent.
  if (it == cur_skill_list_.end()) {
    QUICK_BAR_LOG(6) << "user pin skill error, cur_skill_list empty";
    return {};
  }
  ApplyPin(args.skill_id, args.is_cancel_pin);
  QUICK_BAR_LOG(6) << "user pin skill finish, cur_skill_list:"
                   << ListText(cur_skill_list_);
  // The refresh has to follow ApplyPin, since the rebuild reads the sorted copy. When the list is
  // already full, RebuildPinnedList may undo the pin just made, as it has the highest index.
  RefreshPinnedSkillList();
  RebuildPinnedList();
  RebuildShowSkillList();
  SendPinOperation();
  return {};
}

// Stores the type but rebuilds nothing. The lists follow at the next function list, skill list or
// project prompt call, so the type should be set before them. The service's pin cache is enabled
// for show type 0 only.
ChatInputQuickBarBizModelStub::SetChatInputBoxShowTypeResult
ChatInputQuickBarBizModelImpl::OnInvokeCallSetChatInputBoxShowType(
    SetChatInputBoxShowTypeArgs&& args) {
  show_type_ = args.show_type;
  QUICK_BAR_LOG(6) << "received chat input box show type:" << show_type_;
  if (kevda::ChatInputQuickBarBizService* service =
          kevda::QueryChatInputQuickBarBizService()) {
    service->SetEnablePinCache(show_type_ == kShowPinned);
  }
  return {};
}

ChatInputQuickBarBizModelStub::SetChatInputQuickBarShowCountResult
ChatInputQuickBarBizModelImpl::OnInvokeCallSetChatInputQuickBarShowCount(
    SetChatInputQuickBarShowCountArgs&& args) {
  QUICK_BAR_LOG(6) << "set chat input quick bar show count:" << args.count;
  // The count is not even stored, so a later switch to show type 1 does not pick it up.
  if (show_type_ == kShowPinned) {
    QUICK_BAR_LOG(6) << "current is show pin,ignore show count action";
    return {};
  }
  show_count_ = std::max(args.count, 0);
  RebuildNoPinShowSkillList();
  return {};
}

ChatInputQuickBarBizModelStub::SetHasProjectPromptResult
ChatInputQuickBarBizModelImpl::OnInvokeCallSetHasProjectPrompt(
    SetHasProjectPromptArgs&& args) {
  QUICK_BAR_LOG(6) << "set has project prompt:"
                   << (args.has_project_prompt ? 1 : 0);
  has_project_prompt_ = args.has_project_prompt;
  RebuildByShowType(false);
  return {};
}

void ChatInputQuickBarBizModelImpl::ReceiveQuickBarPushMsg(
    const kevda::QuickBarPushMsgInfo info) {
  QUICK_BAR_LOG(6) << "ReceiveQuickBarPushMsg, update time:" << info.sequenceId;
  // Only a lower id is dropped. After 5, a push with 4 is ignored, while 5 and 6 are relayed.
  if (info.sequenceId < last_push_sequence_id_) {
    QUICK_BAR_LOG(6) << "ignore push because update is old";
    return;
  }
  FireEvent(kEventOnUserChangeSkillPinChangedEvent,
            std::make_unique<OnUserChangeSkillPinChangedEvent>());
  last_push_sequence_id_ = info.sequenceId;
}

// Rebuilds both lists and announces them even if the merge found nothing newer. The order matters:
// merge into the skill list, refresh the sorted pins, then the pinned list before the panel.
void ChatInputQuickBarBizModelImpl::SyncPinInfoSuccessCallback() {
  QUICK_BAR_LOG(6) << "start SyncPinInfoSuccessCallback";
  UpdateSkillPinInfoIfNeed();
  RefreshPinnedSkillList();
  RebuildPinnedList();
  RebuildShowSkillList();
}

}  // namespace tv::Chat
