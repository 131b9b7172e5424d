// The message list of the conversation a chat page shows: its items
// (questions, answers, time dividers and tips) follow kChat's message and
// conversation events between Active and Deactive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatListViewModelImpl : public ChatListViewModelStub {
 public:
  ChatListViewModelImpl();
  ~ChatListViewModelImpl() override;

 protected:
  void HandleActive(ActiveArgs&& args) override;
  void HandleDeactive(DeactiveArgs&& args) override;
  void HandleLoadEarlierMore(LoadEarlierMoreArgs&& args) override;

 private:
  using Items = std::vector<MessageMetadata>;

  // The kinds of the items that sit right before (dividers) and right after
  // (tips) one message's item, nearest last and nearest first.
  struct TipsRecord {
    std::vector<int64_t> before;
    std::vector<int64_t> after;
  };

  void OnChatMessagesInsertEvent(
      const ChatBizModelStub::ChatMessagesInsertEvent& event);
  void OnChatMessagesRemoveEvent(
      const ChatBizModelStub::ChatMessagesRemoveEvent& event);
  void OnChatConversationStateChangedEvent(
      const ChatBizModelStub::ChatConversationStateChangedEvent& event);
  void OnChatMessageStateUpdateEvent(
      const ChatBizModelStub::ChatMessageStateUpdateEvent& event);
  void OnChatMessageFullMessageUpdateEvent(
      const ChatBizModelStub::ChatMessageFullMessageUpdateEvent& event);
  void OnChatMessageSecurityFlagUpdateEvent(
      const ChatBizModelStub::ChatMessageSecurityFlagUpdateEvent& event);
  void OnSelectModeChangedEvent(
      const ChatSelectedBizModelStub::SelectModeChangedEvent& event);

  void UpdateStreamingState();
  void ShowToast(int64_t type);
  Conversation GetConversation() const;
  Message GetMessage(const std::string& msg_id) const;
  // Whether the answer's last content was ended at the answer's size bound.
  bool EndedAtBound(const Message& message) const;
  // Which tips follow the answer in this state, or none (kAnswer).
  int64_t InterruptedTipsKind(const Message& message, int64_t state) const;

  Items BuildMetadataList();
  void UpdateMetaListState(Items list);
  void InsertMessages(const std::vector<Message>& messages, int64_t msg_idx);
  void RemoveMessages(const std::vector<std::string>& msg_ids);

  struct InsertIndex {
    int64_t next = -1;
    int64_t insert = 0;
    int64_t prev = -1;
  };
  InsertIndex GetInsertIndex(int64_t msg_idx);
  void InsertTimeIfNeeded(Items& new_items, int64_t next, uint64_t p);
  void DeleteTimeIfNeeded(Items& list,
                          int64_t next,
                          int64_t insert,
                          int64_t count,
                          uint64_t p);
  void InsertInterruptedTipsIfNeeded(Items& list, bool need);
  void InsertSecurityTipsIfNeeded(Items& list);
  void RemoveInterruptedTips(Items& list);
  void RemoveSecurityTips(Items& list);

  // (index of the item after the run or the list's size, first index of the
  // run), from the end of the list towards its start.
  std::vector<std::pair<size_t, size_t>> CollectRemovedRuns(
      const Items& list,
      const std::vector<std::string>& msg_ids) const;
  void RepairTimeAfterRemoval(Items& list, size_t end, size_t& begin);

  void RecordTips(const std::string& msg_id,
                  int64_t kind,
                  bool before,
                  bool at_front);
  bool FindTipsOffset(const std::string& msg_id,
                      int64_t kind,
                      bool before,
                      int64_t& offset) const;
  std::pair<size_t, size_t> GetTipsCount(const std::string& msg_id) const;
  void EraseTipsType(int64_t kind);

  MessageMetadata MakeMessageMetadata(const Message& message);
  int64_t QType(const std::string& msg_id);
  std::optional<MessageMetadata> GetLatestAnswer() const;
  int64_t FindLastSecurityAnswer(const Items& list) const;
  bool IsQuestionMessage(const std::string& msg_id) const;
  bool IsAnswerMessage(const std::string& msg_id) const;
  uint64_t ReferenceWithoutPrevious() const;

  std::string conversation_id_;
  std::unique_ptr<kevda::AsyncScope> scope_;
  bool need_hold_interrupted_tips_ = false;
  std::unordered_map<std::string, TipsRecord> tips_records_;
};

}  // namespace tv::Chat
