// kChatInputQuickBar: the buttons of the chat input box's quick bar. It
// keeps the function and skill buttons it is given, the skills the user
// pinned, and the three lists the quick view shows (pinned items, skill
// panel, all items). A pin is applied to the local lists at once and then
// sent to the quick-bar service; the service's cached pins are merged in
// after a successful synchronisation, and a pin push from the server is
// relayed as an event.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kevda/services/chat_input_quick_bar/chat_input_quick_bar_biz_service.h"
#include "quenmark/generated/chat/chat_type_models.h"

namespace tv::Chat {

class ChatInputQuickBarBizModelImpl
    : public ChatInputQuickBarBizModelStub,
      public kevda::ChatInputQuickBarPushBizListener {
 public:
  // The most items the pinned view holds.
  static constexpr size_t kMaxPinnedItems = 6;

  ChatInputQuickBarBizModelImpl();
  // The provider releases its models without UnInit: the listener is
  // removed here too, so that a push after shut-down reaches no freed model.
  ~ChatInputQuickBarBizModelImpl() override;

  // kevda::ChatInputQuickBarPushBizListener
  void ReceiveQuickBarPushMsg(const kevda::QuickBarPushMsgInfo info) override;
  void SyncPinInfoSuccessCallback() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;

  SetFunctionListResult OnInvokeCallSetFunctionList(
      SetFunctionListArgs&& args) override;
  SetSkillListResult OnInvokeCallSetSkillList(SetSkillListArgs&& args) override;
  GetQuickViewPinnedItemsResult OnInvokeCallGetQuickViewPinnedItems(
      GetQuickViewPinnedItemsArgs&& args) override;
  GetQuickViewSkillItemsResult OnInvokeCallGetQuickViewSkillItems(
      GetQuickViewSkillItemsArgs&& args) override;
  GetQuickViewAllItemsResult OnInvokeCallGetQuickViewAllItems(
      GetQuickViewAllItemsArgs&& args) override;
  UserPinSkillResult OnInvokeCallUserPinSkill(UserPinSkillArgs&& args) override;
  SetChatInputBoxShowTypeResult OnInvokeCallSetChatInputBoxShowType(
      SetChatInputBoxShowTypeArgs&& args) override;
  SetChatInputQuickBarShowCountResult OnInvokeCallSetChatInputQuickBarShowCount(
      SetChatInputQuickBarShowCountArgs&& args) override;
  SetHasProjectPromptResult OnInvokeCallSetHasProjectPrompt(
      SetHasProjectPromptArgs&& args) override;

 private:
  using Items = std::vector<ChatInputBoxButtonItem>;

  // Pins or unpins one skill in cur_skill_list_; false when no skill has
  // the id.
  bool ApplyPin(const std::string& skill_id, bool is_cancel_pin);
  void SendPinOperation();
  void RefreshPinnedSkillList();
  void RebuildPinnedList();
  void RebuildShowSkillList();
  void RebuildAllList();
  void RebuildNoPinShowSkillList();
  void UpdateSkillPinInfoIfNeed();
  void RebuildByShowType(bool merge_pins);
  void ApplyConflictRule(Items& items) const;
  void StopListening();

  bool has_project_prompt_ = false;
  bool knowledge_search_selected_ = false;
  int32_t show_count_ = 0;
  int64_t show_type_ = 1;
  Items function_list_;
  Items cur_skill_list_;
  Items cur_pinned_skill_list_;
  std::optional<ChatInputBoxButtonItem> lead_item_;
  Items quick_view_pinned_items_;
  Items quick_view_skill_items_;
  Items quick_view_all_items_;
  int64_t last_push_sequence_id_ = 0;
  // The service this model was added to as push listener (compare-and-clear
  // in StopListening).
  kevda::ChatInputQuickBarBizService* listening_to_ = nullptr;
};

}  // namespace tv::Chat
