// Small pieces of behaviour that every view of a message shares: its like
// and dislike marks, starting a share of it, and its multi-select check
// box. Each helper belongs to one view model, which activates it with the
// message it shows and writes one of the owner's states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/state.h"
#include "quenmark/generated/chat/chat_records.h"
#include "quenmark/generated/chat/chat_type_models.h"

namespace tv::Chat {

class ChatItemVmHelperBase {
 public:
  ChatItemVmHelperBase();
  ChatItemVmHelperBase(const ChatItemVmHelperBase&) = delete;
  ChatItemVmHelperBase& operator=(const ChatItemVmHelperBase&) = delete;
  virtual ~ChatItemVmHelperBase();

  // Binds the helper to a message; a second call rebinds it, ending the
  // subscriptions made for the earlier one.
  void Active(const std::string& conversation_id,
              const std::string& msg_id,
              int32_t content_index,
              int32_t item_index);
  // Ends the subscriptions; the identity stays for a later Active.
  void Deactive();

 protected:
  virtual void OnActive() {}
  virtual void OnDeactive() {}

  std::string conversation_id_;
  std::string msg_id_;
  int32_t content_index_ = 0;
  int32_t item_index_ = -1;
  std::unique_ptr<kevda::AsyncScope> scope_;
};

class ShareVmHelper : public ChatItemVmHelperBase {
 public:
  static std::unique_ptr<ShareVmHelper> Create();

  // Starts a share selection of the message, or shows the refusal toast on
  // `toast` when the message may not be shared.
  void Share(kevda::MutableState<ChatToast>* toast);

 private:
  bool CanShare() const;
};

class SuitableVmHelper : public ChatItemVmHelperBase {
 public:
  // Asks to set this helper's mark when it is clear, to clear the marks
  // when it is set; the mark follows kChatSuitable's report.
  void Toggle();
  virtual bool IsSelected() const = 0;

 protected:
  explicit SuitableVmHelper(int64_t bind_state);
  void OnActive() override;
  virtual void UpdateSelected(bool selected) = 0;

 private:
  void InitState();
  void OnStateChangedEvent(
      const ChatSuitableBizModelStub::StateChangedEvent& event);
  int64_t GetServerIndex() const;

  const int64_t bind_state_;
  std::string trace_id_;
};

class LikeVmHelper : public SuitableVmHelper {
 public:
  explicit LikeVmHelper(kevda::MutableState<ChatLikeData>* owner_state);
  bool IsSelected() const override;

 protected:
  void UpdateSelected(bool selected) override;

 private:
  kevda::MutableState<ChatLikeData>* owner_state_;
};

class DislikeVmHelper : public SuitableVmHelper {
 public:
  explicit DislikeVmHelper(kevda::MutableState<ChatDislikeData>* owner_state);
  bool IsSelected() const override;

 protected:
  void UpdateSelected(bool selected) override;

 private:
  kevda::MutableState<ChatDislikeData>* owner_state_;
};

class SelectItemVmHelper : public ChatItemVmHelperBase {
 public:
  explicit SelectItemVmHelper(
      kevda::MutableState<ChatCheckBoxState>* owner_state);

  // Toggles the message's selection in kChatSelected; the check box follows
  // the selection event.
  void Toggle();

 protected:
  void OnActive() override;

 private:
  void InitState();
  bool IsSensitiveMessage() const;
  bool CalcCheckBoxEnable(int64_t select_type) const;
  void OnSelectModeChangedEvent(
      const ChatSelectedBizModelStub::SelectModeChangedEvent& event);
  void OnSelectedMessagesChangedEvent(
      const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& event);

  kevda::MutableState<ChatCheckBoxState>* owner_state_;
  SelectedMessageId message_id_;
  bool is_sensitive_ = false;
};

}  // namespace tv::Chat
